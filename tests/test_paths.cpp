// test_paths.cpp -- restore paths below a target: directories, the output file, attributes and
// times; names and links that would lead outside the target; attribute bits of a path

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/util.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

namespace fs = std::filesystem;

namespace {

// Reads the raw bytes. A file that cannot be opened gives an empty string, so a missing file looks
// like an empty one.
std::string readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path &p, const std::string &s)
{
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the next line runs. Opening truncates a file that exists.
    std::ofstream(p, std::ios::binary) << s;
}

// Every path below a directory, links not followed.
std::set<std::string> tree(const fs::path &root)
{
    // The set makes comparisons independent of the order in which the file system lists its
    // entries.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

// The entry only points at the name and does not copy it, so the string behind it must outlive the
// entry. Tests that build a name therefore keep it in a variable of its own. All other fields
// start at zero.
vuq_file_entry entry(const char *name, uint32_t attributes = 0)
{
    vuq_file_entry e{};
    e.filenameExt = const_cast<char *>(name);
    e.attributes = attributes;
    return e;
}

// Gives each test a private root with two siblings: target, where entries are restored, and
// outside, where links lead. Anything that appears or changes in outside shows that a path escaped
// the target.
class PathsTest : public ::testing::Test {
protected:
    fs::path root, target, outside;
    std::string savedCwd;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vuq_paths_XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // that were not set.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        target = root / "target";
        outside = root / "outside";
        fs::create_directory(target);
        fs::create_directory(outside);
        savedCwd = fs::current_path().string();
    }

    void TearDown() override
    {
        // Some tests change into the target. The process must leave that directory before it is
        // deleted, or the next test would start in one that no longer exists.
        fs::current_path(savedCwd);
        std::error_code ec;
        // The error_code overload reports a failure through ec instead of throwing out of the
        // teardown.
        fs::remove_all(root, ec);
    }

    // Creates the entry's file below the target and writes the text into it.
    int restoreFile(const char *name, const std::string &content, const char *tgt = nullptr)
    {
        vuq_file_entry e = entry(name);
        // Null selects the fixture's target, while an empty string is passed on as it is, since
        // that has a meaning of its own.
        std::string t = tgt ? tgt : target.string();
        int rc = vuq_osdep_createPath(&e, t.c_str());
        if (rc != 0)
            return rc;
        // -2 is neither a descriptor nor the expected error value, so the check for -1 below shows
        // that the failing call really stored it.
        int fd = -2;
        rc = vuq_osdep_createFile(&e, t.c_str(), &fd);
        if (rc != 0) {
            EXPECT_EQ(fd, -1);
            return rc;
        }
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        return 0;
    }
};

} // namespace

TEST_F(PathsTest, create_path_makes_the_directories_an_entry_needs)
{
    struct Case {
        const char *name;
        uint32_t attributes;
        std::set<std::string> made;
    };
    // Without the directory attribute the last component is a file, and only what leads to it is
    // made: a/b/c.txt gives a and a/b. With the attribute the last component is made too. Doubled
    // slashes, single dots and a trailing slash add no directories.
    const Case cases[] = {
        {"a/b/c.txt", 0, {"a", "a/b"}},
        {"a/b", VUQ_ATTR_DIRECTORY, {"a", "a/b"}},
        {"c.txt", 0, {}},
        {"d//e/./f.txt", 0, {"d", "d/e"}},
        {"x/y/", VUQ_ATTR_DIRECTORY, {"x", "x/y"}},
    };
    // Each case runs twice, once with an absolute target and once with "." from inside it, and
    // both must give the same tree.
    for (bool here : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (here ? " below ." : " below the target"));
            fs::remove_all(target);
            fs::create_directory(target);
            fs::current_path(here ? target : root);
            vuq_file_entry e = entry(c.name, c.attributes);
            EXPECT_EQ(vuq_osdep_createPath(&e, here ? "." : target.c_str()), 0);
            EXPECT_EQ(tree(target), c.made);
            // A second time finds everything made already.
            EXPECT_EQ(vuq_osdep_createPath(&e, here ? "." : target.c_str()), 0);
            // The next round deletes and remakes the target, so the process must not be standing
            // in it.
            fs::current_path(root);
        }
    }
}

