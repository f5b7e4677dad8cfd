// test_scan.cpp -- directory scan into a file list: checked against find(1), sorted names, links and
// FIFOs, sockets and devices skipped with a message, unreadable directories reported, wildcards and counts

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/codepage.h"
#include "engine/filelist.h"
#include "platform/osdep.h"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path &p)
{
    std::ofstream(p, std::ios::binary) << "x";
}

// Paths in the order a scan must give them: depth first, each directory before its contents,
// the names of one directory in byte order. That is the order of the component lists.
std::vector<std::string> scanOrder(std::vector<std::string> paths)
{
    auto split = [](const std::string &p) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t slash; (slash = p.find('/', start)) != std::string::npos; start = slash + 1)
            parts.push_back(p.substr(start, slash - start));
        parts.push_back(p.substr(start));
        return parts;
    };
    std::sort(paths.begin(), paths.end(),
              [&](const std::string &a, const std::string &b) { return split(a) < split(b); });
    return paths;
}

// Regular files and directories below root as find(1) sees them (links not followed).
std::vector<std::string> findFilesAndDirs(const std::string &root, const char *extra = "")
{
    std::string cmd = "find '" + root + "' -mindepth 1 " + extra +
                      " \\( -type f -o -type d \\) -print0 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    std::string cur;
    for (int c; p && (c = fgetc(p)) != EOF;) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += char(c);
        }
    }
    if (p)
        pclose(p);
    return out;
}

std::vector<std::string> names(vuq_file_list &list)
{
    std::vector<std::string> out;
    for (vuq_file_entry *e = list.pFirstFile; e; e = e->pNextFile)
        out.push_back(e->filenameExt);
    return out;
}

vuq_file_entry *find(vuq_file_list &list, const std::string &name)
{
    for (vuq_file_entry *e = list.pFirstFile; e; e = e->pNextFile)
        if (name == e->filenameExt)
            return e;
    return nullptr;
}

class ScanTest : public ::testing::Test {
protected:
    fs::path root;
    std::string savedCwd;
    vuq_file_list list{};

    void SetUp() override
    {
        char tmpl[] = "/tmp/vuq_scan_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        savedCwd = fs::current_path().string();
        vuq_list_initFileList(&list);
    }

