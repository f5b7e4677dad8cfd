// test_blocks.cpp -- block table deduplication, packing limits and zlib error paths

#include <thread>
#include <vector>

#include "store_fixture.h"

using namespace store_test;

namespace {

class BlockStore : public StoreTest {};

// Independent packing with zlib, as the stored bytes must be.
Bytes zlibPack(const Bytes &data, int level)
{
    uLongf n = compressBound((uLong)data.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), (uLong)data.size(), level), Z_OK);
    out.resize(n);
    return out;
}

TEST_F(BlockStore, repeated_content_is_written_once)
{
    const Bytes content = textBytes(61440, 1);
    const long before = mainSize();
    vuq_block_header *first = makeBlock(content);
    ASSERT_EQ(offer(first), 0);
    for (int i = 1; i < 5; i++) {
        vuq_block_header *again = makeBlock(content);
        again->blockNo = (uint32_t)i;
        ASSERT_EQ(offer(again), 1) << "block " << i;
        EXPECT_TRUE(again->blockInfo & VUQ_BLOCKINFO_STORED);
        EXPECT_EQ(again->fileStartData, first->fileStartData);
        EXPECT_EQ(again->dataFileNo, first->dataFileNo);
    }
    EXPECT_FALSE(first->blockInfo & VUQ_BLOCKINFO_STORED);
    // Exactly one packed copy reached the file, and it is zlib's own packing of the content.
    const Bytes expected = zlibPack(content, 5);
    EXPECT_EQ(mainSize() - before, (long)expected.size());
    EXPECT_EQ(fileBytes(first->fileStartData, (long)expected.size()), expected);
    EXPECT_EQ(vuq_block_getBlockCount(), 1u);
    EXPECT_EQ(vuq_block_getBlocksSaved(), 4u);
}

TEST_F(BlockStore, comparison_puts_the_write_stream_back)
{
    const Bytes content = randomBytes(5000, 2);
    ASSERT_EQ(offer(makeBlock(content)), 0);
    fseek(mainStream, 0, SEEK_END);
    const long end = ftell(mainStream);
    fseek(mainStream, 200, SEEK_SET); // a write position that is not the end
    ASSERT_EQ(offer(makeBlock(content)), 1);
    EXPECT_EQ(ftell(mainStream), 200);
    fseek(mainStream, 0, SEEK_END);
    EXPECT_EQ(ftell(mainStream), end);
}

TEST_F(BlockStore, same_data_in_a_later_chapter_needs_no_new_block)
{
    // Chapter 0 stored three blocks; a new run reads their records and enters them.
    std::vector<Bytes> contents = {textBytes(61440, 3), randomBytes(61440, 4), textBytes(777, 5)};
    std::vector<vuq_block_header> stored;
    for (const Bytes &c : contents) {
        vuq_block_header *b = makeBlock(c);
        ASSERT_EQ(offer(b), 0);
        vuq_block_header rec = *b; // the record as read back: no buffers, no chain
        rec.pOriData = rec.pZipData = nullptr;
        rec.sameCRC = rec.pNext = nullptr;
        stored.push_back(rec);
    }
    setBlockSize(61440, 5); // a new run: empty table
    for (auto &rec : stored)
        ASSERT_EQ(vuq_block_addBlockToTable(&rec), 0);
    // A record of a later chapter that names the same stored bytes is the same block.
    vuq_block_header sameRecord = stored[1];
    sameRecord.sameCRC = nullptr;
    EXPECT_EQ(vuq_block_addBlockToTable(&sameRecord), 1);

    const long before = mainSize();
    for (size_t i = 0; i < contents.size(); i++) {
        vuq_block_header *b = makeBlock(contents[i]);
        ASSERT_EQ(offer(b), 1) << "block " << i;
        EXPECT_EQ(b->fileStartData, stored[i].fileStartData);
    }
    EXPECT_EQ(mainSize(), before);
}

