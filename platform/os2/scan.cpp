// scan.cpp -- directory scan into a file list, and the directory reader beneath it
//
// Linux: every directory is read whole and its names sorted bytewise, so two runs over the same
// tree give the same list. Only regular files and directories are taken; symbolic links (never
// followed), FIFOs, sockets and devices are skipped with a message naming each. Dot files are
// ordinary files. A directory that cannot be read is reported and the scan goes on.
//
// A recursive scan on more than one CPU reads the listings of the subdirectories it is about to
// enter on a few threads ahead of it (scanahead.cpp). Only the reading moves: every entry,
// match and message is still made on the main thread in listing order, from the same reading of
// the system it would have made itself, only earlier.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/alloc.h"
#include "engine/fileentry.h"
#include "engine/ferecord.h"
#include "engine/filelist.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/os2/scanahead.h"
#include "platform/osdep.h"

namespace {

// Attribute set of the last opening: 0x16 with hidden entries, else 0x10. Linux has no hidden
// or system files, so it changes nothing in what is listed.
uint32_t s_searchAttr = 0x16;
// Why the last vuq_os2_opendir gave none: 0, or a negative errno value when the directory
// exists but cannot be read.
int s_openError = 0;
// The listings read ahead for the scan running (see scanahead.h), or none.
vuq_os2_scanAhead *s_listingsAhead = nullptr;

void freeDirList(vuq_os2_direntry *entry)
{
    while (entry) {
        vuq_os2_direntry *next = entry->pNextEntry;
        free(entry->entryName);
        free(entry);
        entry = next;
    }
}

// The cursor entry of a listing, cursor advanced; none at the end.
vuq_os2_direntry *nextEntry(vuq_os2_dirlist *list)
{
    if (!list || !list->pCurrEntry)
        return nullptr;
    vuq_os2_direntry *entry = list->pCurrEntry;
    list->pCurrEntry = entry->pNextEntry;
    return entry;
}

// The mask a path is matched with: a wildcard without a separator is matched against the
// name part of a nested path ('*' also runs over separators).
std::string maskFor(const std::string &path, const char *wildcard)
{
    bool pathNested = path.find('/') != std::string::npos;
    bool wildSep = strchr(wildcard, '/') != nullptr;
    if (pathNested && !wildSep)
        return std::string("*/").append(wildcard);
    return wildcard;
}

// Whether a path of the scan matches. With VUQ_SCAN_LITERALDIR the scanned directory (`root`
// bytes of the path, its separator included) is no part of what is matched.
bool pathMatches(const std::string &path, size_t root, const char *wildcard, int scanFlags, int level)
{
    std::string nestedMask;
    const char *mask = wildcard;
    const char *text = path.c_str();
    if ((scanFlags & VUQ_SCAN_LITERALDIR) != 0 && root > 0) {
        text += root;
    } else {
        nestedMask = maskFor(path, wildcard);
        mask = nestedMask.c_str();
    }
    // A lone '*' matches every text, whatever its case: the matcher's copies of the two are
    // spared where no trace shows the match.
    if (level <= 6 && mask[0] == '*' && mask[1] == 0)
        return true;
    int match = vuq_osdep_matchFilename(mask, text);
    if (level > 6) {
        printf("vuq_os2_makeFileList: %d = match('%s', '%s')\n", match, mask, text);
        fflush(stdout);
    }
    return match != 0;
}

// The listing made from a reading, which it consumes. None when the name is no directory, cannot
// be read (s_openError says why) or memory runs out.
vuq_os2_dirlist *buildListing(vuq_os2_listingRead *r)
{
    if (!r->isDirectory)
        return nullptr;
    if (r->readRc != 0) {
        s_openError = r->readRc;
        return nullptr;
    }
    vuq_host_namelist &names = r->names;
    auto *list = static_cast<vuq_os2_dirlist *>(calloc(1, sizeof(vuq_os2_dirlist)));
    if (!list) {
        vuq_host_freeNames(&names);
        return nullptr;
    }
    vuq_os2_direntry *last = nullptr;
    for (uint32_t i = 0; i < names.count; i++) {
        auto *e = static_cast<vuq_os2_direntry *>(calloc(1, sizeof(vuq_os2_direntry)));
        char *copy = e ? strdup(names.names[i]) : nullptr;
        if (!e || !copy) {
            free(e);
            freeDirList(list->pFirstEntry);
            free(list);
            vuq_host_freeNames(&names);
            return nullptr;
        }
        e->entryName = copy;
        // Size and attributes of the entry itself, a link not followed.
        const vuq_host_status &est = names.status[i];
        if (est.kind != VUQ_HOST_KIND_MISSING) {
            e->entrySize = uint32_t(est.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : est.size);
            e->entryAttr = est.attributes;
            e->status = est;
            e->statusKnown = true;
        }
        if (last)
            last->pNextEntry = e;
        else
            list->pFirstEntry = e;
        last = e;
    }
    vuq_host_freeNames(&names);
    list->pCurrEntry = list->pFirstEntry;
    return list;
}

// The reading of the listing of `dir`, taken from the read-ahead when a thread has made it
// (with the jobs of its subdirectories in *below), else made here.
void readForScan(const char *dir, uint16_t hidden, vuq_os2_listingJob *job, vuq_os2_listingRead *r,
                 std::vector<vuq_os2_listingJob *> *below)
{
    s_searchAttr = hidden ? 0x16 : 0x10;
    s_openError = 0;
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_opendir - startup (with '%s')\n", dir ? dir : "");
        fflush(stdout);
    }
    if (!dir || !*dir)
        return;
    std::string name = vuq_os2_listingName(dir);
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_opendir: dir modified to '%s'\n", name.c_str());
        fflush(stdout);
    }
    vuq_os2_scanAheadTake(s_listingsAhead, job, name, r, below);
}