    void TearDown() override
    {
        fs::current_path(savedCwd);
        std::error_code ec;
        for (auto &p : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec))
            if (p.is_directory(ec) && !p.is_symlink(ec))
                fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(root / "tree/locked", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // The fixture tree: nested directories, dot files, awkward names, a link loop, a link to a
    // file, a FIFO, a socket and (when allowed) a device. Returns the paths the scan must skip.
    std::vector<std::string> buildTree(const fs::path &t)
    {
        fs::create_directories(t / "sub/.dotdir");
        fs::create_directories(t / "sub/deeper");
        fs::create_directories(t / "empty");
        for (const char *n : {"a.c", "b.txt", ".hidden", "with space.txt", "back\\slash", "co:lon",
                              "\xff\xfe-not-utf8", "B-upper", "sub/x.c", "sub/y.h", "sub/.dotdir/z.c",
                              "sub/deeper/w.c"})
            touch(t / n);
        std::vector<std::string> skipped;
        fs::create_directory_symlink("..", t / "loop");
        skipped.push_back((t / "loop").string());
        fs::create_symlink("a.c", t / "link.c");
        skipped.push_back((t / "link.c").string());
        fs::create_symlink("missing", t / "sub/dangling");
        skipped.push_back((t / "sub/dangling").string());
        if (mkfifo((t / "fifo").c_str(), 0644) == 0)
            skipped.push_back((t / "fifo").string());
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sp = (t / "sock").string();
        if (s >= 0 && sp.size() < sizeof addr.sun_path) {
            strcpy(addr.sun_path, sp.c_str());
            if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                skipped.push_back(sp);
        }
        if (s >= 0)
            close(s);
        if (mknod((t / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
            skipped.push_back((t / "dev").string());
        return skipped;
    }
};

} // namespace

TEST_F(ScanTest, recursive_scan_matches_an_independent_walk_in_sorted_order)
{
    fs::path t = root / "tree";
    std::vector<std::string> skipped = buildTree(t);
    uint32_t count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuq_osdep_makeFileList(t.c_str(), "*", VUQ_SCAN_RECURSE, &list, &count), 0);
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> expected = scanOrder(findFilesAndDirs(t.string()));
    EXPECT_EQ(names(list), expected);
    size_t files = std::count_if(expected.begin(), expected.end(),
                                 [](const std::string &p) { return !fs::is_directory(p); });
    EXPECT_EQ(count, files);
    for (vuq_file_entry *e = list.pFirstFile; e; e = e->pNextFile) {
        EXPECT_EQ(e->action, VUQ_ACTION_ADD) << e->filenameExt;
        EXPECT_EQ((e->attributes & VUQ_ATTR_DIRECTORY) != 0, fs::is_directory(e->filenameExt))
            << e->filenameExt;
        // Hashed under the CRC of its stored name, whatever the scan made it from.
        EXPECT_EQ(vuq_list_hashFind(list.pFileHash, list.fileHashSize, e), e) << e->filenameExt;
    }
    ASSERT_NE(find(list, (t / "sub").string()), nullptr);
    EXPECT_EQ(find(list, (t / "sub").string())->noOfFilesInDir, 4u); // x.c y.h .dotdir/z.c deeper/w.c
    EXPECT_EQ(find(list, (t / "empty").string())->noOfFilesInDir, 0u);
    // Every link, FIFO, socket and device is named in a message and never enters the list.
    for (const std::string &s : skipped) {
        EXPECT_NE(err.find("'" + s + "'"), std::string::npos) << s << "\n" << err;
        EXPECT_EQ(find(list, s), nullptr) << s;
    }
    EXPECT_NE(err.find("skipping symbolic link '" + (t / "loop").string() + "'"), std::string::npos);
    if (fs::exists(fs::symlink_status(t / "fifo"))) {
        EXPECT_NE(err.find("skipping FIFO '" + (t / "fifo").string() + "'"), std::string::npos);
    }

    // A second scan of the same tree keeps one entry per name.
    size_t before = names(list).size();
    testing::internal::CaptureStderr();
    vuq_osdep_makeFileList(t.c_str(), "*", VUQ_SCAN_RECURSE, &list, &count);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(list).size(), before);
}

TEST_F(ScanTest, unreadable_directory_is_reported_and_the_scan_goes_on)
{
    fs::path t = root / "tree";
    fs::create_directories(t / "locked");
    fs::create_directories(t / "open");
    touch(t / "locked/secret.c");
    touch(t / "open/visible.c");
    touch(t / "z.c");
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t / "locked", fs::perms::none);
    // The scan runs in a child that cannot read the locked directory (root drops to nobody);
    // it sends its list through one pipe and its standard error through another.
    int outPipe[2], errPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    ASSERT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        dup2(errPipe[1], 2);
        vuq_file_list l{};
        vuq_list_initFileList(&l);
        uint32_t count = 0;
        vuq_osdep_makeFileList(t.c_str(), "*", VUQ_SCAN_RECURSE, &l, &count);
        fflush(stderr);
        std::string text;
        for (vuq_file_entry *e = l.pFirstFile; e; e = e->pNextFile)
            text += std::string(e->filenameExt) + "\n";
        text += "count " + std::to_string(count) + "\n";
        if (write(outPipe[1], text.data(), text.size()) != ssize_t(text.size()))
            _exit(4);
        _exit(0);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            s.append(buf, size_t(n));
        close(fd);
        return s;
    };
    std::string listed = drain(outPipe[0]);
    std::string messages = drain(errPipe[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot drop privileges to read the tree as another user";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listed, t.string() + "/locked\n" + t.string() + "/open\n" + t.string() +
                          "/open/visible.c\n" + t.string() + "/z.c\ncount 2\n");
    EXPECT_NE(messages.find("cannot read directory '" + (t / "locked").string() + "'"),
              std::string::npos) << messages;
}

