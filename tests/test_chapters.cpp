// test_chapters.cpp -- chapters in memory: init, entry list, name hash, exact marking, data file headers

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/chapters.h"
#include "engine/filelist.h"
#include "engine/types.h"
#include "engine/util.h"

namespace {

// Owns the entries and their name texts for one test. Each string sits in its own heap block, so
// the pointers stored in the entries stay valid when the vectors grow or when a short string's
// text lies inside the string object. The chapter only links these entries; the tests declare this
// object before the chapter that uses them, so it is destroyed later.
struct Entries {
    std::vector<std::unique_ptr<vuq_file_entry>> all;
    std::vector<std::unique_ptr<std::string>> names;
    vuq_file_entry *make(const std::string &utf8, char action = VUQ_ACTION_ADD)
    {
        names.push_back(std::make_unique<std::string>(utf8));
        auto e = std::make_unique<vuq_file_entry>();
        *e = vuq_file_entry{};
        e->filenameUTF8 = names.back()->data();
        // The length leaves out the terminating zero and has 16 bits, so a name must stay below
        // 65536 bytes. Both name pointers share one buffer, which is why the two lengths are
        // equal.
        e->lenUTF8 = uint16_t(utf8.size());
        e->filenameExt = names.back()->data();
        e->lenExt = e->lenUTF8;
        e->action = action;
        all.push_back(std::move(e));
        return all.back().get();
    }
};

// Wraps an initialised chapter whose name table is optional; passing false gives the state in
// which pFileHash is null. The chapter is number 2 throughout.
struct Chapter {
    vuq_chapter c{};
    explicit Chapter(bool hash = true)
    {
        vuq_chap_init(&c, 2, "chapter", "", "V0.6.3", "UTF-8");
        if (hash)
            vuq_chap_initFileHash(&c);
    }
    // Releases just the table. Linked file entries and data file headers belong to the test, and
    // free on a null table does nothing.
    ~Chapter() { free(c.pFileHash); }
};

// Three names that share one hash slot.
std::vector<std::string> collidingNames()
{
    // Groups the generated names by slot until one slot holds three. The names are all different,
    // so with 65536 slots the loop ends after at most 2 * 65536 + 1 = 131073 names.
    std::map<uint32_t, std::vector<std::string>> bySlot;
    for (int i = 0;; ++i) {
        char n[16];
        snprintf(n, sizeof n, "f%d", i);
        auto &v = bySlot[vuq_list_nameSlot(n, uint32_t(strlen(n)))];
        v.push_back(n);
        if (v.size() == 3)
            return v;
    }
}

} // namespace

TEST(Chapter, init_cuts_texts_and_stamps_the_time)
{
    vuq_chapter c;
    // The fill pattern makes a field that init forgets visible: the null pointers, zero counts and
    // string ends checked below cannot come from memory that happened to be zero.
    memset(&c, 0xAB, sizeof c);
    // Taken before the call and compared with a second reading afterwards, so the stamp is checked
    // against a window and a tick of the clock in between does no harm.
    const uint32_t before = uint32_t(time(nullptr));
    vuq_chap_init(&c, 7, std::string(40, 'n').c_str(), std::string(100, 'c').c_str(), std::string(30, 'v').c_str(),
                  std::string(50, 'p').c_str());
    // Each text is passed longer than its field and must come back cut and terminated: 40
    // characters become 31, 100 become 79, 30 become 23 and 50 become 39.
    EXPECT_EQ(std::string(c.name), std::string(31, 'n'));
    EXPECT_EQ(std::string(c.comment), std::string(79, 'c'));
    EXPECT_EQ(std::string(c.vuqver), std::string(23, 'v'));
    EXPECT_EQ(std::string(c.codepage), std::string(39, 'p'));
    EXPECT_EQ(c.magic, VUQ_MAGIC_CHAPTER);
    EXPECT_EQ(c.verChunk, 6);
    EXPECT_EQ(c.lenChunk, 270);
    EXPECT_EQ(c.hostSystem, 0x0600);
    EXPECT_EQ(c.chapterNo, 7);
    EXPECT_GE(c.creationTime, before);
    EXPECT_LE(c.creationTime, uint32_t(time(nullptr)));
    EXPECT_EQ(c.pFileHash, nullptr);
    EXPECT_EQ(c.pFileEntryList, nullptr);
    EXPECT_EQ(c.noOfFiles, 0u);
    EXPECT_EQ(c.fileStartDataFiles, 0u);
}

