// test_compare.cpp -- unchanged-file detection (attributes, block CRCs, MD5), the takeover of the
// old entry's block records, the comparison with a file on disk, and parent-directory marking

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include "engine/chapters.h"
#include "engine/compare.h"
#include "engine/fileentry.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace fs = std::filesystem;

namespace {

// With 512-byte blocks the 1300-byte test files fall into three pieces of 512, 512 and 276 bytes,
// so a short last piece takes part in the comparisons.
constexpr uint16_t BLOCK = 512;

// The content is repeatable, and a shorter result is a prefix of a longer one with the same seed.
// The i >> 5 term keeps the blocks apart: 131 * i repeats after 256 bytes, but 512 bytes further
// on the term has grown by 16, so block 1 does not equal block 0.
std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + seed * 7 + (i >> 5)) & 0xFF);
    return s;
}

void writeFile(const std::string &p, const std::string &s)
{
    // The temporary stream is closed at the end of this statement, so the bytes have reached the
    // file before the caller stats it or changes its times.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// MD5 of a file by the system's md5sum, as 16 bytes.
std::vector<unsigned char> md5sum(const std::string &path)
{
    std::string cmd = "md5sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char hex[33] = {};
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the code goes on. hex starts zeroed, which leaves the sscanf calls below a
    // terminated string even after a short read.
    if (!p || fread(hex, 1, 32, p) != 32)
        ADD_FAILURE() << "md5sum failed";
    if (p)
        pclose(p);
    std::vector<unsigned char> out(16);
    for (int i = 0; i < 16; i++)
        sscanf(hex + 2 * i, "%2hhx", &out[i]);
    return out;
}

// Sets atime and mtime to the same second. The kernel moves ctime to the present whenever this is
// called and utime cannot set it, which is why the cases below that need an equal ctime copy it
// from the old entry.
void setTimes(const std::string &p, time_t mtime)
{
    struct utimbuf times = {mtime, mtime};
    utime(p.c_str(), &times);
}

// Entries hold raw pointers into blocks and names. Both are deques because push_back on a deque
// leaves existing elements where they are; a vector would move them on growth and break the pNext
// chains and the name pointers. Those pointers end with the fixture, or for the records with
// blocks.clear().
class CompareTest : public ::testing::Test {
protected:
    fs::path dir;
    std::string path;
    std::deque<vuq_block_header> blocks;
    std::deque<std::string> names;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vuq_compare_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = (dir / "file.bin").string();
        // The block size is engine state that outlives a test. It has to match the size
        // archivedEntry cuts with, and TearDown puts 61440 back.
        vuq_setBlockSize(BLOCK);
    }

    void TearDown() override
    {
        vuq_setBlockSize(61440);
        if (vuq_getDebugLevel() != 0)
            vuq_setDebugLevel(0);
        std::error_code ec;
        // Opens up the directory's permissions before the removal. The error_code overloads keep a
        // failed cleanup from throwing out of TearDown.
        fs::permissions(dir, fs::perms::all, ec);
        fs::remove_all(dir, ec);
    }

    // Returns a writable, null-terminated name that stays valid until the fixture goes. A short
    // string may store its bytes inside the string object itself, so the object must not move
    // either.
    char *keep(const std::string &s)
    {
        names.push_back(s);
        return names.back().data();
    }

    // The entry the archive tool makes for the file on disk now.
    vuq_file_entry diskEntry()
    {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        vuq_file_entry e{};
        e.lenOri = uint64_t(st.st_size);
        e.ctime = uint32_t(st.st_ctime);
        e.mtime = uint32_t(st.st_mtime);
        e.atime = uint32_t(st.st_atime);
        e.attributes = vuq_osdep_getFileMode(path.c_str());
        e.filenameExt = keep(path);
        e.filenameUTF8 = keep("file.bin");
        e.lenUTF8 = 8;
        return e;
    }

    // Appends a record to the entry's list and counts it, extra-data records included. Most fields
    // are derived from the block number so that a mixed-up record shows: number 41 gives data file
    // 2, lengths 141 and 91, and start 41000. The file number 9 stands out against the one a
    // takeover has to write.
    vuq_block_header *addBlock(vuq_file_entry &e, uint32_t crc, uint8_t info, uint32_t no)
    {
        blocks.emplace_back();
        vuq_block_header *b = &blocks.back();
        *b = {};
        b->crc32 = crc;
        b->blockInfo = info;
        b->blockNo = no;
        b->fileNo = 9;
        b->dataFileNo = uint16_t(no % 3);
        b->lenOri = 100 + uint16_t(no);
        b->lenZip = 50 + uint16_t(no);
        b->fileStartData = 1000 * no;
        b->blockType = (info & VUQ_BLOCKINFO_EXTRA) ? VUQ_BLOCKTYPE_OS2EA : VUQ_BLOCKTYPE_DATA;
        if (e.pBlockListLast)
            e.pBlockListLast->pNext = b;
        else
            e.pBlockList = b;
        e.pBlockListLast = b;
        e.noOfBlocks++;
        return b;
    }

    // The previous chapter's entry of the file as it is on disk now: its block CRCs and MD5
    // computed independently (zlib, md5sum).
    vuq_file_entry archivedEntry()
    {
        vuq_file_entry e = diskEntry();
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), {});
        // For 1300 bytes the offsets are 0, 512 and 1024 and the last n is 276. An empty file
        // skips the loop and gets no block records, yet still receives the MD5 of no data below.
        for (size_t off = 0, no = 0; off < data.size(); off += BLOCK, no++) {
            size_t n = std::min<size_t>(BLOCK, data.size() - off);
            addBlock(e, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data.data() + off), uInt(n))),
                     off == 0 ? VUQ_BLOCKINFO_FIRST : 0, uint32_t(no));
        }
        auto md5 = md5sum(path);
        memcpy(e.md5, md5.data(), 16);
        return e;
    }
};

} // namespace

