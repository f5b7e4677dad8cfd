// test_extradata.cpp -- extra data cut into packed blocks, stored, and joined again

#include "store_fixture.h"

#include "engine/alloc.h"
#include "engine/extradata.h"

using namespace store_test;

namespace {

class ExtraData : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        setBlockSize(512, 5);
    }

    // Stores the header's blocks as the archive tool does (bytes at the end of the main file),
    // then drops their buffers, as a header read back from an archive has none.
    void storeBlocks(vuq_extra_header &h)
    {
        vuq_block_header *b = h.pFirstBlock;
        for (int i = 0; i < h.noOfBlocks; i++, b = b->pNext) {
            fseek(mainStream, 0, SEEK_END);
            b->dataFileNo = 0;
            ASSERT_EQ(vuq_io_writeBlockZipDataToFile(b, mainStream), 0);
            vuq_free(b->pOriData);
            vuq_free(b->pZipData);
            b->pOriData = b->pZipData = nullptr;
        }
        fflush(mainStream);
    }

    // Joins and hands back the bytes; result code in *rc.
    Bytes join(vuq_extra_header &h, int *rc)
    {
        unsigned char *buf = (unsigned char *)1;
        uint32_t len = 99;
        *rc = vuq_fe_createExtraHeader2Buffer(&h, &buf, &len, mainStream);
        if (*rc != 0) {
            EXPECT_EQ(buf, nullptr);
            EXPECT_EQ(len, 0u);
            return {};
        }
        EXPECT_NE(buf, nullptr);
        Bytes out(buf, buf + len);
        vuq_free(buf);
        return out;
    }
};

struct Cut {
    uint32_t length;
    std::vector<uint8_t> infos; // block info of each block
};

// 70000 bytes at 512 a block: 137 blocks, the first 0x05, the last 0x06.
std::vector<uint8_t> longStreamInfos()
{
    std::vector<uint8_t> infos(137, VUQ_BLOCKINFO_EXTRA);
    infos.front() |= VUQ_BLOCKINFO_FIRST;
    infos.back() |= VUQ_BLOCKINFO_LAST;
    return infos;
}

class ExtraCuts : public ExtraData, public testing::WithParamInterface<Cut> {};

TEST_P(ExtraCuts, payload_is_cut_at_the_block_size_and_joins_back)
{
    const Cut &c = GetParam();
    const Bytes payload = randomBytes(c.length, c.length);
    vuq_extra_header h = {};
    h.type = VUQ_EXTRATYPE_OS2EA;
    ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(&h, payload.data(), c.length), 0);
    ASSERT_EQ(h.noOfBlocks, c.infos.size());
    EXPECT_EQ(h.lenOri, c.length);
    EXPECT_EQ(h.crc32, (uint32_t)crc32(0, payload.data(), c.length));
    EXPECT_EQ(h.length, c.length ? VUQ_EXTRAHEADER_SIZE : 0);
    uint32_t lenZip = 0, lenOri = 0;
    vuq_block_header *b = h.pFirstBlock;
    for (size_t i = 0; i < c.infos.size(); i++, b = b->pNext) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->blockInfo, c.infos[i]) << "block " << i;
        EXPECT_EQ(b->blockType, VUQ_BLOCKTYPE_OS2EA);
        EXPECT_EQ(b->crc32, (uint32_t)crc32(0, payload.data() + lenOri, b->lenOri));
        lenZip += b->lenZip;
        lenOri += b->lenOri;
    }
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(lenZip, h.lenZip);
    storeBlocks(h);
    int rc;
    EXPECT_EQ(join(h, &rc), payload);
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtraCuts,
    testing::Values(Cut{0, {}}, Cut{1, {0x07}}, Cut{512, {0x07}}, Cut{513, {0x05, 0x06}},
                    Cut{1536, {0x05, 0x04, 0x06}},
                    // longer than 16 bits can count: stored whole, never cut short
                    Cut{70000, longStreamInfos()}),
    [](const testing::TestParamInfo<Cut> &i) { return "len" + std::to_string(i.param.length); });

TEST(ExtraTypes, block_type_follows_the_extra_data_type)
{
    EXPECT_EQ(vuq_fe_extraType2BlockType(VUQ_EXTRATYPE_OS2EA), 1);
    EXPECT_EQ(vuq_fe_extraType2BlockType(VUQ_EXTRATYPE_NTSD), 2);
    EXPECT_EQ(vuq_fe_extraType2BlockType(VUQ_EXTRATYPE_UNIX), 3);
    EXPECT_EQ(vuq_fe_extraType2BlockType(VUQ_EXTRATYPE_OS2ACL), 4);
    EXPECT_EQ(vuq_fe_extraType2BlockType(VUQ_EXTRATYPE_WIN83), 0);
    EXPECT_EQ(vuq_fe_extraType2BlockType(0x1234), 0);
}