TEST_F(ScanTest, wildcards_counts_and_what_is_not_a_directory)
{
    fs::create_directories(root / "w/src/abc");
    touch(root / "w/a.c");
    touch(root / "w/b.txt");
    touch(root / "w/src/x.c");
    touch(root / "w/src/y.h");
    touch(root / "w/src/z.c");
    touch(root / "w/src/abc/z.c");
    fs::current_path(root / "w");

    struct Case {
        const char *dir, *wildcard;
        int flags;
        std::vector<std::string> listed;
        uint32_t count;
    };
    const Case cases[] = {
        // Without recursion a subdirectory is matched like a file and not entered.
        {".", "*.c", 0, {"a.c"}, 1},
        {"", "*", 0, {"a.c", "b.txt", "src"}, 3},
        {".", "*.c", VUQ_SCAN_RECURSE, {"a.c", "src", "src/abc", "src/abc/z.c", "src/x.c", "src/z.c"}, 4},
        // 'a*' takes the name part of a nested path: 'src/abc/z.c' matches, 'src/z.c' does not.
        {"src", "a*", VUQ_SCAN_RECURSE, {"src/abc", "src/abc/z.c"}, 1},
        {"src/", "*.H", 0, {"src/y.h"}, 1}, // a trailing '/' and case-insensitive matching
        {"a.c", "*", VUQ_SCAN_RECURSE, {}, 0},     // a file
        {"missing", "*", VUQ_SCAN_RECURSE, {}, 0}, // nothing there
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.wildcard);
        vuq_file_list l{};
        vuq_list_initFileList(&l);
        uint32_t count = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(vuq_osdep_makeFileList(c.dir, c.wildcard, c.flags, &l, &count), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(names(l), c.listed);
        EXPECT_EQ(count, c.count);
        if (c.listed.empty()) {
            EXPECT_NE(out.find(std::string("Error: ") + c.dir + " is no directory"), std::string::npos) << out;
        }
    }
    vuq_file_list l{};
    vuq_list_initFileList(&l);
    uint32_t count = 0;
    vuq_osdep_makeFileList(".", "*", VUQ_SCAN_RECURSE, &l, &count);
    EXPECT_EQ(find(l, "src")->noOfFilesInDir, 4u);
    EXPECT_EQ(find(l, "src/abc")->noOfFilesInDir, 1u);
}

TEST_F(ScanTest, names_longer_than_an_archive_record_holds_are_reported_not_cut)
{
    // 4 levels of 250 bytes (1003 with the separators) and a file: 1030 bytes.
    fs::path p = root;
    for (int i = 0; i < 4; i++)
        p /= std::string(250, char('a' + i));
    fs::create_directories(p);
    touch(p / (std::string(20, 'f') + "file.c"));
    fs::current_path(root);
    uint32_t count = 0;
    testing::internal::CaptureStderr();
    vuq_osdep_makeFileList(".", "*", VUQ_SCAN_RECURSE, &list, &count);
    std::string err = testing::internal::GetCapturedStderr();
    // The four directories to archive, and the file as failed with its whole name and a remark,
    // so that the run lists it instead of ending as a success.
    std::vector<vuq_file_entry *> added, failed;
    for (vuq_file_entry *x = list.pFirstFile; x; x = x->pNextFile)
        (x->action == VUQ_ACTION_FAILED ? failed : added).push_back(x);
    ASSERT_EQ(added.size(), 4u);
    for (vuq_file_entry *x : added)
        EXPECT_LE(std::string(x->filenameExt).size(), 1023u);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::string(failed[0]->filenameExt).size(), 1030u);
    ASSERT_NE(failed[0]->remark, nullptr);
    EXPECT_STREQ(failed[0]->remark, "name longer than 1023 bytes in the archive");
    EXPECT_EQ(count, 0u);
    EXPECT_NE(err.find("file.c': name longer than 1023 bytes"), std::string::npos) << err;

    // A name of 607 bytes that fits, but whose UTF-8 form does not: every byte above 0x7F is
    // one character of two bytes under the UTF-8 table. Left out, never listed without a name.
    char cp[] = "UTF-8";
    testing::internal::CaptureStdout();
    vuq_utf8_inittables(cp);
    testing::internal::GetCapturedStdout();
    const std::string wide(200, '\xe9');
    fs::path deep = root / "wide" / wide / wide;
    fs::create_directories(deep);
    touch(deep / wide);
    touch(deep / "short\xe9");
    fs::create_directory(deep / (wide + "d"));
    touch(deep / (wide + "d") / "below");
    vuq_file_list w{};
    vuq_list_initFileList(&w);
    testing::internal::CaptureStderr();
    vuq_osdep_makeFileList("wide", "*", VUQ_SCAN_RECURSE, &w, &count);
    err = testing::internal::GetCapturedStderr();
    const std::string kept = "wide/" + wide + "/" + wide;
    EXPECT_EQ(names(w), (std::vector<std::string>{"wide/" + wide, kept, kept + "/short\xe9",
                                                  kept + "/" + wide, kept + "/" + wide + "d"}));
    EXPECT_EQ(count, 1u);
    for (vuq_file_entry *x = w.pFirstFile; x; x = x->pNextFile) {
        const bool tooLong = x->lenExt > 600;
        EXPECT_EQ(x->action, tooLong ? VUQ_ACTION_FAILED : VUQ_ACTION_ADD) << x->filenameExt;
        if (tooLong)
            continue;
        size_t utf8 = 0;
        for (const char *c = x->filenameExt; *c; c++)
            utf8 += (unsigned char)*c < 0x80 ? 1 : 2;
        EXPECT_EQ(x->lenUTF8, utf8);
    }
    EXPECT_NE(err.find(kept + "/" + wide + "': name longer than 1023 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find(kept + "/" + wide + "d': name longer than 1023 bytes"), std::string::npos) << err;
    EXPECT_EQ(err.find("below"), std::string::npos) << err; // not entered

    // A single name added directly is kept whole.
    vuq_file_entry *e = nullptr;
    std::string longName(300, 'n');
    vuq_osdep_addFileToFileList(&e, longName.c_str(), 0, &list);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->filenameExt), longName);
    EXPECT_EQ(std::string(e->filenameUTF8), longName);
    EXPECT_EQ(e->action, VUQ_ACTION_ADD);
}