// vuq_os2_opendir: the listing of a directory read here.
vuq_os2_dirlist *openListing(const char *dir, uint16_t hidden)
{
    vuq_os2_listingRead r;
    readForScan(dir, hidden, nullptr, &r, nullptr);
    return buildListing(&r);
}

int scanDirectory(const char *dir, size_t root, const char *wildcard, int scanFlags,
                  vuq_file_list *list, uint32_t *count, const std::string &place, vuq_os2_listingJob *job);

// What the scan expects a name to be stored as (the stored form of its directory's path, then
// the name), with that text's CRC-32: the list's name hash needs the CRC of the stored name, and
// the scan has made it already to load the hash chain ahead.
struct nameHint {
    const std::string *prefix;
    const char *name;
    size_t nameLen;
    uint32_t crc;

    // True with the CRC in *crc when the entry's stored name is the text expected.
    bool names(const vuq_file_entry *entry, uint32_t *crcOut) const
    {
        size_t p = prefix->size();
        if (entry->filenameUTF8 == nullptr || entry->lenUTF8 != p + nameLen ||
            memcmp(entry->filenameUTF8, prefix->data(), p) != 0 ||
            memcmp(entry->filenameUTF8 + p, name, nameLen) != 0)
            return false;
        *crcOut = crc;
        return true;
    }
};

void addToFileList(vuq_file_entry **entryOut, const char *name, uint32_t attributes, vuq_file_list *list,
                   const nameHint *hint);

// Bytes of every scanned name that name the directory the scan started in (with its '/').
uint16_t s_baseLength = 0;

// The statuses the scan kept, numbered from 1, in blocks that never move once made: threads
// that open the files later read them while the main thread may still be keeping more.
constexpr uint32_t SEEN_BLOCK = 1024; // statuses a block (56 KiB)
constexpr uint32_t SEEN_BLOCKS = 65536;
vuq_scan_seen *s_seenBlocks[SEEN_BLOCKS];
uint32_t s_seenCount = 0;

// Room for the next status and its number.
vuq_scan_seen *newSeen(uint32_t *number)
{
    const uint32_t n = s_seenCount;
    if (n / SEEN_BLOCK >= SEEN_BLOCKS)
        vuq_outOfMemory("vuq_os2_makeFileList: Error: too many files to keep what the scan saw of them\n");
    vuq_scan_seen *&block = s_seenBlocks[n / SEEN_BLOCK];
    if (block == nullptr) {
        block = static_cast<vuq_scan_seen *>(
            vuq_calloc_lasting(SEEN_BLOCK * sizeof(vuq_scan_seen), "vuq_os2_makeFileList: scan status"));
        if (block == nullptr)
            vuq_outOfMemory("vuq_os2_makeFileList: Error: couldn't allocate memory for the scan status\n");
    }
    s_seenCount = n + 1;
    *number = n + 1;
    return &block[n % SEEN_BLOCK];
}

