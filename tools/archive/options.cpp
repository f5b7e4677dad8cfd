// options.cpp -- vuqarchive: start-up lines, the command line's word loop, options and mask files
//
// Words are taken strictly from left to right and take effect at once: a file word is turned
// into file-list entries when it is met, with the scan settings given before it, and an exclude
// word marks only the entries already in the list.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/archive.h"
#include "tools/common/numbers.h"
#include "tools/common/startup.h"

// The longest wait after each file that -w takes (it is kept in an int).
static constexpr uint64_t MAX_WAIT_MILLIS = 2147483647;

void arc_startup(vuq_arc_run *run)
{
    run->startTime = vuq_tool_startup("VUQArchive");
}

static void printUsage()
{
    static const char *const lines[] = {
        "usage:\n",
        "vuqarchive <archiv> -n<name> [options] [-d<level>] [-w<millis>] <files>\n",
        "                    [-x|i <files>] [-i@<file>] [-x@<file>]\n",
        "    List of all parameters and options:\n",
        "    -h:           this help text\n",
        "    <archiv>:     name of VUQ archive file\n",
        "    <files>:      filename(s), wildcards are * and ?\n",
        "                  (use double quotes for unix)\n",
        "    -n[<\"name\">]: create a *n*ew chapter with name <\"name\">\n",
        "    -l:           add files to *l*ast chapter\n",
        "    -r:           *r*ecurse into subdirectories (don't archive empty dirs)\n",
        "    -R:           like -r, archive empty dirs also\n",
        "    -s:           add hidden and *s*ystem files\n",
        "    -cx:          *c*ompare files e*x*actly (default)\n",
        "                  (slowest speed, exact test)\n",
        "    -cm:          *c*ompare files by their *m*d5\n",
        "                  (medium speed, exact test)\n",
        "    -cc:          *c*ompare files by their block *c*rcs\n",
        "                  (faster than -cm, but risk of 1:4294967296\n",
        "                   to miss a change in the file)\n",
        "    -cf:          *c*ompare files *f*ast\n",
        "                  (lightning speed, exact test if all OS conform)\n",
        "    -X:           ignore e*X*tra data (e.g. OS/2 EAs)\n",
        "    -x <files>:   e*x*clude following files\n",
        "    -i <files>:   *i*nclude following files\n",
        "    -x@<file>:    e*x*clude file(mask)s listed in <file>\n",
        "    -i@<file>:    *i*nclude file(mask)s listed in <file>\n",
        "    -t<yyyymmddhhmmss>  set chapter creation *t*ime\n",
        "    -m<text>:     add a co*m*ment (max 79 chars) for this chapter\n",
        "    -d<level>:    set *d*ebug level 1..9\n",
        "    -w<millis>:   *w*ait <millis> milliseconds after each file\n",
    };
    for (const char *line : lines)
        fputs(line, stdout);
    fflush(stdout);
}

// A value of -n or -m: the rest of the word, without its enclosing double quotes, cut to the
// field (the chapter keeps fewer characters still).
static void takeQuotedValue(char *field, size_t size, const char *value)
{
    size_t len = strlen(value);
    if (len > 0 && value[0] == '"') {
        value++;
        len = len >= 2 ? len - 2 : 0;
    }
    if (len >= size)
        len = size - 1;
    memcpy(field, value, len);
    field[len] = '\0';
}

