// test_fileentry.cpp -- file entries: made from a file's status (64-bit sizes), names, remarks, block lists

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/alloc.h"
#include "engine/codepage.h"
#include "engine/fileentry.h"
#include "engine/types.h"
#include "engine/util.h"

namespace fs = std::filesystem;

namespace {

std::string tempFile(const char *tag)
{
    return std::string(testing::TempDir()) + "vuq_fe_" + tag + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Where one name is the end of the other, the entry holds one text.
bool oneText(const vuq_file_entry &e)
{
    if (e.filenameExt == nullptr || e.filenameUTF8 == nullptr)
        return false;
    const size_t ext = strlen(e.filenameExt);
    return e.filenameUTF8 >= e.filenameExt && e.filenameUTF8 <= e.filenameExt + ext;
}

void release(vuq_file_entry &e)
{
    if (!oneText(e))
        vuq_free(e.filenameUTF8);
    vuq_free(e.filenameExt);
    vuq_free(e.remark);
}

vuq_block_header block(uint32_t fileNo, uint32_t blockNo, uint8_t info)
{
    vuq_block_header b{};
    b.fileNo = fileNo;
    b.blockNo = blockNo;
    b.blockInfo = info;
    b.lenOri = b.lenZip = 10;
    return b;
}

} // namespace

TEST(FileEntry, made_from_the_status_of_a_file_of_more_than_4_GiB)
{
    const std::string path = tempFile("big");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Sparse: no disk space is used, the size is what the status reports.
    const uint64_t size = (uint64_t(5) << 30) + 123;
    std::error_code ec;
    fs::resize_file(path, size, ec);
    if (ec)
        GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    vuq_file_entry e{};
    ASSERT_EQ(vuq_fe_newFileEntry(&e, path.c_str(), &st, 42), 0);
    EXPECT_EQ(e.lenOri, size);
    EXPECT_EQ(e.fileNo, 42u);
    EXPECT_EQ(e.mtime, uint32_t(st.st_mtime));
    EXPECT_EQ(e.atime, uint32_t(st.st_atime));
    EXPECT_EQ(e.ctime, uint32_t(st.st_ctime));
    EXPECT_EQ(e.reserved, 0xFF);
    EXPECT_EQ(e.attributes, 0u); // the caller copies them
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.action, 0);
    EXPECT_EQ(e.lenZip, 0u);
    EXPECT_STREQ(e.filenameExt, path.c_str());
    EXPECT_EQ(e.lenExt, path.size());
    EXPECT_EQ(e.filenameUTF8, nullptr);
    release(e);
    remove(path.c_str());
}

TEST(FileEntry, directory_status_gives_size_zero_and_times)
{
    struct stat st;
    ASSERT_EQ(stat(testing::TempDir().c_str(), &st), 0);
    vuq_file_entry e{};
    ASSERT_EQ(vuq_fe_newFileEntry(&e, "dir", &st, 0), 0);
    EXPECT_EQ(e.reserved, 0xFF);
    EXPECT_EQ(e.mtime, uint32_t(st.st_mtime));
    EXPECT_EQ(vuq_fe_newFileEntry(nullptr, "x", &st, 0), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_fe_newFileEntry(&e, "x", nullptr, 0), VUQ_MSG_NULL);
    release(e);
}

