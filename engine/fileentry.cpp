// fileentry.cpp -- file entries: creation from a file's status, the two name forms, remarks, block lists

#include "engine/fileentry.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "engine/alloc.h"
#include "engine/codepage.h"
#include "engine/records.h"
#include "engine/util.h"

namespace {

// A copy of text through vuq_calloc; a failed allocation ends the program after failText.
char *copyName(const char *text, const char *label, const char *failText)
{
    // The copy is a block of its own, so it can be released with vuq_free, unlike a name from
    // vuq_fe_lastingName. Copying len + 1 bytes takes the terminator along.
    const size_t len = strlen(text);
    auto *p = static_cast<char *>(vuq_calloc(len + 1, 1, label));
    if (!p)
        vuq_outOfMemory(failText);
    memcpy(p, text, len + 1);
    return p;
}

// Name lengths are 16-bit fields of the entry and its record.
bool fitsLength(const char *fn, const char *name)
{
    // 65535 bytes still pass. One more would turn into 0 in the uint16_t casts of the callers, so
    // they have to ask here before they store a length. fn is the name of the calling function,
    // for the message.
    if (strlen(name) <= 0xFFFF)
        return true;
    fprintf(stderr, "%s: Error: name of %zu bytes is too long\n", fn, strlen(name));
    fflush(stderr);
    return false;
}

// The words are padded to seven characters, which keeps the trace lines in columns.
const char *actionWord(char action)
{
    switch (action) {
    case VUQ_ACTION_ADD: return "ADD    ";
    case VUQ_ACTION_FAILED: return "FAILED ";
    case VUQ_ACTION_IGNORE: return "IGNORE ";
    case VUQ_ACTION_KEEP: return "KEEP   ";
    case VUQ_ACTION_UPDATE: return "UPDATE ";
    case VUQ_ACTION_EXTRACT: return "EXTRACT";
    default: return "[NONE] ";
    }
}

} // namespace