// Keeps what the scan saw with the entry: reading it later must meet the same file.
void keepScanStatus(vuq_file_entry *entry, const vuq_host_status &st)
{
    if (entry == nullptr || entry->action == VUQ_ACTION_FAILED)
        return;
    uint32_t number = 0;
    vuq_scan_seen &s = *newSeen(&number);
    entry->scan.kind = uint8_t(st.kind);
    entry->scan.baseLength = s_baseLength;
    entry->scan.seenNo = number;
    s.mode = st.mode;
    s.device = st.device;
    s.inode = st.inode;
    s.size = st.size;
    s.atime = st.atime;
    s.mtime = st.mtime;
    s.ctime = st.ctime;
}

// One name of a listing: taken, recursed into, or skipped with its message. Adds to *running.
// `known` is the status the directory listing read for the name, or none.
// The name is at position `at` of the listing of the directory at `place` in the walk; `job` is
// the listing of the path queued to be read ahead, or none.
void scanName(const std::string &path, size_t root, const char *wildcard, int scanFlags,
              vuq_file_list *list, uint32_t *running, const vuq_host_status *known,
              const std::string &place, uint32_t at, vuq_os2_listingJob *job, const nameHint *hint)
{
    int level = vuq_getDebugLevel();
    vuq_host_status st;
    // The listing has read every name's status already: one lstat per entry.
    int rc = 0;
    if (known != nullptr)
        st = *known;
    else
        rc = vuq_host_lstat(path.c_str(), &st);
    if (rc != 0) {
        fprintf(stderr, "warning: skipping '%s': %s\n", path.c_str(), vuq_host_errorText(rc));
        fflush(stderr);
        return;
    }
    uint32_t attr = st.attributes;
    if (level > 4) {
        // The attribute query with its own trace; the bits are those of the status just read.
        vuq_os2_getFileMode(path.c_str());
        printf("result of vuq_os2_getFileMode(): ulAttr = %ld\n", long(attr));
        fflush(stdout);
    }
    bool isDir = st.kind == VUQ_HOST_KIND_DIRECTORY;
    if (isDir && (scanFlags & VUQ_SCAN_RECURSE)) {
        vuq_file_entry *entry = nullptr;
        addToFileList(&entry, path.c_str(), attr, list, hint);
        if (!entry)
            return;
        keepScanStatus(entry, st);
        if (entry->action == VUQ_ACTION_FAILED)
            return; // its name cannot be stored, nor can any name below it
        if (level > 6) {
            printf("vuq_os2_makeFileList: next dir:  %s(0x%lX)\n", path.c_str(), (unsigned long)attr);
            fflush(stdout);
        }
        uint32_t below = 0;
        scanDirectory(path.c_str(), root, wildcard, scanFlags, list, &below,
                      s_listingsAhead != nullptr ? vuq_os2_scanAheadPlaceBelow(place, at) : std::string(),
                      job);
        entry->noOfFilesInDir = below;
        if (level > 4) {
            printf("vuq_os2_makeFileList: dir %s has %lu files to archive\n", path.c_str(),
                   (unsigned long)below);
            fflush(stdout);
        }
        *running += below;
        return;
    }
    if (!pathMatches(path, root, wildcard, scanFlags, level)) {
        if (level > 6) {
            printf("skip file: %s(0x%lX)\n", path.c_str(), (unsigned long)attr);
            fflush(stdout);
        }
        return;
    }
    if (!isDir && st.kind != VUQ_HOST_KIND_FILE) {
        // Links are not archived (and never followed); FIFOs, sockets and devices have no data
        // that could be restored.
        fprintf(stderr, "warning: skipping %s '%s'\n", vuq_osdep_skippedKind(st.kind, st.mode), path.c_str());
        fflush(stderr);
        return;
    }
    if (level > 6) {
        printf("next file: %s(0x%lX)\n", path.c_str(), (unsigned long)attr);
        fflush(stdout);
    }
    vuq_file_entry *entry = nullptr;
    addToFileList(&entry, path.c_str(), attr, list, hint);
    keepScanStatus(entry, st);
    if (entry && entry->action != VUQ_ACTION_FAILED)
        (*running)++;
}