TEST(Chapter, entry_list_appends_behind_read_entries_and_removes_the_last)
{
    Entries es;
    Chapter ch(false);
    // As after reading: a chain, a count, no last pointer.
    vuq_file_entry *a = es.make("a"), *b = es.make("b");
    a->pNextFile = b;
    ch.c.pFileEntryList = a;
    // Chain and count are set by hand while pFileEntryLast stays null, so the append has to find b
    // by itself before it can link n behind it.
    ch.c.noOfFiles = 2;
    vuq_file_entry *n = es.make("n");
    ASSERT_EQ(vuq_chap_addFileEntry(&ch.c, n), 0);
    EXPECT_EQ(b->pNextFile, n);
    EXPECT_EQ(ch.c.pFileEntryLast, n);
    EXPECT_EQ(ch.c.noOfFiles, 3u);

    // An entry that is still a list is refused and nothing changes.
    vuq_file_entry *x = es.make("x"), *y = es.make("y");
    // Appending x would bring y along while the count rose by one, so count and last pointer would
    // no longer fit the chain.
    x->pNextFile = y;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_chap_addFileEntry(&ch.c, x), VUQ_MSG_NULL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no single file entry"), std::string::npos);
    EXPECT_EQ(ch.c.noOfFiles, 3u);
    EXPECT_EQ(n->pNextFile, nullptr);

    // Removal only unlinks: n still belongs to es. The predecessor b must become the last entry
    // with a cleared link, or a later walk would still reach n.
    ASSERT_EQ(vuq_chap_removeFileEntry(&ch.c), 0);
    EXPECT_EQ(ch.c.pFileEntryLast, b);
    EXPECT_EQ(b->pNextFile, nullptr);
    EXPECT_EQ(ch.c.noOfFiles, 2u);
    // These two calls take out b and then a. With the last one gone, both ends of the list must be
    // null, otherwise the next append would link behind an entry that has left.
    ASSERT_EQ(vuq_chap_removeFileEntry(&ch.c), 0);
    ASSERT_EQ(vuq_chap_removeFileEntry(&ch.c), 0);
    EXPECT_EQ(ch.c.pFileEntryList, nullptr);
    EXPECT_EQ(ch.c.pFileEntryLast, nullptr);
    EXPECT_EQ(ch.c.noOfFiles, 0u);
    EXPECT_EQ(vuq_chap_removeFileEntry(&ch.c), 0); // empty: nothing to do
    EXPECT_EQ(vuq_chap_removeFileEntry(nullptr), VUQ_MSG_NULL);
}