TEST_F(BlockStore, equal_crc_and_lengths_with_other_content_are_both_stored)
{
    const Bytes a = randomBytes(4000, 6);
    Bytes b = randomBytes(3996, 7);
    const Bytes suffix = forgeCrcSuffix((uint32_t)crc32(0, b.data(), (uInt)b.size()),
                                        (uint32_t)crc32(0, a.data(), (uInt)a.size()));
    b.insert(b.end(), suffix.begin(), suffix.end());
    ASSERT_NE(a, b);
    ASSERT_EQ(crc32(0, a.data(), (uInt)a.size()), crc32(0, b.data(), (uInt)b.size()));

    vuq_block_header *first = makeBlock(a);
    vuq_block_header *second = makeBlock(b);
    ASSERT_EQ(offer(first), 0);
    ASSERT_EQ(vuq_block_compressblock(second), 0);
    ASSERT_EQ(second->lenZip, first->lenZip) << "random data must pack to equal lengths";
    const long before = mainSize();
    ASSERT_EQ(offer(second), 0);
    EXPECT_EQ(mainSize() - before, (long)second->lenZip);
    EXPECT_NE(second->fileStartData, first->fileStartData);
    EXPECT_EQ(vuq_block_getBlockCount(), 2u); // both entered, the first one first
    EXPECT_EQ(fileBytes(second->fileStartData, second->lenZip), zlibPack(b, 5));
    // Each content now finds its own stored copy.
    EXPECT_EQ(offer(makeBlock(b)), 1);
    EXPECT_EQ(blocks.back().fileStartData, second->fileStartData);
    EXPECT_EQ(offer(makeBlock(a)), 1);
    EXPECT_EQ(blocks.back().fileStartData, first->fileStartData);
}

// Records of many chapters name the same few stored blocks again and again: the table keeps one
// entry per stored block (data file and position), whatever shares its CRC-32, and finds a record's
// block by position however many blocks it holds.
TEST_F(BlockStore, records_of_many_chapters_make_one_entry_per_stored_block)
{
    const uint32_t distinct = 20000; // enough to make the position index grow several times
    auto record = [](uint32_t i, uint16_t dataFile) {
        vuq_block_header r{};
        r.crc32 = (i % 7) * 0x10000u + 0x1234u; // seven CRC-32 values, one chain for all
        r.lenOri = 1000;
        r.lenZip = (uint16_t)(500 + i % 3);
        r.dataFileNo = dataFile;
        r.fileStartData = 4096 + i * 600;
        r.fileNo = i;
        return r;
    };
    for (uint32_t i = 0; i < distinct; i++) {
        vuq_block_header r = record(i, 1);
        ASSERT_EQ(vuq_block_addBlockToTable(&r), 0) << i;
    }
    for (int chapter = 1; chapter < 4; chapter++)
        for (uint32_t i = 0; i < distinct; i += 7) {
            vuq_block_header r = record(i, 1);
            ASSERT_EQ(vuq_block_addBlockToTable(&r), 1) << "chapter " << chapter << " record " << i;
            EXPECT_TRUE(r.blockInfo & VUQ_BLOCKINFO_STORED);
        }
    EXPECT_EQ(vuq_block_getBlockCount(), distinct);

    // Another data file, another length or another CRC-32 at the same position is another block.
    vuq_block_header otherFile = record(5, 2), otherLength = record(5, 1), otherCrc = record(5, 1);
    otherLength.lenZip++;
    otherCrc.crc32 ^= 0x80000000u;
    for (vuq_block_header *r : {&otherFile, &otherLength, &otherCrc})
        EXPECT_EQ(vuq_block_addBlockToTable(r), 0);
    EXPECT_EQ(vuq_block_getBlockCount(), distinct + 3);

    // Taken out again, a block is no longer found, and the others still are.
    vuq_block_header gone = record(42, 1);
    EXPECT_EQ(vuq_block_removeBlockFromTable(&gone), 0);
    EXPECT_EQ(vuq_block_removeBlockFromTable(&gone), VUQ_MSG_NOTFOUND);
    EXPECT_EQ(vuq_block_addBlockToTable(&gone), 0);
    vuq_block_header kept = record(43, 1);
    EXPECT_EQ(vuq_block_addBlockToTable(&kept), 1);
}

TEST_F(BlockStore, unreadable_stored_bytes_count_as_different)
{
    const Bytes content = textBytes(3000, 8);
    vuq_block_header *first = makeBlock(content);
    ASSERT_EQ(offer(first), 0);
    first->fileStartData = 0x7FFFFF00; // past the end of the file
    const long before = mainSize();
    testing::internal::CaptureStderr();
    EXPECT_EQ(offer(makeBlock(content)), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("while reading packed data of old block"),
              std::string::npos);
    EXPECT_GT(mainSize(), before);
}

TEST_F(BlockStore, a_block_that_could_not_be_written_leaves_the_table)
{
    const Bytes content = textBytes(2000, 9);
    vuq_block_header *lost = makeBlock(content);
    ASSERT_EQ(vuq_block_compressblock(lost), 0);
    ASSERT_EQ(vuq_block_addBlockToTable(lost), 0);
    ASSERT_EQ(vuq_block_removeBlockFromTable(lost), 0);
    EXPECT_EQ(vuq_block_removeBlockFromTable(lost), VUQ_MSG_NOTFOUND);
    EXPECT_EQ(offer(makeBlock(content)), 0); // stored anew, never matched against lost bytes
}

