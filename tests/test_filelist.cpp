// test_filelist.cpp -- file lists (name hash, duplicate merge, exclude masks, cursor) and mask lists

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/filelist.h"
#include "engine/types.h"

namespace {

// Entries owned by the test, with their two names.
struct Entries {
    // The entries sit behind unique_ptr because the lists link their raw addresses; growth of this
    // vector moves the pointers but not the entries.
    std::vector<std::unique_ptr<vuq_file_entry>> all;
    std::vector<std::string> names;
    // Entries keep data() pointers into these strings, and a short string holds its bytes inside
    // the object, so a reallocation would leave those pointers dangling. make() pushes two strings
    // a call, which gives room for 32 entries per Entries object; raise the number before making
    // more.
    Entries() { names.reserve(64); }
    // A null ext gives the entry the same text for both names. The lengths are stored in 16 bits,
    // so a name must stay below 65536 bytes. The default action is 'A', which the exclude test
    // relies on.
    vuq_file_entry *make(const std::string &utf8, char action = VUQ_ACTION_ADD, const char *ext = nullptr)
    {
        names.push_back(utf8);
        names.push_back(ext ? ext : utf8);
        auto e = std::make_unique<vuq_file_entry>();
        *e = vuq_file_entry{};
        // Both strings are pushed by now, so the UTF-8 name is the last but one and the other name
        // is the last.
        e->filenameUTF8 = names[names.size() - 2].data();
        e->lenUTF8 = uint16_t(utf8.size());
        e->filenameExt = names.back().data();
        e->lenExt = uint16_t(names.back().size());
        e->action = action;
        all.push_back(std::move(e));
        return all.back().get();
    }
};

struct List {
    vuq_file_list l{};
    List() { vuq_list_initFileList(&l); }
    // Frees the bucket table and nothing else; the linked entries belong to the test. Declare
    // Entries before List so that the list goes first.
    ~List() { free(l.pFileHash); }
    // Append first, then hash. The search for an earlier entry of the same name goes through the
    // hash, so an entry hashed first could be found as its own duplicate. For a repeated name the
    // second call returns VUQ_MSG_DUPNAME, which is dropped here.
    void add(vuq_file_entry *e)
    {
        vuq_list_addToFileList(&l, e);
        vuq_list_addFileToHash(&l, e);
    }
};

int slotOf(const vuq_file_list &l, const vuq_file_entry *e)
{
    // Compares addresses, not names, so two entries of one name are told apart. It scans
    // VUQ_HASHSIZE buckets, which is enough for the small lists that use it but not for a table
    // that has grown. An entry in no chain gives -1.
    for (int s = 0; s < VUQ_HASHSIZE; ++s)
        for (const vuq_file_entry *p = l.pFileHash[s]; p; p = p->pNextHash)
            if (p == e)
                return s;
    return -1;
}

} // namespace

TEST(FileList, hash_slot_is_the_low_16_bits_of_zlib_crc32_of_the_utf8_name)
{
    // The mix covers pattern characters, bytes above 0x7F, a single byte and a name longer than
    // 255 bytes.
    const std::vector<std::string> names = {"a.txt", "dir/B.txt", "[ab].txt", "caf\xc3\x83\xc2\xa9", "x",
                                            std::string(300, 'n'), "dir/sub/deep/file.tar.gz"};
    Entries es;
    List list;
    std::string args;
    for (const std::string &n : names) {
        list.add(es.make(n));
        std::string hex;
        // The unsigned type matters: a negative char would widen to ffffffc3 for the byte c3, and
        // snprintf would cut that to "ff".
        for (unsigned char c : n) {
            char b[3];
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        // Hex digits need no shell quoting, so names with brackets or high bytes reach the script
        // unchanged.
        args += " " + hex;
    }
    // The expected slots come from Python's zlib, independent of the engine's own CRC code. The
    // test therefore needs python3 on the path.
    const std::string cmd = "python3 -c 'import sys, zlib\n"
                            "for a in sys.argv[1:]: print(zlib.crc32(bytes.fromhex(a)) & 0xFFFF)'" + args;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < names.size(); ++i) {
        int expected = -1;
        // Must be an ASSERT: a failed read would leave expected at -1, the same value slotOf
        // returns for an entry it cannot find.
        ASSERT_EQ(fscanf(p, "%d", &expected), 1);
        EXPECT_EQ(slotOf(list.l, es.all[i].get()), expected) << names[i];
        EXPECT_EQ(int(vuq_list_nameSlot(names[i].data(), uint32_t(names[i].size()))), expected);
    }
    pclose(p);
}