TEST(Chapter, name_hash_add_find_and_remove_in_one_chain)
{
    Entries es;
    Chapter ch;
    // Sharing one slot forces the three entries into a single chain, so the calls below must
    // compare names and repair links instead of just emptying a slot.
    const std::vector<std::string> same = collidingNames();
    vuq_file_entry *e0 = es.make(same[0]), *e1 = es.make(same[1]), *e2 = es.make(same[2]);
    for (vuq_file_entry *e : {e0, e1, e2})
        ASSERT_EQ(vuq_chap_addFileToHash(&ch.c, e), 0);
    // A different record with the same name is refused, so the name decides and not the address of
    // the entry.
    EXPECT_EQ(vuq_chap_addFileToHash(&ch.c, es.make(same[1])), VUQ_MSG_DUPNAME);

    vuq_file_entry *found = nullptr;
    ASSERT_EQ(vuq_chap_findfile(&ch.c, es.make(same[2]), &found), 0); // a scratch probe is enough
    EXPECT_EQ(found, e2);
    // Preset to a known entry to show that a failed search leaves the caller's pointer as it was.
    // Callers must therefore test the return code, not the pointer.
    vuq_file_entry *untouched = e0;
    EXPECT_EQ(vuq_chap_findfile(&ch.c, es.make("absent"), &untouched), VUQ_MSG_NOTOK);
    EXPECT_EQ(untouched, e0);

    // Middle, then head, then last of the chain; a record of the same name is enough.
    EXPECT_EQ(vuq_chap_removeFileFromHash(&ch.c, es.make(same[1])), 0);
    EXPECT_EQ(vuq_chap_findfile(&ch.c, e1, &found), VUQ_MSG_NOTOK);
    // Finding e2 after its neighbour has left shows that the chain was joined again and not cut at
    // the gap. The same check after removing e0 shows that the slot got a new head.
    ASSERT_EQ(vuq_chap_findfile(&ch.c, e2, &found), 0);
    EXPECT_EQ(vuq_chap_removeFileFromHash(&ch.c, e0), 0);
    ASSERT_EQ(vuq_chap_findfile(&ch.c, e2, &found), 0);
    EXPECT_EQ(vuq_chap_removeFileFromHash(&ch.c, e2), 0);
    EXPECT_EQ(vuq_chap_removeFileFromHash(&ch.c, e2), VUQ_MSG_NOTFOUND); // empty slot
    // Puts one name back so that the next removal walks a chain that is in use and finds no match,
    // unlike the empty slot above.
    ASSERT_EQ(vuq_chap_addFileToHash(&ch.c, e0), 0);
    EXPECT_EQ(vuq_chap_removeFileFromHash(&ch.c, e1), VUQ_MSG_NOTFOUND); // slot used, name absent

    // An entry linked into the chain by hand carries no CRC of its name: it is still found, and
    // still keeps its name from being entered twice.
    e1->nameCRC = 0;
    // The link left over from the earlier chain is cleared, so the chain made by hand is exactly
    // e0, then e1.
    e1->pNextHash = nullptr;
    e0->pNextHash = e1;
    ASSERT_EQ(vuq_chap_findfile(&ch.c, es.make(same[1]), &found), 0);
    EXPECT_EQ(found, e1);
    EXPECT_EQ(vuq_chap_addFileToHash(&ch.c, es.make(same[1])), VUQ_MSG_DUPNAME);
}

TEST(Chapter, find_in_stored_order_meets_only_entries_still_in_the_hash)
{
    // Looked up in the order the chapter lists them, each entry is found after the one before;
    // one taken out of the hash is not found that way either.
    Entries es;
    Chapter ch;
    std::vector<vuq_file_entry *> all;
    for (const char *n : {"d/a", "d/b", "d/c", "d/e"}) {
        // Each entry goes into both the hash and the list, because the list supplies the order and
        // the hash decides whether a name counts as present.
        all.push_back(es.make(n));
        ASSERT_EQ(vuq_chap_addFileToHash(&ch.c, all.back()), 0);
        ASSERT_EQ(vuq_chap_addFileEntry(&ch.c, all.back()), 0);
    }
    vuq_file_entry *found = nullptr;
    ASSERT_EQ(vuq_chap_findfile(&ch.c, es.make("d/a"), &found), 0);
    EXPECT_EQ(found, all[0]);
    // d/b leaves the hash but stays in the list right behind d/a, the entry just found. A search
    // that trusted the list order alone would wrongly return it.
    ASSERT_EQ(vuq_chap_removeFileFromHash(&ch.c, all[1]), 0);
    EXPECT_EQ(vuq_chap_findfile(&ch.c, es.make("d/b"), &found), VUQ_MSG_NOTOK);
    // The miss before this must not disturb the search: d/c is found although its predecessor in
    // the list was not.
    ASSERT_EQ(vuq_chap_findfile(&ch.c, es.make("d/c"), &found), 0);
    EXPECT_EQ(found, all[2]);
    ASSERT_EQ(vuq_chap_findfile(&ch.c, es.make("d/a"), &found), 0); // out of order: the hash
    EXPECT_EQ(found, all[0]);
    ASSERT_EQ(vuq_chap_findfile(&ch.c, es.make("d/e"), &found), 0);
    EXPECT_EQ(found, all[3]);
    // d/e is the last entry, so nothing follows it in the list and the answer must come from the
    // hash.
    EXPECT_EQ(vuq_chap_findfile(&ch.c, es.make("d/x"), &found), VUQ_MSG_NOTOK);
}