// The old entry is made before the change and the new one after it, then all three checks judge
// the same pair. The table shows their limits: attributes miss a content change behind equal size
// and times, while block CRCs and MD5 ignore times and mode.
TEST_F(CompareTest, each_method_sees_the_changes_it_can_see)
{
    struct Case {
        const char *change;
        std::function<void(const std::string &)> apply;
        bool keepCtime; // the entry keeps the old ctime: only the named change differs
        bool cf, cc, cm; // equal by attributes, block CRCs, MD5
    };
    const Case cases[] = {
        {"nothing", [](const std::string &) {}, false, true, true, true},
        {"touched without change", [](const std::string &p) { setTimes(p, 1500000000); }, false,
         false, true, true},
        {"same size, new content", [](const std::string &p) {
             // Seed 2 instead of 1 shifts each byte by 7, so the content differs from the first
             // block on while the size stays 1300.
             writeFile(p, bytes(1300, 2));
             setTimes(p, 1500000000);
         }, false, false, false, false},
        {"same mtime, different content (second block)", [](const std::string &p) {
             std::string s = bytes(1300, 1);
             // Byte 600 lies 88 bytes into the second block, so the first block still matches and
             // the CRC check has to read past it.
             s[600] ^= 1;
             writeFile(p, s);
             setTimes(p, 1400000000);
         }, true, true, false, false},
        {"same mtime, different content (last byte)", [](const std::string &p) {
             std::string s = bytes(1300, 1);
             // The last byte, index 1299, sits in the 276-byte final piece. A check that compared
             // full blocks alone would miss this change.
             s.back() ^= 0x80;
             writeFile(p, s);
             setTimes(p, 1400000000);
         }, true, true, false, false},
        {"read-only bit", [](const std::string &p) { chmod(p.c_str(), 0444); }, true, false, true,
         true},
        {"grown", [](const std::string &p) {
             // The first 1300 bytes are the same as before and one byte follows, so the size is
             // what tells the files apart.
             writeFile(p, bytes(1301, 1));
             setTimes(p, 1400000000);
         }, true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        writeFile(path, bytes(1300, 1));
        chmod(path.c_str(), 0644);
        setTimes(path, 1400000000);
        blocks.clear();
        // The times are taken first and the content is read afterwards for the CRCs and the MD5.
        // That read may move the atime on disk, so the "nothing" case also relies on atime being
        // left out of the attribute check.
        vuq_file_entry old = archivedEntry();
        c.apply(path);
        vuq_file_entry now = diskEntry();
        // Rewriting, utime and chmod all move ctime. Without this line the attribute check could
        // report a difference for that reason alone, and the cases with equal mtime would prove
        // nothing.
        if (c.keepCtime)
            now.ctime = old.ctime;
        EXPECT_EQ(vuq_file_checkattributes(&now, &old), c.cf ? 0 : -1);
        EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &old), c.cc ? 0 : -1);
        EXPECT_EQ(vuq_file_checkfileswithmd5(&now, &old), c.cm ? 0 : -1);
    }
}