char set_option(const char *word)
{
    const bool trace = vuq_getDebugLevel() > 2;
    char letter = 0;
    for (const char *p = word + 1; *p != '\0'; p++) {
        letter = *p;
        const char *rest = p + 1;
        switch (letter) {
        case 'R':
            if (trace)
                printf("set_option: recurse, empty directories also\n");
            opt_recursive = VUQ_SCAN_RECURSE;
            opt_emptyDirs = 1;
            break;
        case 'X':
            if (trace)
                printf("set_option: clear flag for extra data\n");
            opt_extraData = 0;
            break;
        case 'c':
            if (trace)
                printf("set_option: set compare method\n");
            switch (*rest) {
            case 'x': opt_compareMethod = VUQ_COMPARE_EXACT; break;
            case 'f': opt_compareMethod = VUQ_COMPARE_FAST; break;
            case 'c': opt_compareMethod = VUQ_COMPARE_CRC; break;
            case 'm': opt_compareMethod = VUQ_COMPARE_MD5; break;
            default: break;
            }
            return letter;
        case 'd':
            if (trace)
                printf("set_option: set debug level\n");
            if (*rest >= '0' && *rest <= '9')
                vuq_setDebugLevel(*rest - '0');
            return letter;
        case 'i':
            if (trace)
                printf("set_option: include files\n");
            opt_excludeMode = 0;
            break;
        case 'l':
            if (trace)
                printf("set_option: use last chapter\n");
            opt_lastChapter = 1;
            chapterName[0] = '\0';
            break;
        case 'm':
            if (trace)
                printf("set_option: chapter comment\n");
            takeQuotedValue(chapterComment, sizeof chapterComment, rest);
            return letter;
        case 'n':
            if (trace)
                printf("set_option: use new chapter\n");
            opt_newChapter = 1;
            if (*rest == '\0') {
                time_t now = time(nullptr);
                char stamp[64];
                strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", localtime(&now));
                snprintf(chapterName, sizeof chapterName, "BAK %s", stamp);
            } else {
                takeQuotedValue(chapterName, sizeof chapterName, rest);
            }
            return letter;
        case 'r':
            if (trace)
                printf("set_option: recurse into subdirectory\n");
            opt_recursive = VUQ_SCAN_RECURSE;
            opt_emptyDirs = 0;
            break;
        case 's':
            if (trace)
                printf("set_option: add hidden fields\n");
            opt_hidden = VUQ_SCAN_HIDDEN;
            break;
        case 't':
            if (trace)
                printf("set_option: chapter timestamp\n");
            opt_chapterTime = 1;
            snprintf(chapterTimestamp, sizeof chapterTimestamp, "%s", rest);
            return letter;
        case 'w': {
            if (trace)
                printf("set_option: wait after each file\n");
            uint64_t millis = 0;
            if (vuq_number_parse(rest, MAX_WAIT_MILLIS, &millis) == VUQ_NUMBER_OK)
                opt_waitMillis = int(millis);
            return letter;
        }
        case 'x':
            if (trace)
                printf("set_option: exclude files\n");
            opt_excludeMode = 1;
            break;
        case 'y':
            if (trace)
                printf("set_option: store symbolic links as the link instead of the referenced "
                       "file\n");
            opt_arcsymlinks = 1;
            opt_hidden = 0x40;
            break;
        default:
            printf("set_option: ignoring unknown option '%c'\n", letter);
            break;
        }
        fflush(stdout);
    }
    fflush(stdout);
    return letter;
}

// Copies a name as typed into a buffer of the tool, refusing names the buffers cannot hold
// (a cut name would archive other files than the ones meant).
static void takeName(char *buffer, size_t size, const char *name, const char *what)
{
    if (strlen(name) >= size) {
        fprintf(stderr, "Error: %s '%.60s...' is longer than %d characters\n", what, name,
                VUQ_ARC_NAMELEN);
        fflush(stderr);
        arc_exit(VUQ_MSG_NOTOK);
    }
    strcpy(buffer, name);
}

int arc_directoryReadError(const char *path, uint32_t *mtime)
{
    vuq_host_status status;
    if (vuq_host_stat(path, &status) != 0 || status.kind != VUQ_HOST_KIND_DIRECTORY)
        return 0;
    vuq_host_namelist names{};
    int rc = vuq_host_readDirectory(path, &names);
    if (rc == 0 && names.count > 0) {
        // Names that can be listed but not looked at (a directory without search permission)
        // are each skipped by the scan: the directory was not read either.
        std::string first = std::string(path) + (path[0] != '\0' && path[strlen(path) - 1] == '/' ? "" : "/") +
                            names.names[0];
        vuq_host_status entry;
        int error = vuq_host_lstat(first.c_str(), &entry);
        if (error != 0 && error != -VUQ_HOST_ENOENT)
            rc = error;
    }
    vuq_host_freeNames(&names);
    if (rc != 0 && mtime != nullptr)
        *mtime = uint32_t(status.mtime);
    return rc;
}