// One test for both states of the process-wide code page table: raw names first, then UTF-8.
TEST(FileEntry, names_raw_without_table_and_round_trip_with_the_utf8_table)
{
    vuq_file_entry raw{};
    raw.filenameExt = static_cast<char *>(vuq_calloc(1, 32, "test"));
    strcpy(raw.filenameExt, "/./data/a.txt");
    ASSERT_EQ(vuq_fe_makeFilenameUTF8(&raw), 0);
    EXPECT_STREQ(raw.filenameUTF8, "data/a.txt");
    EXPECT_EQ(raw.lenUTF8, 10);
    EXPECT_EQ(raw.flags, VUQ_FEFLAG_RAWNAME);
    EXPECT_EQ(raw.filenameUTF8, raw.filenameExt + 3); // the stored name is the end of the OS name

    // Read back without a table and the flag clear: the OS name is the UTF-8 name.
    vuq_file_entry back{};
    back.filenameUTF8 = static_cast<char *>(vuq_calloc(1, 32, "test"));
    strcpy(back.filenameUTF8, "x/y\xc3\xa9");
    back.lenUTF8 = 5;
    ASSERT_EQ(vuq_fe_makeFilenameCP(&back), 0);
    EXPECT_STREQ(back.filenameExt, "x/y\xc3\xa9");
    EXPECT_EQ(back.lenExt, 5);
    EXPECT_EQ(back.filenameExt, back.filenameUTF8); // one text for both

    char cp[] = "UTF-8";
    vuq_utf8_inittables(cp);
    vuq_file_entry e{};
    e.filenameExt = static_cast<char *>(vuq_calloc(1, 32, "test"));
    strcpy(e.filenameExt, "caf\xc3\xa9/[ab].txt");
    ASSERT_EQ(vuq_fe_makeFilenameUTF8(&e), 0);
    EXPECT_EQ(e.flags & VUQ_FEFLAG_RAWNAME, 0);
    EXPECT_STREQ(e.filenameUTF8, "caf\xc3\x83\xc2\xa9/[ab].txt"); // each byte taken as one character
    EXPECT_EQ(e.lenUTF8, 16);

    vuq_file_entry r{};
    r.filenameUTF8 = e.filenameUTF8;
    r.lenUTF8 = e.lenUTF8;
    ASSERT_EQ(vuq_fe_makeFilenameCP(&r), 0);
    EXPECT_STREQ(r.filenameExt, "caf\xc3\xa9/[ab].txt");
    EXPECT_EQ(r.lenExt, 14);
    EXPECT_FALSE(oneText(r)); // two texts where the forms differ

    // A raw entry read back keeps the OS name it has.
    vuq_file_entry k{};
    k.flags = VUQ_FEFLAG_RAWNAME;
    k.filenameUTF8 = raw.filenameUTF8;
    k.filenameExt = raw.filenameExt;
    ASSERT_EQ(vuq_fe_makeFilenameCP(&k), 0);
    EXPECT_EQ(k.filenameExt, raw.filenameExt);

    vuq_free(r.filenameExt);
    release(e);
    release(back);
    release(raw);
}

TEST(FileEntry, remark_is_copied_and_replaced)
{
    vuq_file_entry e{};
    std::string text = "first";
    vuq_fe_addRemark(&e, text.c_str());
    text[0] = 'X';
    EXPECT_STREQ(e.remark, "first");
    vuq_fe_addRemark(&e, "second");
    EXPECT_STREQ(e.remark, "second");
    release(e);
}

TEST(FileEntry, block_list_refuses_linked_blocks)
{
    vuq_file_entry e{};
    vuq_block_header a = block(1, 0, 0), b = block(1, 1, 0), c = block(1, 2, 0), d = block(1, 3, 0);
    vuq_fe_addBlock(&e, &a);
    vuq_fe_addBlock(&e, &b);
    c.pNext = &d;
    testing::internal::CaptureStdout();
    vuq_fe_addBlock(&e, &c);
    vuq_fe_addBlock(&e, nullptr);
    vuq_fe_addBlock(nullptr, &d);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("block is a list"), std::string::npos);
    EXPECT_NE(out.find("block is null"), std::string::npos);
    EXPECT_NE(out.find("file entry is null"), std::string::npos);
    EXPECT_EQ(e.pBlockList, &a);
    EXPECT_EQ(a.pNext, &b);
    EXPECT_EQ(e.pBlockListLast, &b);
    EXPECT_EQ(b.pNext, nullptr);
    EXPECT_EQ(e.noOfBlocks, 0u); // the callers count
}