// Both entries say 1300 bytes and share the same block list and MD5, so neither the sizes nor the
// entries themselves can give the answer. The state of the path on disk has to lead to
// "different".
TEST_F(CompareTest, a_file_that_cannot_be_read_is_never_equal)
{
    writeFile(path, bytes(1300, 1));
    vuq_file_entry old = archivedEntry();
    struct Case {
        const char *what;
        std::function<void()> apply;
    };
    const Case cases[] = {
        // The entry still says 1300 bytes: the file ended early.
        {"shrunk after the scan", [&] { writeFile(path, bytes(700, 1)); }},
        {"removed after the scan", [&] { fs::remove(path); }},
        // A directory opens as a stream but every read fails.
        {"replaced by a directory", [&] { fs::remove(path); fs::create_directory(path); }},
        // Opening a FIFO for reading would wait for a writer forever.
        {"replaced by a FIFO", [&] { fs::remove(path); mkfifo(path.c_str(), 0644); }},
        {"replaced by a link to a copy", [&] {
             // The copy holds exactly the archived bytes. Following the link would therefore find
             // equal content, so the expected -1 shows that the link itself is refused.
             writeFile(path + ".copy", bytes(1300, 1));
             fs::remove(path);
             fs::create_symlink(path + ".copy", path);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears whatever the case before left under this name. Without it the write below would
        // follow the link into the copy, fail on the directory, or wait on the FIFO for a reader.
        fs::remove_all(path, ec);
        writeFile(path, bytes(1300, 1));
        vuq_file_entry now = old;
        now.filenameExt = keep(path);
        c.apply();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &old), -1);
        EXPECT_EQ(vuq_file_checkfileswithmd5(&now, &old), -1);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(CompareTest, crc_method_stops_at_the_first_block_that_differs)
{
    writeFile(path, bytes(1300, 1));
    vuq_file_entry old = archivedEntry();
    std::string s = bytes(1300, 1);
    // Index 515 is the fourth byte of block 1. Block 0 still matches, so the check has to pass one
    // block and stop at the next.
    s[BLOCK + 3] ^= 0x55;
    writeFile(path, s);
    vuq_file_entry now = old;
    // The test sees where the comparison stopped through the Info line on stdout, so the debug
    // level is raised for it. TearDown lowers it again.
    vuq_setDebugLevel(2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &old), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Info: block 1 has a different crc\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("block 2"), std::string::npos) << out;

    // Fewer data blocks than pieces (an extra-data block where the last piece's block should
    // be) is different, not a match against the extra-data block.
    writeFile(path, bytes(1300, 1));
    vuq_file_entry cut = old;
    // cut starts as a plain copy and still points at old's records. Unless both list pointers are
    // cleared, addBlock would hang the new records behind old's last one and change old as well.
    cut.pBlockList = nullptr;
    cut.pBlockListLast = nullptr;
    cut.noOfBlocks = 0;
    for (vuq_block_header *b = old.pBlockList; b && b->blockNo < 2; b = b->pNext)
        addBlock(cut, b->crc32, b->blockInfo, b->blockNo);
    // The extra-data record carries the CRC of the real third piece, and the count is again the 3
    // that 1300 bytes need. Neither the CRC nor the count can reveal the missing block, so the
    // record's kind has to.
    addBlock(cut, old.pBlockListLast->crc32, VUQ_BLOCKINFO_EXTRA | VUQ_BLOCKINFO_FIRST, 7);
    EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &cut), -1);
}

