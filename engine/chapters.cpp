// chapters.cpp -- chapters in memory: file entry list, name hash, data file headers, dumps

#include "engine/chapters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/alloc.h"
#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace {

// Copies text into a field of size bytes: at most size - 1 characters, zero-filled behind.
void setField(char *field, size_t size, const char *text)
{
    // The zero fill is what ends the string: strncpy writes no terminator when the text has size -
    // 1 or more characters. With a field of 8 bytes and a text of 10 characters, 7 are copied and
    // byte 7 keeps its zero. size must be at least 1, or size - 1 would wrap.
    memset(field, 0, size);
    // A null text is allowed and leaves the field empty.
    if (text)
        strncpy(field, text, size - 1);
}

// Lets the traces and dumps pass any entry to printf's %s, even one without a UTF-8 name.
const char *nameOf(const vuq_file_entry *e)
{
    return e->filenameUTF8 ? e->filenameUTF8 : "";
}

// Timing statistics of vuq_chap_findfile (performance slot 0).
vuq_timing g_findTiming;

} // namespace

// Leaves the chapter with empty lists and no filename hash: vuq_chap_initFileHash must follow
// before names can be entered. The four texts may be null and are cut to their fields. Nothing the
// chapter pointed to before is released.
void vuq_chap_init(vuq_chapter *c, uint16_t chapterNo, const char *name, const char *comment,
                   const char *version, const char *codepage)
{
    vuq_trace(4, "vuq_chap_init - startup\n");
    if (!c) {
        fputs("vuq_chap_init: cannot init a NULL chapter\n", stdout);
        fflush(stdout);
        return;
    }
    // The list functions below rely on these zeros: a null pFileEntryList means an empty chapter,
    // a null pFileHash means no hash, and a null pFindHint means no guess for the next search.
    memset(c, 0, sizeof *c);
    c->magic = VUQ_MAGIC_CHAPTER;
    c->verChunk = VUQ_CHUNK_VERSION;
    c->lenChunk = VUQ_CHAPTER_CHUNK_SIZE - 8;
    c->hea16CRC = 0;
    setField(c->vuqver, sizeof c->vuqver, version);
    c->chapterNo = chapterNo;
    c->hostSystem = VUQ_HOST_OS2;
    setField(c->name, sizeof c->name, name);
    // The seconds since 1970 are kept in 32 unsigned bits, a range that ends in 2106.
    c->creationTime = uint32_t(time(nullptr));
    setField(c->comment, sizeof c->comment, comment);
    setField(c->codepage, sizeof c->codepage, codepage);
    vuq_trace(4, "vuq_chap_init - finished\n");
}

// Needed once per chapter, after vuq_chap_init, which clears the pointer set here. A second call
// would replace the pointer without releasing the table it had.
void vuq_chap_initFileHash(vuq_chapter *c)
{
    vuq_trace(4, "vuq_chap_initFileHash - startup\n");
    if (!c) {
        fputs("vuq_chap_initFileHash: cannot work with a NULL chapter\n", stdout);
        fflush(stdout);
        return;
    }
    // fileHashSize and pFileHash belong together: the number of chains, and with it the mask that
    // picks a chain, is derived from the size. Whoever changes one must change the other, as
    // vuq_list_hashGrow does through their two addresses.
    c->fileHashSize = VUQ_HASHSIZE;
    c->pFileHash = static_cast<vuq_file_entry **>(
        vuq_callocOrExit(VUQ_HASHSIZE, sizeof(vuq_file_entry *), "vuq_chap_initFileHash",
                         "Error: couldn't allocate memory for hashtable of filenames\n"));
    vuq_trace(4, "vuq_chap_initFileHash - finished\n");
}