namespace {

// Records hold unsigned 32-bit seconds since 1970: a time outside them is stored as the nearest
// end, never wrapped into another century.
uint32_t storedTime(time_t t)
{
    // Negative times must be caught before the cast: -1 as uint64_t is a huge number and would end
    // up as the latest time instead of 0.
    if (t < 0)
        return 0;
    if (uint64_t(t) > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    return uint32_t(t);
}

// Uses the same bounds as storedTime, and the two must change together, or a time would be altered
// without a warning or warned about without being altered.
bool outOfRange(time_t t)
{
    return t < 0 || uint64_t(t) > 0xFFFFFFFFull;
}

// Gives one line per file, however many of its times are outside the range. With a modification
// time of -5 and a change time beyond 32 bits, the line names "modification (before 1970), change
// (after 2106)".
void warnClampedTimes(const char *name, const struct stat *st)
{
    // The usual case leaves here, before any text is put together.
    if (!outOfRange(st->st_mtime) && !outOfRange(st->st_atime) && !outOfRange(st->st_ctime))
        return;
    std::string which;
    const struct {
        time_t t;
        const char *label;
    } times[] = {{st->st_mtime, "modification"}, {st->st_atime, "access"}, {st->st_ctime, "change"}};
    for (const auto &t : times) {
        if (!outOfRange(t.t))
            continue;
        if (!which.empty())
            which += ", ";
        which += t.label;
        which += t.t < 0 ? " (before 1970)" : " (after 2106)";
    }
    fprintf(stderr,
            "warning: '%s': %s time outside 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC, "
            "stored as the nearest of the two\n",
            name, which.c_str());
    fflush(stderr);
}

} // namespace

namespace {

// Fills an entry from a file's status. With lastingName the entry points at that text, which must
// then outlive it; with null it gets a copy of name. Old pointers such as remark and pBlockList
// are overwritten without being released, so e must not be in use already. filenameUTF8, lenUTF8,
// attributes, pNextHash and pExtraHeader are not set here and keep what e held before.
int newFileEntry(vuq_file_entry *e, const char *name, char *lastingName, const struct stat *st,
                 uint32_t fileNo)
{
    if (vuq_getDebugLevel() > 4) {
        fputs("vuq_fe_newFileEntry: startup\n", stdout);
        fflush(stdout);
    }
    if (!e || !name || !st) {
        fputs("vuq_fe_newFileEntry: cannot work with a NULL file entry, name or status\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // Comes before the first write to e, so a name that is too long leaves the entry as it was. It
    // also guarantees that the cast to lenExt further down loses nothing.
    if (!fitsLength("vuq_fe_newFileEntry", name))
        return VUQ_MSG_NOTOK;
    e->hea16CRC = 0;
    e->fileNo = fileNo;
    e->chapterNo = 0;
    // The whole 64-bit size: files of 2 GiB and more are archived, not refused or cut.
    e->lenOri = st->st_size > 0 ? uint64_t(st->st_size) : 0;
    e->lenZip = 0;
    e->ctime = storedTime(st->st_ctime);
    e->mtime = storedTime(st->st_mtime);
    e->atime = storedTime(st->st_atime);
    // Judges the status itself, because the clamped values in the entry no longer show that they
    // were changed.
    warnClampedTimes(name, st);
    memset(e->md5, 0, sizeof e->md5);
    e->noOfBlocks = 0;
    e->reserved = 0xFF;
    e->flags = 0;
    e->noOfExtraHeaders = 0;
    e->lenExtra = 0;
    e->pNextFile = nullptr;
    e->noOfFilesInDir = 0;
    e->pBlockList = nullptr;
    e->pBlockListLast = nullptr;
    e->action = 0;
    e->remark = nullptr;
    e->filenameExt = lastingName != nullptr
                         ? lastingName
                         : copyName(name, "vuq_fe_newFileEntry: filenameExt",
                                    "vuq_fe_newFileEntry: couldn't allocate memory for filename\n");
    e->lenExt = uint16_t(strlen(name));
    if (vuq_getDebugLevel() > 4) {
        fputs("vuq_fe_newFileEntry: finished\n", stdout);
        fflush(stdout);
    }
    return VUQ_MSG_OK;
}

// A name that equals the end of another entry's name is kept once: names are never changed
// or released once an entry holds them. `made` (a string of its own) is released then.
char *sharedTail(char *made, char *other)
{
    // For made "docs/a.txt" (10 bytes) and other "./docs/a.txt" (12 bytes) the last 10 bytes
    // match, and the result is other + 2. Such a result points into the middle of another
    // allocation and must not be passed to vuq_free. Testing n > m first keeps m - n from wrapping
    // around.
    const size_t n = strlen(made);
    const size_t m = strlen(other);
    if (n > m || memcmp(other + (m - n), made, n) != 0)
        return made;
    vuq_free(made);
    return other + (m - n);
}

} // namespace

// Passes on the allocator's answer unchecked, so handling a null is left to the caller, in
// contrast to vuq_fe_lastingName.
void *vuq_fe_lastingRecord(size_t size, const char *label)
{
    return vuq_calloc_lastingSmall(size, false, label);
}

// Copies len bytes of text, which needs no terminator of its own; the zero byte behind the copy
// comes from the fresh room. room can ask for more than the text takes, as for a stored name with
// a zero byte inside it, and is raised to len + 1 if it is smaller.
char *vuq_fe_lastingName(const char *text, size_t len, size_t room, const char *failText)
{
    if (room < len + 1)
        room = len + 1;
    auto *p = static_cast<char *>(vuq_calloc_lastingSmall(room, true, "vuq_fe_lastingName"));
    if (p == nullptr)
        vuq_outOfMemory(failText);
    // Fresh room is zero-filled: carved blocks are never used twice.
    memcpy(p, text, len);
    return p;
}

// Gives the entry its own copy of name, so the caller may reuse or release its text afterwards.
int vuq_fe_newFileEntry(vuq_file_entry *e, const char *name, const struct stat *st, uint32_t fileNo)
{
    return newFileEntry(e, name, nullptr, st, fileNo);
}

// Makes an entry for a name that a list entry already holds, sharing both name forms instead of
// converting and copying them again. The list entry's texts must therefore stay in place for as
// long as e is used.
int vuq_fe_newFileEntryOfList(vuq_file_entry *e, const vuq_file_entry *listEntry, const struct stat *st,
                              uint32_t fileNo)
{
    // The null name makes newFileEntry print its message and return VUQ_MSG_NULL, so this case
    // needs no handling of its own.
    if (!listEntry || !listEntry->filenameExt)
        return newFileEntry(e, nullptr, nullptr, st, fileNo);
    // Where the steps are traced, the names are made as for any entry.
    if (vuq_getDebugLevel() > 4 || listEntry->filenameUTF8 == nullptr) {
        int rc = newFileEntry(e, listEntry->filenameExt, nullptr, st, fileNo);
        if (rc == VUQ_MSG_OK)
            vuq_fe_makeFilenameUTF8(e); // a name it cannot make is left none
        return rc;
    }
    // The same text goes in twice: once to be measured and named in messages, once as the pointer
    // the entry keeps.
    int rc = newFileEntry(e, listEntry->filenameExt, listEntry->filenameExt, st, fileNo);
    if (rc != VUQ_MSG_OK)
        return rc;
    // vuq_fe_makeFilenameUTF8 made the list entry's name from this very name.
    e->filenameUTF8 = listEntry->filenameUTF8;
    e->lenUTF8 = listEntry->lenUTF8;
    // VUQ_FEFLAG_RAWNAME tells how filenameUTF8 came about, so it has to travel with the shared
    // name. The other flags of the list entry are not taken over.
    e->flags = uint8_t((e->flags & ~VUQ_FEFLAG_RAWNAME) | (listEntry->flags & VUQ_FEFLAG_RAWNAME));
    return VUQ_MSG_OK;
}

// Derives the stored name from filenameExt: convert, clean, check the length, then share the text
// if possible. The order matters, since cleaning can change the text, and both its length and its
// match with filenameExt must be judged on the final form.
int vuq_fe_makeFilenameUTF8(vuq_file_entry *e)
{
    if (vuq_getDebugLevel() > 4) {
        fputs("vuq_fe_makeFilenameUTF8: startup\n", stdout);
        fflush(stdout);
    }
    if (!e || !e->filenameExt) {
        fputs("vuq_fe_makeFilenameUTF8: cannot work with a NULL file entry or filename\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // A null answer means the name could not be converted. Its bytes are then kept as they are,
    // and the flag tells vuq_fe_makeFilenameCP not to convert them back.
    char *utf8 = vuq_utf8_createStringUTF8(e->filenameExt);
    if (!utf8) {
        e->flags |= VUQ_FEFLAG_RAWNAME;
        utf8 = copyName(e->filenameExt, "vuq_fe_makeFilenameUTF8: raw filenameUTF8",
                        "vuq_fe_makeFilenameUTF8: couldn't allocate memory for filename\n");
    }
    vuq_util_cleanIntPath(utf8);
    // Needs its own check although filenameExt passed one, because conversion can lengthen a name:
    // 40000 Latin-1 umlauts become 80000 bytes in UTF-8. utf8 still belongs to this function here
    // and is released on refusal.
    if (!fitsLength("vuq_fe_makeFilenameUTF8", utf8)) {
        vuq_free(utf8);
        return VUQ_MSG_NOTOK;
    }
    e->filenameUTF8 = sharedTail(utf8, e->filenameExt);
    // sharedTail may have released the string utf8 pointed to, so the length is taken from the
    // pointer the entry now holds.
    e->lenUTF8 = uint16_t(strlen(utf8 = e->filenameUTF8));
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_fe_makeFilenameUTF8: filename (ext):  '%s'\n", e->filenameExt);
        printf("vuq_fe_makeFilenameUTF8: filename (UTF8): '%s'\n", e->filenameUTF8);
        fputs("vuq_fe_makeFilenameUTF8: finished\n", stdout);
        fflush(stdout);
    }
    return VUQ_MSG_OK;
}

// The way back, for entries whose stored name is known: makes the name the operating system is
// given. Afterwards filenameExt may be the very same pointer as filenameUTF8, so code that
// releases or changes one has to allow for the other.
int vuq_fe_makeFilenameCP(vuq_file_entry *e)
{
    if (vuq_getDebugLevel() > 4) {
        fputs("vuq_fe_makeFilenameCP: startup\n", stdout);
        fflush(stdout);
    }
    if (!e || !e->filenameUTF8) {
        fputs("vuq_fe_makeFilenameCP: cannot work with a NULL file entry or filename\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // For a raw name no conversion is tried, and a filenameExt that is already set stays in place.
    if (!(e->flags & VUQ_FEFLAG_RAWNAME)) {
        e->filenameExt = vuq_utf8_createStringCP(e->filenameUTF8);
        if (e->filenameExt != nullptr && strcmp(e->filenameExt, e->filenameUTF8) == 0) {
            vuq_free(e->filenameExt);
            e->filenameExt = e->filenameUTF8; // the two forms are one text: kept once
        }
    }
    // Reached with null either for a raw name without an OS form yet or after a conversion that
    // gave nothing.
    if (!e->filenameExt)
        e->filenameExt = e->filenameUTF8; // the OS name is the stored name, byte for byte
    if (!fitsLength("vuq_fe_makeFilenameCP", e->filenameExt))
        return VUQ_MSG_NOTOK;
    e->lenExt = uint16_t(strlen(e->filenameExt));
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_fe_makeFilenameCP: filename (UTF8): '%s'\n", e->filenameUTF8);
        printf("vuq_fe_makeFilenameCP: filename (ext):  '%s'\n", e->filenameExt);
        fputs("vuq_fe_makeFilenameCP: finished\n", stdout);
        fflush(stdout);
    }
    return VUQ_MSG_OK;
}

// Keeps a copy of text and releases the remark it replaces, so an entry holds one remark at a
// time. A null text leaves the existing remark alone; it does not clear it.
void vuq_fe_addRemark(vuq_file_entry *e, const char *text)
{
    if (!e || !text)
        return;
    if (e->remark) {
        if (vuq_getDebugLevel() > 6)
            printf("vuq_fe_addRemark: freeing old remark for '%s'\n", e->filenameExt ? e->filenameExt : "");
        vuq_free(e->remark);
        e->remark = nullptr;
    }
    e->remark = copyName(text, "vuq_fe_addRemark: file remark",
                         "vuq_fe_addRemark: couldn't allocate memory for file remark\n");
}

// Appends b itself, not a copy, so the block must live as long as the list. noOfBlocks is not
// raised here: the caller has to keep it in step, as vuq_fe_writeAllBlockHeader compares it with
// the list.
void vuq_fe_addBlock(vuq_file_entry *e, vuq_block_header *b)
{
    if (vuq_getDebugLevel() > 5) {
        fputs("vuq_fe_addBlock - startup\n", stdout);
        fflush(stdout);
    }
    // The tests run in this order because the last one looks inside b. A block that already has a
    // successor is refused, since pBlockListLast would then point at a block that is not the end.
    const char *refusal = !e ? "vuq_fe_addBlock: Error adding block - file entry is null\n"
                          : !b ? "vuq_fe_addBlock: Error adding block - block is null\n"
                          : b->pNext ? "vuq_fe_addBlock: Error adding block - block is a list\n"
                                     : nullptr;
    if (refusal) {
        fputs(refusal, stdout);
        fflush(stdout);
        return;
    }
    if (vuq_getDebugLevel() > 5)
        printf("vuq_fe_addBlock: adding block with CRC %8lX\n", (unsigned long)b->crc32);
    // In an empty list the block is both first and last.
    if (!e->pBlockList) {
        e->pBlockList = e->pBlockListLast = b;
    } else {
        // A list read back has no last pointer yet: find it once.
        if (!e->pBlockListLast) {
            vuq_block_header *last = e->pBlockList;
            while (last->pNext)
                last = last->pNext;
            e->pBlockListLast = last;
        }
        // The old last block must be linked, and is named in the trace, before the pointer moves
        // on to b.
        e->pBlockListLast->pNext = b;
        if (vuq_getDebugLevel() > 6)
            printf("new block added after block %lu/%lu\n", (unsigned long)e->pBlockListLast->fileNo,
                   (unsigned long)e->pBlockListLast->blockNo);
        e->pBlockListLast = b;
    }
    if (vuq_getDebugLevel() > 5) {
        fputs("vuq_fe_addBlock - finished\n", stdout);
        fflush(stdout);
    }
}

// Writes the entry's block headers in list order and stops at the first one that fails, returning
// its code; headers before it have gone to the stream by then. An entry without blocks writes
// nothing and still returns VUQ_MSG_OK.
int vuq_fe_writeAllBlockHeader(vuq_file_entry *e, FILE *stream, uint32_t *pBlockCount)
{
    if (vuq_getDebugLevel() > 4) {
        fputs("vuq_fe_writeAllBlockHeader - startup\n", stdout);
        fflush(stdout);
    }
    if (!e) {
        fputs("vuq_fe_writeAllBlockHeader: cannot save block header of a NULL file entry\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    const char *name = e->filenameExt ? e->filenameExt : "";
    const char *word = actionWord(e->action);
    if (!e->pBlockList) {
        if (vuq_getDebugLevel() > 4)
            printf("vuq_fe_writeAllBlockHeader: no block header (file data) to save for '%s'\n", name);
    } else {
        if (vuq_getDebugLevel() > 4)
            printf("vuq_fe_writeAllBlockHeader: writing blocks for file number %lu\n", (unsigned long)e->fileNo);
        uint32_t data = 0, extra = 0;
        for (vuq_block_header *b = e->pBlockList; b; b = b->pNext) {
            // A foreign file number gets a warning, and the block is written with it unchanged.
            if (b->fileNo != e->fileNo)
                printf("vuq_fe_writeAllBlockHeader: warning: fileNo file is %lu, fileNo block is %lu\n",
                       (unsigned long)e->fileNo, (unsigned long)b->fileNo);
            if (vuq_getDebugLevel() > 7)
                printf("vuq_fe_writeAllBlockHeader: trying to save block %lu/%lu with block type %d\n",
                       (unsigned long)b->fileNo, (unsigned long)b->blockNo, int(int8_t(b->blockInfo)));
            const int rc = vuq_io_writeBlockHeader(stream, b);
            if (rc != 0) {
                fputs("vuq_fe_writeAllBlockHeader: Error saving block header\n", stdout);
                fflush(stdout);
                return rc;
            }
            // Blocks of extra data and of file data share one list, and this bit tells them apart
            // for the totals below.
            if (b->blockInfo & VUQ_BLOCKINFO_EXTRA)
                ++extra;
            else
                ++data;
        }
        // noOfBlocks covers both kinds: 4 data blocks and 1 extra block agree with a count of 5. A
        // difference is reported but changes neither the return value nor noOfBlocks, as the
        // headers are already written.
        if (data + extra != e->noOfBlocks) {
            fprintf(stderr, "vuq_fe_writeAllBlockHeader: internal error: blockcount %lu, saved %lu + %lu blocks for '%s'\n",
                    (unsigned long)e->noOfBlocks, (unsigned long)data, (unsigned long)extra, name);
            fflush(stderr);
        } else if (vuq_getDebugLevel() > 4) {
            printf("vuq_fe_writeAllBlockHeader: %s  %lu (%lu + %lu) block header saved for '%s'\n", word,
                   (unsigned long)e->noOfBlocks, (unsigned long)data, (unsigned long)extra, name);
        }
        // Adds to the caller's counter instead of setting it, so one counter can run over many
        // entries and must be initialised before the first. After a failed write this point is not
        // reached and the counter stays as it was.
        if (pBlockCount)
            *pBlockCount += data + extra;
    }
    if (vuq_getDebugLevel() > 4)
        fputs("vuq_fe_writeAllBlockHeader - finished\n", stdout);
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Prints to standard output for debugging and changes nothing in the entry. Names that are not set
// appear as empty text, so a partly filled entry can be printed too.
void vuq_fe_print(const vuq_file_entry *e)
{
    if (!e) {
        fputs("vuq_fe_print: cannot print a NULL file entry\n", stdout);
        fflush(stdout);
        return;
    }
    // Where unsigned long is narrower than a pointer, the printed address has just the low bits.
    auto addr = [](const void *p) { return (unsigned long)(uintptr_t)p; };
    fputs("File Entry Info ==========================================\n", stdout);
    printf("mem: own location           : 0x%lX\n", addr(e));
    printf("chapter no                  : 0x%X\n", e->chapterNo);
    printf("file no                     : 0x%lX\n", (unsigned long)e->fileNo);
    // This is lenExt, the length of the OS form. It can differ from that of the UTF8 name printed
    // two lines further down, whose length is not shown.
    printf("length of filename          : %d\n", e->lenExt);
    printf("filename (OS codepage)      : '%s'\n", e->filenameExt ? e->filenameExt : "");
    printf("filename (UTF8)             : '%s'\n", e->filenameUTF8 ? e->filenameUTF8 : "");
    printf("file creation time          : 0x%lX\n", (unsigned long)e->ctime);
    printf("file modification time      : 0x%lX\n", (unsigned long)e->mtime);
    printf("file last access time       : 0x%lX\n", (unsigned long)e->atime);
    printf("file attributes             : 0x%lX\n", (unsigned long)e->attributes);
    printf("original length             : 0x%llX\n", (unsigned long long)e->lenOri);
    printf("zipped length               : 0x%llX\n", (unsigned long long)e->lenZip);
    printf("md5                         : 0x%s\n", vuq_util_printMD5(e->md5));
    printf("no of blocks                : %lu\n", (unsigned long)e->noOfBlocks);
    printf("pointer to next file        : 0x%lX\n", addr(e->pNextFile));
    printf("mem: block list             : 0x%lX\n", addr(e->pBlockList));
    printf("no of extra data headers    : %u\n", e->noOfExtraHeaders);
    printf("length of all extra headers : %u\n", e->lenExtra);
    printf("mem: extra data header list : 0x%lX\n", addr(e->pExtraHeader));
    fputs("==========================================================\n", stdout);
    fflush(stdout);
}