TEST(Chapter, names_that_differ_in_case_are_two_files)
{
    Entries es;
    Chapter ch;
    // Both spellings are accepted side by side. The third one below equals neither byte for byte,
    // so it is not found although it differs in case alone.
    ASSERT_EQ(vuq_chap_addFileToHash(&ch.c, es.make("a/b.txt")), 0);
    EXPECT_EQ(vuq_chap_addFileToHash(&ch.c, es.make("a/B.txt")), 0);
    vuq_file_entry *found = nullptr;
    EXPECT_EQ(vuq_chap_findfile(&ch.c, es.make("A/B.TXT"), &found), VUQ_MSG_NOTOK);
}

TEST(Chapter, find_without_hash_or_with_null_arguments)
{
    Entries es;
    Chapter noHash(false);
    vuq_file_entry *found = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Without a table a search reports the name as not found instead of an error, so a caller
    // treats the file as new. Adding and removing need the table and return VUQ_MSG_NULL below.
    EXPECT_EQ(vuq_chap_findfile(&noHash.c, es.make("a"), &found), VUQ_MSG_NOTOK);
    EXPECT_EQ(vuq_chap_findfile(nullptr, es.make("a"), &found), VUQ_MSG_NULL);
    Chapter ch;
    EXPECT_EQ(vuq_chap_findfile(&ch.c, nullptr, &found), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_chap_findfile(&ch.c, es.make("a"), nullptr), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_chap_addFileToHash(&noHash.c, es.make("a")), VUQ_MSG_NULL);
    EXPECT_EQ(vuq_chap_removeFileFromHash(&noHash.c, es.make("a")), VUQ_MSG_NULL);
    // Ends the capture that was started above; the text itself is not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no filename hashtable -> assuming als files as different"),
              std::string::npos);
}

TEST(Chapter, file_list_entries_already_in_the_chapter_are_kept_by_exact_name)
{
    // The same rows run with and without the table, since the result must not depend on which way
    // the chapter is searched.
    for (bool withHash : {false, true}) {
        Entries es;
        Chapter ch(withHash);
        for (const char *n : {"a.txt", "dir/b.txt", "x*y"}) {
            // Action 0 keeps the chapter's own entries apart from those of the file list, whose
            // actions are checked.
            vuq_file_entry *e = es.make(n, 0);
            vuq_chap_addFileEntry(&ch.c, e);
            if (withHash)
                vuq_chap_addFileToHash(&ch.c, e);
        }
        vuq_file_list list{};
        vuq_list_initFileList(&list);
        struct Row {
            const char *name;
            char expected;
        } rows[] = {
            {"a.txt", VUQ_ACTION_KEEP},
            {"[ab].txt", VUQ_ACTION_ADD}, // a name, never a mask
            {"?.txt", VUQ_ACTION_ADD},
            {"A.TXT", VUQ_ACTION_ADD},    // another file on Linux
            {"dir/B.txt", VUQ_ACTION_ADD},
            {"dir/b.txt", VUQ_ACTION_KEEP},
            {"x*y", VUQ_ACTION_KEEP},
            {"xay", VUQ_ACTION_ADD},
            {"dir", VUQ_ACTION_ADD},
        };
        std::vector<vuq_file_entry *> entries;
        for (const Row &r : rows) {
            // Entries start as VUQ_ACTION_ADD, so a row expecting ADD checks that the entry was
            // left alone and a row expecting KEEP that it was changed. Both x*y rows matter: the
            // stored star equals itself but does not match the a in xay.
            entries.push_back(es.make(r.name));
            vuq_list_addToFileList(&list, entries.back());
        }
        ASSERT_EQ(vuq_chap_checkFileListWithChapter(&ch.c, &list), 0);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i]->action, rows[i].expected) << rows[i].name << (withHash ? " (hash)" : "");
        // The list's table is released here on each pass; the entries in it go with es.
        free(list.pFileHash);
    }
    testing::internal::CaptureStdout();
    Chapter ch;
    EXPECT_EQ(vuq_chap_checkFileListWithChapter(&ch.c, nullptr), VUQ_MSG_NOTOK);
    EXPECT_EQ(vuq_chap_checkFileListWithChapter(nullptr, nullptr), VUQ_MSG_NOTOK);
    testing::internal::GetCapturedStdout();
}