namespace {

// The insert with the name's CRC-32 made by the caller, or by the hash.
int addFileToHash(vuq_chapter *c, vuq_file_entry *e, const uint32_t *crc)
{
    // The checks run from the outside in, so that no member is read through a null pointer. The
    // three refusals give VUQ_MSG_NULL, which a caller can tell from the VUQ_MSG_DUPNAME of a name
    // that is already there.
    vuq_trace(4, "vuq_chap_addFileToHash - startup\n");
    if (!c) {
        fputs("vuq_chap_addFileToHash: cannot add file entry to hashtable of a NULL chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!e || !e->filenameUTF8) {
        fputs("vuq_chap_addFileToHash: cannot add NULL file entry to hashtable of chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!c->pFileHash) {
        fputs("vuq_chap_addFileToHash: chapter has no filename hashtable\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // The chapter's entries are what the hash comes to hold: at most one name a chain on average.
    if (uint64_t(c->noOfFiles) + 1 > vuq_list_hashChains(c->fileHashSize))
        vuq_list_hashGrow(&c->pFileHash, &c->fileHashSize, uint64_t(c->noOfFiles) + 1);
    // Pointer and size are read only now because growing may have changed both. With 65536 chains,
    // a noOfFiles of 65535 asks for 65536 and leaves the table alone; 65536 asks for one more and
    // makes it grow. noOfFiles is counted by vuq_chap_addFileEntry, not here.
    const int rc = crc != nullptr ? vuq_list_hashInsertCRC(c->pFileHash, c->fileHashSize, e, *crc)
                                  : vuq_list_hashInsert(c->pFileHash, c->fileHashSize, e);
    // Any result other than VUQ_MSG_OK is passed on as a duplicate name. The message about it
    // needs a debug level above 4, so callers have to look at the return value.
    if (rc != VUQ_MSG_OK) {
        if (vuq_getDebugLevel() > 4) {
            printf("vuq_chap_addFileToHash: file '%s' already in chapter list\n", e->filenameUTF8);
            fflush(stdout);
        }
        return VUQ_MSG_DUPNAME;
    }
    vuq_trace(4, "vuq_chap_addFileToHash - finished\n");
    return VUQ_MSG_OK;
}

} // namespace

// Enters the name in the hash only; the chapter's file list is extended separately by
// vuq_chap_addFileEntry. The null pointer stands for "no CRC given", since every 32-bit value, 0
// included, can be a real CRC-32.
int vuq_chap_addFileToHash(vuq_chapter *c, vuq_file_entry *e)
{
    return addFileToHash(c, e, nullptr);
}

// crc must be the CRC-32 of the lenUTF8 bytes of the name, started from 0.
// vuq_chap_removeFileFromHash computes it that way to pick the chain, and would look in the wrong
// one for an entry filed under another value.
int vuq_chap_addFileToHashCRC(vuq_chapter *c, vuq_file_entry *e, uint32_t crc)
{
    return addFileToHash(c, e, &crc);
}

// Unlinks the entry that has e's name, which need not be the object e itself. The entry is not
// freed and stays in the chapter's file list. An absent name gives VUQ_MSG_NOTFOUND, whereas
// vuq_chap_findfile answers VUQ_MSG_NOTOK.
int vuq_chap_removeFileFromHash(vuq_chapter *c, vuq_file_entry *e)
{
    vuq_trace(4, "vuq_chap_removeFileFromHash - startup\n");
    if (!c) {
        fputs("vuq_chap_removeFileFromHash: cannot remove file entry from hashtable of a NULL chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!e || !e->filenameUTF8) {
        fputs("vuq_chap_removeFileFromHash: cannot remove NULL file entry from hashtable of chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!c->pFileHash) {
        fputs("vuq_chap_removeFileFromHash: chapter has no filename hashtable\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    const uint32_t crc = vuq_crc32(0, e->filenameUTF8, e->lenUTF8);
    // The slot serves the messages only; the chain is chosen below with a mask that widens as the
    // table grows. For a CRC of 0x00035678 the slot is 0x5678, which is also the chain among
    // 65536, but among 131072 chains it is chain 0x15678.
    const uint32_t slotNo = crc & 0xFFFFu;
    if (vuq_getDebugLevel() > 6)
        printf("vuq_chap_removeFileFromHash: looking for file '%s' at crc 0x%04lX\n", e->filenameUTF8,
               (unsigned long)slotNo);
    // Masking with the number of chains less one works only for a power of two; the hash has to
    // keep to that when it grows.
    vuq_file_entry **const chain = &c->pFileHash[crc & (vuq_list_hashChains(c->fileHashSize) - 1u)];
    // link is the address of the pointer that leads to the current entry: first the chain head,
    // then the pNextHash of the entry before. One assignment through it therefore unlinks a first
    // and a later entry alike.
    vuq_file_entry **link = chain;
    if (!*link) {
        if (vuq_getDebugLevel() > 6) {
            printf("vuq_chap_removeFileFromHash: no list for crc 0x%04lX -> file not found\n", (unsigned long)slotNo);
            fputs("vuq_chap_removeFileFromHash - finished\n", stdout);
        }
        fflush(stdout);
        return VUQ_MSG_NOTFOUND;
    }
    for (; *link; link = &(*link)->pNextHash) {
        if (vuq_getDebugLevel() > 6)
            printf("vuq_chap_removeFileFromHash: checking hash file '%s'\n", nameOf(*link));
        if (!vuq_list_sameName(*link, e))
            continue;
        vuq_file_entry *found = *link;
        const bool head = link == chain;
        *link = found->pNextHash; // the unlinked entry keeps its own pNextHash
        // vuq_chap_findfile depends on this flag: pFindHint may still point at the entry, which
        // remains in the file list, and must no longer be taken as a hit.
        found->inHash = false;
        if (vuq_getDebugLevel() > 6) {
            printf("vuq_chap_removeFileFromHash: file '%s' found in chapter hashtable\n", e->filenameUTF8);
            if (head)
                printf("vuq_chap_removeFileFromHash: file '%s' removed as first entry of crc 0x%04lX\n",
                       e->filenameUTF8, (unsigned long)slotNo);
            else
                printf("vuq_chap_removeFileFromHash: file '%s' removed as second or later entry of crc 0x%04lX\n",
                       e->filenameUTF8, (unsigned long)slotNo);
        }
        vuq_trace(4, "vuq_chap_removeFileFromHash - finished\n");
        return VUQ_MSG_OK;
    }
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_chap_removeFileFromHash: file '%s' not found in crc 0x%04lX hashtable\n", e->filenameUTF8,
               (unsigned long)slotNo);
        fputs("vuq_chap_removeFileFromHash - finished\n", stdout);
        fflush(stdout);
    }
    return VUQ_MSG_NOTFOUND;
}

// *ppFound is set only when VUQ_MSG_OK is returned and is left as it was otherwise. A search also
// writes the chapter's pFindHint and the timing record shared by all chapters, so searches must
// not run on several threads at once.
int vuq_chap_findfile(vuq_chapter *c, const vuq_file_entry *probe, vuq_file_entry **ppFound)
{
    vuq_trace(4, "vuq_chap_findfile - startup\n");
    if (!c) {
        fputs("vuq_chap_findfile: cannot work with a NULL chapter\n", stderr);
        fflush(stderr);
        return VUQ_MSG_NULL;
    }
    // Without a hash every file counts as not found, which is the same VUQ_MSG_NOTOK as a search
    // that misses.
    if (!c->pFileHash) {
        fputs("vuq_chap_findfile: no filename hashtable -> assuming als files as different\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NOTOK;
    }
    if (!probe || !probe->filenameUTF8) {
        fputs("vuq_chap_findfile: cannot search for a NULL file or NULL filename\n", stderr);
        fflush(stderr);
        return VUQ_MSG_NULL;
    }
    if (!ppFound) {
        fputs("vuq_chap_findfile: cannot assign search result to a NULL pointer\n", stderr);
        fflush(stderr);
        return VUQ_MSG_NULL;
    }
    if (vuq_getDebugLevel() > 4)
        printf("vuq_chap_findfile: searching in chapter '%d' for filename '%s'\n", c->chapterNo, probe->filenameUTF8);
    const uint64_t start = vuq_util_timerStart();
    // An entry of this chapter still in its hash with the probe's name is the one the hash
    // holds: names occur once in a chapter's hash.
    vuq_file_entry *found = c->pFindHint;
    // The hint is the list entry behind the last one found, so probes that come in list order need
    // one name comparison and no hash search. A null hint, an entry taken out of the hash or
    // another name falls back to the hash. The hint is read through here, so an entry must stay
    // allocated while pFindHint can point at it.
    if (found == nullptr || !found->inHash || !vuq_list_sameName(found, probe))
        found = vuq_list_hashFind(c->pFileHash, c->fileHashSize, probe);
    // A miss leaves the hint alone. With a, b and c in the list, finding a sets the hint to b; a
    // probe for an unknown x goes through the hash and fails, and the next probe for b still
    // matches the hint. After the last entry the hint becomes null.
    if (found != nullptr && (c->pFindHint = found->pNextFile) != nullptr)
        __builtin_prefetch(c->pFindHint);
    vuq_list_timeCall(&g_findTiming, VUQ_PERF_CHAP_FINDFILE, "vuq_chap_findfile: HASH", start);
    if (vuq_getDebugLevel() > 4)
        printf(found ? "vuq_chap_findfile: filename '%s' found\n" : "vuq_chap_findfile: filename '%s' not found\n",
               probe->filenameUTF8);
    vuq_trace(4, "vuq_chap_findfile - finished\n");
    if (!found)
        return VUQ_MSG_NOTOK;
    *ppFound = found;
    return VUQ_MSG_OK;
}

// Links e itself to the end of the list, without a copy, so it must outlive its place there and
// must not be in the list already. The filename hash is not touched.
int vuq_chap_addFileEntry(vuq_chapter *c, vuq_file_entry *e)
{
    vuq_trace(4, "vuq_chap_addFileEntry - startup\n");
    if (!c) {
        fputs("vuq_chap_addFileEntry: cannot add file entry to NULL chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!e) {
        fputs("vuq_chap_addFileEntry: cannot add NULL file entry to chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // Dumped before anything changes, so the output shows the chapter as it was without e.
    if (vuq_getDebugLevel() > 7) {
        vuq_chap_print(c);
        vuq_fe_print(e);
    }
    // An entry that brings followers is refused: pFileEntryLast would point at e instead of the
    // true end, and noOfFiles would grow by one for several entries.
    if (e->pNextFile) {
        fputs("vuq_chap_addFileEntry: no single file entry\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!c->pFileEntryList) {
        c->pFileEntryList = c->pFileEntryLast = e;
        c->noOfFiles = 1;
        if (vuq_getDebugLevel() > 4)
            fputs("vuq_chap_addFileEntry: adding first file entry\n", stdout);
    } else {
        // A list may be present without its end pointer. It is then found by one walk and kept, so
        // later appends take constant time.
        if (!c->pFileEntryLast) {
            vuq_file_entry *last = c->pFileEntryList;
            while (last->pNextFile)
                last = last->pNextFile;
            c->pFileEntryLast = last;
        }
        c->pFileEntryLast->pNextFile = e;
        c->pFileEntryLast = e;
        c->noOfFiles++;
        if (vuq_getDebugLevel() > 4)
            printf("vuq_chap_addFileEntry: adding file entry as entry no %lu\n", (unsigned long)c->noOfFiles);
    }
    vuq_trace(4, "vuq_chap_addFileEntry - finished\n");
    return VUQ_MSG_OK;
}

// Takes off the last entry, the counterpart of vuq_chap_addFileEntry. The entry is neither freed
// nor removed from the hash, for which vuq_chap_removeFileFromHash is needed. An empty chapter is
// no error.
int vuq_chap_removeFileEntry(vuq_chapter *c)
{
    vuq_trace(4, "vuq_chap_removeFileEntry - startup\n");
    if (!c) {
        fputs("vuq_chap_removeFileEntry: cannot remove file entry from NULL chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (vuq_getDebugLevel() > 7)
        vuq_chap_print(c);
    if (!c->pFileEntryList) {
        if (vuq_getDebugLevel() > 4)
            printf("vuq_chap_removeFileEntry: chapter %u is empty, cannot remove last file\n", c->chapterNo);
        vuq_trace(4, "vuq_chap_removeFileEntry - finished\n");
        return VUQ_MSG_OK;
    }
    // A single entry is handled apart because the walk below looks two entries ahead and needs at
    // least two.
    if (!c->pFileEntryList->pNextFile) {
        c->pFileEntryList = c->pFileEntryLast = nullptr;
        c->noOfFiles = 0;
    } else {
        vuq_file_entry *prev = c->pFileEntryList;
        // Stops at the last entry but one, since the list has no backward links. In a, b, c it
        // moves from a to b and stops there, as c has no follower; c is then cut off. The cost
        // grows with the number of files.
        while (prev->pNextFile->pNextFile)
            prev = prev->pNextFile;
        prev->pNextFile = nullptr;
        c->pFileEntryLast = prev;
        // Keeps an unsigned count from wrapping if it was already 0 while the list still held
        // entries.
        if (c->noOfFiles > 0)
            c->noOfFiles--;
    }
    if (vuq_getDebugLevel() > 4)
        printf("vuq_chap_removeFileEntry: chapter no %u now has %lu files\n", c->chapterNo,
               (unsigned long)c->noOfFiles);
    vuq_trace(4, "vuq_chap_removeFileEntry - finished\n");
    return VUQ_MSG_OK;
}

// Appends the header itself, so the list keeps the order of the calls and h must stay allocated.
// noOfDataFiles is not changed here.
int vuq_chap_addDataFileHeader(vuq_chapter *c, vuq_datafile_header *h)
{
    vuq_trace(4, "vuq_chap_addDataFileHeader - startup\n");
    if (!c) {
        fputs("vuq_chap_addDataFileHeader: cannot save data files header of a NULL chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!h) {
        fputs("vuq_chap_addDataFileHeader: cannot save a NULL data files header\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // Whatever followed h is dropped, so headers are added one at a time; vuq_chap_addFileEntry
    // refuses such a chain instead. A header already in the list must not be passed, as this would
    // cut the list behind it.
    h->nxtFileData = nullptr;
    if (!c->pDataFileList) {
        c->pDataFileList = h;
        if (vuq_getDebugLevel() > 4)
            printf("vuq_chap_addDataFileHeader: setting first data file header to chapter (0x%lX)\n",
                   (unsigned long)(uintptr_t)h);
    } else {
        if (vuq_getDebugLevel() > 5)
            printf("vuq_chap_addDataFileHeader: adding data file header %u\n", h->datFil_No);
        vuq_datafile_header *last = c->pDataFileList;
        while (last->nxtFileData)
            last = last->nxtFileData;
        last->nxtFileData = h;
    }
    vuq_trace(4, "vuq_chap_addDataFileHeader - finished\n");
    return VUQ_MSG_OK;
}

// Sets the action of each listed file whose name the chapter holds to VUQ_ACTION_KEEP and leaves
// the other files' actions alone. Null arguments give VUQ_MSG_NOTOK here, not VUQ_MSG_NULL.
int vuq_chap_checkFileListWithChapter(vuq_chapter *c, vuq_file_list *pList)
{
    if (vuq_getDebugLevel() > 4)
        vuq_printTimeMillis();
    vuq_trace(4, "vuq_chap_checkFileListWithChapter - startup\n");
    if (!c) {
        fputs("vuq_chap_checkFileListWithChapter: Error: cannot work with a null chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NOTOK;
    }
    if (!pList) {
        fputs("vuq_chap_checkFileListWithChapter: Error: cannot work with a null file list\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NOTOK;
    }
    // Names are compared exactly: a name is never a mask ("[ab].txt" is not "a.txt") and names
    // that differ in case are different files. The chapter read for "-l" has no hash of its
    // own, so its names go into a set here.
    std::unordered_set<std::string_view> names;
    // The set holds views into the entries' names, not copies, so the chapter's entries must stay
    // unchanged until the function returns. Building it once spares a walk over the chapter for
    // each listed file.
    for (const vuq_file_entry *e = c->pFileEntryList; e; e = e->pNextFile)
        if (e->filenameUTF8)
            names.emplace(e->filenameUTF8, e->lenUTF8);
    // The walk uses the list's own read position, so a caller that is stepping through pList
    // itself loses its place.
    for (vuq_file_entry *e = vuq_list_getFirstFile(pList); e; e = vuq_list_getNextFile(pList)) {
        if (!e->filenameUTF8 || names.count(std::string_view(e->filenameUTF8, e->lenUTF8)) == 0)
            continue;
        e->action = VUQ_ACTION_KEEP;
        if (vuq_getDebugLevel() > 4)
            printf("vuq_chap_checkFileListWithChapter - file '%s' already in archive\n",
                   e->filenameExt ? e->filenameExt : e->filenameUTF8);
    }
    vuq_trace(4, "vuq_chap_checkFileListWithChapter - finished\n");
    return VUQ_MSG_OK;
}

void vuq_chap_printHashInfo(const vuq_chapter *c)
{
    vuq_trace(4, "vuq_chap_printHashInfo - startup\n");
    if (!c || !c->pFileHash) {
        fputs("vuq_chap_printHashInfo: no hashtable defined - finished\n", stdout);
        fflush(stdout);
        return;
    }
    // The statistics are those of the 65536 slots, however many chains hold them: chain b holds
    // names of slot b & 0xFFFF only.
    const uint32_t chains = vuq_list_hashChains(c->fileHashSize);
    // The full listing needs a debug level above 8; the length statistics further down are printed
    // at any level.
    if (vuq_getDebugLevel() > 8) {
        fputs("Start of Hashtable -------------------------------------------------------\n", stdout);
        // With as many chains as slots, the chain number is the slot number and the chains can be
        // printed directly.
        if (chains == uint32_t(VUQ_HASHSIZE)) {
            for (int s = 0; s < VUQ_HASHSIZE; ++s) {
                int i = 0;
                for (const vuq_file_entry *e = c->pFileHash[s]; e; e = e->pNextHash)
                    printf("%5d:%3d: '%s'\n", s, i++, nameOf(e));
            }
        } else {
            // A slot's names lie in several chains: they are shown in the order they were
            // entered, which is the order of the chapter's list.
            std::vector<std::vector<const vuq_file_entry *>> slots(VUQ_HASHSIZE);
            // inHash alone does not show that this table holds the entry; the search confirms that
            // the entry found under the name is this very object and not another of the same name.
            for (const vuq_file_entry *e = c->pFileEntryList; e; e = e->pNextFile)
                if (e->inHash && vuq_list_hashFind(c->pFileHash, c->fileHashSize, e) == e)
                    slots[vuq_list_nameSlot(e->filenameUTF8, e->lenUTF8)].push_back(e);
            for (int s = 0; s < VUQ_HASHSIZE; ++s) {
                int i = 0;
                for (const vuq_file_entry *e : slots[size_t(s)])
                    printf("%5d:%3d: '%s'\n", s, i++, nameOf(e));
            }
        }
        fputs("End of Hashtable ---------------------------------------------------------\n", stdout);
    }
    std::vector<unsigned long> perSlot(VUQ_HASHSIZE);
    // Folds the chains back onto their slots: among 131072 chains, chains 5 and 65541 both count
    // for slot 5.
    for (uint32_t b = 0; b < chains; ++b)
        for (const vuq_file_entry *e = c->pFileHash[b]; e; e = e->pNextHash)
            ++perSlot[b & 0xFFFFu];
    // One counter for each length from 0 to 100; the last one also takes the longer slots.
    unsigned long lengths[101] = {};
    unsigned long total = 0;
    unsigned long longest = 0;
    for (unsigned long len : perSlot) {
        // Added before the length is capped, so the total stays exact: a slot of 250 names adds
        // 250 here but is counted in the row for 100.
        total += len;
        if (len > 100)
            len = 100;
        lengths[len]++;
        if (len > longest)
            longest = len;
    }
    fputs("\nFilename Hashtable Infos:\n\n", stdout);
    printf("Table has %d size and contains %lu file header\n\n", VUQ_HASHSIZE, total);
    fputs("Length   Count\n", stdout);
    fputs("------   -----\n", stdout);
    // Begins at 1, so empty slots, counted in lengths[0], are not shown. For an empty table
    // longest is 0 and no row is printed.
    for (unsigned long l = 1; l <= longest; ++l)
        printf("   %3lu: %6lu\n", l, lengths[l]);
    fflush(stdout);
    vuq_trace(4, "vuq_chap_printHashInfo - finished\n");
}

void vuq_chap_print(const vuq_chapter *c)
{
    if (!c) {
        fputs("vuq_chap_print: cannot print a NULL chapter\n", stdout);
        fflush(stdout);
        return;
    }
    // Turns a pointer into the type that %lX expects; the addresses only help to tell objects
    // apart in a dump.
    auto addr = [](const void *p) { return (unsigned long)(uintptr_t)p; };
    fputs("Chapter Info =============================================\n", stdout);
    printf("mem: own location           : 0x%lX\n", addr(c));
    printf("own file position           : 0x%lX\n", (unsigned long)c->ownFilePosition);
    printf("magic                       : 0x%lX\n", (unsigned long)c->magic);
    printf("chapter no                  : 0x%X\n", c->chapterNo);
    // The precision bounds how far printf reads, so a name field that is full and has no closing
    // zero is not read beyond 31 characters. The codepage and the comment are bounded likewise.
    printf("chapter name                : '%.31s'\n", c->name);
    printf("Chapter Codepage            : %.39s\n", c->codepage[0] ? c->codepage : "[no codepage]");
    printf("Chapter Comment             : \n%.79s\n", c->comment[0] ? c->comment : "[no comment]");
    printf("creation time               : 0x%lX\n", (unsigned long)c->creationTime);
    // The casts here and below make each argument match its format whatever integer type the field
    // has on the platform.
    printf("chapter size                : 0x%llX\n", (unsigned long long)c->chapterSize);
    printf("size of block data chunk -- : 0x%llX\n", (unsigned long long)c->sizeBlockDataChunk);
    printf("real size of block data     : 0x%llX\n", (unsigned long long)c->realSizeBlockData);
    printf("file start block data       : 0x%lX\n", (unsigned long)c->fileStartBlockData);
    printf("no of blocks                : 0x%lX\n", (unsigned long)c->noOfBlocks);
    printf("size of block header ------ : 0x%lX\n", (unsigned long)c->sizeBlockHeader);
    printf("file start block header     : 0x%lX\n", (unsigned long)c->fileStartBlockHeader);
    printf("no of block header          : 0x%lX\n", (unsigned long)c->noOfBlockHeader);
    printf("mem: block header list      : 0x%lX\n", addr(c->pBlockHeaderList));
    printf("size of file entries ------ : 0x%lX\n", (unsigned long)c->sizeFileEntries);
    printf("file start of file entries  : 0x%lX\n", (unsigned long)c->fileStartFileEntries);
    printf("no of files                 : 0x%lX\n", (unsigned long)c->noOfFiles);
    printf("no of unchanged files       : 0x%lX\n", (unsigned long)c->noOfUnchangedFiles);
    printf("original length of all files: 0x%llX\n", (unsigned long long)c->lenOriAllFiles);
    printf("mem: file entry list        : 0x%lX\n", addr(c->pFileEntryList));
    printf("size of data files -------- : 0x%lX\n", (unsigned long)c->sizeDataFiles);
    printf("file start of data files    : 0x%lX\n", (unsigned long)c->fileStartDataFiles);
    printf("no of data files            : 0x%X\n", c->noOfDataFiles);
    printf("mem: data files list        : 0x%lX\n", addr(c->pDataFileList));
    fputs("==========================================================\n", stdout);
    fflush(stdout);
}

// Numbers are printed in decimal here, the pDatFil address included, unlike the hexadecimal values
// of vuq_chap_print.
void vuq_arc_print(const vuq_archive_chunk *a)
{
    if (!a) {
        fputs("vuq_arc_print: cannot print a NULL archive header\n", stdout);
        fflush(stdout);
        return;
    }
    fputs("Global Data Of Archive Chunk ---------------------------\n", stdout);
    printf("magic:              %lu\n", (unsigned long)a->magic);
    printf("verChunk:           %u\n", a->verChunk);
    printf("lenChunk:           %u\n", a->lenChunk);
    printf("blockSize:          %u\n", a->blockSize);
    printf("compression:        %u\n", a->compression);
    printf("noOfChapters:       %u\n", a->noOfChapters);
    printf("archiveSize:        %llu\n", (unsigned long long)a->archiveSize);
    printf("archiveSizeReal:    %llu\n", (unsigned long long)a->archiveSizeReal);
    printf("firstChapter:       %lu\n", (unsigned long)a->firstChapter);
    printf("lastChapter:        %lu\n", (unsigned long)a->lastChapter);
    printf("dataFilesCount:     %u\n", a->dataFilesCount);
    printf("dataFilesSize:      %lu\n", (unsigned long)a->dataFilesSize);
    printf("timestamp:          %lu\n", (unsigned long)a->timestamp);
    // As in the chapter dump, the precision stops the output even when the field holds no closing
    // zero.
    printf("vuqver:             '%.23s'\n", a->vuqver);
    printf("comment:            '%.79s'\n", a->comment);
    printf("ownFilePosition:    %lu\n", (unsigned long)a->ownFilePosition);
    printf("pDatFil:            %lu\n", (unsigned long)(uintptr_t)a->pDatFil);
    fputs("--------------------------------------------------------\n", stdout);
    fflush(stdout);
}
