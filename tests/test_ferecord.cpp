// test_ferecord.cpp -- the file entry record: byte layout, round trip, writer refusals, damaged records

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/extradata.h"
#include "engine/ferecord.h"
#include "engine/types.h"

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t le(const Bytes &b, size_t off, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = v << 8 | b[off + (size_t)i];
    return v;
}

void put(Bytes &b, size_t off, int width, uint32_t v)
{
    for (int i = 0; i < width; i++)
        b[off + (size_t)i] = (unsigned char)(v >> (8 * i));
}

Bytes contents(FILE *f)
{
    fflush(f);
    long end = (fseek(f, 0, SEEK_END), ftell(f));
    Bytes b((size_t)end);
    rewind(f);
    b.resize(fread(b.data(), 1, b.size(), f));
    return b;
}

FILE *streamOf(const Bytes &b)
{
    FILE *f = tmpfile();
    fwrite(b.data(), 1, b.size(), f);
    rewind(f);
    return f;
}

struct Entry {
    vuq_file_entry fe = {};
    std::string name;
    std::vector<vuq_extra_header> headers;
    Bytes direct;

    explicit Entry(const std::string &n, int blockHeaders = 0, int directBytes = 0) : name(n)
    {
        fe.fileNo = 7;
        fe.chapterNo = 3;
        fe.lenOri = 0x123456789ull;
        fe.lenZip = 0x2345;
        for (int i = 0; i < 16; i++)
            fe.md5[i] = (unsigned char)(0xA0 + i);
        fe.ctime = 1000;
        fe.mtime = 2000;
        fe.atime = 3000;
        fe.attributes = VUQ_ATTR_READONLY;
        fe.noOfBlocks = 4;
        fe.reserved = 0xFF;
        fe.filenameUTF8 = name.data();
        fe.filenameExt = name.data();
        fe.lenUTF8 = (uint16_t)name.size();
        headers.resize((size_t)blockHeaders + (directBytes ? 1 : 0));
        for (int i = 0; i < blockHeaders; i++) {
            vuq_extra_header &h = headers[(size_t)i];
            h.type = VUQ_EXTRATYPE_OS2EA;
            h.length = VUQ_EXTRAHEADER_SIZE;
            h.lenOri = 100u + (uint32_t)i;
            h.lenZip = 50;
            h.crc32 = 0xDEADBEEF;
            h.noOfBlocks = 1;
        }
        if (directBytes) {
            for (int i = 0; i < directBytes; i++)
                direct.push_back((unsigned char)(i * 7));
            vuq_extra_header &h = headers.back();
            h.type = VUQ_EXTRATYPE_WIN83;
            h.length = (uint16_t)(VUQ_EXTRAHEADER_SIZE + directBytes);
            h.lenOri = (uint32_t)directBytes;
            h.pData = direct.data();
        }
        for (size_t i = 0; i + 1 < headers.size(); i++)
            headers[i].pNext = &headers[i + 1];
        if (!headers.empty()) {
            fe.pExtraHeader = &headers[0];
            fe.noOfExtraHeaders = (uint16_t)headers.size();
            fe.flags = VUQ_FEFLAG_EXTRADATA;
            for (auto &h : headers)
                fe.lenExtra = (uint16_t)(fe.lenExtra + h.length);
        }
    }
};

Bytes written(vuq_file_entry &fe, int *rc)
{
    FILE *f = tmpfile();
    *rc = vuq_io_writeFileEntry(f, &fe);
    Bytes b = contents(f);
    fclose(f);
    return b;
}