void arc_failUnreadableDirectory(vuq_file_entry *pEntry, int error, uint32_t mtime)
{
    char remark[160];
    snprintf(remark, sizeof remark, "cannot read directory: %s", vuq_host_errorText(error));
    pEntry->action = VUQ_ACTION_FAILED;
    pEntry->mtime = mtime;
    pEntry->lenOri = 0;
    vuq_fe_addRemark(pEntry, remark);
}

// After a scan of `directory`: when the scan could not read it, the directory's list entry (made
// when the list has none) fails, so that the run reports it and does not end as a success. The
// scan has already said why on standard error.
static void checkScannedDirectory(const char *directory, vuq_file_list *pList)
{
    uint32_t mtime = 0;
    int error = arc_directoryReadError(directory, &mtime);
    if (error == 0)
        return;
    vuq_file_entry *made = nullptr;
    vuq_osdep_addFileToFileList(&made, directory, VUQ_ATTR_DIRECTORY, pList);
    if (made == nullptr)
        return;
    // An entry of that name already in the list is the one the run walks.
    vuq_file_entry *linked = pList->pFileHash != nullptr ? vuq_list_hashFind(pList->pFileHash, pList->fileHashSize, made) : nullptr;
    arc_failUnreadableDirectory(linked != nullptr ? linked : made, error, mtime);
}

namespace {

// A file word in the form it is read from the disk and stored under. Empty and "." components
// are gone, an inner ".." is resolved, leading ".." components are counted (they stay on the disk
// path and leave the stored name).
struct FileWord {
    bool absolute = false;
    int leadingUp = 0;
    std::vector<std::string> parts;
    std::string refusal; // why the word cannot be taken; empty when it can

    std::string disk(size_t count) const
    {
        std::string path = absolute ? "/" : "";
        for (int i = 0; i < leadingUp; i++)
            path += i + 1 < leadingUp || count > 0 ? "../" : "..";
        for (size_t i = 0; i < count; i++) {
            path += parts[i];
            if (i + 1 < count)
                path += '/';
        }
        return path.empty() ? "." : path;
    }
    std::string disk() const { return disk(parts.size()); }
};

bool hasWildcard(const FileWord &w)
{
    for (const std::string &part : w.parts)
        if (part.find_first_of("*?[") != std::string::npos)
            return true;
    return false;
}

FileWord readFileWord(const char *word)
{
    FileWord w;
    w.absolute = word[0] == '/';
    const char *p = word;
    while (*p != '\0') {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? size_t(end - p) : strlen(p);
        std::string part(p, len);
        p += len;
        if (*p == '/')
            p++;
        if (part.empty() || part == ".")
            continue;
        if (part != "..") {
            w.parts.push_back(part);
            continue;
        }
        if (w.parts.empty()) {
            if (!w.absolute) // the parent of "/" is "/"
                w.leadingUp++;
            continue;
        }
        // "x/y/.." is x only when x and y are directories of their own: after a link anywhere
        // before it, ".." is the parent of the link's target, and after anything else nothing.
        // (lstat follows links in the inner components, so each head is looked at by itself.)
        for (size_t head = 1; head <= w.parts.size(); head++) {
            std::string before = w.disk(head);
            vuq_host_status st;
            if (vuq_host_lstat(before.c_str(), &st) != 0 || st.kind != VUQ_HOST_KIND_DIRECTORY) {
                w.refusal = "holds '..' after '" + before + "', which is no directory (but a link, "
                            "another kind of file or nothing): it cannot be told which path is meant";
                return w;
            }
        }
        w.parts.pop_back();
    }
    if (w.parts.empty() && w.leadingUp > 0)
        w.refusal = "leaves no name to store once its leading '../' are removed";
    return w;
}

// A word that names nothing archivable: reported by the caller, listed as failed at the end, and
// the run does not end as a success.
void failWord(const char *name, const char *remark, vuq_file_list *pList, uint32_t mtime = 0)
{
    vuq_file_entry *made = nullptr;
    vuq_osdep_addFileToFileList(&made, name, 0, pList);
    if (made == nullptr)
        return;
    vuq_file_entry *linked = pList->pFileHash != nullptr ? vuq_list_hashFind(pList->pFileHash, pList->fileHashSize, made) : nullptr;
    vuq_file_entry *entry = linked != nullptr ? linked : made;
    entry->action = VUQ_ACTION_FAILED;
    entry->lenOri = 0; // nothing of it is archived (a link's target least of all)
    entry->mtime = mtime;
    vuq_fe_addRemark(entry, remark);
}

int scanWithTrace(const char *word, const std::string &directory, const std::string &wildcard,
                  vuq_file_list *pList, uint32_t *matched = nullptr)
{
    const int level = vuq_getDebugLevel();
    if (level > 7)
        printf("'%s' splitted into '%s' and '%s'\n", word, directory.c_str(), wildcard.c_str());
    if (level > 1) {
        vuq_printTimeMillis();
        printf("adding files '%s' to filelist\n", word);
    }
    if (level > 4)
        printf("vuq_archive: flags: hidden = %d, recursive = %d\n", opt_hidden, opt_recursive);
    fflush(stdout);
    uint32_t count = 0;
    int rc = vuq_osdep_makeFileList(directory.c_str(), wildcard.c_str(),
                                    opt_recursive | opt_hidden | VUQ_SCAN_LITERALDIR, pList, &count);
    if (matched != nullptr)
        *matched = count;
    return rc;
}

} // namespace

