// extract_floor.cpp -- the least work a restore of an archive's last chapter must do, for
// comparison: read the chapter's inventory, then for every file read each stored block, zlib
// uncompress it, check its CRC-32, feed the MD5 of the file, and write the file (directories
// made as needed). No names are checked, no metadata is restored, nothing is verified beyond
// the CRC-32. With "-" as output directory nothing is written (the floor of a test run).
//
// Usage: extract_floor <archive> <output directory | ->

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/datafiles.h"
#include "engine/md5.h"
#include "engine/records.h"
#include "engine/sections.h"
#include "engine/util.h"

uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

namespace fs = std::filesystem;

static void die(const char *what)
{
    fprintf(stderr, "extract_floor: %s\n", what);
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc != 3)
        die("usage: extract_floor <archive> <output directory | ->");
    const bool write = strcmp(argv[2], "-") != 0;
    FILE *arc = fopen(argv[1], "rb");
    if (arc == nullptr)
        die("cannot open the archive");
    static char iobuf[16384];
    setvbuf(arc, iobuf, _IOFBF, sizeof iobuf);
    vuq_archive_chunk header{};
    if (vuq_io_readchunkarchive(arc, &header) != 0 || header.noOfChapters == 0)
        die("no archive header or no chapter");
    currBlockSize = header.blockSize;
    currCompression = header.compression & 0xFF;
    vuq_setBlockSize(header.blockSize);
    vuq_block_init(header.blockSize, currCompression);
    vuq_df_init(&header, arc, argv[1]);

    std::vector<vuq_chapter> chapters(header.noOfChapters);
    uint64_t pos = header.firstChapter;
    for (vuq_chapter &c : chapters) {
        fseek(arc, long(pos), SEEK_SET);
        vuq_io_doQuadAlign(arc);
        uint64_t own = uint64_t(ftell(arc));
        if (vuq_io_readchunkchapter(arc, &c) != 0 || vuq_chap_readAllDataFileHeader(&c, arc) != 0)
            die("cannot read a chapter");
        pos = own + VUQ_CHAPTER_CHUNK_SIZE + c.chapterSize;
    }
    vuq_chapter &last = chapters.back();
    vuq_chap_initFileHash(&last);
    if (vuq_chap_readAllBlockHeader(&last, arc) != 0 || vuq_chap_readAllFileEntries(&last, arc) != 0 ||
        vuq_chap_rebuildBlockHeaderList(&last) != 0)
        die("cannot read the last chapter's inventory");

    std::vector<unsigned char> zip(65536 + 4096), ori(65536 + 4096);
    unsigned long long files = 0, bytes = 0, bad = 0;
    for (vuq_file_entry *e = last.pFileEntryList; e != nullptr; e = e->pNextFile) {
        fs::path out = fs::path(argv[2]) / e->filenameExt;
        if (e->attributes & VUQ_ATTR_DIRECTORY) {
            if (write)
                fs::create_directories(out);
            continue;
        }
        FILE *f = nullptr;
        if (write) {
            fs::create_directories(out.parent_path());
            f = fopen(out.c_str(), "wb");
            if (f == nullptr)
                die("cannot create a file");
            setvbuf(f, nullptr, _IONBF, 0);
        }
        vuq_md5_context md5;
        MD5_Initialize(&md5);
        for (vuq_block_header *b = e->pBlockList; b != nullptr && !(b->blockInfo & VUQ_BLOCKINFO_EXTRA);
             b = b->pNext) {
            b->pZipData = zip.data();
            if (vuq_io_readBlockZipDataFromFile(b) != 0)
                die("cannot read a block");
            uLongf n = uLongf(ori.size());
            if (uncompress(ori.data(), &n, zip.data(), b->lenZip) != Z_OK || n != b->lenOri ||
                uint32_t(crc32(0, ori.data(), uInt(n))) != b->crc32)
                bad++;
            MD5_Update(&md5, ori.data(), uint32_t(n));
            if (f != nullptr && fwrite(ori.data(), 1, n, f) != n)
                die("cannot write a file");
            bytes += n;
        }
        unsigned char digest[16];
        MD5_Final(digest, &md5);
        if (memcmp(digest, e->md5, 16) != 0)
            bad++;
        if (f != nullptr)
            fclose(f);
        files++;
    }
    printf("floor: %llu files, %llu bytes, %llu bad\n", files, bytes, bad);
    return bad != 0;
}
