// fuzz_entry.cpp -- libFuzzer target: one file entry with its block records, unpacked and joined as the extract tool does
//
// Input: the block size (2 bytes), then a stream that holds a file entry record, a count byte (its
// low 6 bits the number of block records; its high bit runs the rest at debug level 9), that many
// block records, and block bytes anywhere in the stream (positions of the block
// records count from the stream's start; seeds: corpus/entry/). The records are taken as the
// section readers take them (records beyond the block size refused), the block list is rebuilt,
// the file data tested and every extra data stream joined.

#include <cstdint>
#include <cstdio>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/ferecord.h"
#include "engine/fileentry.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/types.h"
#include "engine/util.h"
#include "tests/fuzz/harness.h"
#include "tests/fuzz/walk.h"

namespace {

void readEntry(const uint8_t *data, size_t size)
{
    if (size < 3)
        return;
    const uint16_t blockSize = uint16_t(data[0] | data[1] << 8);
    FILE *stream = vuqfuzz::memoryStream(data + 2, size - 2);
    if (stream == nullptr)
        return;
    vuq_archive_chunk arc{};
    arc.blockSize = blockSize;
    arc.compression = 5;
    vuq_setBlockSettings(blockSize, 5);
    vuq_block_init(blockSize, 5);
    if (vuqfuzz::dfInit(&arc, stream, "fuzz.vuq") != 0)
        return;

    auto *entry = static_cast<vuq_file_entry *>(vuq_calloc(1, sizeof(vuq_file_entry), "entry"));
    if (vuq_io_readFileEntry(stream, entry) != 0)
        return;
    vuq_fe_makeFilenameCP(entry);
    uint8_t countByte = 0;
    if (std::fread(&countByte, 1, 1, stream) != 1)
        return;
    const int count = countByte & 0x3F;
    vuqfuzz::setDebugLevel(countByte & 0x80 ? 9 : 0);
    auto *blocks = static_cast<vuq_block_header *>(vuq_calloc(size_t(count) + 1, sizeof(vuq_block_header), "blocks"));
    for (int i = 0; i < count; i++) {
        if (vuq_io_readBlockHeader(stream, &blocks[i]) != 0)
            return;
        if (blocks[i].lenOri > currBlockSize || blocks[i].lenZip > currBlockSize + VUQ_BLOCK_BUFFER_EXTRA)
            return;
        if (i > 0)
            blocks[i - 1].pNext = &blocks[i];
    }
    vuq_chapter chapter{};
    chapter.noOfFiles = 1;
    chapter.noOfBlockHeader = uint32_t(count);
    chapter.pFileEntryList = entry;
    chapter.pBlockHeaderList = count > 0 ? blocks : nullptr;
    if (vuq_chap_rebuildBlockHeaderList(&chapter) != 0)
        return;
    unsigned char *zip = vuqfuzz::blockBuffer();
    unsigned char *ori = vuqfuzz::blockBuffer();
    vuqfuzz::testFileData(entry, zip, ori, false);
    vuqfuzz::joinExtraData(entry, stream);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vuqfuzz::initOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VUQFUZZ_RUN(readEntry(data, size));
    return 0;
}