// Size 0 is the case where no block has to match, so equality depends on the path being a regular
// file that can be opened.
TEST_F(CompareTest, empty_files_and_sizes_that_differ)
{
    writeFile(path, "");
    vuq_file_entry old = archivedEntry();
    vuq_file_entry now = diskEntry();
    EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &old), 0);
    EXPECT_EQ(vuq_file_checkfileswithmd5(&now, &old), 0); // the digest of no data

    // An empty file that is gone or is no longer a regular file is not "equal" either: taking
    // it over would claim a file that the run never saw.
    for (const char *what : {"removed", "fifo"}) {
        SCOPED_TRACE(what);
        fs::remove(path);
        if (std::string(what) == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
        EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &old), -1);
        EXPECT_EQ(vuq_file_checkfileswithmd5(&now, &old), -1);
    }

    // A size that differs answers without reading: the file need not even exist.
    now.lenOri = 5;
    now.filenameExt = keep((dir / "gone").string());
    EXPECT_EQ(vuq_file_checkfileswithcrc(&now, &old), -1);
    EXPECT_EQ(vuq_file_checkfileswithmd5(&now, &old), -1);

    // Null arguments are tried in different positions and must come back as VUQ_MSG_NULL. The
    // capture keeps anything printed on the way out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_file_checkattributes(nullptr, &old), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_file_checkfileswithcrc(&now, nullptr), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_file_checkfileswithmd5(nullptr, &old), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_file_checkattributeswithstat(&now, nullptr, 0), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_file_copyheaderlist(nullptr, &now, &old), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_file_markpath2extract(nullptr, &now), VUQ_MSG_NULL);
    testing::internal::GetCapturedStdout();
}

// A file of 100000 bytes in blocks of 61440 needs two blocks, since one covers 61440 and leaves
// 38560. An old entry with fewer records cannot describe its file and must not count as unchanged,
// even though all attributes match.
TEST_F(CompareTest, old_entry_with_too_few_blocks_is_corrupt)
{
    vuq_setBlockSize(61440);
    vuq_file_entry old{};
    old.lenOri = 100000;
    old.filenameUTF8 = keep("big");
    old.lenUTF8 = 3;
    // Copied before the block count is set, so now has 0 blocks. The later result of 0 shows that
    // the minimum is applied to the old entry and not to the new one.
    vuq_file_entry now = old;
    old.noOfBlocks = 1; // two are needed
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_file_checkattributes(&now, &old), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warning: file 'big' of previous chapter is corrupt:\n"
                       "         file size 100000, expected at least 2 block(s), got 1\n"),
              std::string::npos) << out;
    old.noOfBlocks = 3; // two data blocks and one extra-data block
    EXPECT_EQ(vuq_file_checkattributes(&now, &old), 0);
    // The name has the same length and one other letter, so the bytes of the names are compared as
    // well as their lengths.
    now.filenameUTF8 = keep("bog");
    EXPECT_EQ(vuq_file_checkattributes(&now, &old), -1);
}