TEST(Chapter, data_file_headers_chain_in_order_without_counting)
{
    Chapter ch(false);
    // The headers live on the stack, so the chapter may link them but must never free them.
    vuq_datafile_header h1{}, h2{}, h3{};
    h1.datFil_No = 1;
    h2.datFil_No = 2;
    h3.datFil_No = 3;
    // If this link survived, the chain would run h1, h2, h3 and back to h1, and a walk over it
    // would not end.
    h3.nxtFileData = &h1; // stale link: cleared when appended
    for (vuq_datafile_header *h : {&h1, &h2, &h3})
        ASSERT_EQ(vuq_chap_addDataFileHeader(&ch.c, h), 0);
    EXPECT_EQ(ch.c.pDataFileList, &h1);
    EXPECT_EQ(h1.nxtFileData, &h2);
    EXPECT_EQ(h2.nxtFileData, &h3);
    EXPECT_EQ(h3.nxtFileData, nullptr);
    // Appending leaves the count alone, so whoever adds headers has to maintain it separately.
    EXPECT_EQ(ch.c.noOfDataFiles, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vuq_chap_addDataFileHeader(nullptr, &h1), VUQ_MSG_NULL);
    testing::internal::GetCapturedStdout();
}

TEST(Chapter, hash_statistics_count_chains_longer_than_100_as_100)
{
    Entries es;
    Chapter ch;
    // 150 entries linked by hand into one slot, two more in two other slots.
    for (int i = 0; i < 150; ++i) {
        char n[16];
        snprintf(n, sizeof n, "long%d", i);
        vuq_file_entry *e = es.make(n);
        // Each new entry becomes the head of slot 5. The slot is chosen freely, without regard to
        // the hash of the name, because the statistics are about chain lengths.
        e->pNextHash = ch.c.pFileHash[5];
        ch.c.pFileHash[5] = e;
    }
    ch.c.pFileHash[9] = es.make("one");
    ch.c.pFileHash[10] = es.make("two");
    testing::internal::CaptureStdout();
    vuq_chap_printHashInfo(&ch.c);
    const std::string out = testing::internal::GetCapturedStdout();
    // The total counts real entries, 150 + 1 + 1 = 152. The long chain is still shown in the row
    // for 100, so multiplying out the rows would give just 2 * 1 + 1 * 100 = 102.
    EXPECT_NE(out.find("Table has 65536 size and contains 152 file header\n"), std::string::npos) << out;
    EXPECT_NE(out.find("     1:      2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   100:      1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("   101:"), std::string::npos);
    EXPECT_NE(out.find("    50:      0\n"), std::string::npos); // every length up to the longest
    EXPECT_EQ(out.find("     0:"), std::string::npos);          // empty slots are not listed

    Chapter none(false);
    testing::internal::CaptureStdout();
    vuq_chap_printHashInfo(&none.c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vuq_chap_printHashInfo: no hashtable defined - finished\n");
}

// More names than the 65536 slots: the hash grows with the chapter, finds and removes every
// name, and its statistics and listing stay those of the 65536 slots (worked out by Python's
// zlib over the same names, in the order they were entered).
TEST(Chapter, hash_of_more_names_than_slots_grows_and_shows_the_65536_slots)
{
    const int count = 70000, withdrawn = 3;
    Entries es;
    Chapter ch;
    std::vector<vuq_file_entry *> entries;
    for (int i = 0; i < count; ++i) {
        char n[32];
        // The format and the remainder by 300 must stay the same as in the Python text below, or
        // the two listings would describe different names.
        snprintf(n, sizeof n, "d%03d/f%06d", i % 300, i);
        vuq_file_entry *e = es.make(n);
        ASSERT_EQ(vuq_chap_addFileToHash(&ch.c, e), 0);
        ASSERT_EQ(vuq_chap_addFileEntry(&ch.c, e), 0);
        entries.push_back(e);
    }
    // 70000 names exceed 65536, and one doubling gives 2 * 65536 = 131072.
    EXPECT_EQ(ch.c.fileHashSize, 131072u);
    // The last entries leave again, as a file that fails to pack does.
    for (int i = 0; i < withdrawn; ++i) {
        // Names leave from the end, 69999, 69998 and 69997, because vuq_chap_removeFileEntry drops
        // the last list entry. Any other order would leave hash and list holding different files.
        ASSERT_EQ(vuq_chap_removeFileFromHash(&ch.c, es.make(entries[size_t(count - 1 - i)]->filenameUTF8)), 0);
        ASSERT_EQ(vuq_chap_removeFileEntry(&ch.c), 0);
    }
    EXPECT_EQ(vuq_chap_addFileToHash(&ch.c, es.make("d000/f000000")), VUQ_MSG_DUPNAME);
    // Clears the remembered search position. The steps of seven then skip the next listed entry
    // each time, so the list order gives no help and the grown hash is what gets tested.
    ch.c.pFindHint = nullptr;
    for (int i = 0; i < count; i += 7) {
        vuq_file_entry *found = nullptr;
        const int rc = vuq_chap_findfile(&ch.c, es.make(entries[size_t(i)]->filenameUTF8), &found);
        if (i < count - withdrawn) {
            ASSERT_EQ(rc, 0) << i;
            EXPECT_EQ(found, entries[size_t(i)]);
        } else {
            EXPECT_EQ(rc, VUQ_MSG_NOTOK) << i;
        }
    }

    // The listing of single names is wanted along with the statistics. The level is global, so it
    // is set back to 0 right after the call.
    vuq_setDebugLevel(9);
    testing::internal::CaptureStdout();
    vuq_chap_printHashInfo(&ch.c);
    const std::string out = testing::internal::GetCapturedStdout();
    vuq_setDebugLevel(0);
    char cmd[1024];
    // This text passes through three readers. Doubled percent signs survive snprintf, which fills
    // in just the number of names, 70000 - 3 = 69997. The shell gets the script in single quotes,
    // so Python has to write its own single quotes as \x27.
    snprintf(cmd, sizeof cmd,
             "python3 -c 'import zlib\n"
             "slots = {}\n"
             "for i in range(%d):\n"
             "    n = b\"d%%03d/f%%06d\" %% (i %% 300, i)\n"
             "    slots.setdefault(zlib.crc32(n) & 0xFFFF, []).append(n.decode())\n"
             "out = [\"Start of Hashtable \" + \"-\" * 55]\n"
             "for s in sorted(slots):\n"
             "    out += [\"%%5d:%%3d: \\x27%%s\\x27\" %% (s, j, n) for j, n in enumerate(slots[s])]\n"
             "out += [\"End of Hashtable \" + \"-\" * 57, \"\", \"Filename Hashtable Infos:\", \"\"]\n"
             "out += [\"Table has 65536 size and contains %%d file header\" %% sum(map(len, slots.values())), \"\"]\n"
             "out += [\"Length   Count\", \"------   -----\"]\n"
             "lengths = [len(v) for v in slots.values()]\n"
             "out += [\"   %%3d: %%6d\" %% (l, lengths.count(l)) for l in range(1, max(lengths) + 1)]\n"
             "print(\"\\n\".join(out))'",
             count - withdrawn);
    FILE *p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    std::string expected;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        expected.append(buf, n);
    // A failing script must stop the test here, before partial output is taken for the expected
    // text.
    ASSERT_EQ(pclose(p), 0);
    const size_t from = out.find("Start of Hashtable");
    ASSERT_NE(from, std::string::npos);
    const size_t to = out.find("vuq_chap_printHashInfo - finished", from);
    // Keeps the part from the listing's start up to the closing message, which the script does not
    // print; without that message the rest of the output is taken.
    const std::string got = out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // The first line that differs, not a diff of two texts of 70,000 lines.
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    // The search begins one character before the difference, so a difference at a line's own
    // newline still shows that line. For "ab\ncd" differing at index 4, the newline at 2 is found
    // and the line starts at 3.
    const size_t line = got.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    // The sizes also reveal a text that merely stops early, where all shared characters agree.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got.substr(start, 80), expected.substr(start, 80));
}