int scanDirectory(const char *dir, size_t root, const char *wildcard, int scanFlags,
                  vuq_file_list *list, uint32_t *count, const std::string &place, vuq_os2_listingJob *job)
{
    int level = vuq_getDebugLevel();
    vuq_trace(4, "vuq_os2_makeFileList - startup\n");
    fflush(stdout);
    if (level > 4) {
        printf("vuq_os2_makeFileList arguments:\n");
        printf("- dir:              '%s'\n", dir);
        printf("- wildcard:         '%s'\n", wildcard);
        printf("- doFlags:          '%d'\n", scanFlags);
        printf("- pFileList:        '%lX'\n", (unsigned long)(uintptr_t)list);
        fflush(stdout);
    }
    uint32_t running = 0;
    bool here = dir[0] == 0 || strcmp(dir, ".") == 0;
    // An empty directory text means the current directory; its paths are the names alone.
    // One job per name of the reading (none for a name that is no directory), in its order.
    vuq_os2_listingRead r;
    std::vector<vuq_os2_listingJob *> jobs;
    readForScan(here ? "." : dir, (scanFlags & VUQ_SCAN_HIDDEN) ? 1 : 0, job, &r, &jobs);
    bool jobsMade = !jobs.empty(); // by the thread that read it
    if (!r.isDirectory || r.readRc != 0) {
        if (r.isDirectory) {
            s_openError = r.readRc;
            fprintf(stderr, "vuq_os2_makeFileList: Error: cannot read directory '%s': %s\n", dir,
                    vuq_host_errorText(s_openError));
            fflush(stderr);
        } else {
            printf("vuq_os2_makeFileList: Error: %s is no directory\n", dir);
        }
        vuq_os2_scanAheadDrop(s_listingsAhead, &jobs, nullptr);
        vuq_host_freeNames(&r.names);
        *count = 0;
        vuq_trace(4, "vuq_os2_makeFileList - finished\n");
        fflush(stdout);
        return 0;
    }
    if (level > 1) {
        printf("scanning directory '%s'\n", dir);
        fflush(stdout);
    }
    size_t dirLen = here ? 0 : strlen(dir);
    bool withSeparator = dirLen > 0 && dir[dirLen - 1] != '/';
    if ((scanFlags & VUQ_SCAN_RECURSE) != 0 && !jobsMade)
        vuq_os2_scanAheadSubmit(s_listingsAhead, r, dir, dirLen, withSeparator, place, &jobs);
    const vuq_host_namelist &names = r.names;
    // Every path of this directory is built in one buffer: its prefix stays, each name replaces
    // the one before.
    std::string path(dir, dirLen);
    if (withSeparator)
        path.push_back('/');
    const size_t prefixLen = path.size();
    // Each name goes into the list's name hash, whose chains are cache misses: the chain of the
    // name after next is asked for, the next one's loaded, while this one is added. The CRC-32
    // that finds the chain is made from the stored form of this directory's path and the name,
    // and is handed on to the hash when the entry's stored name is that text. Where calls are
    // counted (debug levels above 0) the hash makes its own and the hint is that of the path.
    const bool hinted = !vuq_serialAtThisDebugLevel();
    std::string stored;
    uint32_t prefix;
    if (hinted) {
        stored = path;
        vuq_util_cleanIntPath(stored.data());
        stored.resize(strlen(stored.c_str()));
        if (!stored.empty())
            stored.push_back('/');
        prefix = vuq_crc32(0, stored.data(), stored.size());
    } else {
        prefix = withSeparator ? vuq_crc32(vuq_crc32(0, dir, dirLen), "/", 1) : vuq_crc32(0, dir, dirLen);
    }
    auto crcOf = [prefix, &names](uint32_t i) {
        return vuq_crc32(prefix, names.names[i], strlen(names.names[i]));
    };
    uint32_t crcs[3] = {0, 0, 0}; // of name i at i % 3
    if (hinted && names.count > 0)
        crcs[0] = crcOf(0);
    crcs[1] = names.count > 1 ? crcOf(1) : 0;
    if (names.count > 0)
        vuq_list_hashPrefetchSlot(list->pFileHash, list->fileHashSize, crcs[1]);
    for (uint32_t i = 0; i < names.count; i++) {
        const char *name = names.names[i];
        if (i + 1 < names.count) {
            vuq_list_hashPrefetch(list->pFileHash, list->fileHashSize, crcs[(i + 1) % 3]);
            if (i + 2 < names.count) {
                crcs[(i + 2) % 3] = crcOf(i + 2);
                vuq_list_hashPrefetchSlot(list->pFileHash, list->fileHashSize, crcs[(i + 2) % 3]);
            }
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        size_t nameLen = strlen(name);
        path.resize(prefixLen);
        path.append(name, nameLen);
        const vuq_host_status &known = names.status[i];
        nameHint hint{&stored, name, nameLen, crcs[i % 3]};
        scanName(path, root, wildcard, scanFlags, list, &running,
                 known.kind != VUQ_HOST_KIND_MISSING ? &known : nullptr, place, i,
                 i < jobs.size() ? jobs[i] : nullptr, hinted ? &hint : nullptr);
    }
    vuq_os2_scanAheadDrop(s_listingsAhead, &jobs, &r.names);
    *count = running;
    vuq_trace(4, "vuq_os2_makeFileList - finished\n");
    fflush(stdout);
    return 0;
}

} // namespace