int addFileMaskToList(char *name, vuq_file_list *pList)
{
    const int level = vuq_getDebugLevel();
    FileWord word = readFileWord(name);
    if (!word.refusal.empty()) {
        fprintf(stderr, "Error: '%s' %s\n", name, word.refusal.c_str());
        fflush(stderr);
        failWord(name, "refused: cannot be stored under one name", pList);
        return 0;
    }
    if (word.leadingUp > 0) {
        fprintf(stderr, "warning: removing leading '../' from the names stored for '%s'\n", name);
        fflush(stderr);
    }
    const std::string disk = word.disk();
    vuq_host_status st;
    int rc = vuq_host_lstat(disk.c_str(), &st);
    if (rc == 0) {
        // The word exists: it is that path, whatever bytes it holds.
        if (level > 7)
            printf("'%s' exists on harddrive\n", name);
        if (st.kind == VUQ_HOST_KIND_FILE) {
            if (level > 1) {
                vuq_printTimeMillis();
                printf("adding file '%s' directly to filelist\n", name);
            }
            fflush(stdout);
            vuq_osdep_addFileToFileList(nullptr, disk.c_str(), st.attributes, pList);
            return 0;
        }
        if (st.kind != VUQ_HOST_KIND_DIRECTORY) {
            // Named, so its absence must not pass unnoticed: the scan's own message, and failed.
            const char *kind = vuq_osdep_skippedKind(st.kind, st.mode);
            fprintf(stderr, "warning: skipping %s '%s'\n", kind, disk.c_str());
            fflush(stderr);
            std::string remark = std::string(kind) + " not archived";
            failWord(disk.c_str(), remark.c_str(), pList,
                     st.mtime < 0 ? 0 : st.mtime > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.mtime));
            return 0;
        }
        if (level > 7)
            printf("'%s' is a dir therefore add '*' or '/*'\n", name);
        // "." or "/" has no name of its own to store: only what lies in it is archived.
        if (!word.parts.empty())
            vuq_osdep_addFileToFileList(nullptr, disk.c_str(), st.attributes, pList);
        rc = scanWithTrace(name, disk, "*", pList);
        checkScannedDirectory(disk.c_str(), pList);
        return rc;
    }
    if (word.parts.empty() || !hasWildcard(word)) {
        if (level > 7)
            printf("'%s' contains no wildcards\n", name);
        if (rc == -VUQ_HOST_ENOENT || rc == -VUQ_HOST_ENOTDIR) {
            // Nothing of that name, and nothing it could match: most likely a mistyped path. It
            // fails, so that the run lists it and does not end as a success.
            fprintf(stderr, "Error: '%s' does not exist\n", name);
            fflush(stderr);
            failWord(disk.c_str(), "no such file or directory", pList);
        } else {
            fprintf(stderr, "Error: cannot look at '%s': %s\n", name, vuq_host_errorText(rc));
            fflush(stderr);
            failWord(disk.c_str(), vuq_host_errorText(rc), pList);
        }
        return 0;
    }

    // Only a word that names nothing is a mask. Its directory is the longest head of it that is
    // a directory: taken literally, as it exists; the rest is matched below it.
    size_t head = word.parts.size() - 1;
    for (; head > 0; head--) {
        vuq_host_status dirStatus;
        if (vuq_host_stat(word.disk(head).c_str(), &dirStatus) == 0 &&
            dirStatus.kind == VUQ_HOST_KIND_DIRECTORY)
            break;
    }
    std::string wildcard;
    for (size_t i = head; i < word.parts.size(); i++)
        wildcard += (i > head ? "/" : "") + word.parts[i];
    const std::string directory = word.disk(head);
    uint32_t matched = 0;
    vuq_file_entry *lastBefore = pList->pLastFile;
    rc = scanWithTrace(name, directory, wildcard, pList, &matched);
    checkScannedDirectory(directory.c_str(), pList);
    if (matched == 0 && wildcard.find_first_of("*?") == std::string::npos) {
        // Only a set ('[...]') and it matched nothing: the word names nothing, and the
        // directories a recursive scan passed through are no reason to write a chapter.
        for (vuq_file_entry *e = lastBefore != nullptr ? lastBefore->pNextFile : pList->pFirstFile;
             e != nullptr; e = e->pNextFile)
            if (e->action == VUQ_ACTION_ADD)
                e->action = VUQ_ACTION_IGNORE;
        fprintf(stderr, "Error: '%s' does not exist\n", name);
        fflush(stderr);
        failWord(disk.c_str(), "no such file or directory", pList);
    }
    return rc;
}