TEST(FileList, same_name_merges_action_and_different_case_is_another_file)
{
    Entries es;
    List list;
    // Starts as ignored so that the merge below shows as a change of action.
    vuq_file_entry *first = es.make("dir/a.txt", VUQ_ACTION_IGNORE);
    list.add(first);
    EXPECT_EQ(list.l.fileCount, 1u);
    EXPECT_EQ(list.l.pFirstFile, first);
    EXPECT_EQ(list.l.pCurrFile, first);
    EXPECT_EQ(list.l.pLastFile, first);

    // Named again by a later argument: the entry in the list becomes 'A' again, no second entry.
    vuq_file_entry *again = es.make("dir/a.txt", VUQ_ACTION_ADD);
    vuq_list_addToFileList(&list.l, again);
    EXPECT_EQ(list.l.fileCount, 1u);
    EXPECT_EQ(first->action, VUQ_ACTION_ADD);
    // The name is already hashed through first, so again is refused and stays out of the chains.
    EXPECT_EQ(vuq_list_addFileToHash(&list.l, again), VUQ_MSG_DUPNAME);

    vuq_file_entry *upper = es.make("dir/A.txt");
    list.add(upper);
    EXPECT_EQ(list.l.fileCount, 2u);
    EXPECT_EQ(list.l.pLastFile, upper);

    // Appended but never hashed: does not stop a later entry of the same name.
    vuq_file_entry *unhashed = es.make("u");
    vuq_list_addToFileList(&list.l, unhashed);
    vuq_list_addToFileList(&list.l, es.make("u"));
    // Four entries: dir/a.txt, dir/A.txt and "u" twice.
    EXPECT_EQ(list.l.fileCount, 4u);
    // A prefix is not the same name.
    vuq_list_addToFileList(&list.l, es.make("dir/a.tx"));
    EXPECT_EQ(list.l.fileCount, 5u);

    EXPECT_EQ(vuq_list_addFileToHash(nullptr, first), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_list_addFileToHash(&list.l, nullptr), VUQ_MSG_NULL);
}