// The old entry has five records, three for data and two for extra data. The takeover must copy
// the first three and leave the extra data out, while the entry's EXTRADATA flag stays set.
TEST_F(CompareTest, takeover_copies_exactly_the_old_data_block_records)
{
    vuq_file_entry old{};
    old.lenOri = 3 * 512 - 10;
    old.reserved = 0x5A;
    old.flags = VUQ_FEFLAG_EXTRADATA;
    old.noOfExtraHeaders = 1;
    old.lenExtra = 18;
    for (int i = 0; i < 16; i++)
        old.md5[i] = uint8_t(i * 3);
    addBlock(old, 0x11111111, VUQ_BLOCKINFO_FIRST, 40);
    addBlock(old, 0x22222222, VUQ_BLOCKINFO_STORED, 41);
    addBlock(old, 0x33333333, VUQ_BLOCKINFO_LAST, 42);
    addBlock(old, 0x44444444, VUQ_BLOCKINFO_EXTRA | VUQ_BLOCKINFO_FIRST, 43);
    addBlock(old, 0x55555555, VUQ_BLOCKINFO_EXTRA | VUQ_BLOCKINFO_LAST, 44);

    vuq_chapter chapter{};
    chapter.chapterNo = 6;
    chapter.noOfBlockHeader = 10;
    // The new entry starts with nonzero values in lenZip and the extra-data fields, so the zeros
    // expected afterwards prove that the takeover resets them. The chapter starts at 10 block
    // headers and must end at 13.
    vuq_file_entry now{};
    now.fileNo = 77;
    now.lenZip = 999;
    now.noOfExtraHeaders = 2;
    now.lenExtra = 36;
    ASSERT_EQ(vuq_file_copyheaderlist(&chapter, &now, &old), 0);

    EXPECT_EQ(now.noOfBlocks, 3u);
    EXPECT_EQ(chapter.noOfBlockHeader, 13u);
    EXPECT_EQ(now.lenOri, old.lenOri);
    EXPECT_EQ(memcmp(now.md5, old.md5, 16), 0);
    EXPECT_EQ(now.reserved, 0x5A);
    EXPECT_EQ(now.lenZip, 0u);
    EXPECT_EQ(now.flags, VUQ_FEFLAG_EXTRADATA | VUQ_FEFLAG_UNCHANGED);
    EXPECT_EQ(now.noOfExtraHeaders, 0);
    EXPECT_EQ(now.lenExtra, 0);
    const vuq_block_header *o = old.pBlockList;
    int n = 0;
    // Both lists are walked in step, which works because the data records come first in the old
    // one. The count of 3 after the loop also shows that the copied list ends there and does not
    // run on into the old records 43 and 44.
    for (const vuq_block_header *b = now.pBlockList; b; b = b->pNext, o = o->pNext, n++) {
        SCOPED_TRACE(n);
        EXPECT_NE(b, o); // a copy, not the old record
        EXPECT_EQ(b->blockNo, o->blockNo);
        EXPECT_EQ(b->dataFileNo, o->dataFileNo);
        EXPECT_EQ(b->crc32, o->crc32);
        EXPECT_EQ(b->lenOri, o->lenOri);
        EXPECT_EQ(b->lenZip, o->lenZip);
        EXPECT_EQ(b->fileStartData, o->fileStartData);
        EXPECT_EQ(b->blockInfo, o->blockInfo); // 0x08 neither added nor removed
        EXPECT_EQ(b->blockType, o->blockType);
        EXPECT_EQ(b->fileNo, 77u);
        EXPECT_EQ(b->chapterNo, 6);
        EXPECT_EQ(b->pOriData, nullptr);
        EXPECT_EQ(b->pZipData, nullptr);
        EXPECT_EQ(b->sameCRC, nullptr);
    }
    EXPECT_EQ(n, 3);
    // The tail pointer has to name the last copied record, 42, because a later append goes through
    // it.
    EXPECT_EQ(now.pBlockListLast->blockNo, 42u);
}

