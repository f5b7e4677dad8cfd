// test_eas.cpp -- extended attributes (Linux user.* xattrs) as extra data of type 0x0009:
// reading into the stored list layout, packing into extra-data blocks, restoring, limits, and
// damaged lists

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

#include "engine/alloc.h"
#include "engine/extradata.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using store_test::Bytes;

namespace {

using AttrMap = std::map<std::string, Bytes>;

// Sets an xattr; the errno of a failure, else 0.
int setXattr(const std::string &path, const std::string &name, const Bytes &value)
{
    return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Every user.* attribute of a path, read with the system calls (name without "user.").
AttrMap userAttrs(const std::string &path)
{
    AttrMap out;
    char names[65536];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t pos = 0; n > 0 && pos < n; pos += ssize_t(strlen(names + pos)) + 1) {
        std::string full = names + pos;
        if (full.rfind("user.", 0) != 0)
            continue;
        Bytes v(65536);
        ssize_t len = lgetxattr(path.c_str(), full.c_str(), v.data(), v.size());
        v.resize(len < 0 ? 0 : size_t(len));
        out[full.substr(5)] = v;
    }
    return out;
}

uint32_t le(const unsigned char *p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Reads a stored attribute list by hand: total length, then records by their offsets.
AttrMap parseList(const Bytes &list, bool *wellFormed)
{
    AttrMap out;
    *wellFormed = list.size() >= 4 && le(list.data(), 4) == list.size();
    size_t pos = 4;
    while (*wellFormed && pos < list.size()) {
        const unsigned char *r = list.data() + pos;
        uint32_t next = le(r, 4), cbName = r[5], cbValue = le(r + 6, 2);
        *wellFormed = r[4] == 0 && r[8 + cbName] == 0 && pos + 9 + cbName + cbValue <= list.size() &&
                      (next == 0 ? pos + 9 + cbName + cbValue == list.size() : next % 4 == 0);
        out[std::string(reinterpret_cast<const char *>(r + 8), cbName)] =
            Bytes(r + 9 + cbName, r + 9 + cbName + cbValue);
        if (next == 0)
            break;
        pos += next;
    }
    return out;
}

// An attribute list written by hand in the stored layout (each record padded to 4).
Bytes makeList(const std::vector<std::pair<std::string, Bytes>> &attrs)
{
    Bytes out(4, 0);
    for (size_t i = 0; i < attrs.size(); i++) {
        const auto &[name, value] = attrs[i];
        size_t len = 9 + name.size() + value.size();
        size_t padLen = (len + 3) & ~size_t(3);
        bool last = i + 1 == attrs.size();
        Bytes r(last ? len : padLen, 0);
        uint32_t next = last ? 0 : uint32_t(padLen);
        for (int k = 0; k < 4; k++)
            r[k] = uint8_t(next >> (8 * k));
        r[5] = uint8_t(name.size());
        r[6] = uint8_t(value.size());
        r[7] = uint8_t(value.size() >> 8);
        memcpy(r.data() + 8, name.data(), name.size());
        std::copy(value.begin(), value.end(), r.begin() + 9 + long(name.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    for (int k = 0; k < 4; k++)
        out[k] = uint8_t(out.size() >> (8 * k));
    return out;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

class EaTest : public store_test::StoreTest {
protected:
    fs::path work;

    void SetUp() override
    {
        StoreTest::SetUp();
        if (HasFatalFailure())
            return;
        work = dir / "ea";
        fs::create_directory(work);
        std::string probe = touch("probe");
        int err = setXattr(probe, "user.vuq_probe", text("1"));
        if (err != 0)
            GTEST_SKIP() << "the test directory's file system has no user extended attributes ("
                         << strerror(err) << ")";
        fs::remove(probe);
    }

    std::string touch(const std::string &name)
    {
        std::string p = (work / name).string();
        FILE *f = fopen(p.c_str(), "wb");
        if (f)
            fclose(f);
        return p;
    }

    // Writes the header's blocks into the main file, as the archive tool stores them.
    void storeBlocks(vuq_extra_header *h)
    {
        vuq_block_header *b = h->pFirstBlock;
        for (int i = 0; i < h->noOfBlocks; i++, b = b->pNext) {
            ASSERT_NE(b, nullptr);
            fseek(mainStream, 0, SEEK_END);
            b->dataFileNo = 0;
            ASSERT_EQ(vuq_io_writeBlockZipDataToFile(b, mainStream), 0);
        }
        fflush(mainStream);
    }
};

} // namespace

TEST_F(EaTest, user_attributes_round_trip_through_extra_data_blocks)
{
    // Small blocks, so the list is cut into several extra-data blocks.
    setBlockSize(512, 5);
    std::string src = touch("src");
    Bytes binary(256);
    for (int i = 0; i < 256; i++)
        binary[i] = uint8_t(i);
    Bytes big = store_test::randomBytes(1500, 7);
    const std::string longName(200, 'L');
    ASSERT_EQ(setXattr(src, "user.mime", text("text/plain")), 0);
    ASSERT_EQ(setXattr(src, "user.binary", binary), 0);
    ASSERT_EQ(setXattr(src, "user.empty", Bytes{}), 0);
    ASSERT_EQ(setXattr(src, "user." + longName, text("long")), 0);
    ASSERT_EQ(setXattr(src, "user..LONGNAME", text("Backup notes")), 0);
    ASSERT_EQ(setXattr(src, "user.big", big), 0);
    AttrMap expected = userAttrs(src);
    ASSERT_EQ(expected.size(), 6u);

    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>(src.c_str());
    char message[256] = "";
    vuq_block_header *first = nullptr;
    vuq_extra_header *h = nullptr;
    ASSERT_EQ(vuq_osdep_getExtraData(&e, &first, &h, mainStream, message), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, VUQ_EXTRATYPE_OS2EA);
    EXPECT_TRUE(e.flags & VUQ_FEFLAG_EXTRADATA);
    EXPECT_EQ(first, h->pFirstBlock);
    EXPECT_EQ(std::string(message), ", " + std::to_string(h->lenOri) + "b EAs");

    // The payload, joined from the blocks' own copies, in the stored layout.
    Bytes payload;
    vuq_block_header *b = h->pFirstBlock;
    for (int i = 0; i < h->noOfBlocks; i++, b = b->pNext) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->blockType, VUQ_BLOCKTYPE_OS2EA);
        EXPECT_TRUE(b->blockInfo & VUQ_BLOCKINFO_EXTRA);
        payload.insert(payload.end(), b->pOriData, b->pOriData + b->lenOri);
    }
    EXPECT_GT(h->noOfBlocks, 3);
    EXPECT_EQ(payload.size(), h->lenOri);
    bool wellFormed = false;
    EXPECT_EQ(parseList(payload, &wellFormed), expected);
    EXPECT_TRUE(wellFormed);

    // Restored from the archive onto another file: the same attributes, byte for byte.
    storeBlocks(h);
    std::string dst = touch("dst");
    EXPECT_EQ(vuq_os2_setEAs(h, dst.c_str(), mainStream, 0), 0);
    EXPECT_EQ(userAttrs(dst), expected);

    // Test mode joins (and so checks) the blocks but writes nothing.
    std::string untouched = touch("untouched");
    EXPECT_EQ(vuq_os2_setEAs(h, untouched.c_str(), mainStream, 1), 0);
    EXPECT_TRUE(userAttrs(untouched).empty());
}

TEST_F(EaTest, file_without_user_attributes_has_no_extra_data)
{
    std::string src = touch("plain");
    // Other namespaces are not read (setting one needs privileges; without them it stays plain).
    lsetxattr(src.c_str(), "trusted.vuq", "x", 1, 0);
    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>(src.c_str());
    char message[64] = "";
    vuq_block_header *first = reinterpret_cast<vuq_block_header *>(1);
    vuq_extra_header *h = reinterpret_cast<vuq_extra_header *>(1);
    EXPECT_EQ(vuq_osdep_getExtraData(&e, &first, &h, mainStream, message), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(e.flags, 0);
    EXPECT_STREQ(message, "");
}

TEST_F(EaTest, missing_file_fails_with_remark_without_the_path)
{
    std::string missing = (work / "no_such_file").string();
    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>(missing.c_str());
    char message[64] = "";
    vuq_block_header *first = nullptr;
    vuq_extra_header *h = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_getExtraData(&e, &first, &h, mainStream, message), VUQ_MSG_EXTRADATA);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(missing), std::string::npos) << err;
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(message, ", EAs failed");
    ASSERT_NE(e.remark, nullptr);
    EXPECT_EQ(std::string(e.remark).find(missing), std::string::npos) << e.remark;
    vuq_free(e.remark);
}

// What was read with a file's data (or ahead of it) is what is stored with it, not what the file
// holds when its extra data is stored; a file that could not be opened ahead is read then.
TEST_F(EaTest, attributes_read_ahead_are_stored_as_they_were_read)
{
    auto storedValue = [&](vuq_file_entry &e, vuq_osdep_eas_ahead *ahead) {
        char message[64] = "";
        vuq_block_header *first = nullptr;
        vuq_extra_header *h = nullptr;
        EXPECT_EQ(vuq_osdep_getExtraDataOf(&e, ahead, &first, &h, mainStream, message), 0);
        EXPECT_TRUE(e.flags & VUQ_FEFLAG_EXTRADATA);
        if (h == nullptr || first == nullptr)
            return std::string("(none)");
        Bytes payload(first->pOriData, first->pOriData + first->lenOri);
        bool wellFormed = false;
        AttrMap got = parseList(payload, &wellFormed);
        EXPECT_TRUE(wellFormed);
        return std::string(got["state"].begin(), got["state"].end());
    };

    std::string src = touch("read_ahead");
    ASSERT_EQ(setXattr(src, "user.state", text("when read")), 0);
    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>(src.c_str());
    int fd = -1;
    const char *reason = "";
    ASSERT_EQ(vuq_osdep_openScanned(&e, &fd, &reason), 0);
    vuq_osdep_eas_ahead *ahead = vuq_osdep_readEAsAheadOf(fd);
    close(fd);
    ASSERT_EQ(setXattr(src, "user.state", text("later")), 0);
    EXPECT_EQ(storedValue(e, ahead), "when read");
    vuq_file_entry again{};
    again.filenameExt = e.filenameExt;
    EXPECT_EQ(storedValue(again, nullptr), "later");

    std::string late = (work / "not_yet").string();
    vuq_file_entry missing{};
    missing.filenameExt = const_cast<char *>(late.c_str());
    vuq_osdep_eas_ahead *failed = vuq_osdep_readEAsAhead(vuq_osdep_newOpener(), &missing);
    touch("not_yet");
    ASSERT_EQ(setXattr(late, "user.state", text("opened later")), 0);
    EXPECT_EQ(storedValue(missing, failed), "opened later");
}

// tmpfs takes values of 64 KiB and many attributes, more than the stored layout can hold.
TEST_F(EaTest, attributes_too_long_for_the_layout_fail_instead_of_being_cut)
{
    char tmpl[] = "/dev/shm/vuq_ea_XXXXXX";
    if (!mkdtemp(tmpl))
        GTEST_SKIP() << "no /dev/shm here";
    fs::path shm = tmpl;
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, size_t>> attrs;
    };
    const Case cases[] = {
        {"one value of 65536 bytes", {{"user.huge", 65536}}},
        {"a list of more than 65535 bytes", {{"user.a", 30000}, {"user.b", 30000}, {"user.c", 6000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = (shm / "f").string();
        FILE *f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
        bool set = true;
        for (const auto &[name, size] : c.attrs)
            set = set && setXattr(p, name, Bytes(size, 'v')) == 0;
        if (!set) {
            fs::remove_all(shm);
            GTEST_SKIP() << "/dev/shm takes no large user extended attributes";
        }
        vuq_file_entry e{};
        e.filenameExt = const_cast<char *>(p.c_str());
        char message[64] = "";
        vuq_block_header *first = nullptr;
        vuq_extra_header *h = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_osdep_getExtraData(&e, &first, &h, mainStream, message), VUQ_MSG_EXTRADATA);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(e.flags & VUQ_FEFLAG_EXTRADATA, 0);
        EXPECT_STREQ(message, ", EAs failed");
        EXPECT_NE(e.remark, nullptr);
        vuq_free(e.remark);
        fs::remove(p);
    }
    fs::remove_all(shm);
}

TEST_F(EaTest, damaged_lists_are_refused_by_their_offsets_never_read_past)
{
    const Bytes good = makeList({{"first", text("one")}, {"second", text("two")}});
    struct Case {
        const char *what;
        Bytes list;
        int expected;
        AttrMap written;
    };
    Bytes pastEnd = good;
    pastEnd[4] = 200; // first record's next offset far behind the list
    Bytes unterminated = makeList({{"abc", text("xyz")}});
    unterminated[4 + 8 + 3] = 'X'; // the record starts behind the total length
    Bytes valueTooLong = makeList({{"abc", text("xyz")}});
    valueTooLong[4 + 6] = 50;
    Bytes overlapping = good;
    overlapping[4] = 4; // next record inside this one
    Bytes noName = makeList({{"", text("v")}});
    Bytes shortTotal = good;
    shortTotal[0] = uint8_t(good.size() - 3); // cuts the second record
    Bytes longTotal = makeList({{"only", text("1")}});
    longTotal[0] = 0xF0; // says more than there is: parsed up to the bytes given
    longTotal[1] = 0x01;
    const Case cases[] = {
        {"well-formed", good, 0, {{"first", text("one")}, {"second", text("two")}}},
        {"shorter than its total length", Bytes{1, 0}, -1, {}},
        {"next offset past the end", pastEnd, -1, {{"first", text("one")}}},
        {"name without its zero byte", unterminated, -1, {}},
        {"value past the end", valueTooLong, -1, {}},
        {"records overlapping", overlapping, -1, {}},
        {"empty name", noName, -1, {}},
        {"total length cuts a record", shortTotal, -1, {{"first", text("one")}}},
        {"total length beyond the bytes", longTotal, 0, {{"only", text("1")}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = touch("dmg" + std::to_string(n++));
        testing::internal::CaptureStderr();
        EXPECT_EQ(SetEAs(p.c_str(), c.list.data(), uint32_t(c.list.size())), c.expected);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(userAttrs(p), c.written);
    }
}

TEST_F(EaTest, restore_below_a_target_skips_other_types_and_never_follows_a_link)
{
    // A list in the stored layout, packed into blocks as the archive tool would store it.
    const Bytes list = makeList({{"note", text("kept")}});
    vuq_extra_header unixHeader{};
    unixHeader.type = VUQ_EXTRATYPE_UNIX;
    unixHeader.length = 18;
    vuq_extra_header ea{};
    ea.type = VUQ_EXTRATYPE_OS2EA;
    ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(&ea, list.data(), uint32_t(list.size())), 0);
    storeBlocks(&ea);
    unixHeader.pNext = &ea;

    fs::path target = work / "target";
    fs::create_directories(target / "sub");
    touch("target/sub/f");
    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>("sub/f");
    e.pExtraHeader = &unixHeader;
    e.noOfExtraHeaders = 2;
    e.lenExtra = 36;
    char message[64] = "";
    EXPECT_EQ(vuq_osdep_setExtraData(&e, target.c_str(), mainStream, 0, message), 0);
    EXPECT_STREQ(message, ", EAs ok");
    EXPECT_EQ(userAttrs((target / "sub/f").string()), (AttrMap{{"note", text("kept")}}));

    // 'sub' replaced by a link to a directory outside the target: nothing is written there.
    fs::path outside = work / "outside";
    fs::create_directory(outside);
    std::string victim = touch("outside/f");
    fs::remove_all(target / "sub");
    fs::create_directory_symlink(outside, target / "sub");
    message[0] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_setExtraData(&e, target.c_str(), mainStream, 0, message), VUQ_MSG_EXTRADATA);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(message, ", EAs failed");
    EXPECT_TRUE(userAttrs(victim).empty());

    // A name that climbs out of the target is refused as well.
    e.filenameExt = const_cast<char *>("../outside/f");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_setExtraData(&e, target.c_str(), mainStream, 0, message), VUQ_MSG_EXTRADATA);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(userAttrs(victim).empty());

    // Headers counted but of length 0: an internal error, nothing restored.
    e.lenExtra = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_setExtraData(&e, target.c_str(), mainStream, 0, message), VUQ_MSG_NOTOK);
    testing::internal::GetCapturedStderr();
}

TEST_F(EaTest, many_headers_give_one_note_and_an_earlier_failure_is_kept)
{
    const Bytes list = makeList({{"note", text("kept")}});
    vuq_extra_header ea{};
    ea.type = VUQ_EXTRATYPE_OS2EA;
    ASSERT_EQ(vuq_fe_createBuffer2ExtraHeader(&ea, list.data(), uint32_t(list.size())), 0);
    storeBlocks(&ea);
    // A header whose only block is missing: its join fails.
    vuq_extra_header broken{};
    broken.type = VUQ_EXTRATYPE_OS2EA;
    broken.lenOri = 10;
    broken.noOfBlocks = 1;

    // A damaged record may announce thousands of headers; the note goes into the caller's
    // fixed progress line (512 bytes in the extract tool) once, whatever their number.
    std::vector<vuq_extra_header> headers(600, ea);
    headers[0] = broken;
    for (size_t i = 0; i + 1 < headers.size(); i++)
        headers[i].pNext = &headers[i + 1];
    headers.back().pNext = nullptr;
    touch("f");
    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>("f");
    e.pExtraHeader = headers.data();
    e.noOfExtraHeaders = uint16_t(headers.size());
    e.lenExtra = 18;
    char message[512] = "progress";
    testing::internal::CaptureStdout();
    // The failure of the first header is not hidden by the 599 that succeed after it.
    EXPECT_NE(vuq_osdep_setExtraData(&e, work.c_str(), mainStream, 0, message), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(message, "progress, EAs failed");
    EXPECT_EQ(userAttrs((work / "f").string()), (AttrMap{{"note", text("kept")}}));

    // All good: one ", EAs ok".
    headers[0] = ea;
    headers[0].pNext = &headers[1];
    strcpy(message, "progress");
    EXPECT_EQ(vuq_osdep_setExtraData(&e, work.c_str(), mainStream, 0, message), 0);
    EXPECT_STREQ(message, "progress, EAs ok");
}