// An exclude word: a path that exists leaves out the entry of that path (a directory's contents
// only when a mask says so); only a word that names nothing is a mask.
static void excludeWord(const char *word, vuq_file_list *pList)
{
    FileWord w = readFileWord(word);
    vuq_host_status st;
    if (w.refusal.empty() && vuq_host_lstat(w.disk().c_str(), &st) == 0) {
        const std::string disk = w.disk();
        for (vuq_file_entry *e = vuq_list_getFirstFile(pList); e != nullptr; e = vuq_list_getNextFile(pList))
            if (e->filenameExt != nullptr && disk == e->filenameExt)
                e->action = VUQ_ACTION_IGNORE;
        return;
    }
    // A mask is matched against the entries' paths as the scan made them: in the same form.
    std::string mask = w.refusal.empty() ? w.disk() : std::string(word);
    vuq_list_excludeFileMask(pList, mask.c_str());
}

void arc_stopWhenNothingToArchive(vuq_arc_run *run)
{
    vuq_file_list *list = &run->fileList;
    for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr; e = vuq_list_getNextFile(list))
        if (e->action == VUQ_ACTION_ADD)
            return;
    // A chapter cannot be removed again, and an empty one would be the next run's previous
    // chapter: the compare modes would find nothing in it and read every file again.
    for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr; e = vuq_list_getNextFile(list))
        if (e->action == VUQ_ACTION_FAILED)
            printf("error adding '%s': %s\n", e->filenameExt, e->remark != nullptr ? e->remark : "failed");
    printf("warning: nothing to archive ...\n");
    fflush(stdout);
    arc_exit(VUQ_MSG_NOTOK);
}