TEST(FileList, cursor_walk_ends_and_stays_at_none)
{
    Entries es;
    List list;
    EXPECT_EQ(vuq_list_getFirstFile(&list.l), nullptr);
    // On an empty list the cursor has nothing to advance from, and the call still has to return
    // null.
    EXPECT_EQ(vuq_list_getNextFile(&list.l), nullptr);
    vuq_file_entry *a = es.make("a"), *b = es.make("b");
    list.add(a);
    list.add(b);
    EXPECT_EQ(vuq_list_getFirstFile(&list.l), a);
    EXPECT_EQ(vuq_list_getNextFile(&list.l), b);
    EXPECT_EQ(vuq_list_getNextFile(&list.l), nullptr);
    // The repeat is the point: a cursor that has run off the end must not start again at a.
    EXPECT_EQ(vuq_list_getNextFile(&list.l), nullptr);
    EXPECT_EQ(vuq_list_getLastFile(&list.l), b);
    EXPECT_EQ(vuq_list_getFileCount(&list.l), 2u);
    // Anything printed for a null list is kept out of the test output and not compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_list_getFileCount(nullptr), 0u);
    EXPECT_EQ(vuq_list_getFirstFile(nullptr), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(FileList, mix_marks_an_equal_name_kept_or_appends)
{
    Entries es;
    List list;
    list.add(es.make("a"));
    // Both entries carry 'A', so the KEEP expected below can come from neither of them; mixing
    // sets it on the entry already in the list, where addToFileList would have taken over the new
    // action.
    vuq_file_entry *same = es.make("a", VUQ_ACTION_ADD);
    vuq_list_mixToFileList(&list.l, same);
    EXPECT_EQ(list.l.pFirstFile->action, VUQ_ACTION_KEEP);
    EXPECT_EQ(list.l.fileCount, 1u);
    vuq_list_mixToFileList(&list.l, es.make("b"));
    EXPECT_EQ(list.l.fileCount, 2u);
}

TEST(FileList, exclude_masks_mark_matching_entries_ignored)
{
    struct Case {
        const char *mask;
        const char *name;
        bool ignored;
    } cases[] = {
        {"*.TMP", "a/b.tmp", true},      // matching ignores case
        {"*.tmp", "a/b.tmpx", false},
        {"backup.vuq", "backup.vuq", true},
        {"backup.vuq_*", "backup.vuq_0001", true},
        {"backup.vuq_*", "backup.vuq", false},
        {"dir/*", "dir/sub/x", true},
        {".*", ".hidden", true},
    };
    for (const Case &c : cases) {
        Entries es;
        List list;
        vuq_file_entry *e = es.make(c.name);
        list.add(e);
        vuq_list_excludeFileMask(&list.l, c.mask);
        EXPECT_EQ(e->action, c.ignored ? VUQ_ACTION_IGNORE : VUQ_ACTION_ADD) << c.mask << " / " << c.name;
    }
}

TEST(MaskList, last_matching_mask_decides)
{
    // Mode 'I' turns a matching entry into EXTRACT and 'X' into IGNORE, with later masks
    // overriding earlier ones. For ".ssh" under ".*" X, "*" I, ".s*" X all three match, and the
    // last one gives IGNORE.
    struct Case {
        std::vector<std::pair<const char *, char>> masks;
        const char *name;
        char expected;
    } cases[] = {
        {{{"*.bak", 'X'}, {"*", 'I'}}, "x.bak", VUQ_ACTION_EXTRACT},
        {{{"*.bak", 'X'}, {"*", 'I'}}, "x.txt", VUQ_ACTION_EXTRACT},
        {{{"*", 'I'}, {"*.bak", 'X'}}, "x.bak", VUQ_ACTION_IGNORE},
        {{{"*", 'I'}, {"*.bak", 'X'}}, "x.txt", VUQ_ACTION_EXTRACT},
        {{{"*.c", 'I'}}, "x.cpp", 0},                     // no match: the action stays
        {{{"DIR/*", 'I'}}, "dir/a/b", VUQ_ACTION_EXTRACT}, // case-insensitive, directories included
        {{{".*", 'X'}, {"*", 'I'}, {".s*", 'X'}}, ".ssh", VUQ_ACTION_IGNORE},
        {{{"*", 'I'}, {".*", 'X'}, {".ssh", 'I'}}, ".ssh", VUQ_ACTION_EXTRACT},
        {{}, "x", 0},
    };
    for (const Case &c : cases) {
        vuq_filemask_list m{};
        vuq_list_initFileMaskList(&m);
        for (auto &[mask, mode] : c.masks)
            ASSERT_EQ(vuq_list_addToFileMaskList(&m, mask, mode), 0);
        Entries es;
        // Action 0 is the starting value, so the cases without a match can check that it is left
        // untouched.
        vuq_file_entry *e = es.make(c.name, 0);
        vuq_list_checkWithFileMask(e, &m);
        EXPECT_EQ(e->action, c.expected) << c.name << " with " << c.masks.size() << " masks";
        // The caller releases the mask storage; the test has no wrapper like List for it.
        free(m.masks);
    }
}

TEST(MaskList, a_directory_mask_matches_the_directory_and_everything_below_it)
{
    // For a subtree mask one closing '/' is optional, and the name must go on with '/' right after
    // the directory's bytes. "a/b [1]" is 7 bytes long; in "a/b [1]x/c" the next byte is 'x', so
    // the sibling is rejected.
    struct Case {
        const char *mask;
        const char *name;
        bool matches;
    };
    const Case cases[] = {
        {"a/b [1]", "a/b [1]/", true},       // the directory entry itself
        {"a/b [1]/", "a/b [1]/", true},      // with its '/' as given
        {"a/b [1]", "a/b [1]/c/d.txt", true},
        {"a/b [1]/", "a/b [1]/c", true},
        {"a/b [1]", "a/b [1]x/c", false},    // a sibling that starts with the same bytes
        {"a/b [1]", "a/b 1/c", false},       // no pattern: the brackets are bytes
        {"a/b [1]", "A/B [1]/c", false},     // the name as stored, byte for byte
        {"a/b [1]", "a/b [1]", false},       // a file of that name is no directory
        {"/", "/x", false},                  // an empty directory name selects nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(vuq_list_maskMatches(c.mask, VUQ_MASK_SUBTREE, c.name), c.matches) << c.mask << " / " << c.name;
}

TEST(MaskList, capacity_index_range_and_over_long_masks)
{
    vuq_filemask_list m{};
    vuq_list_initFileMaskList(&m);
    for (int i = 0; i < 250; ++i)
    {
        char mask[16];
        snprintf(mask, sizeof mask, "m%d", i);
        ASSERT_EQ(vuq_list_addToFileMaskList(&m, mask, 'I'), 0);
    }
    testing::internal::CaptureStdout();
    // Mask number 251 is refused with a warning and the 250 stored ones stay as they are.
    EXPECT_EQ(vuq_list_addToFileMaskList(&m, "one-too-many", 'X'), VUQ_MSG_NOTOK);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning: Maximum of 250 filemasks reached. Ignoring "
                                                          "'one-too-many'"),
              std::string::npos);
    EXPECT_EQ(vuq_list_getFileMaskCount(&m), 250);
    EXPECT_STREQ(vuq_list_getFileMask(&m, 249), "m249");
    EXPECT_EQ(vuq_list_getFileMaskMode(&m, 249), 'I');
    testing::internal::CaptureStdout();
    // Index 249 is the last slot. One past it gives null for the text and 0 for the mode, each
    // without touching the storage's contents.
    EXPECT_EQ(vuq_list_getFileMask(&m, 250), nullptr);
    EXPECT_EQ(vuq_list_getFileMaskMode(&m, 250), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("index (250) out of range (0..249)"), std::string::npos);
    // Release the storage before the same struct is initialised again, or its pointer would be
    // lost.
    free(m.masks);

    vuq_list_initFileMaskList(&m);
    ASSERT_EQ(vuq_list_addToFileMaskList(&m, "a", 'I'), 0);
    // The index is checked against the capacity, not the number of masks in use: with one mask
    // stored, index 5 is in range and yields an empty text instead of null.
    EXPECT_STREQ(vuq_list_getFileMask(&m, 5), ""); // unused slots are empty texts
    // 259 bytes is the longest mask taken. One byte more is refused whole rather than shortened,
    // so the count below stays at 2.
    const std::string fits(259, 'f'), tooLong(260, 'l');
    EXPECT_EQ(vuq_list_addToFileMaskList(&m, fits.c_str(), 'I'), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_list_addToFileMaskList(&m, tooLong.c_str(), 'X'), VUQ_MSG_NOTOK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vuq_list_getFileMaskCount(&m), 2);
    EXPECT_EQ(std::string(vuq_list_getFileMask(&m, 1)), fits);
    free(m.masks);
}

// A list of more names than the 65536 slots: its hash grows (chains a power of two, one name
// a chain on average), every name stays found, a name given again still merges, and every
// chain holds names of one slot only.
TEST(FileList, hash_grows_with_the_list_and_keeps_every_name)
{
    // Chosen above 131072, so that doubling from 65536 has to reach 262144 buckets.
    const int count = 140000;
    // Each string has its own allocation, so the entries' name pointers survive growth of the
    // vector without the reserve that Entries depends on.
    std::vector<std::unique_ptr<std::string>> names;
    std::vector<std::unique_ptr<vuq_file_entry>> entries;
    auto make = [&](const std::string &n, char action) {
        names.push_back(std::make_unique<std::string>(n));
        entries.push_back(std::make_unique<vuq_file_entry>());
        vuq_file_entry *e = entries.back().get();
        *e = vuq_file_entry{};
        e->filenameUTF8 = e->filenameExt = names.back()->data();
        e->lenUTF8 = e->lenExt = uint16_t(n.size());
        e->action = action;
        return e;
    };
    List list;
    // The running number makes every name unique; the 900 directories give many names a shared
    // beginning. Entry 5 is "tree/s5/f5", the name repeated below.
    for (int i = 0; i < count; ++i)
        list.add(make("tree/s" + std::to_string(i % 900) + "/f" + std::to_string(i), VUQ_ACTION_ADD));
    EXPECT_EQ(list.l.fileCount, uint32_t(count));
    EXPECT_EQ(list.l.fileHashSize, 262144u);
    vuq_file_entry *again = make("tree/s5/f5", VUQ_ACTION_IGNORE);
    list.add(again);
    EXPECT_EQ(list.l.fileCount, uint32_t(count));
    EXPECT_EQ(entries[5]->action, VUQ_ACTION_IGNORE);
    // Looks up every third entry and expects that very entry back, not merely one of equal name.
    for (int i = 0; i < count; i += 3)
        ASSERT_EQ(vuq_list_hashFind(list.l.pFileHash, list.l.fileHashSize, entries[size_t(i)].get()),
                  entries[size_t(i)].get());
    // Counts the links over all chains. A total equal to count shows that growing lost no entry
    // and that the repeated name was not linked.
    size_t linked = 0;
    for (uint32_t b = 0; b < list.l.fileHashSize; ++b)
        for (const vuq_file_entry *p = list.l.pFileHash[b]; p; p = p->pNextHash, ++linked)
            ASSERT_EQ(vuq_list_nameSlot(p->filenameUTF8, p->lenUTF8), b & 0xFFFFu) << p->filenameUTF8;
    EXPECT_EQ(linked, size_t(count));
}