TEST_F(PathsTest, names_leading_outside_the_target_are_refused)
{
    fs::create_directory(target / "a");
    // The names climb directly, climb through the existing a, climb through a b that does not
    // exist, start at the root, or name nothing below the target at all.
    const char *names[] = {"../escaped", "a/../../escaped", "a/b/../../../escaped", "/tmp/escaped", "..", ""};
    // The snapshot covers target and outside together. Comparing it at the end also catches a
    // half-done job, such as a/b left behind by "a/b/../../../escaped".
    std::set<std::string> before = tree(root);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        for (uint32_t attr : {0u, VUQ_ATTR_DIRECTORY}) {
            vuq_file_entry e = entry(name, attr);
            testing::internal::CaptureStderr();
            EXPECT_EQ(vuq_osdep_createPath(&e, target.c_str()), VUQ_MSG_MKDIR);
            // 7 stands for a stale descriptor number; a refused call must overwrite it with -1 so
            // that no caller writes to or closes a descriptor that is not its own.
            int fd = 7;
            EXPECT_EQ(vuq_osdep_createFile(&e, target.c_str(), &fd), VUQ_MSG_OPEN);
            EXPECT_EQ(fd, -1);
            testing::internal::GetCapturedStderr();
        }
    }
    EXPECT_EQ(tree(root), before);
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
    // An empty target is the current directory, never the root of the file system.
    fs::current_path(target);
    EXPECT_EQ(restoreFile("a/in_cwd.txt", "x", ""), 0);
    EXPECT_TRUE(fs::exists(target / "a/in_cwd.txt"));
}