// Reads the mask file line by line in pieces of at most 259 characters (a longer line gives
// several pieces), without the line ends, and hands every piece to `take`.
static void forEachMaskLine(const char *maskFile, const char *word, vuq_file_list *pList,
                            void (*takePiece)(char *piece, vuq_file_list *pList))
{
    // An empty line, or one of only blanks, names nothing: as a mask it would take everything.
    auto take = [takePiece](char *piece, vuq_file_list *list) {
        if (piece[strspn(piece, " \t")] != '\0')
            takePiece(piece, list);
    };
    if (vuq_io_check_exist_file(maskFile, nullptr) != 0) {
        fprintf(stderr, "\nError: could not read filemasks from file '%s'\n", maskFile);
        fprintf(stderr, "ignoring '-%s@%s'\n\n", word, maskFile);
        fflush(stderr);
        return;
    }
    FILE *in = fopen(maskFile, "r");
    if (in == nullptr) {
        fprintf(stderr, "\nError: could not open file '%s': %s\n", maskFile, strerror(errno));
        fflush(stderr);
        return;
    }
    char piece[VUQ_ARC_NAMELEN + 3];
    size_t len = 0;
    bool pending = false; // a piece has begun (also an empty line counts)
    int c;
    while ((c = getc(in)) != EOF) {
        if (c == '\n') {
            piece[len] = '\0';
            while (len > 0 && piece[len - 1] == '\r')
                piece[--len] = '\0';
            take(piece, pList);
            len = 0;
            pending = false;
            continue;
        }
        if (len == VUQ_ARC_NAMELEN) {
            piece[len] = '\0';
            take(piece, pList);
            len = 0;
        }
        piece[len++] = char(c);
        pending = true;
    }
    if (pending) {
        piece[len] = '\0';
        while (len > 0 && piece[len - 1] == '\r')
            piece[--len] = '\0';
        take(piece, pList);
    }
    fclose(in);
}

static void includePiece(char *piece, vuq_file_list *pList)
{
    addFileMaskToList(piece, pList);
}

static void excludePiece(char *piece, vuq_file_list *pList)
{
    excludeWord(piece, pList);
}

void copyFileLinesToIncludeList(const char *maskFile, vuq_file_list *pList)
{
    forEachMaskLine(maskFile, "i", pList, includePiece);
}

void copyFileLinesToExcludeList(const char *maskFile, vuq_file_list *pList)
{
    forEachMaskLine(maskFile, "x", pList, excludePiece);
}

static void printResultingList(vuq_arc_run *run)
{
    const int level = vuq_getDebugLevel();
    if (level > 2)
        printf("resulting file list with %lu members:\n",
               (unsigned long)vuq_list_getFileCount(&run->fileList));
    if (level > 4) {
        for (vuq_file_entry *e = vuq_list_getFirstFile(&run->fileList); e != nullptr;
             e = vuq_list_getNextFile(&run->fileList)) {
            switch (e->action) {
            case VUQ_ACTION_IGNORE: printf("IGNORE  '%s'\n", e->filenameExt); break;
            case VUQ_ACTION_ADD: printf("ADD     '%s'\n", e->filenameExt); break;
            case VUQ_ACTION_UPDATE: printf("UPDATE  '%s'\n", e->filenameExt); break;
            case VUQ_ACTION_KEEP: printf("KEEP    '%s'\n", e->filenameExt); break;
            case VUQ_ACTION_EXTRACT: printf("EXTRACT '%s'\n", e->filenameExt); break;
            default: printf("[NONE]  '%s'\n", e->filenameExt); break;
            }
        }
    }
    if (level > 1) {
        vuq_printTimeMillis();
        printf("found %lu files and/or directories\n\n",
               (unsigned long)vuq_list_getFileCount(&run->fileList));
    }
    fflush(stdout);
}