TEST(FileEntry, block_records_are_written_counted_and_checked)
{
    struct Case {
        uint32_t noOfBlocks;
        bool mismatch;
    } cases[] = {{3, false}, {4, true}};
    for (const Case &c : cases) {
        vuq_file_entry e{};
        e.fileNo = 1;
        e.noOfBlocks = c.noOfBlocks;
        e.filenameExt = const_cast<char *>("f.bin");
        vuq_block_header d0 = block(1, 0, VUQ_BLOCKINFO_FIRST), d1 = block(1, 1, VUQ_BLOCKINFO_LAST),
                         x0 = block(1, 2, VUQ_BLOCKINFO_FIRST | VUQ_BLOCKINFO_LAST | VUQ_BLOCKINFO_EXTRA);
        for (vuq_block_header *b : {&d0, &d1, &x0})
            vuq_fe_addBlock(&e, b);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        uint32_t counter = 10;
        testing::internal::CaptureStderr();
        ASSERT_EQ(vuq_fe_writeAllBlockHeader(&e, f, &counter), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(counter, 13u);
        EXPECT_EQ(ftell(f), 3 * VUQ_BLOCK_RECORD_SIZE);
        EXPECT_EQ(err.find("internal error: blockcount 4, saved 2 + 1 blocks for 'f.bin'") != std::string::npos,
                  c.mismatch) << err;
        EXPECT_EQ(x0.fileStartHeader, 2u * VUQ_BLOCK_RECORD_SIZE);
        fclose(f);
    }
}

TEST(FileEntry, entry_without_blocks_writes_nothing_and_a_failed_write_is_returned)
{
    vuq_file_entry e{};
    uint32_t counter = 5;
    FILE *f = tmpfile();
    ASSERT_EQ(vuq_fe_writeAllBlockHeader(&e, f, &counter), 0);
    EXPECT_EQ(counter, 5u);
    EXPECT_EQ(ftell(f), 0);
    EXPECT_EQ(vuq_fe_writeAllBlockHeader(nullptr, f, &counter), VUQ_MSG_NULL);
    fclose(f);

    FILE *full = fopen("/dev/full", "r+b");
    if (!full)
        GTEST_SKIP() << "/dev/full not available";
    vuq_block_header b = block(0, 0, 0);
    vuq_fe_addBlock(&e, &b);
    e.noOfBlocks = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_fe_writeAllBlockHeader(&e, full, &counter), VUQ_MSG_WRITE);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(counter, 5u);
    fclose(full);
}

// The chapter's entry of a list entry holds the list entry's two texts, not copies; where the
// steps are traced it makes its own, equal ones.
TEST(FileEntry, entry_of_a_list_entry_shares_its_names)
{
    vuq_file_entry listEntry{};
    listEntry.filenameExt = vuq_fe_lastingName("./dir/a b.txt", 13, 14, "no memory\n");
    ASSERT_EQ(vuq_fe_makeFilenameUTF8(&listEntry), 0);
    ASSERT_STREQ(listEntry.filenameUTF8, "dir/a b.txt");
    EXPECT_EQ(listEntry.filenameUTF8, listEntry.filenameExt + 2);

    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = 7;
    for (int level : {0, 5}) {
        vuq_setDebugLevel(level);
        testing::internal::CaptureStdout();
        vuq_file_entry e{};
        ASSERT_EQ(vuq_fe_newFileEntryOfList(&e, &listEntry, &st, 4), 0);
        testing::internal::GetCapturedStdout();
        vuq_setDebugLevel(0);
        EXPECT_STREQ(e.filenameExt, "./dir/a b.txt");
        EXPECT_STREQ(e.filenameUTF8, "dir/a b.txt");
        EXPECT_EQ(e.lenUTF8, 11);
        EXPECT_EQ(e.lenExt, 13);
        EXPECT_EQ(e.flags & VUQ_FEFLAG_RAWNAME, listEntry.flags & VUQ_FEFLAG_RAWNAME);
        EXPECT_EQ(e.fileNo, 4u);
        EXPECT_EQ(e.lenOri, 7u);
        EXPECT_EQ(e.filenameExt == listEntry.filenameExt, level == 0) << level;
        EXPECT_EQ(e.filenameUTF8 == listEntry.filenameUTF8, level == 0) << level;
        if (level != 0)
            release(e);
    }
    if (!oneText(listEntry))
        vuq_free(listEntry.filenameUTF8);
}