// ---- directory reader ----

vuq_os2_dirlist *vuq_os2_opendir(const char *dir, uint16_t hidden)
{
    return openListing(dir, hidden);
}

vuq_os2_dirent *vuq_os2_readdir(vuq_os2_dirlist *list)
{
    static vuq_os2_dirent record;
    vuq_os2_direntry *e = nextEntry(list);
    if (!e)
        return nullptr;
    memset(&record, 0, sizeof record);
    // Linux names have at most 255 bytes; the record holds 259.
    size_t len = strnlen(e->entryName, sizeof record.entryName - 1);
    memcpy(record.entryName, e->entryName, len);
    record.recordLength = uint32_t(len);
    record.nameLength = uint32_t(len);
    record.entrySize = e->entrySize;
    record.entryAttr = e->entryAttr;
    record.entryTime = e->entryTime;
    record.entryDate = e->entryDate;
    return &record;
}

char *vuq_os2_readd(vuq_os2_dirlist *list)
{
    vuq_os2_dirent *record = vuq_os2_readdir(list);
    return record ? record->entryName : nullptr;
}

void vuq_os2_closedir(vuq_os2_dirlist *list)
{
    if (!list)
        return;
    freeDirList(list->pFirstEntry);
    free(list);
}

int vuq_os2_IsFileSystemFAT(const char *path)
{
    (void)path;
    return 0; // names on Linux file systems are never folded to lower case
}

// ---- scan ----

int vuq_os2_makeFileList(const char *dir, const char *wildcard, int scanFlags, vuq_file_list *list,
                         uint32_t *count)
{
    uint32_t dummy = 0;
    if (!count)
        count = &dummy;
    if (!dir || !wildcard || !list) {
        fputs("vuq_os2_makeFileList: Error: cannot work with a NULL pointer\n", stdout);
        fflush(stdout);
        *count = 0;
        return 0;
    }
    // The paths of the current directory are the names alone: nothing to leave out of a match.
    bool here = dir[0] == 0 || strcmp(dir, ".") == 0;
    size_t dirLen = strlen(dir);
    size_t root = here ? 0 : dirLen + (dir[dirLen - 1] == '/' ? 0 : 1);
    s_baseLength = root <= 0xFFFF ? uint16_t(root) : 0;
    s_listingsAhead = vuq_os2_scanAheadStart(scanFlags, list->pFileHash);
    int rc = scanDirectory(dir, root, wildcard, scanFlags, list, count, std::string(), nullptr);
    vuq_os2_scanAhead *ahead = s_listingsAhead;
    s_listingsAhead = nullptr;
    vuq_os2_scanAheadStop(ahead);
    return rc;
}

const vuq_scan_seen *vuq_osdep_scanSeen(const vuq_scan_status &scan)
{
    const uint32_t n = scan.seenNo;
    if (n == 0 || (n - 1) / SEEN_BLOCK >= SEEN_BLOCKS)
        return nullptr;
    const vuq_scan_seen *block = s_seenBlocks[(n - 1) / SEEN_BLOCK];
    return block != nullptr ? &block[(n - 1) % SEEN_BLOCK] : nullptr;
}

const char *vuq_osdep_skippedKind(int kind, uint32_t mode)
{
    if (kind == VUQ_HOST_KIND_SYMLINK)
        return "symbolic link";
    switch (mode & 0170000) { // the file type bits of the status mode
    case 0010000:
        return "FIFO";
    case 0140000:
        return "socket";
    case 0020000:
        return "character device";
    case 0060000:
        return "block device";
    default:
        return "file of another kind";
    }
}