TEST_F(BlockStore, a_linked_block_is_refused)
{
    vuq_block_header *b = makeBlock(textBytes(100, 10));
    ASSERT_EQ(offer(b), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_block_addBlockToTable(b), 0); // entered already: no ring in its chain
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b->sameCRC, nullptr);
    EXPECT_EQ(vuq_block_getBlockCount(), 1u);

    // Offered again before its bytes were written (no position yet): found as itself in its
    // chain, behind a block of the same chain whose lengths differ, and refused.
    vuq_block_header *c = makeBlock(textBytes(300, 11));
    ASSERT_EQ(vuq_block_compressblock(c), 0);
    vuq_block_header *other = makeBlock(textBytes(200, 12));
    other->crc32 = c->crc32; // the same chain, other lengths
    ASSERT_EQ(vuq_block_compressblock(other), 0);
    ASSERT_EQ(vuq_block_addBlockToTable(other), 0);
    ASSERT_EQ(vuq_block_addBlockToTable(c), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_block_addBlockToTable(c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error adding block - block is already in the block table\n");
    EXPECT_EQ(vuq_block_getBlockCount(), 3u);
}

// ---- packing limits and zlib errors ----

TEST(BlockSize, worst_case_packed_size_decides_what_fits_a_record)
{
    EXPECT_TRUE(vuq_block_sizeFitsRecord(512));
    EXPECT_TRUE(vuq_block_sizeFitsRecord(61440));
    EXPECT_FALSE(vuq_block_sizeFitsRecord(65535));
    EXPECT_FALSE(vuq_block_sizeFitsRecord(0));
}

TEST_F(BlockStore, largest_fitting_block_size_packs_incompressible_data_at_every_level)
{
    uint32_t largest = 65535;
    while (!vuq_block_sizeFitsRecord(largest))
        largest--;
    const Bytes noise = randomBytes(largest, 11);
    for (uint32_t level : {0u, 1u, 5u, 9u}) {
        setBlockSize(largest, level);
        vuq_block_header *b = makeBlock(noise);
        ASSERT_EQ(vuq_block_compressblock(b), 0) << "level " << level;
        EXPECT_EQ(Bytes(b->pZipData, b->pZipData + b->lenZip), zlibPack(noise, (int)level));
        std::fill(b->pOriData, b->pOriData + largest, 0);
        EXPECT_EQ(vuq_block_uncompressblock(b), 0);
        EXPECT_EQ(Bytes(b->pOriData, b->pOriData + largest), noise);
    }
}

TEST_F(BlockStore, incompressible_block_at_65535_is_refused_never_cut)
{
    setBlockSize(65535, 5);
    vuq_block_header *b = makeBlock(randomBytes(65535, 12));
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_block_compressblock(b), VUQ_MSG_ZLIB);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("more than a block record can hold"), std::string::npos) << err;
    EXPECT_EQ(b->lenZip, 0);
    // Compressible data of that size still packs.
    vuq_block_header *text = makeBlock(textBytes(65535, 13));
    EXPECT_EQ(vuq_block_compressblock(text), 0);
    EXPECT_GT(text->lenZip, 0);
}

TEST_F(BlockStore, zlib_errors_reach_the_caller)
{
    const Bytes content = textBytes(4000, 14);
    // compress2 refuses a level outside 0..9.
    setBlockSize(61440, 10);
    vuq_block_header *b = makeBlock(content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_block_compressblock(b), VUQ_MSG_ZLIB);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("compress2 error: -2"), std::string::npos);
    EXPECT_EQ(b->lenZip, 0);

    // uncompress of bytes that are no zlib stream.
    setBlockSize(61440, 5);
    vuq_block_header *bad = makeBlock(content);
    ASSERT_EQ(vuq_block_compressblock(bad), 0);
    bad->pZipData[0] ^= 0xFF;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_block_uncompressblock(bad), VUQ_MSG_ZLIB);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("uncompress error:"), std::string::npos);
}