TEST(FileEntryRecord, fixed_part_name_and_headers_lie_where_the_format_says)
{
    Entry plain("a/b.c");
    int rc;
    Bytes b = written(plain.fe, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(b.size(), 73u);
    EXPECT_EQ(le(b, 0, 2), plain.fe.hea16CRC);
    EXPECT_EQ(le(b, 2, 4), 7u);
    EXPECT_EQ(le(b, 6, 2), 3u);
    EXPECT_EQ(le(b, 8, 4), 0x23456789u);
    EXPECT_EQ(le(b, 12, 4), 1u);
    EXPECT_EQ(le(b, 16, 4), 0x2345u);
    EXPECT_EQ(b[24], 0xA0);
    EXPECT_EQ(b[39], 0xAF);
    EXPECT_EQ(le(b, 40, 4), 1000u);
    EXPECT_EQ(le(b, 44, 4), 2000u);
    EXPECT_EQ(le(b, 48, 4), 3000u);
    EXPECT_EQ(le(b, 52, 4), 1u);
    EXPECT_EQ(le(b, 56, 4), 4u);
    EXPECT_EQ(b[60], 0xFF);
    EXPECT_EQ(b[61], 0);
    EXPECT_EQ(le(b, 62, 2), 0u);
    EXPECT_EQ(le(b, 64, 2), 0u);
    EXPECT_EQ(le(b, 66, 2), 5u);
    EXPECT_EQ(std::string(b.begin() + 68, b.end()), "a/b.c");

    Entry withExtra("a/b.c", 1);
    b = written(withExtra.fe, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(b.size(), 91u);
    EXPECT_EQ(b[61], VUQ_FEFLAG_EXTRADATA);
    EXPECT_EQ(le(b, 62, 2), 1u);
    EXPECT_EQ(le(b, 64, 2), 18u);
    EXPECT_EQ(le(b, 73, 2), VUQ_EXTRATYPE_OS2EA);
    EXPECT_EQ(le(b, 75, 2), 18u);
    EXPECT_EQ(le(b, 77, 4), 100u);
    EXPECT_EQ(le(b, 81, 4), 50u);
    EXPECT_EQ(le(b, 85, 4), 0xDEADBEEFu);
    EXPECT_EQ(le(b, 89, 2), 1u);
}

TEST(FileEntryRecord, record_reads_back_whole)
{
    Entry e("dir/\xC3\xA4nderung.txt", 2, 7);
    int rc;
    Bytes b = written(e.fe, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(b.size(), 68 + e.name.size() + 18 + 18 + 25);
    FILE *f = streamOf(b);
    vuq_file_entry r = {};
    r.pNextFile = &r; // must be cleared
    testing::internal::CaptureStderr();
    ASSERT_EQ(vuq_io_readFileEntry(f, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // header check matches
    EXPECT_EQ(ftell(f), (long)b.size());
    fclose(f);
    EXPECT_EQ(r.pNextFile, nullptr);
    EXPECT_EQ(r.hea16CRC, e.fe.hea16CRC);
    EXPECT_EQ(r.fileNo, 7u);
    EXPECT_EQ(r.chapterNo, 3);
    EXPECT_EQ(r.lenOri, 0x123456789ull);
    EXPECT_EQ(r.lenZip, 0x2345u);
    EXPECT_EQ(memcmp(r.md5, e.fe.md5, 16), 0);
    EXPECT_EQ(r.ctime, 1000u);
    EXPECT_EQ(r.mtime, 2000u);
    EXPECT_EQ(r.atime, 3000u);
    EXPECT_EQ(r.attributes, 1u);
    EXPECT_EQ(r.noOfBlocks, 4u);
    EXPECT_EQ(r.reserved, 0xFF);
    EXPECT_EQ(r.flags, VUQ_FEFLAG_EXTRADATA);
    EXPECT_EQ(r.noOfExtraHeaders, 3);
    EXPECT_EQ(r.lenExtra, 61);
    EXPECT_EQ(r.lenUTF8, e.name.size());
    EXPECT_EQ(std::string(r.filenameUTF8), e.name);
    const vuq_extra_header *h = r.pExtraHeader;
    for (int i = 0; i < 3; i++, h = h->pNext) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, e.headers[(size_t)i].type);
        EXPECT_EQ(h->length, e.headers[(size_t)i].length);
        EXPECT_EQ(h->lenOri, e.headers[(size_t)i].lenOri);
        EXPECT_EQ(h->lenZip, e.headers[(size_t)i].lenZip);
        EXPECT_EQ(h->crc32, e.headers[(size_t)i].crc32);
        EXPECT_EQ(h->noOfBlocks, e.headers[(size_t)i].noOfBlocks);
    }
    EXPECT_EQ(h, nullptr);
    const vuq_extra_header *d = r.pExtraHeader->pNext->pNext;
    ASSERT_NE(d->pData, nullptr);
    EXPECT_NE(d->pData, e.direct.data());
    EXPECT_EQ(Bytes(d->pData, d->pData + 7), e.direct);
}

TEST(FileEntryRecord, empty_name_gives_the_bare_fixed_part)
{
    Entry e("");
    int rc;
    Bytes b = written(e.fe, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(b.size(), 68u);
    FILE *f = streamOf(b);
    vuq_file_entry r = {};
    ASSERT_EQ(vuq_io_readFileEntry(f, &r), 0);
    fclose(f);
    EXPECT_STREQ(r.filenameUTF8, "");
}

TEST(FileEntryRecord, writer_corrects_flag_and_header_count)
{
    Entry flagless("f", 1);
    flagless.fe.flags = 0;
    testing::internal::CaptureStdout();
    int rc;
    Bytes b = written(flagless.fe, &rc);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("has extra data, but no extra data flag"),
              std::string::npos);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(b[61], VUQ_FEFLAG_EXTRADATA);
    EXPECT_EQ(flagless.fe.flags, VUQ_FEFLAG_EXTRADATA);

    Entry missing("f", 1);
    missing.fe.noOfExtraHeaders = 2;
    testing::internal::CaptureStdout();
    b = written(missing.fe, &rc);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(le(b, 62, 2), 1u);
    EXPECT_EQ(le(b, 64, 2), 18u);
    EXPECT_EQ(missing.fe.noOfExtraHeaders, 1);
    EXPECT_EQ(b.size(), 68u + 1 + 18);
}

TEST(FileEntryRecord, writer_refuses_records_that_would_not_read_back)
{
    struct Case {
        const char *what;
        std::function<void(Entry &)> damage;
    } cases[] = {
        {"extra header length below 18", [](Entry &e) { e.headers[0].length = 10; }},
        {"name longer than 1023 bytes",
         [](Entry &e) {
             e.name.assign(1024, 'n');
             e.fe.filenameUTF8 = e.name.data();
             e.fe.lenUTF8 = 1024;
         }},
        {"direct data announced but missing",
         [](Entry &e) {
             e.headers[0].length = VUQ_EXTRAHEADER_SIZE + 7;
             e.headers[0].pData = nullptr;
         }},
        {"extra headers beyond 65535 bytes",
         [](Entry &e) {
             static Bytes big(65530, 1);
             e.headers[0].length = 65535;
             e.headers[0].pData = big.data();
         }},
    };
    for (auto &c : cases) {
        Entry e("f", 2);
        c.damage(e);
        int rc;
        testing::internal::CaptureStderr();
        Bytes b = written(e.fe, &rc);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(rc, VUQ_MSG_NOTOK) << c.what;
        EXPECT_TRUE(b.empty()) << c.what << ": nothing may reach the stream";
    }
}

// A good record with one block-form and one direct-data header, damaged one field at a time.
struct Damaged {
    const char *what;
    std::function<void(Bytes &)> damage;
    int expected;
};

class DamagedRecords : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedRecords, damaged_record_gives_its_error)
{
    Entry e("x/y", 1, 5);
    int rc;
    Bytes b = written(e.fe, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(b.size(), 68u + 3 + 18 + 23);
    GetParam().damage(b);
    FILE *f = streamOf(b);
    vuq_file_entry r = {};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rc = vuq_io_readFileEntry(f, &r);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    fclose(f);
    EXPECT_EQ(rc, GetParam().expected) << GetParam().what << "\n" << err;
    if (rc == VUQ_MSG_CORRUPT) {
        EXPECT_NE(err.find("damaged file entry record"), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedRecords,
    testing::Values(
        Damaged{"short fixed part", [](Bytes &b) { b.resize(40); }, VUQ_MSG_READ},
        Damaged{"short name", [](Bytes &b) { b.resize(70); }, VUQ_MSG_READ},
        Damaged{"short extra headers", [](Bytes &b) { b.resize(b.size() - 1); }, VUQ_MSG_READ},
        Damaged{"overlong name", [](Bytes &b) { put(b, 66, 2, 2000); }, VUQ_MSG_CORRUPT},
        Damaged{"name running into the next records", [](Bytes &b) { put(b, 66, 2, 60000); }, VUQ_MSG_CORRUPT},
        Damaged{"more headers than lenExtra holds", [](Bytes &b) { put(b, 62, 2, 3); }, VUQ_MSG_CORRUPT},
        Damaged{"header length below 18", [](Bytes &b) { put(b, 71 + 2, 2, 10); }, VUQ_MSG_CORRUPT},
        Damaged{"direct data past lenExtra", [](Bytes &b) { put(b, 71 + 18 + 2, 2, 18 + 40); },
                VUQ_MSG_CORRUPT},
        Damaged{"lenExtra past the end of the file", [](Bytes &b) { put(b, 64, 2, 0xFFFF); }, VUQ_MSG_READ},
        Damaged{"header check altered (warning only)", [](Bytes &b) { b[0] ^= 0x5A; }, VUQ_MSG_OK}));

} // namespace