bool arc_chapterTime(const char *text, uint32_t *seconds)
{
    if (strlen(text) != 14 || strspn(text, "0123456789") != 14)
        return false;
    auto field = [text](size_t from, size_t width) {
        int value = 0;
        for (size_t k = from; k < from + width; k++)
            value = value * 10 + (text[k] - '0');
        return value;
    };
    struct tm when {};
    when.tm_year = field(0, 4) - 1900;
    when.tm_mon = field(4, 2) - 1;
    when.tm_mday = field(6, 2);
    when.tm_hour = field(8, 2);
    when.tm_min = field(10, 2);
    when.tm_sec = field(12, 2);
    when.tm_isdst = 0;
    // mktime would move fields out of their range (a 31st of February, hour 24) into others.
    const int year = field(0, 4);
    const int month = field(4, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || when.tm_mday < 1 ||
        when.tm_mday > days[month - 1] + (month == 2 && leap ? 1 : 0) || when.tm_hour > 23 ||
        when.tm_min > 59 || when.tm_sec > 59)
        return false;
    time_t t = mktime(&when);
    if (t < 0 || uint64_t(t) > 0xFFFFFFFFull)
        return false;
    *seconds = uint32_t(t);
    return true;
}

static void refuseCommandLine(const char *message)
{
    fputs(message, stderr);
    fflush(stderr);
    arc_exit(VUQ_MSG_NOTOK);
}

namespace {

// What the option words choose, as far as the checks before the scan need it.
struct OptionWords {
    bool newChapter = false;
    bool lastChapter = false;
    const char *chapterTime = nullptr; // the value of the last -t
};

[[noreturn]] void refuseValue(char letter, const char *word, const char *problem)
{
    fprintf(stderr, "Error: option -%c: '%s' %s\n", letter, word, problem);
    fflush(stderr);
    arc_exit(VUQ_MSG_NOTOK);
}

// Judges the values in one option word, letter by letter as set_option takes them: a value
// that is not what its letter takes refuses the run. A mode or a number taken in part, or not at
// all, would give a run other than the one typed, and often one that looks like a success.
void checkOptionWord(const char *word, OptionWords *seen)
{
    for (const char *p = word + 1; *p != '\0'; p++) {
        const char *rest = p + 1;
        switch (*p) {
        case 'c':
            if (rest[0] == '\0' || strchr("xfcm", rest[0]) == nullptr || rest[1] != '\0') {
                fprintf(stderr,
                        "Error: option -c: '%s' is no compare mode (-cx, -cf, -cc or -cm, nothing "
                        "after the letter)\n",
                        word);
                // Option letters after the mode were most likely meant as options.
                if (rest[0] != '\0' && strchr("xfcm", rest[0]) != nullptr &&
                    strspn(rest + 1, "RXcdilmnrstwxy") == strlen(rest + 1))
                    fprintf(stderr, "       (options after it go into a word of their own: -c%c -%s)\n",
                            rest[0], rest + 1);
                fflush(stderr);
                arc_exit(VUQ_MSG_NOTOK);
            }
            return;
        case 'd':
            if (rest[0] < '0' || rest[0] > '9' || rest[1] != '\0')
                refuseValue('d', word, "is no debug level (-d and one digit, 0 to 9)");
            return;
        case 'w': {
            uint64_t millis = 0;
            int rc = vuq_number_parse(rest, MAX_WAIT_MILLIS, &millis);
            if (rc == VUQ_NUMBER_TOOLARGE)
                refuseValue('w', word, "is a wait that is too large (at most 2147483647 milliseconds)");
            if (rc != VUQ_NUMBER_OK)
                refuseValue('w', word, "is no wait (-w and decimal digits, the milliseconds)");
            return;
        }
        case 't':
            seen->chapterTime = rest;
            return;
        case 'n':
            seen->newChapter = true;
            return;
        case 'm':
            return;
        case 'l':
            seen->lastChapter = true;
            break;
        default: // letters without a value; unknown ones are reported in the word loop
            break;
        }
    }
}

} // namespace

