// test_platform.cpp -- system services of the platform layer and the Linux host layer beneath it

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <cstddef>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/codepage.h"
#include "engine/types.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test below the test temp directory.
class HostDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The running test's name becomes part of the directory, so each test of the fixture works
        // in a place of its own.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / (std::string("vuq_platform_") + info->name());
        // Files left by an aborted run would disturb the listings and the calls that expect a free
        // name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        // Removing entries needs write and search permission on the directory, so the owner's
        // rights are added first. Errors are ignored, since the test is already decided.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // Returns a temporary, so its c_str() is good only within the same statement. Where a pointer
    // must last, as in a file entry, the test keeps the string in a variable.
    std::string path(const std::string &name) const { return (dir / name).string(); }
    void writeFile(const std::string &name, const std::string &content) const
    {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // A file that cannot be opened reads as empty.
    std::string readFile(const std::string &name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

} // namespace

// ---- split, name forms, matching ----

TEST(Split, table)
{
    struct Case {
        const char *path;
        const char *dir;
        const char *wildcard;
    } cases[] = {
        {"*.c", ".", "*.c"},
        {"src/*.c", "src", "*.c"},
        {"/*.c", "/", "*.c"},
        {"/x", "/", "x"},
        {"dir/", "dir", ""},
        {"name", ".", "name"},
        {"dir/name", "dir", "name"},
        {"a/b*/c", "a", "b*/c"},
        {"x/[ab]/y", "x", "[ab]/y"},
        {"a/b/c?", "a/b", "c?"},
        {"/", "/", ""},
        {"", ".", ""},
        // no drive letters on Linux: ':' and '\' are ordinary name bytes
        {"C:/*.c", "C:", "*.c"},
        {"C:*.c", ".", "C:*.c"},
        {"a\\b*.c", ".", "a\\b*.c"},
        {"d/a:b", "d", "a:b"},
    };
    for (const Case &c : cases) {
        char dir[300], wildcard[300];
        EXPECT_EQ(vuq_osdep_split(c.path, dir, wildcard), 0) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(wildcard, c.wildcard) << c.path;
    }
}

TEST(Split, too_long_path_is_refused_not_cut)
{
    std::string longPath(295, 'a');
    // The buffers are larger than either path. The refusal therefore comes from the function's own
    // limit, which lies between 295 and 297 characters, and not from the space given here.
    char dir[600], wildcard[600];
    EXPECT_EQ(vuq_osdep_split(longPath.c_str(), dir, wildcard), 0);
    EXPECT_EQ(std::string(wildcard), longPath);
    longPath += "/x";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_split(longPath.c_str(), dir, wildcard), -1);
    testing::internal::GetCapturedStderr();
    // Both results are emptied on refusal, so a caller that ignores the error does not go on with
    // half a path.
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(wildcard, "");
}

TEST(NameForms, copies_without_turning_separators)
{
    // Each of the two functions hands out one buffer of its own. A result stays as it is while the
    // other function is called, but the next call of the same function overwrites it.
    char *a = vuq_osdep_makeIntFileName("C:\\A\\B.TXT");
    EXPECT_STREQ(a, "C:\\A\\B.TXT");
    char *b = vuq_osdep_makeExtFileName("dir/sub/x");
    EXPECT_STREQ(b, "dir/sub/x");
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "C:\\A\\B.TXT"); // the other form's buffer is untouched
    char *c = vuq_osdep_makeIntFileName("second");
    EXPECT_EQ(c, a);
    EXPECT_STREQ(a, "second");
}

TEST(NameForms, names_that_do_not_fit_are_refused)
{
    // One byte of the buffer is for the terminating zero, so VUQ_OSDEP_NAMEBUF - 1 characters are
    // the longest name that fits.
    std::string fits(VUQ_OSDEP_NAMEBUF - 1, 'n');
    ASSERT_NE(vuq_osdep_makeIntFileName(fits.c_str()), nullptr);
    EXPECT_EQ(std::string(vuq_osdep_makeIntFileName(fits.c_str())), fits);
    std::string tooLong(VUQ_OSDEP_NAMEBUF, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_makeIntFileName(tooLong.c_str()), nullptr);
    EXPECT_EQ(vuq_osdep_makeExtFileName(tooLong.c_str()), nullptr);
    // A null name is answered with null as well.
    EXPECT_EQ(vuq_osdep_makeExtFileName(nullptr), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("too long"), std::string::npos);
}