TEST(Adler32, zlibs_value_for_every_length_and_alignment)
{
    const Bytes data = randomBytes(200000, 40);
    const Bytes ones(70000, 0xFF); // the largest sums the lanes must carry
    for (size_t len : {0, 1, 31, 32, 33, 63, 64, 1000, 32767, 32768, 32769, 65536, 100000, 199999}) {
        for (size_t at : {0, 1, 7}) {
            if (at + len > data.size())
                continue;
            EXPECT_EQ(vuq_block_adler32(data.data() + at, len), adler32(1, data.data() + at, uInt(len)))
                << len << " at " << at;
        }
    }
    EXPECT_EQ(vuq_block_adler32(ones.data(), ones.size()), adler32(1, ones.data(), uInt(ones.size())));
}

TEST_F(BlockStore, unpacking_damaged_streams_answers_as_uncompress)
{
    // Every way a stored block can be damaged (bytes changed anywhere, the header, the trailer,
    // cut short, longer) must give what zlib's own uncompress gives: the same result code in
    // the error line, or the same bytes.
    setBlockSize(61440, 5);
    std::mt19937 random(41);
    const uLong room = currBlockSize + 4096;
    Bytes expected(room);
    int failures = 0;
    for (int round = 0; round < 3000; round++) {
        const size_t size = 1 + random() % 20000;
        const Bytes data = round % 3 == 0 ? randomBytes(size, unsigned(round)) : textBytes(size, unsigned(round));
        Bytes packed = zlibPack(data, int(random() % 10));
        switch (round % 6) {
        case 0: // a byte anywhere
            packed[random() % packed.size()] ^= uint8_t(1 + random() % 255);
            break;
        case 1: // the trailer
            packed[packed.size() - 1 - random() % 4] ^= uint8_t(1 + random() % 255);
            break;
        case 2: { // the header: any bytes, or one whose check holds with another method, window
                  // or a preset dictionary
            if (round % 12 < 6) {
                packed[random() % 2] ^= uint8_t(1 + random() % 255);
                break;
            }
            static const uint8_t cmfs[] = {0x78, 0x88, 0xF8, 0x79, 0x7F, 0x18, 0x08};
            const unsigned cmf = cmfs[random() % sizeof cmfs];
            unsigned flg = (random() % 4) << 6 | (random() % 2) << 5;
            flg |= (31 - (cmf * 256 + flg) % 31) % 31;
            packed[0] = uint8_t(cmf);
            packed[1] = uint8_t(flg);
            break;
        }
        case 3: // cut short, into the trailer or before it
            packed.resize(round % 12 < 6 ? packed.size() - 1 - random() % 4 : random() % packed.size());
            break;
        case 4: // bytes after the stream
            packed.insert(packed.end(), random() % 5, uint8_t(random()));
            break;
        default: // a few bytes in the middle
            for (int i = 0; i < 3; i++)
                packed[packed.size() / 2 + random() % (packed.size() / 2)] = uint8_t(random());
            break;
        }
        uLongf got = room;
        const int rc = uncompress(expected.data(), &got, packed.data(), uLong(packed.size()));
        vuq_block_header *b = makeBlock(Bytes());
        std::copy(packed.begin(), packed.end(), b->pZipData);
        b->lenZip = uint16_t(packed.size());
        testing::internal::CaptureStderr();
        const int length = vuq_unpack(b);
        const std::string err = testing::internal::GetCapturedStderr();
        if (rc == Z_OK) {
            ASSERT_EQ(length, int(got)) << "round " << round << err;
            ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + got, b->pOriData)) << "round " << round;
        } else {
            failures++;
            ASSERT_EQ(length, VUQ_MSG_ZLIB) << "round " << round;
            ASSERT_EQ(err, "uncompress error: " + std::to_string(rc) + "\n") << "round " << round;
        }
        blocks.clear();
        buffers.clear();
    }
    EXPECT_GT(failures, 1500); // the damage was mostly found, as zlib finds it
}