// Everything the command line says that can be judged without the disk is judged before the first
// file word is scanned: a typing error found after a scan of a whole tree costs the scan. The
// archive name is taken here, in its place among the words.
static void checkCommandLine(vuq_arc_run *run, int argc, char **argv)
{
    OptionWords seen;
    int state = 0;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (strncmp(word, "-i@", 3) == 0 || strncmp(word, "-x@", 3) == 0) {
            if (state == 0)
                refuseCommandLine("Error: please specify the archive file name first.\n");
            if (word[1] == 'i')
                state = 2;
        } else if (word[0] == '-') {
            checkOptionWord(word, &seen);
        } else if (state == 0) {
            takeName(run->archiveName, VUQ_ARC_NAMELEN + 1, word, "archive name");
            state = 1;
            if (strchr(run->archiveName, '.') == nullptr)
                strcat(run->archiveName, ".vuq");
            vuq_host_status st;
            int rc = vuq_host_stat(run->archiveName, &st);
            if (rc != 0) {
                fprintf(stderr, "could not open archive file '%s'\nreason: %s\n", run->archiveName,
                        vuq_host_errorText(rc));
                fflush(stderr);
                arc_exit(VUQ_MSG_OPEN);
            }
        } else {
            state = 2;
        }
    }

    if (seen.newChapter && seen.lastChapter)
        refuseCommandLine("Error: combined use of -l and -n<no> senseless\n");
    if (!seen.newChapter && !seen.lastChapter)
        refuseCommandLine("Error: one of -l or -n must be specified\n");
    if (seen.lastChapter && seen.chapterTime != nullptr)
        refuseCommandLine("Error: -t cannot be used with -l: the last chapter keeps its time\n");
    uint32_t seconds = 0;
    if (seen.chapterTime != nullptr && !arc_chapterTime(seen.chapterTime, &seconds)) {
        fprintf(stderr,
                "Error: -t%s: the chapter time must be 14 digits yyyymmddhhmmss of a valid local "
                "time\n       from 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC\n",
                seen.chapterTime);
        fflush(stderr);
        arc_exit(VUQ_MSG_NOTOK);
    }
    if (state == 0)
        refuseCommandLine("Error: cannot find archive file name\n");
    if (state == 1)
        refuseCommandLine("Error: missing which file(s) to archive\n");
}

void arc_parseCommandLine(vuq_arc_run *run, int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        printUsage();
        arc_exit(VUQ_MSG_OK);
    }
    checkCommandLine(run, argc, argv);
    vuq_list_initFileList(&run->fileList);
    run->wordState = 0;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (vuq_getDebugLevel() > 6)
            printf("processing argv[%d] = '%s'\n", i, word);
        if (strncmp(word, "-i@", 3) == 0 || strncmp(word, "-x@", 3) == 0) {
            takeName(run->lastFileWord, VUQ_ARC_NAMELEN + 1, word + 3, "mask file name");
            if (word[1] == 'i') {
                run->wordState = 2;
                copyFileLinesToIncludeList(run->lastFileWord, &run->fileList);
            } else {
                copyFileLinesToExcludeList(run->lastFileWord, &run->fileList);
            }
        } else if (word[0] == '-') {
            set_option(word);
        } else if (run->wordState == 0) {
            run->wordState = 1; // taken, and found to exist, before the word loop
        } else {
            takeName(run->lastFileWord, VUQ_ARC_NAMELEN + 1, word, "file name");
            run->wordState = 2;
            if (opt_excludeMode) {
                if (vuq_getDebugLevel() > 1) {
                    vuq_printTimeMillis();
                    printf("excluding files with '%s'\n", word);
                }
                excludeWord(word, &run->fileList);
            } else {
                char name[VUQ_ARC_NAMELEN + 3];
                strcpy(name, run->lastFileWord);
                addFileMaskToList(name, &run->fileList);
                if (vuq_getDebugLevel() > 3)
                    printf("file list 0x%lX has no %lu elements\n",
                           (unsigned long)(uintptr_t)&run->fileList,
                           (unsigned long)vuq_list_getFileCount(&run->fileList));
            }
        }
        fflush(stdout);
    }
    printResultingList(run);

    if (vuq_getDebugLevel() > 1)
        for (int i = 0; i < argc; i++)
            printf("command line parameter %lu: '%s'\n", (unsigned long)i, argv[i]);
    if (vuq_getDebugLevel() > 4) {
        printf("container file   is  %s\n", run->archiveName);
        printf("files to archive are %s\n", run->lastFileWord);
    }
    fflush(stdout);
}