TEST(Match, table)
{
    vuq_osdep_init();
    struct Case {
        const char *mask;
        const char *name;
        int expected;
    } cases[] = {
        {"*.TXT", "C:\\Dir\\a.txt", 1},
        {"dir/a*", "DIR/ABC", 1},
        // '\\' is a byte of a name here, no separator: it matches only itself
        {"dir/a*", "DIR\\ABC", 0},
        {"k/*", "k\\1", 0},
        {"k\\*", "k\\1", 1},
        {"*.c", "x.cpp", 0},
        {"*", "", 1},
        {"*/*.c", "src/x.c", 1},  // the scan's mask for names below a directory
        {"*/a*", "src/abc/z.c", 1},
        {"*/a*", "src/z.c", 0},
        {"ABC", "abc", 1},
        {"[A-C]x", "bX", 1},
        {"a?c", "A/C", 1},
        {"\xC9*", "\xE9t\xE9", 0},  // bytes above 0x7F keep their case in the C and UTF-8 locales
        {"\xE9*", "\xE9t\xE9", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vuq_osdep_matchFilename(c.mask, c.name), c.expected) << c.mask << " " << c.name;
}

TEST(Match, leaves_its_arguments_unchanged)
{
    // The arguments are writable arrays and not literals, so folding the case in place would show
    // up as changed text.
    char mask[] = "*\\A*";
    char name[] = "SRC\\ABC";
    EXPECT_EQ(vuq_osdep_matchFilename(mask, name), 1);
    EXPECT_STREQ(mask, "*\\A*");
    EXPECT_STREQ(name, "SRC\\ABC");
}

// ---- case tables ----

TEST(CaseTables, ascii_and_bounds)
{
    vuq_osdep_init();
    EXPECT_EQ(ToLower('E'), 'e');
    EXPECT_EQ(ToLower('e'), 'e');
    EXPECT_EQ(ToUpper('q'), 'Q');
    EXPECT_EQ(ToLower('/'), '/');
    EXPECT_EQ(IsUpper('A'), 1);
    EXPECT_EQ(IsUpper('a'), 0);
    EXPECT_EQ(IsLower('z'), 1);
    EXPECT_EQ(IsLower('Z'), 0);
    EXPECT_EQ(IsLower(0xE1), 1);
    // -1 and 256 lie just outside the byte range 0 to 255. They must be answered with 0 and not
    // used as an index.
    EXPECT_EQ(IsLower(-1), 0);
    EXPECT_EQ(IsUpper(256), 0);
    // The lower-case table inverts the upper-case one.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(ToUpper(ToLower(c)), ToUpper(c)) << c;
    char text[] = "MiXeD/Case.TXT\xC9";
    // The text is changed in place and returned. Only ASCII letters change, so the byte 0xC9 stays
    // as it is.
    EXPECT_STREQ(vuq_os2_StringLower(text), "mixed/case.txt\xC9");
}

// ---- code page and system texts ----

TEST(Identification, codepage_is_cached_and_writable)
{
    char *cp = vuq_osdep_getCodepage();
    ASSERT_NE(cp, nullptr);
    EXPECT_NE(cp[0], '\0');
    // The same pointer comes back, so the text is one cached copy shared by all callers.
    EXPECT_EQ(vuq_osdep_getCodepage(), cp);
    // The code page module changes the cached text in place; later answers show the change.
    std::string before = cp;
    testing::internal::CaptureStdout();
    // The cached text itself is passed in, so what the call writes there is what every later
    // caller reads.
    vuq_utf8_inittables(vuq_osdep_getCodepage());
    testing::internal::GetCapturedStdout();
    std::string upper = before;
    for (char &ch : upper)
        if (ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
    // The expected text is in upper case and ends before an '@': "utf-8@euro" would become
    // "UTF-8".
    if (upper.find('@') != std::string::npos)
        upper.resize(upper.find('@'));
    EXPECT_EQ(std::string(vuq_osdep_getCodepage()), upper);
}

TEST(Identification, c_locale_reports_utf8)
{
    // The threadsafe style starts the program anew for each death test. The child then has no
    // cached code page, and setenv takes effect before the first lookup.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C", 1);
            char *cp = vuq_osdep_getCodepage();
            std::fprintf(stderr, "[%s]", cp);
            std::exit(std::strcmp(cp, "UTF-8") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "\\[UTF-8\\]");
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C.UTF-8", 1);
            std::exit(std::strcmp(vuq_osdep_getCodepage(), "UTF-8") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Identification, os_text)
{
    std::string os = vuq_osdep_getOS();
    // rfind with position 0 looks only at the start of the text, so this checks a prefix.
    EXPECT_EQ(os.rfind("Linux ", 0), 0u) << os;
    EXPECT_LE(os.size(), 48u);
    EXPECT_NE(os.find(" ("), std::string::npos) << os;
    EXPECT_NE(vuq_osdep_getOS(), vuq_os2_GetOS2Version());
}

TEST(Identification, build_line)
{
    testing::internal::CaptureStdout();
    vuq_osdep_version_local();
    std::string line = testing::internal::GetCapturedStdout();
    // The date has the form of __DATE__, where a day below 10 is padded with a blank, hence [ 123]
    // for its first character. regex_match must cover the whole output, including both line ends.
    std::regex form("Compiled with \\S+ .+ for Linux \\([^)]+\\) on [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}\\.\n\n");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// ---- timer and sleep ----

TEST(Timer, sleep_waits_and_the_timer_measures_it)
{
    // The steady clock brackets the precise timer, so the timer's interval lies inside the
    // wall interval however long the machine keeps the test waiting; only lower bounds hold.
    auto c0 = std::chrono::steady_clock::now();
    uint64_t t0 = vuq_osdep_getPreciseTime();
    vuq_osdep_sleep(60);
    uint64_t t1 = vuq_osdep_getPreciseTime();
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - c0).count();
    // The timer counts microseconds, so 60 milliseconds are at least 60000.
    EXPECT_GE(t1 - t0, 60000u);
    EXPECT_GE(wall, 60000);
    // The extra millisecond allows for rounding and for small differences between the two clocks.
    EXPECT_LE(int64_t(t1 - t0), wall + 1000);
}

TEST(Timer, sleep_trace_above_level_4)
{
    testing::internal::CaptureStdout();
    // The trace line appears only above level 4. The level returns to 0 before the check, so a
    // failure leaves later tests quiet.
    vuq_setDebugLevel(5);
    vuq_osdep_sleep(4);
    vuq_setDebugLevel(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("vuq_os2_sleep: now waiting for 4 milliseconds\n"), std::string::npos) << out;
}

// ---- attribute maps, truncation, size refresh ----

TEST(Attributes, maps_keep_the_five_bits)
{
    // 0x37 is 0x20 + 0x10 + 0x04 + 0x02 + 0x01. Other bits are dropped, so 0x41 comes out as 0x01.
    EXPECT_EQ(vuq_osdep_mapVuqAttributes2OS(0xFFFFFFFFu), 0x37u);
    EXPECT_EQ(vuq_os2_vuqattr2os2attr(0x41u), 0x01u);
    EXPECT_EQ(vuq_os2_os2attr2vuqattr(0x30u), 0x30u);
}

TEST_F(HostDir, truncate_and_size_refresh)
{
    writeFile("f", std::string(5000, 'x'));
    EXPECT_EQ(vuq_osdep_truncate(path("f").c_str(), 1234), 0);
    EXPECT_EQ(fs::file_size(path("f")), 1234u);
    EXPECT_EQ(vuq_osdep_truncate(path("missing").c_str(), 1), -1);

    // The entry points into this string, so it has to live as long as the entry is used.
    std::string name = path("f");
    vuq_file_entry e{};
    e.filenameExt = name.data();
    testing::internal::CaptureStdout();
    vuq_osdep_setFileSize64(&e);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // nothing printed at level 0
    EXPECT_EQ(e.lenOri, 1234u);

    // A missing path or a symbolic link leaves the size alone.
    fs::create_symlink(name, path("link"));
    std::string link = path("link");
    // 7 is the size of none of the files here, so it is still there afterwards only if the call
    // left the field alone.
    e.lenOri = 7;
    e.filenameExt = link.data();
    vuq_osdep_setFileSize64(&e);
    EXPECT_EQ(e.lenOri, 7u);
    std::string missing = path("missing");
    e.filenameExt = missing.data();
    vuq_osdep_setFileSize64(&e);
    EXPECT_EQ(e.lenOri, 7u);
}

// ---- host layer ----

TEST_F(HostDir, directory_listing_is_sorted_bytewise_without_dot_entries)
{
    // Names are compared as unsigned bytes: '.' before capitals, then '_', then small letters, and
    // 0xE9 last. With signed characters 0xE9 would come first. "a" precedes "a b" because it is
    // its beginning.
    for (const char *n : {"b", "B", "a", "_x", "\xE9t\xE9", ".hidden", "a b", "A"})
        writeFile(n, "");
    fs::create_directory(path("sub"));
    vuq_host_namelist list;
    ASSERT_EQ(vuq_host_readDirectory(dir.c_str(), &list), 0);
    std::string got;
    for (uint32_t i = 0; i < list.count; ++i)
        got += std::string(list.names[i]) + "|";
    // The list owns its names and must be released by the caller. The count drops to 0, so the
    // list can be used again.
    vuq_host_freeNames(&list);
    EXPECT_EQ(got, ".hidden|A|B|_x|a|a b|b|sub|\xE9t\xE9|");
    EXPECT_EQ(list.count, 0u);

    EXPECT_EQ(vuq_host_readDirectory(path("missing").c_str(), &list), -VUQ_HOST_ENOENT);
    // A failed read leaves an empty list and nothing that would have to be freed.
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(vuq_host_readDirectory(path("a").c_str(), &list), -VUQ_HOST_ENOTDIR);
}

TEST_F(HostDir, status_kinds_and_attributes)
{
    writeFile("f", "12345");
    fs::create_directory(path("d"));
    fs::create_symlink("f", path("l"));
    ASSERT_EQ(mkfifo(path("p").c_str(), 0600), 0);
    writeFile("ro", "");
    // The mode becomes 0440. With no write bit set, the file must report the read-only attribute
    // 0x01.
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::group_read);

    struct Case {
        const char *name;
        int lstatKind;
        int statKind;
        uint32_t attributes;
    } cases[] = {
        {"f", VUQ_HOST_KIND_FILE, VUQ_HOST_KIND_FILE, 0x00},
        {"d", VUQ_HOST_KIND_DIRECTORY, VUQ_HOST_KIND_DIRECTORY, 0x10},
        {"l", VUQ_HOST_KIND_SYMLINK, VUQ_HOST_KIND_FILE, 0x00},
        {"p", VUQ_HOST_KIND_OTHER, VUQ_HOST_KIND_OTHER, 0x00},
        {"ro", VUQ_HOST_KIND_FILE, VUQ_HOST_KIND_FILE, 0x01},
    };
    for (const Case &c : cases) {
        vuq_host_status st;
        ASSERT_EQ(vuq_host_lstat(path(c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.kind, c.lstatKind) << c.name;
        // The attributes of a link itself are left open, so they are not compared.
        if (c.lstatKind != VUQ_HOST_KIND_SYMLINK) {
            EXPECT_EQ(st.attributes, c.attributes) << c.name;
        }
        // Unlike lstat, this call follows the link, so l is reported as the file it leads to.
        ASSERT_EQ(vuq_host_stat(path(c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.kind, c.statKind) << c.name;
    }
    vuq_host_status st;
    ASSERT_EQ(vuq_host_lstat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(vuq_host_lstat(path("none").c_str(), &st), -VUQ_HOST_ENOENT);
    // The status is filled in on failure too, so a caller may look at the kind without having kept
    // the result code.
    EXPECT_EQ(st.kind, VUQ_HOST_KIND_MISSING);
}

TEST_F(HostDir, open_for_reading_refuses_links_and_special_files)
{
    writeFile("f", "data");
    fs::create_symlink("f", path("l"));
    ASSERT_EQ(mkfifo(path("p").c_str(), 0600), 0); // no writer: a blocking open would hang
    fs::create_directory(path("d"));

    int fd = vuq_host_openRead(path("f").c_str());
    ASSERT_GE(fd, 0);
    char buf[16];
    // Reading returns the number of bytes, here fewer than the buffer holds, and 0 at the end of
    // the file.
    EXPECT_EQ(vuq_host_read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(vuq_host_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(vuq_host_close(fd), 0);

    EXPECT_EQ(vuq_host_openRead(path("l").c_str()), -VUQ_HOST_ELOOP);
    // For a FIFO and a directory only a failure is required. The link and the missing name must
    // give their exact codes, which lets a caller tell the two apart.
    EXPECT_LT(vuq_host_openRead(path("p").c_str()), 0);
    EXPECT_LT(vuq_host_openRead(path("d").c_str()), 0);
    EXPECT_EQ(vuq_host_openRead(path("none").c_str()), -VUQ_HOST_ENOENT);
}

TEST_F(HostDir, create_file_at_makes_only_a_new_file_and_never_writes_through_a_link)
{
    // The descriptor stands for the directory, and the names given to the calls below are resolved
    // relative to it.
    const int top = vuq_host_openDirectory(dir.c_str());
    ASSERT_GE(top, 0);
    int fd = vuq_host_createFileAt(top, "out", 0);
    ASSERT_GE(fd, 0);
    // Writing answers 0 for success and not the number of bytes, unlike vuq_host_read.
    EXPECT_EQ(vuq_host_write(fd, "restored", 8), 0);
    EXPECT_EQ(vuq_host_close(fd), 0);
    EXPECT_EQ(readFile("out"), "restored");

    // Anything already there is refused as it stands: a link (its target untouched), a file
    // (even a read-only one), a directory.
    writeFile("target", "precious");
    fs::create_symlink("target", path("l"));
    EXPECT_EQ(vuq_host_createFileAt(top, "l", 1), -VUQ_HOST_EEXIST);
    EXPECT_EQ(readFile("target"), "precious");
    EXPECT_TRUE(fs::is_symlink(path("l")));
    // Even a test running as root, which could overwrite a read-only file, must get the refusal,
    // because an existing name is enough for it.
    fs::permissions(path("out"), fs::perms::owner_read);
    EXPECT_EQ(vuq_host_createFileAt(top, "out", 0), -VUQ_HOST_EEXIST);
    EXPECT_EQ(readFile("out"), "restored");
    fs::create_directory(path("d"));
    EXPECT_EQ(vuq_host_createFileAt(top, "d", 0), -VUQ_HOST_EEXIST);
    EXPECT_TRUE(fs::is_directory(path("d")));
    vuq_host_close(top);
}

TEST_F(HostDir, new_files_and_directories_take_the_umask)
{
    // The umask can only be read by setting a new one, so the old value is put back at once.
    const mode_t mask = umask(022);
    umask(mask);
    const int top = vuq_host_openDirectory(dir.c_str());
    ASSERT_GE(top, 0);
    int fd = vuq_host_createFileAt(top, "f", 0);
    ASSERT_GE(fd, 0);
    vuq_host_close(fd);
    ASSERT_EQ(vuq_host_mkdir(path("d").c_str()), 0);
    EXPECT_EQ(vuq_host_mkdir(path("d").c_str()), -VUQ_HOST_EEXIST);
    // With the create flag both missing levels are made in one call, and the descriptor returned
    // is that of the last.
    fd = vuq_host_openDirectoryAt(top, "made/below", 1, 0, nullptr);
    ASSERT_GE(fd, 0);
    vuq_host_close(fd);
    vuq_host_close(top);
    vuq_host_status st;
    vuq_host_lstat(path("f").c_str(), &st);
    // Files start from 0666 and directories from 0777: a mask of 022 gives 0644 and 0755.
    EXPECT_EQ(st.mode & 0777u, 0666u & ~mask);
    for (const char *made : {"d", "made", "made/below"}) {
        vuq_host_lstat(path(made).c_str(), &st);
        EXPECT_EQ(st.mode & 0777u, 0777u & ~mask) << made;
    }
}

TEST_F(HostDir, read_only_is_applied_to_files_only_and_never_through_links)
{
    const int top = vuq_host_openDirectory(dir.c_str());
    ASSERT_GE(top, 0);
    writeFile("f", "x");
    fs::permissions(path("f"), fs::perms(0664));
    EXPECT_EQ(vuq_host_setReadOnlyAt(top, "f"), 0);
    // Only the write bits go, so 0664 becomes 0444 and the read bits stay.
    EXPECT_EQ(fs::status(path("f")).permissions() & fs::perms::all, fs::perms(0444));

    writeFile("t", "x");
    fs::permissions(path("t"), fs::perms(0644));
    fs::create_symlink("t", path("l"));
    EXPECT_EQ(vuq_host_setReadOnlyAt(top, "l"), -VUQ_HOST_ELOOP);
    EXPECT_EQ(fs::status(path("t")).permissions() & fs::perms::all, fs::perms(0644));

    fs::create_directory(path("d"));
    EXPECT_LT(vuq_host_setReadOnlyAt(top, "d"), 0);
    EXPECT_EQ(fs::status(path("d")).permissions() & fs::perms::owner_write, fs::perms::owner_write);

    // A file without read permission is still made read-only.
    writeFile("w", "x");
    fs::permissions(path("w"), fs::perms(0200));
    EXPECT_EQ(vuq_host_setReadOnlyAt(top, "w"), 0);
    // No read permission is added on the way: taking the write bit from 0200 leaves nothing.
    EXPECT_EQ(fs::status(path("w")).permissions() & fs::perms::all, fs::perms(0000));

    // The same for a user who may not read it (root always may): its owner, in a child.
    if (geteuid() != 0) {
        // Giving a file to another user needs root, so an ordinary user's run ends here with the
        // checks above.
        vuq_host_close(top);
        return;
    }
    writeFile("n", "x");
    fs::create_symlink("t", path("nl"));
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(path("n").c_str(), nobody, nobody), 0);
    fs::permissions(path("n"), fs::perms(0200));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(2);
        // The child inherits the open directory, so it works relative to that descriptor.
        int rc = vuq_host_setReadOnlyAt(top, "n");
        int viaLink = vuq_host_setReadOnlyAt(top, "nl");
        // _exit leaves without running the test framework's cleanup or flushing output copied from
        // the parent. 1 means a wrong answer and 2 that the user could not be changed.
        _exit(rc == 0 && viaLink == -VUQ_HOST_ELOOP ? 0 : 1);
    }
    vuq_host_close(top);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fs::status(path("n")).permissions() & fs::perms::all, fs::perms(0000));
    EXPECT_EQ(fs::status(path("t")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(HostDir, times_are_set_exactly_and_never_through_links)
{
    const int top = vuq_host_openDirectory(dir.c_str());
    ASSERT_GE(top, 0);
    writeFile("f", "x");
    // The access time comes first. 4000000003 is above 2147483647, so it survives only if it is
    // not squeezed into a signed 32-bit value.
    EXPECT_EQ(vuq_host_setTimesAt(top, "f", 1000000001u, 4000000003u), 0); // beyond 2038 as unsigned
    vuq_host_status st;
    vuq_host_lstat(path("f").c_str(), &st);
    EXPECT_EQ(st.atime, 1000000001);
    EXPECT_EQ(st.mtime, 4000000003);

    writeFile("t", "x");
    vuq_host_setTimesAt(top, "t", 500, 600);
    fs::create_symlink("t", path("l"));
    // Unlike setting read-only, this call succeeds on a link, but the target must keep its 600.
    EXPECT_EQ(vuq_host_setTimesAt(top, "l", 7, 9), 0);
    vuq_host_lstat(path("t").c_str(), &st);
    EXPECT_EQ(st.mtime, 600);
    EXPECT_EQ(vuq_host_setTimesAt(top, "none", 1, 1), -VUQ_HOST_ENOENT);

    // Through the descriptor of a restored file as well.
    int fd = vuq_host_createFileAt(top, "g", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vuq_host_setTimesFd(fd, 1000000001u, 4000000003u), 0);
    vuq_host_close(fd);
    vuq_host_lstat(path("g").c_str(), &st);
    EXPECT_EQ(st.atime, 1000000001);
    EXPECT_EQ(st.mtime, 4000000003);
    vuq_host_close(top);
}

TEST_F(HostDir, directories_are_made_below_a_handle_and_links_or_files_refused)
{
    const int top = vuq_host_openDirectory(dir.c_str());
    ASSERT_GE(top, 0);
    int fd = vuq_host_openDirectoryAt(top, "new", 1, 0, nullptr);
    ASSERT_GE(fd, 0);
    vuq_host_close(fd);
    EXPECT_TRUE(fs::is_directory(path("new")));
    // A directory that is already there is simply opened, so the create flag may be given for
    // every level of a path.
    fd = vuq_host_openDirectoryAt(top, "new", 1, 0, nullptr);
    EXPECT_GE(fd, 0);
    vuq_host_close(fd);
    fs::create_directory_symlink(path("new"), path("link"));
    // The link leads to a real directory, but it is refused for being a link.
    EXPECT_EQ(vuq_host_openDirectoryAt(top, "link", 1, 0, nullptr), -VUQ_HOST_ELOOP);
    writeFile("file", "");
    EXPECT_EQ(vuq_host_openDirectoryAt(top, "file", 1, 0, nullptr), -VUQ_HOST_ENOTDIR);
    // Without the create flag a missing level is an error and nothing is made.
    EXPECT_EQ(vuq_host_openDirectoryAt(top, "nope/deeper", 0, 0, nullptr), -VUQ_HOST_ENOENT);
    EXPECT_FALSE(fs::exists(path("nope")));
    vuq_host_close(top);
}

namespace {

int openDescriptors()
{
    // Listing the directory needs a descriptor of its own, which is counted as well. It appears in
    // each count, so comparing two counts still works.
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

// Every way through the walk that refuses links, with the result it must give; each
// descriptor it returns is closed again, so none may be open afterwards. The names of the
// cases that failed, empty when all passed.
std::string walkWithoutLinks(const fs::path &root)
{
    std::string failed;
    // Counted before the root is opened and again after it is closed, so the two numbers must be
    // equal.
    const int before = openDescriptors();
    const int top = vuq_host_openDirectory(root.c_str());
    if (top < 0)
        return "open the root";
    // The number in good tells how many components were passed before the walk stopped: "la/b"
    // stops at its first, giving 0, "a/lb" at its second, giving 1, and "a/new/deeper" passes all
    // three.
    struct Case {
        const char *what;
        int kind; // 0 directory walk, 1 directory walk with create, 2 read below (data), 3 status only
        const char *name;
        int want;  // 0: a descriptor, else the -errno
        int good;  // components fine (directory walks), -1 not looked at
    } cases[] = {
        {"whole way", 0, "a/b", 0, -1},
        {"only dots", 0, "./.", 0, -1},
        {"empty", 0, "", 0, -1},
        {"missing", 0, "a/none", -VUQ_HOST_ENOENT, -1},
        {"link on the way", 0, "la/b", -VUQ_HOST_ELOOP, 0},
        {"link at the end", 0, "a/lb", -VUQ_HOST_ELOOP, 1},
        {"file on the way", 1, "a/file/x", -VUQ_HOST_ENOTDIR, 1},
        {"made on the way", 1, "a/new/deeper", 0, 3},
        {"made below a link", 1, "la/new", -VUQ_HOST_ELOOP, 0},
        {"file for data", 2, "a/file", 0, -1},
        {"file through a link", 2, "la/file", -VUQ_HOST_ELOOP, -1},
        {"link itself", 2, "a/lf", -VUQ_HOST_ELOOP, -1},
        {"file for its status", 3, "a/file", 0, -1},
        {"climbing", 2, "a/../f", -VUQ_HOST_EINVAL, -1},
    };
    for (const Case &c : cases) {
        int good = -1;
        vuq_host_status st;
        // For the walks the kind doubles as the create flag. A case with good at -1 passes null,
        // so the call without a counter is tried as well.
        int fd = c.kind <= 1 ? vuq_host_openDirectoryAt(top, c.name, c.kind, 1, c.good >= 0 ? &good : nullptr)
                             : vuq_host_openReadBelowAs(top, c.name, 0, c.kind == 2, &st);
        bool ok = c.want == 0 ? fd >= 0 : fd == c.want;
        ok = ok && (c.good < 0 || good == c.good);
        // Data is read plainly; a descriptor for the status only keeps the open's O_NONBLOCK.
        if (fd >= 0 && c.kind >= 2)
            ok = ok && ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) == (c.kind == 3);
        if (!ok)
            failed += std::string(c.what) + " (" + std::to_string(fd) + ", " + std::to_string(good) + ") ";
        if (fd >= 0)
            vuq_host_close(fd);
    }
    vuq_host_close(top);
    // The count is taken after every case has closed its descriptor, so a difference means that
    // one was left open on some way through the walk.
    if (openDescriptors() != before)
        failed += "descriptors left open";
    return failed;
}

} // namespace

TEST_F(HostDir, walk_that_refuses_links_gives_its_answers_and_leaks_no_descriptor)
{
    fs::create_directories(dir / "a" / "b");
    writeFile("a/file", "x");
    // Relative link texts are resolved from the directory that holds the link, so la leads to a,
    // lb to a/b and lf to a/file.
    fs::create_directory_symlink("a", dir / "la");
    fs::create_directory_symlink("b", dir / "a" / "lb");
    fs::create_symlink("file", dir / "a" / "lf");
    EXPECT_EQ(walkWithoutLinks(dir), "");

    // The same where the kernel has no openat2 (it answers ENOSYS): the walk one component at
    // a time alone, in a child that filters the call.
    fs::remove_all(dir / "a" / "new");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The filter loads the number of the system call. If it is openat2, the next instruction
        // answers with ENOSYS; otherwise that one is skipped and the call is allowed. It cannot be
        // taken off again, which is why it is installed in a child.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
        // Without root the kernel accepts a filter only from a process that has given up gaining
        // new privileges.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        std::string failed = walkWithoutLinks(dir);
        if (!failed.empty())
            fprintf(stderr, "without openat2: %s\n", failed.c_str());
        _exit(failed.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Code 2 means the filter could not be installed, which says nothing about the walk, so the
    // test is skipped and not failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no seccomp filter here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HostDir, extended_attributes_round_trip_in_the_user_namespace)
{
    writeFile("f", "x");
    // The value holds a zero byte, 0xFF and a line end, so it survives only if it is handled by
    // length and not as text.
    const unsigned char value[] = {'v', 0, 0xFF, '\n', 'w'};
    int rc = vuq_host_writeEA(path("f").c_str(), ".LONGNAME", value, sizeof value);
    // The first write also finds out whether the file system takes such attributes at all.
    if (rc == -VUQ_HOST_ENOTSUP)
        GTEST_SKIP() << "no xattr support here";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(vuq_host_writeEA(path("f").c_str(), "empty", "", 0), 0);

    vuq_host_ealist list;
    ASSERT_EQ(vuq_host_readEAs(path("f").c_str(), &list), 0);
    ASSERT_EQ(list.count, 2u);
    // The order in which attributes are listed is not fixed, so each is looked for by name. The
    // names must come back as they were written, without a prefix.
    bool sawLong = false, sawEmpty = false;
    for (uint32_t i = 0; i < list.count; ++i) {
        std::string name = list.items[i].name;
        if (name == ".LONGNAME") {
            sawLong = true;
            ASSERT_EQ(list.items[i].valueLength, sizeof value);
            EXPECT_EQ(std::memcmp(list.items[i].value, value, sizeof value), 0);
        } else if (name == "empty") {
            sawEmpty = true;
            EXPECT_EQ(list.items[i].valueLength, 0u);
        }
    }
    EXPECT_TRUE(sawLong && sawEmpty);
    vuq_host_freeEAs(&list);
    EXPECT_EQ(list.count, 0u);

    // A file without attributes, a symbolic link (never followed) and a missing path.
    writeFile("plain", "");
    ASSERT_EQ(vuq_host_readEAs(path("plain").c_str(), &list), 0);
    EXPECT_EQ(list.count, 0u);
    fs::create_symlink("f", path("l"));
    ASSERT_EQ(vuq_host_readEAs(path("l").c_str(), &list), 0);
    // Reading a link succeeds with an empty list even though its target has attributes, which
    // shows that the link was not followed. Writing to it fails.
    EXPECT_EQ(list.count, 0u);
    EXPECT_LT(vuq_host_writeEA(path("l").c_str(), "x", "1", 1), 0);
    EXPECT_EQ(vuq_host_readEAs(path("none").c_str(), &list), -VUQ_HOST_ENOENT);
}

TEST_F(HostDir, stream_lock_and_sync)
{
    FILE *f = std::fopen(path("arc").c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vuq_osdep_lockFile(f, 1), 0);
    std::fputs("abc", f);
    // fputs may leave the text in the stream's buffer, so the sync has to cover the stream and not
    // just the descriptor.
    EXPECT_EQ(vuq_host_syncStream(f), 0);
    EXPECT_EQ(vuq_osdep_lockFile(f, 0), 0); // a holder may change its own lock
    std::fclose(f);
    EXPECT_EQ(readFile("arc"), "abc");
    EXPECT_EQ(vuq_osdep_lockFile(nullptr, 0), -VUQ_HOST_EINVAL);
}

TEST(Host, write_errors_are_reported)
{
    int fd = vuq_host_openRead("/dev/null");
    EXPECT_LT(fd, 0); // a device is not a regular file
    // This device accepts being opened but answers every write with "no space left", which gives a
    // write error without filling a disk.
    FILE *full = std::fopen("/dev/full", "wb");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full";
    // Writing through the descriptor goes past the stream's buffer, so the error arrives at once
    // and nothing is left for fclose to write.
    int raw = fileno(full);
    EXPECT_LT(vuq_host_write(raw, "x", 1), 0);
    std::fclose(full);
}

namespace {

// This is the type the language allows a signal handler to store into. volatile makes the test
// read it again after each signal.
volatile sig_atomic_t caught = 0;

void noteSignal(int sig)
{
    caught = sig;
}

} // namespace

TEST(Host, caught_signals_keep_an_ignored_one_ignored_and_a_handler_can_die_of_its_signal)
{
    // Signal handling belongs to the whole process and the last step ends it, so everything runs
    // in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As under nohup: the hang-up was ignored before the program started.
        signal(SIGHUP, SIG_IGN);
        const int signals[] = {SIGHUP, SIGUSR1};
        vuq_host_catchSignals(signals, 2, noteSignal);
        // If the handler had been installed over the ignored hang-up, caught would now hold
        // SIGHUP.
        vuq_host_raiseSignal(SIGHUP);
        if (caught != 0)
            _exit(1);
        vuq_host_raiseSignal(SIGUSR1);
        if (caught != SIGUSR1)
            _exit(2);
        // The call must end the child although a handler is installed for the signal. Exit code 3
        // is reached only if it returns.
        vuq_host_dieOfSignal(SIGUSR1);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The parent must see a death by signal and not an exit code, as a shell would when it decides
    // whether to go on.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
}

TEST_F(HostDir, remove_and_rename_give_their_errno)
{
    writeFile("f", "x");
    writeFile("target", "precious");
    fs::create_symlink("target", path("l"));
    fs::create_directories(path("full/x"));
    EXPECT_EQ(vuq_host_rename(path("f").c_str(), path("g").c_str()), 0);
    EXPECT_EQ(readFile("g"), "x");
    EXPECT_EQ(vuq_host_rename(path("none").c_str(), path("h").c_str()), -VUQ_HOST_ENOENT);
    // A file cannot take the place of a directory, so the rename is refused.
    EXPECT_EQ(vuq_host_rename(path("g").c_str(), path("full").c_str()), -EISDIR);
    EXPECT_EQ(vuq_host_remove(path("l").c_str()), 0); // the link itself
    EXPECT_EQ(readFile("target"), "precious");
    EXPECT_EQ(vuq_host_remove(path("none").c_str()), -VUQ_HOST_ENOENT);
    // A directory that still holds something is refused; once empty it is removed by the same call
    // as a file.
    EXPECT_EQ(vuq_host_remove(path("full").c_str()), -ENOTEMPTY);
    EXPECT_EQ(vuq_host_remove(path("full/x").c_str()), 0); // an empty directory
    struct stat st;
    EXPECT_EQ(vuq_host_statPath(path("target").c_str(), &st), 0);
    // "precious" has 8 bytes, so the target is still whole after the link to it was removed.
    EXPECT_EQ(st.st_size, 8);
    EXPECT_EQ(vuq_host_statPath(path("none").c_str(), &st), -VUQ_HOST_ENOENT);
}