TEST_F(CompareTest, file_on_disk_against_its_entry)
{
    writeFile(path, bytes(100, 3));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    vuq_file_entry e{};
    e.lenOri = 100;
    e.ctime = uint32_t(st.st_ctime);
    e.mtime = uint32_t(st.st_mtime);
    e.atime = uint32_t(st.st_atime) + 50; // not compared
    e.attributes = 0;
    struct Case {
        const char *what;
        std::function<void(vuq_file_entry &)> change;
        // The attributes are handed over separately from the stat result, so this case can change
        // them without touching the file or the entry.
        uint32_t attributes;
        int expected;
    };
    const Case cases[] = {
        {"equal", [](vuq_file_entry &) {}, 0, 0},
        {"size", [](vuq_file_entry &x) { x.lenOri = 101; }, 0, -1},
        {"ctime", [](vuq_file_entry &x) { x.ctime++; }, 0, -1},
        {"mtime", [](vuq_file_entry &x) { x.mtime--; }, 0, -1},
        {"attributes", [](vuq_file_entry &) {}, VUQ_ATTR_READONLY, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps an earlier change, such as the size of 101, from causing the
        // next mismatch.
        vuq_file_entry x = e;
        c.change(x);
        EXPECT_EQ(vuq_file_checkattributeswithstat(&x, &st, c.attributes), c.expected);
    }
}

namespace {

// A chapter whose name hash holds the given directory names.
struct HashedChapter {
    vuq_chapter chapter{};
    // Marks made through the hash appear on these very objects, so they must stay in place while
    // the chapter is in use. A deque allows adding more without moving them.
    std::deque<vuq_file_entry> entries;
    std::deque<std::string> names;

    HashedChapter(uint16_t no, std::initializer_list<std::string> dirs)
    {
        chapter.chapterNo = no;
        vuq_chap_initFileHash(&chapter);
        for (const std::string &d : dirs) {
            names.push_back(d);
            entries.emplace_back();
            vuq_file_entry &e = entries.back();
            e.filenameUTF8 = names.back().data();
            e.lenUTF8 = uint16_t(d.size());
            e.attributes = VUQ_ATTR_DIRECTORY;
            EXPECT_EQ(vuq_chap_addFileToHash(&chapter, &e), 0);
        }
    }

    // Lists the marked entries in the order they were added and clears their action, so the next
    // call shows just what was marked since.
    std::string marked()
    {
        std::string out;
        for (auto &e : entries) {
            if (e.action == VUQ_ACTION_EXTRACT) {
                if (!out.empty())
                    out.push_back(',');
                out.append(e.filenameUTF8);
            }
            e.action = 0;
        }
        return out;
    }
};

// The entry and its name live for this one call. The name is copied because the entry takes a
// writable pointer and the caller's string is const.
int mark(vuq_chapter &c, const std::string &name)
{
    vuq_file_entry e{};
    std::string n = name;
    e.filenameUTF8 = n.data();
    e.lenUTF8 = uint16_t(n.size());
    return vuq_file_markpath2extract(&c, &e);
}

} // namespace

// The order of the calls matters, since marking remembers the last directory it handled. The
// second call marks nothing although marked() has just cleared the actions, so the memory does not
// rest on those flags. It has to cover the chapter too, as "d" in c1 is marked right after "d" in
// c0.
TEST(MarkPath, directories_on_the_path_are_marked_once_per_directory)
{
    HashedChapter c0(0, {"a", "a/b", "a/b/c", "d", "other"});
    HashedChapter c1(1, {"d"});
    EXPECT_EQ(mark(c0.chapter, "a/b/c/f.txt"), 0);
    EXPECT_EQ(c0.marked(), "a,a/b,a/b/c");
    EXPECT_EQ(mark(c0.chapter, "a/b/c/g.txt"), 0); // same directory: nothing more to do
    EXPECT_EQ(c0.marked(), "");
    EXPECT_EQ(mark(c0.chapter, "x.txt"), 0); // no directory
    EXPECT_EQ(c0.marked(), "");
    EXPECT_EQ(mark(c0.chapter, "d/y.txt"), 0);
    EXPECT_EQ(c0.marked(), "d");
    EXPECT_EQ(mark(c1.chapter, "d/x.txt"), 0); // same directory, another chapter
    EXPECT_EQ(c1.marked(), "d");
    EXPECT_EQ(mark(c0.chapter, "a/b/h.txt"), 0);
    EXPECT_EQ(c0.marked(), "a,a/b");
}

TEST(MarkPath, names_up_to_the_archive_limit_are_handled_whole)
{
    // Ten levels of 99 bytes each and a file: 1000 bytes, far beyond a 260-byte working copy.
    std::vector<std::string> dirs;
    std::string p;
    for (int i = 0; i < 10; i++) {
        p += (i ? "/" : "") + std::string(99, char('a' + i));
        dirs.push_back(p);
    }
    // Ten parts of 99 bytes and nine slashes make 999 bytes, so with one more slash the file name
    // takes 23 to reach 1023.
    std::string file = p + "/" + std::string(1023 - p.size() - 1, 'f');
    ASSERT_EQ(file.size(), 1023u);
    HashedChapter c(3, {});
    // These entries carry no directory attribute and are still expected to be marked, so the
    // lookup goes by name.
    for (const std::string &d : dirs) {
        c.names.push_back(d);
        c.entries.emplace_back();
        c.entries.back().filenameUTF8 = c.names.back().data();
        c.entries.back().lenUTF8 = uint16_t(d.size());
        ASSERT_EQ(vuq_chap_addFileToHash(&c.chapter, &c.entries.back()), 0);
    }
    EXPECT_EQ(mark(c.chapter, file), 0);
    int marked = 0;
    for (auto &e : c.entries)
        marked += e.action == VUQ_ACTION_EXTRACT;
    EXPECT_EQ(marked, 10);
}