int vuq_osdep_makeFileList(const char *dir, const char *wildcard, int scanFlags, vuq_file_list *list,
                           uint32_t *count)
{
    return vuq_os2_makeFileList(dir, wildcard, scanFlags, list, count);
}

namespace {

void addToFileList(vuq_file_entry **entryOut, const char *name, uint32_t attributes, vuq_file_list *list,
                   const nameHint *hint)
{
    // Called for every name of a scan: the stream is flushed where a trace line was written.
    vuq_trace(4, "vuq_osdep_addFileToFileList - startup\n");
    if (vuq_getDebugLevel() > 4)
        fflush(stdout);
    if (entryOut)
        *entryOut = nullptr;
    if (!name || !list) {
        fputs("vuq_osdep_addFileToFileList: Error: cannot work with a NULL pointer\n", stdout);
        fflush(stdout);
        return;
    }
    auto *entry = static_cast<vuq_file_entry *>(
        vuq_fe_lastingRecord(sizeof(vuq_file_entry), "vuq_osdep_addFileToFileList"));
    if (!entry)
        vuq_outOfMemory("vuq_osdep_addFileToFileList: Error: couldn't allocate memory for new file in file list\n");
    // The whole name is kept: a cut name would be archived as another file.
    size_t len = strlen(name);
    entry->filenameExt =
        vuq_fe_lastingName(name, len, len + 1, "vuq_osdep_addFileToFileList: couldn't allocate memory for filename\n");
    entry->lenExt = uint16_t(len > 0xFFFF ? 0xFFFF : len);
    entry->attributes = attributes;
    entry->pNextFile = nullptr;
    entry->noOfFilesInDir = 0;
    // A name that no archive record can hold (its UTF-8 form may be longer than the name) is
    // never cut and stored as another name: the entry joins the list as failed, so that the run
    // lists it and does not end as a success. It is not hashed: no other entry can be it.
    if (vuq_fe_makeFilenameUTF8(entry) != 0 || !entry->filenameUTF8 ||
        entry->lenUTF8 > VUQ_FERECORD_MAXNAME) {
        fprintf(stderr, "warning: skipping '%s': name longer than %d bytes\n", name,
                VUQ_FERECORD_MAXNAME);
        fflush(stderr);
        if (!entry->filenameUTF8) {
            auto *raw = static_cast<char *>(
                vuq_callocOrExit(len + 1, 1, "vuq_osdep_addFileToFileList: filenameUTF8",
                                 "vuq_osdep_addFileToFileList: couldn't allocate memory for filename\n"));
            memcpy(raw, name, len + 1);
            entry->filenameUTF8 = raw;
            entry->lenUTF8 = entry->lenExt;
        }
        char remark[96];
        snprintf(remark, sizeof remark, "name longer than %d bytes in the archive", VUQ_FERECORD_MAXNAME);
        vuq_fe_addRemark(entry, remark);
        entry->action = VUQ_ACTION_FAILED;
    } else if (entry->lenUTF8 == 0) {
        // Nothing is left of the name once it is made relative (".", "..", "/"): no entry can be
        // stored under it. The caller says why.
        vuq_fe_addRemark(entry, "no name is left to store it under");
        entry->action = VUQ_ACTION_FAILED;
    } else {
        entry->action = VUQ_ACTION_ADD;
    }
    uint32_t crc = 0;
    if (hint != nullptr && hint->names(entry, &crc)) {
        vuq_list_addToFileListCRC(list, entry, crc);
        if (entry->action == VUQ_ACTION_ADD)
            vuq_list_addFileToHashCRC(list, entry, crc);
    } else {
        vuq_list_addToFileList(list, entry);
        if (entry->action == VUQ_ACTION_ADD)
            vuq_list_addFileToHash(list, entry);
    }
    if (entryOut)
        *entryOut = entry;
    vuq_trace(4, "vuq_osdep_addFileToFileList - finished\n");
    if (vuq_getDebugLevel() > 4)
        fflush(stdout);
}

} // namespace

void vuq_osdep_addFileToFileList(vuq_file_entry **entryOut, const char *name, uint32_t attributes,
                                 vuq_file_list *list)
{
    addToFileList(entryOut, name, attributes, list, nullptr);
}
