// fuzz_records.cpp -- libFuzzer target: each record reader of the archive on its own, with the dumps and list lines of what it read
//
// The first input byte picks the record (its low 7 bits modulo 7; with its high bit set the readers
// run at debug level 9, tracing every field they read), the rest is the stream the reader reads from: 0 archive chunk, 1 chapter chunk, 2 section chunk header, 3 block records, 4 file
// entry records, 5 data file header records in the main-file form, 6 in the data-file form.
// Records of one kind are read back to back until the reader refuses (seeds: corpus/records/).

#include <cstdint>
#include <cstdio>

#include "engine/alloc.h"
#include "engine/chapters.h"
#include "engine/dfheader.h"
#include "engine/extradata.h"
#include "engine/ferecord.h"
#include "engine/fileentry.h"
#include "engine/listing.h"
#include "engine/records.h"
#include "engine/types.h"
#include "engine/util.h"
#include "tests/fuzz/harness.h"

namespace {

constexpr int kMaxRecords = 32;

void readRecords(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const int kind = (data[0] & 0x7F) % 7;
    vuqfuzz::setDebugLevel(data[0] & 0x80 ? 9 : 0);
    FILE *stream = vuqfuzz::memoryStream(data + 1, size - 1);
    if (stream == nullptr)
        return;
    switch (kind) {
    case 0: {
        vuq_archive_chunk arc{};
        if (vuq_io_readchunkarchive(stream, &arc) == 0) {
            vuq_arc_print(&arc);
            vuq_arc_printArchiveInfoRaw(&arc);
        }
        break;
    }
    case 1: {
        vuq_chapter chapter{};
        if (vuq_io_readchunkchapter(stream, &chapter) == 0) {
            vuq_chap_print(&chapter);
            for (int level = 0; level < 3; level++)
                vuq_chap_printChapterInfo(&chapter, level);
            vuq_chap_printChapterInfoRaw(&chapter);
        }
        break;
    }
    case 2: {
        vuq_data_chunk chunk{};
        vuq_io_readchunkblock(stream, &chunk);
        break;
    }
    case 3:
        for (int i = 0; i < kMaxRecords; i++) {
            vuq_block_header block{};
            if (vuq_io_readBlockHeader(stream, &block) != 0)
                break;
            vuq_block_print(&block);
        }
        break;
    case 4:
        for (int i = 0; i < kMaxRecords; i++) {
            auto *entry = static_cast<vuq_file_entry *>(vuq_calloc(1, sizeof(vuq_file_entry), "entry"));
            if (vuq_io_readFileEntry(stream, entry) != 0)
                break;
            // As the section reader gives each entry its OS name.
            vuq_fe_makeFilenameCP(entry);
            vuq_fe_print(entry);
            vuq_fe_printAllExtraHeader(entry);
            for (int level = 0; level < 3; level++)
                vuq_fe_printFileEntryInfo(entry, level);
            vuq_fe_printFileEntryHashAndName(entry);
            vuq_fe_printFileEntryInfoRaw(entry);
        }
        break;
    default:
        for (int i = 0; i < kMaxRecords; i++) {
            vuq_datafile_header header{};
            int mode = kind == 5 ? VUQ_DFMODE_MAIN : VUQ_DFMODE_DATAFILE;
            if (vuq_io_readDataFile(stream, &header, mode) != 0)
                break;
            vuq_df_printDFHeadder(&header, "fuzz");
            vuq_df_isPlainName(header.filename);
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vuqfuzz::initOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VUQFUZZ_RUN(readRecords(data, size));
    return 0;
}