TEST_F(PathsTest, a_link_or_file_where_a_directory_is_expected_is_refused)
{
    // Here a is a link to a real directory and q a plain file. Neither may serve as a directory on
    // the way, even though a path through a would resolve.
    fs::create_directory_symlink(outside, target / "a");
    writeFile(target / "q", "a file");
    struct Case {
        const char *name;
        uint32_t attributes;
    };
    const Case cases[] = {
        {"a/b/f.txt", 0}, {"a/f.txt", 0}, {"a/b", VUQ_ATTR_DIRECTORY}, {"q/r/f.txt", 0}, {"q/r", VUQ_ATTR_DIRECTORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        if (c.attributes & VUQ_ATTR_DIRECTORY) {
            vuq_file_entry e = entry(c.name, c.attributes);
            EXPECT_EQ(vuq_osdep_createPath(&e, target.c_str()), VUQ_MSG_MKDIR);
        } else {
            // Either step may be the one that refuses, so only a nonzero result is asked for.
            EXPECT_NE(restoreFile(c.name, "payload"), 0);
            // Also when the caller goes on to create the file without the path step.
            vuq_file_entry e = entry(c.name);
            int fd = 0;
            EXPECT_EQ(vuq_osdep_createFile(&e, target.c_str(), &fd), VUQ_MSG_OPEN);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(err.empty());
    }
    // An empty outside shows that not even a directory was made through the link before the
    // refusal.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(target / "q"), "a file");
}

TEST_F(PathsTest, an_existing_file_or_link_is_replaced_never_written_through)
{
    writeFile(outside / "victim", "keep");
    fs::create_symlink(outside / "victim", target / "link.txt");
    writeFile(outside / "linked", "keep");
    // A hard link shares its inode with outside/linked, so truncating and rewriting it in place
    // would change the outside file. The name has to be removed and a new file made under it.
    fs::create_hard_link(outside / "linked", target / "hard.txt");
    writeFile(target / "old.txt", "old content that is longer");

    for (const char *name : {"link.txt", "hard.txt", "old.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(restoreFile(name, "new"), 0);
        EXPECT_FALSE(fs::is_symlink(target / name));
        // "new" is shorter than what old.txt held, so remains of the old content would show here.
        EXPECT_EQ(readFile(target / name), "new");
        struct stat st;
        ASSERT_EQ(stat((target / name).c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IWUSR); // a new file is writable
    }
    EXPECT_EQ(readFile(outside / "victim"), "keep");
    EXPECT_EQ(readFile(outside / "linked"), "keep");

    // A directory in the way is not removed.
    fs::create_directory(target / "dir.txt");
    // The path step has nothing to make for this name, so the error comes from creating the file.
    EXPECT_EQ(restoreFile("dir.txt", "new"), VUQ_MSG_OPEN);
    EXPECT_TRUE(fs::is_directory(target / "dir.txt"));
}

TEST_F(PathsTest, times_to_the_second_and_read_only_are_restored)
{
    struct Case {
        const char *name;
        uint32_t attributes;
        uint32_t atime, mtime;
        bool writable;
    };
    // The late.txt times lie above 0x7FFFFFFF. Read as signed 32-bit values, 0xF0000000 would
    // become -268435456, a date before 1970.
    const Case cases[] = {
        {"plain.txt", 0x20, 1000000000u, 1234567890u, true},     // archive bit ignored
        {"ro.txt", 0x21, 1000000001u, 1234567891u, false},       // read-only, odd seconds kept
        {"old.txt", 0x00, 296000000u, 296000013u, true},         // 1979: no 1980 clamp
        {"late.txt", 0x06, 0xF0000000u, 0xF000000Du, true},      // read as unsigned; hidden/system ignored
        {"sub/dir", 0x11, 1100000000u, 1200000000u, true},       // a directory stays writable
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vuq_file_entry e = entry(c.name, c.attributes);
        e.atime = c.atime;
        e.mtime = c.mtime;
        ASSERT_EQ(vuq_osdep_createPath(&e, target.c_str()), 0);
        // For the directory entry vuq_osdep_createPath has already made sub/dir itself, so there
        // is no file to create.
        if (!(c.attributes & VUQ_ATTR_DIRECTORY)) {
            int fd = -1;
            ASSERT_EQ(vuq_osdep_createFile(&e, target.c_str(), &fd), 0);
            close(fd);
        }
        char message[64] = "";
        EXPECT_EQ(vuq_osdep_setMetaData(&e, target.c_str(), nullptr, 0, 0, message), 0);
        struct stat st;
        ASSERT_EQ(lstat((target / c.name).c_str(), &st), 0);
        EXPECT_EQ(uint32_t(st.st_mtime), c.mtime);
        EXPECT_EQ(uint32_t(st.st_atime), c.atime);
        // Whole seconds are stored, so no fraction may be left over from the time the file was
        // created.
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        // 0222 covers the write bits of owner, group and others. A read-only file must have lost
        // all three.
        EXPECT_EQ((st.st_mode & 0222) != 0, c.writable);
        if (c.writable) {
            // One group or other bit would satisfy the test above, so the owner's bit is checked
            // separately.
            EXPECT_TRUE(st.st_mode & S_IWUSR);
        }
    }
}

TEST_F(PathsTest, metadata_is_never_set_through_a_link)
{
    writeFile(outside / "victim", "keep");
    struct stat before;
    ASSERT_EQ(stat((outside / "victim").c_str(), &before), 0);
    fs::create_symlink(outside / "victim", target / "f.txt");
    fs::create_directory_symlink(outside, target / "d");

    // The three entries put the link in each possible place: as the file itself, as a directory on
    // the way to it, and as the directory entry.
    vuq_file_entry file = entry("f.txt", VUQ_ATTR_READONLY);
    file.atime = file.mtime = 1000;
    vuq_file_entry below = entry("d/victim", VUQ_ATTR_READONLY);
    below.atime = below.mtime = 1000;
    vuq_file_entry dir = entry("d", VUQ_ATTR_DIRECTORY);
    dir.atime = dir.mtime = 1000;
    // The results are not looked at. What counts is that mode and times behind the links stay as
    // they were.
    for (vuq_file_entry *e : {&file, &below, &dir})
        vuq_osdep_setMetaData(e, target.c_str(), nullptr, 0, 1, nullptr);

    struct stat after;
    ASSERT_EQ(stat((outside / "victim").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    struct stat out;
    ASSERT_EQ(stat(outside.c_str(), &out), 0);
    // The directory was made moments ago, so its time is far from 1000 unless the call reached it
    // through the link.
    EXPECT_NE(out.st_mtime, 1000);
}

TEST_F(PathsTest, a_directory_swapped_for_a_link_between_two_files_is_refused)
{
    // Each directory of the path is the same one until it is swapped: the last level, or a level
    // above whose link leads to the very directory moved outside (same device and inode).
    struct Case {
        const char *moved;   // below the target, moved outside and replaced by a link to it
        const char *refused; // the component named in the message
    };
    const Case cases[] = {{"a/b", "a/b"}, {"a", "a"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.moved);
        fs::remove_all(target);
        // Both directories are remade because the first round leaves its moved directory in
        // outside and a link in the target.
        fs::remove_all(outside);
        fs::create_directory(target);
        fs::create_directory(outside);
        // The first file goes in while a and b are still real directories. The calls after the
        // swap must look at the path again and not rely on what was found here.
        ASSERT_EQ(restoreFile("a/b/one.txt", "1"), 0);
        // The moved directory keeps only its last name: a/b becomes outside/b, while a becomes
        // outside/a with b still inside.
        fs::path away = outside / fs::path(c.moved).filename();
        fs::rename(target / c.moved, away);
        fs::create_directory_symlink(away, target / c.moved);
        struct stat before;
        // This stat follows the new link on purpose, so it reads the moved one.txt, the file that
        // the metadata call must not touch.
        ASSERT_EQ(stat((target / "a/b/one.txt").c_str(), &before), 0);

        vuq_file_entry two = entry("a/b/two.txt");
        int fd = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vuq_osdep_createFile(&two, target.c_str(), &fd), VUQ_MSG_OPEN);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd, -1);
        // The message names the component that is the link, not the file asked for: in the second
        // case that is a, although b below it is a real directory.
        EXPECT_EQ(err, "vuq_osdep_createFile: Error: '" + (target / c.refused).string() +
                           "' is a symbolic link, not a directory\n");
        vuq_file_entry one = entry("a/b/one.txt", VUQ_ATTR_READONLY);
        one.atime = one.mtime = 1000;
        vuq_osdep_setMetaData(&one, target.c_str(), nullptr, 0, 1, nullptr);

        struct stat after;
        ASSERT_EQ(stat((target / "a/b/one.txt").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // A file written through the link would land in outside/b in the first case and in
        // outside/a/b in the second, so both places are checked.
        EXPECT_FALSE(fs::exists(outside / "b/two.txt"));
        EXPECT_FALSE(fs::exists(outside / "a/b/two.txt"));
    }
}

TEST_F(PathsTest, a_target_reached_through_a_link_is_taken_as_it_is)
{
    // The user's target may lie behind a link; below it no link is followed.
    fs::path real = root / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, root / "via");
    std::string via = (root / "via").string();
    // The link is the target itself, not a part of the entry's name, and this is the one place
    // where it may be followed.
    ASSERT_EQ(restoreFile("d/e/f.txt", "x", via.c_str()), 0);
    EXPECT_EQ(readFile(real / "d/e/f.txt"), "x");
    vuq_file_entry f = entry("d/e/f.txt", VUQ_ATTR_READONLY);
    f.atime = f.mtime = 1234567890u;
    vuq_file_entry d = entry("d/e", VUQ_ATTR_DIRECTORY);
    d.atime = d.mtime = 1200000000u;
    for (vuq_file_entry *e : {&f, &d})
        EXPECT_EQ(vuq_osdep_setMetaData(e, via.c_str(), nullptr, 0, 1, nullptr), 0);
    struct stat st;
    ASSERT_EQ(lstat((real / "d/e/f.txt").c_str(), &st), 0);
    EXPECT_EQ(uint32_t(st.st_mtime), 1234567890u);
    // No write bit may remain for owner, group or others.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_EQ(lstat((real / "d/e").c_str(), &st), 0);
    EXPECT_EQ(uint32_t(st.st_mtime), 1200000000u);

    // Links below it, to outside or to a directory beside them inside, are refused.
    fs::create_directory_symlink(outside, real / "l");
    fs::create_directory(real / "sub");
    // The relative link resolves to real/sub, which is inside the target. It is refused all the
    // same, so the rule is about links as such and not about where they lead.
    fs::create_directory_symlink("sub", real / "s");
    for (const char *link : {"l", "s"}) {
        SCOPED_TRACE(link);
        testing::internal::CaptureStderr();
        std::string name = std::string(link) + "/x.txt";
        EXPECT_NE(restoreFile(name.c_str(), "payload", via.c_str()), 0);
        name = std::string(link) + "/m";
        vuq_file_entry below = entry(name.c_str(), VUQ_ATTR_DIRECTORY);
        EXPECT_EQ(vuq_osdep_createPath(&below, via.c_str()), VUQ_MSG_MKDIR);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(real / "sub"));
}

TEST_F(PathsTest, attribute_bits_of_a_path)
{
    writeFile(root / "rw", "x");
    writeFile(root / "ro", "x");
    chmod((root / "ro").c_str(), 0444);
    fs::create_directory(root / "d");
    fs::create_symlink(root / "d", root / "link");
    struct Case {
        std::string path;
        uint32_t bits;
    };
    // A missing path and a writable plain file both give 0, so a caller cannot tell them apart
    // from this value alone.
    const Case cases[] = {
        {(root / "missing").string(), 0},
        {(root / "rw").string(), 0},
        {(root / "ro").string(), VUQ_ATTR_READONLY},
        {(root / "d").string(), VUQ_ATTR_DIRECTORY},
        {(root / "d").string() + "/", VUQ_ATTR_DIRECTORY},
        {(root / "link").string(), 0}, // a link is no directory: it is not followed
        {"/", VUQ_ATTR_DIRECTORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vuq_osdep_getFileMode(c.path.c_str()), c.bits);
    }
}

TEST_F(PathsTest, target_path_of_the_user_is_made_whole)
{
    // The trailing slash closes the last component, so t3 is made as well. Three missing levels
    // are made in one call, and repeating the call is no error.
    std::string deep = (root / "t1/t2/t3").string() + "/";
    EXPECT_EQ(vuq_os2_create_path(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root / "t1/t2/t3"));
    EXPECT_EQ(vuq_os2_create_path(deep.c_str()), 0);
    // The user's own target may be reached through a link.
    fs::create_directory_symlink(root / "t1", root / "via");
    // t2 already exists behind the link, so only new has to be made.
    EXPECT_EQ(vuq_os2_create_path(((root / "via/t2/new").string() + "/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root / "t1/t2/new"));
    // Something that is no directory in the way is an error.
    writeFile(root / "file", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_os2_create_path(((root / "file/sub").string() + "/").c_str()), VUQ_MSG_MKDIR);
    testing::internal::GetCapturedStderr();
    // A text without any separator is accepted with 0.
    EXPECT_EQ(vuq_os2_create_path("no_separator"), 0);
}

TEST_F(PathsTest, failures_are_reported_in_their_own_words)
{
    // A component too long for the file system: mkdir fails for root as for anybody.
    const std::string longName(300, 'n');
    std::string name = "a/" + longName + "/f.txt";
    vuq_file_entry e = entry(name.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_createPath(&e, target.c_str()), VUQ_MSG_MKDIR);
    std::string err = testing::internal::GetCapturedStderr();
    // For an entry the message is a single line; for the user's own path below, a second line with
    // the system's reason follows. Both texts are compared in full, so a change of wording fails
    // here.
    EXPECT_EQ(err, "vuq_os2_create_path: Error: couldn't create dir '" + target.string() + "/a/" +
                       longName + "'\n");
    std::string user = (root / longName).string() + "/";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_os2_create_path(user.c_str()), VUQ_MSG_MKDIR);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vuq_os2_create_path: Error: couldn't create dir '" + (root / longName).string() +
                       "'\nreason: File name too long\n");

    // The output file that cannot be made: its line at level > 4, and the finish line all the
    // same.
    fs::create_directory(target / "busy");
    vuq_file_entry busy = entry("busy");
    int fd = 5;
    // At level 5 the failure is traced on stdout, so that stream is captured here and not stderr.
    // The level is put back before the checks.
    vuq_setDebugLevel(5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_osdep_createFile(&busy, target.c_str(), &fd), VUQ_MSG_OPEN);
    std::string out = testing::internal::GetCapturedStdout();
    vuq_setDebugLevel(0);
    EXPECT_EQ(fd, -1);
    std::string path = (target / "busy").string();
    // The finish line must follow the error line, so the failing way out also passes the closing
    // trace.
    EXPECT_EQ(out, "vuq_osdep_createFile - startup\n"
                   "vuq_osdep_createFile: trying to create '" + path + "'\n"
                   "vuq_osdep_createFile: Error: cannot create file '" + path + "'\n"
                   "vuq_osdep_createFile - finished\n");
}

TEST(FatNames, rewritten_into_8_3_form)
{
    struct Case {
        const char *in, *out;
    };
    // "archive.tar.gz" keeps the part after its last dot; the earlier dot becomes an underscore
    // and "archive_tar" is cut to 8 characters. "my_long_file_name" has no dot, and the expected
    // extension "nam" is the start of its last underscore part. Directories are shortened too,
    // with either kind of separator.
    const Case cases[] = {
        {"verylongname.c", "verylong.c"},
        {"archive.tar.gz", "archive_.gz"},
        {"my_long_file_name", "my_long_.nam"},
        {"a b;c", "a_b_c"},
        {"C:\\dir.ext\\file.txt", "C:\\dir.ext\\file.txt"},
        {"/usr/verylongdirectory/x", "/usr/verylong/x"},
    };
    for (const Case &c : cases) {
        // The name is rewritten in place, so the literal is first copied into a writable buffer.
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        vuq_os2_ChangeNameForFAT(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}