// What is read for a scanned entry must be what the scan saw: each change made after the scan
// (a directory on the way or the file itself swapped for a link, the file replaced by another
// one of the same name) makes the open fail as a change, and nothing of the link's target is
// opened. The untouched entries still open, also below a word directory that is itself a link.
TEST_F(ScanTest, a_scanned_entry_opens_only_as_the_file_the_scan_saw)
{
    fs::path outside = root / "outside";
    fs::create_directories(outside / "d");
    std::ofstream(outside / "f", std::ios::binary) << "secret";
    std::ofstream(outside / "d/f", std::ios::binary) << "secret";
    fs::path t = root / "tree";
    for (const char *d : {"keep", "swapdir", "swapfile", "replaced"})
        fs::create_directories(t / d);
    for (const char *f : {"keep/f", "swapdir/f", "swapfile/f", "replaced/f"})
        std::ofstream(t / f, std::ios::binary) << "real";
    // The user's own way to the tree may hold a link: that one is followed.
    fs::create_directory_symlink(t, root / "way");
    std::string base = (root / "way").string();
    uint32_t count = 0;
    ASSERT_EQ(vuq_osdep_makeFileList(base.c_str(), "*", VUQ_SCAN_RECURSE, &list, &count), 0);

    fs::rename(t / "swapdir", t / "swapdir.real");
    fs::create_directory_symlink(outside / "d", t / "swapdir");
    fs::rename(t / "swapfile/f", t / "swapfile/f.real");
    fs::create_symlink(outside / "f", t / "swapfile/f");
    fs::rename(t / "replaced/f", t / "replaced/f.old");
    std::ofstream(t / "replaced/f", std::ios::binary) << "new";

    struct Row {
        const char *name;
        bool opens;
    } rows[] = {{"keep", true}, {"keep/f", true}, {"swapdir", false}, {"swapdir/f", false},
                {"swapfile", true}, {"swapfile/f", false}, {"replaced/f", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vuq_file_entry *e = find(list, base + "/" + row.name);
        ASSERT_NE(e, nullptr);
        int fd = -1;
        const char *reason = "";
        int rc = vuq_osdep_openScanned(e, &fd, &reason);
        if (row.opens) {
            EXPECT_EQ(rc, 0) << reason;
            EXPECT_GE(fd, 0);
            if (fd >= 0)
                close(fd);
        } else {
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(fd, -1);
            EXPECT_STREQ(reason, "changed during the run");
        }
        // The stream form used by the comparisons answers alike.
        FILE *f = vuq_osdep_openScannedStream(e);
        EXPECT_EQ(f != nullptr, row.opens);
        if (f) {
            if ((e->attributes & 0x10) == 0) {
                char buf[8] = {};
                EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u);
                EXPECT_STREQ(buf, "real");
            }
            fclose(f);
        }
    }
}