TEST_F(BlockStore, packing_one_block_after_another_gives_zlibs_own_bytes)
{
    // The packer keeps its zlib stream between blocks: each block, whatever came before it and
    // at whatever level, must still pack to exactly what a fresh compress2 gives, and unpack
    // back to its bytes.
    const struct {
        int level;
        Bytes data;
    } rows[] = {
        {5, textBytes(61440, 21)}, {5, randomBytes(61440, 22)}, {5, textBytes(17, 23)},
        {9, textBytes(30000, 24)}, {0, textBytes(5000, 25)},   {1, randomBytes(100, 26)},
        {5, Bytes(61440, 0)},      {5, textBytes(61440, 21)},
    };
    for (const auto &row : rows) {
        setBlockSize(61440, (uint32_t)row.level);
        vuq_block_header *b = makeBlock(row.data);
        ASSERT_EQ(vuq_block_compressblock(b), 0);
        const Bytes expected = zlibPack(row.data, row.level);
        ASSERT_EQ(b->lenZip, expected.size());
        EXPECT_EQ(Bytes(b->pZipData, b->pZipData + b->lenZip), expected) << "level " << row.level;
        std::fill(b->pOriData, b->pOriData + row.data.size(), 0xAA);
        ASSERT_EQ(vuq_block_uncompressblock(b), 0);
        EXPECT_EQ(Bytes(b->pOriData, b->pOriData + row.data.size()), row.data);
    }
    // A stream cut short is damaged data, and the next block unpacks as if nothing happened.
    setBlockSize(61440, 5);
    vuq_block_header *cut = makeBlock(textBytes(20000, 27));
    ASSERT_EQ(vuq_block_compressblock(cut), 0);
    cut->lenZip = (uint16_t)(cut->lenZip / 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_block_uncompressblock(cut), VUQ_MSG_ZLIB);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("uncompress error: -3"), std::string::npos);
    const Bytes after = textBytes(3000, 28);
    vuq_block_header *next = makeBlock(after);
    ASSERT_EQ(vuq_block_compressblock(next), 0);
    ASSERT_EQ(vuq_block_uncompressblock(next), 0);
    EXPECT_EQ(Bytes(next->pOriData, next->pOriData + after.size()), after);
}

TEST(Packer, packers_on_several_threads_give_zlibs_own_bytes)
{
    // Each packing thread keeps its own stream from block to block; whichever thread packs a
    // block, at whichever point of its stream's life, the bytes are compress2's.
    std::vector<Bytes> inputs;
    for (int i = 0; i < 24; i++)
        inputs.push_back(i % 3 == 0 ? randomBytes(61440, 40 + i) : textBytes(1000 + 2500 * i, 40 + i));
    std::vector<Bytes> packed(inputs.size());
    std::vector<int> results(inputs.size(), -99);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            vuq_packer packer;
            vuq_packer_init(&packer);
            for (size_t i = size_t(t); i < inputs.size(); i += 4) {
                Bytes out(61440 + VUQ_BLOCK_BUFFER_EXTRA);
                unsigned long len = 0;
                results[i] = vuq_packer_pack(&packer, out.data(), out.size(), inputs[i].data(),
                                             inputs[i].size(), t == 3 ? 9 : 5, &len);
                out.resize(len);
                packed[i] = out;
            }
            vuq_packer_end(&packer);
        });
    }
    for (auto &th : threads)
        th.join();
    for (size_t i = 0; i < inputs.size(); i++) {
        EXPECT_EQ(results[i], Z_OK) << i;
        EXPECT_EQ(packed[i], zlibPack(inputs[i], i % 4 == 3 ? 9 : 5)) << i;
    }
    // Too little room is zlib's buffer error, not a short block passed off as packed.
    vuq_packer packer;
    vuq_packer_init(&packer);
    Bytes small(100);
    unsigned long len = 0;
    EXPECT_EQ(vuq_packer_pack(&packer, small.data(), small.size(), inputs[0].data(), inputs[0].size(), 5, &len),
              Z_BUF_ERROR);
    vuq_packer_end(&packer);
}

struct DamagedBlock {
    const char *what;
    int lenOriDelta;   // added to the true length
    uint32_t crcXor;
    int lenZipOverride; // -1: keep
    int expected;
};

class DamagedBlocks : public StoreTest, public testing::WithParamInterface<DamagedBlock> {};

TEST_P(DamagedBlocks, damaged_block_is_reported_not_restored)
{
    const DamagedBlock &c = GetParam();
    setBlockSize(512, 5);
    vuq_block_header *b = makeBlock(textBytes(400, 15));
    ASSERT_EQ(vuq_block_compressblock(b), 0);
    b->lenOri = (uint16_t)(b->lenOri + c.lenOriDelta);
    b->crc32 ^= c.crcXor;
    if (c.lenZipOverride >= 0)
        b->lenZip = (uint16_t)c.lenZipOverride;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_block_uncompressblock(b), c.expected) << c.what;
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedBlocks,
    testing::Values(DamagedBlock{"intact", 0, 0, -1, 0},
                    DamagedBlock{"wrong CRC-32", 0, 1, -1, VUQ_MSG_NOTOK},
                    DamagedBlock{"lenOri one short", -1, 0, -1, VUQ_MSG_NOTOK},
                    DamagedBlock{"lenOri far above the block size", 60000, 0, -1, VUQ_MSG_NOTOK},
                    DamagedBlock{"lenZip far above the buffer", 0, 0, 65000, VUQ_MSG_NOTOK}));

} // namespace