TEST_F(ExtraData, header_joins_only_its_own_blocks)
{
    const Bytes one = textBytes(700, 1), two = randomBytes(900, 2);
    vuq_extra_header h1 = {}, h2 = {};
    h1.type = 0x3338;
    h2.type = 0x3338;
    ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(&h1, one.data(), 700), 0);
    ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(&h2, two.data(), 900), 0);
    vuq_block_header *last = h1.pFirstBlock;
    while (last->pNext)
        last = last->pNext;
    last->pNext = h2.pFirstBlock; // one chain, as in a file's block list
    storeBlocks(h1);
    storeBlocks(h2);
    int rc;
    EXPECT_EQ(join(h1, &rc), one);
    EXPECT_EQ(join(h2, &rc), two);
}

TEST_F(ExtraData, direct_data_is_handed_out_as_a_copy)
{
    unsigned char direct[7] = {1, 2, 3, 4, 5, 6, 7};
    vuq_extra_header h = {};
    h.type = VUQ_EXTRATYPE_OS2EA;
    h.length = 25;
    h.lenOri = 7;
    h.crc32 = (uint32_t)crc32(0, direct, 7);
    h.pData = direct;
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(vuq_fe_createExtraHeader2Buffer(&h, &buf, &len, nullptr), 0);
    EXPECT_NE(buf, direct);
    EXPECT_EQ(Bytes(buf, buf + len), Bytes(direct, direct + 7));
    EXPECT_EQ(h.pData, direct); // still the header's own
    vuq_free(buf);
}

struct Damage {
    const char *what;
    void (*apply)(vuq_extra_header &, FILE *);
    int expected;
};

class ExtraDamage : public ExtraData, public testing::WithParamInterface<Damage> {};

TEST_P(ExtraDamage, damaged_extra_data_hands_back_nothing)
{
    const Damage &d = GetParam();
    const Bytes payload = textBytes(1200, 4); // three blocks
    vuq_extra_header h = {};
    h.type = VUQ_EXTRATYPE_OS2EA;
    ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(&h, payload.data(), 1200), 0);
    storeBlocks(h);
    d.apply(h, mainStream);
    fflush(mainStream);
    int rc;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    join(h, &rc);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, d.expected) << d.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtraDamage,
    testing::Values(
        Damage{"a block missing from the chain",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->pNext->pNext = nullptr; }, VUQ_MSG_CORRUPT},
        Damage{"header CRC-32 differs from the joined data",
               [](vuq_extra_header &h, FILE *) { h.crc32 ^= 1; }, VUQ_MSG_CORRUPT},
        Damage{"header length differs from the joined data",
               [](vuq_extra_header &h, FILE *) { h.lenOri -= 1; }, VUQ_MSG_CORRUPT},
        Damage{"header longer than its blocks",
               [](vuq_extra_header &h, FILE *) { h.lenOri += 1; }, VUQ_MSG_CORRUPT},
        Damage{"stored packed bytes altered",
               [](vuq_extra_header &h, FILE *f) {
                   fseek(f, (long)h.pFirstBlock->fileStartData + 3, SEEK_SET);
                   fputc(0x55, f);
               },
               VUQ_MSG_CORRUPT},
        Damage{"stored bytes beyond the end of the file",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->fileStartData = 0x7FFFFF00; }, VUQ_MSG_READ},
        Damage{"lenZip beyond the block buffer",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->lenZip = 60000; }, VUQ_MSG_CORRUPT},
        Damage{"lenOri beyond the block size",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->lenOri = 60000; }, VUQ_MSG_CORRUPT},
        Damage{"file data block in an extra data stream",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->blockInfo = VUQ_BLOCKINFO_FIRST; },
               VUQ_MSG_CORRUPT},
        Damage{"block of another type in extended attributes",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->blockType = VUQ_BLOCKTYPE_NTSD; },
               VUQ_MSG_CORRUPT},
        Damage{"data file that does not exist",
               [](vuq_extra_header &h, FILE *) { h.pFirstBlock->dataFileNo = 9; }, VUQ_MSG_READ}));

} // namespace
