// store_fixture.h -- test scaffolding for the block store, extra data, file entry records and
// chapter sections: a scratch archive main file registered as data file 0, block records with
// their own buffers, and a CRC-32 forger for collisions

#ifndef VUQ_TESTS_STORE_FIXTURE_H
#define VUQ_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/records.h"
#include "engine/types.h"
#include "engine/util.h"

namespace store_test {

using Bytes = std::vector<unsigned char>;

inline Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &c : b)
        c = (unsigned char)gen();
    return b;
}

inline Bytes textBytes(size_t n, unsigned seed)
{
    static const char *words[] = {"archive ", "chapter ", "block ", "file ", "entry ", "data ", "\n"};
    std::mt19937 gen(seed);
    Bytes b;
    while (b.size() < n) {
        const char *w = words[gen() % 7];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

// Four bytes that, appended to data whose CRC-32 is prefixCrc, give the CRC-32 target.
inline Bytes forgeCrcSuffix(uint32_t prefixCrc, uint32_t target)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    uint32_t r = ~target;
    for (int step = 0; step < 4; step++) {
        uint32_t i = 0;
        while ((table[i] >> 24) != (r >> 24))
            i++;
        r = ((r ^ table[i]) << 8) | i;
    }
    uint32_t x = r ^ ~prefixCrc;
    return {(unsigned char)x, (unsigned char)(x >> 8), (unsigned char)(x >> 16), (unsigned char)(x >> 24)};
}

// A scratch directory with an archive main file ("t.vuq", 160 zero bytes) open "w+b" and set up
// as data file 0 of the data file table; block size and level set everywhere.
class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::string mainPath;
    FILE *mainStream = nullptr;
    vuq_archive_chunk archive = {};
    std::deque<vuq_block_header> blocks;  // stable addresses for the block table
    std::deque<Bytes> buffers;
    uint32_t savedBlockSize = 0, savedCompression = 0;

    void SetUp() override
    {
        savedBlockSize = currBlockSize;
        savedCompression = currCompression;
        char tmpl[] = "/tmp/vuq_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mainPath = (dir / "t.vuq").string();
        mainStream = fopen(mainPath.c_str(), "w+b");
        ASSERT_NE(mainStream, nullptr);
        Bytes head(VUQ_FIRST_CHAPTER_POS, 0);
        fwrite(head.data(), 1, head.size(), mainStream);
        fflush(mainStream);
        archive.identCRC = 0x1234;
        ASSERT_EQ(vuq_df_init(&archive, mainStream, mainPath.c_str()), 0);
        setBlockSize(61440, 5);
    }

    void TearDown() override
    {
        if (mainStream)
            fclose(mainStream);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        vuq_setBlockSettings((uint16_t)savedBlockSize, (uint16_t)savedCompression);
    }

    void setBlockSize(uint32_t size, uint32_t level)
    {
        vuq_setBlockSettings((uint16_t)size, (uint16_t)level);
        vuq_block_init(size, level);
    }

    unsigned char *buffer(size_t n)
    {
        buffers.emplace_back(n, 0);
        return buffers.back().data();
    }

    // A new block of the given bytes with its own buffers, CRC-32 set, not packed yet.
    vuq_block_header *makeBlock(const Bytes &data)
    {
        blocks.emplace_back();
        vuq_block_header *b = &blocks.back();
        *b = {};
        b->pOriData = buffer(currBlockSize + 4096);
        b->pZipData = buffer(currBlockSize + 4096);
        std::copy(data.begin(), data.end(), b->pOriData);
        b->lenOri = (uint16_t)data.size();
        b->crc32 = (uint32_t)crc32(0, data.data(), (uInt)data.size());
        return b;
    }

    // Packs a block and offers it as the archive tool does: a block entered as new is written
    // at the end of the main file. Returns the table's answer.
    int offer(vuq_block_header *b)
    {
        EXPECT_EQ(vuq_block_compressblock(b), 0);
        int found = vuq_block_addBlockToTable(b);
        if (found == 0) {
            fseek(mainStream, 0, SEEK_END);
            b->dataFileNo = 0;
            EXPECT_EQ(vuq_io_writeBlockZipDataToFile(b, mainStream), 0);
        }
        return found;
    }

    long mainSize()
    {
        fflush(mainStream);
        return (long)std::filesystem::file_size(mainPath);
    }

    Bytes fileBytes(long off, long n)
    {
        fflush(mainStream);
        Bytes out((size_t)n);
        FILE *f = fopen(mainPath.c_str(), "rb");
        fseek(f, off, SEEK_SET);
        out.resize(fread(out.data(), 1, out.size(), f));
        fclose(f);
        return out;
    }
};

} // namespace store_test

#endif
