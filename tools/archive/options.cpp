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

#include "engine/fileentry.h"
#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/archive/archive.h"
#include "tools/common/startup.h"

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
        case 'w':
            if (trace)
                printf("set_option: wait after each file\n");
            opt_waitMillis = atoi(rest);
            return letter;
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

// The internal form of a name, copied out of the platform layer's shared buffer.
static void intName(char *out, size_t size, const char *name)
{
    const char *internal = vuq_osdep_makeIntFileName(name);
    snprintf(out, size, "%s", internal != nullptr ? internal : "");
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
    vuq_file_entry *linked = pList->pFileHash != nullptr ? vuq_list_hashFind(pList->pFileHash, made) : nullptr;
    arc_failUnreadableDirectory(linked != nullptr ? linked : made, error, mtime);
}

int addFileMaskToList(char *name, vuq_file_list *pList)
{
    const int level = vuq_getDebugLevel();
    char internal[VUQ_ARC_NAMELEN + 16];
    char namedDirectory[VUQ_ARC_NAMELEN + 16] = ""; // a directory word, in internal form
    bool isMask = strchr(name, '*') != nullptr || strchr(name, '?') != nullptr;
    bool missingName = false; // typed without wildcards, and nothing of that name exists
    if (!isMask) {
        if (level > 7)
            printf("'%s' contains no wildcards\n", name);
        isMask = vuq_io_check_exist_file(name, nullptr) != 0;
        missingName = isMask && name[0] != '\0';
    }
    if (!isMask) {
        if (level > 7)
            printf("'%s' exists on harddrive\n", name);
        uint32_t attributes = vuq_osdep_getFileMode(name);
        intName(internal, sizeof internal, name);
        if ((attributes & VUQ_ATTR_DIRECTORY) == 0) {
            if (level > 1) {
                vuq_printTimeMillis();
                printf("adding file '%s' directly to filelist\n", name);
            }
            fflush(stdout);
            vuq_osdep_addFileToFileList(nullptr, internal, attributes, pList);
            return 0;
        }
        if (level > 7)
            printf("'%s' is a dir therefore add '*' or '/*'\n", name);
        vuq_osdep_addFileToFileList(nullptr, internal, attributes, pList);
        snprintf(namedDirectory, sizeof namedDirectory, "%s", internal);
        // Names are internal '/' names here: the separator a directory gets is '/'.
        size_t len = strlen(name);
        strcat(name, len > 0 && name[len - 1] == '/' ? "*" : "/*");
        // The scan names the entries of "." without a directory part ("a", not "./a"), so the
        // mask "./*" would match none of them: the current directory is scanned with "*".
        if (strcmp(name, "./*") == 0)
            strcpy(name, "*");
    }

    char directory[VUQ_ARC_NAMELEN + 40] = "";
    char wildcard[VUQ_ARC_NAMELEN + 40] = "";
    intName(internal, sizeof internal, name);
    vuq_osdep_split(internal, directory, wildcard);
    if (wildcard[0] == '\0')
        strcpy(wildcard, "*");
    if (level > 7)
        printf("'%s' splitted into '%s' and '%s'\n", name, directory, wildcard);
    if (level > 1) {
        vuq_printTimeMillis();
        printf("adding files '%s' to filelist\n", name);
    }
    if (level > 4)
        printf("vuq_archive: flags: hidden = %d, recursive = %d\n", opt_hidden, opt_recursive);
    fflush(stdout);
    uint32_t count = 0;
    const uint32_t before = vuq_list_getFileCount(pList);
    int rc = vuq_osdep_makeFileList(directory, internal, opt_recursive | opt_hidden, pList, &count);
    // A directory named as it was typed is the entry just added, not the split-off part.
    checkScannedDirectory(namedDirectory[0] != '\0' ? namedDirectory : directory, pList);
    if (missingName && vuq_list_getFileCount(pList) == before) {
        // A name without wildcards that matches nothing is most likely a mistyped path: it fails,
        // so that the run lists it and does not end as a success.
        fprintf(stderr, "Error: '%s' does not exist\n", name);
        fflush(stderr);
        vuq_file_entry *made = nullptr;
        vuq_osdep_addFileToFileList(&made, internal, 0, pList);
        if (made != nullptr) {
            made->action = VUQ_ACTION_FAILED;
            vuq_fe_addRemark(made, "no such file or directory");
        }
    }
    return rc;
}

// Reads the mask file line by line in pieces of at most 259 characters (a longer line gives
// several pieces), without the line ends, and hands every piece to `take`.
static void forEachMaskLine(const char *maskFile, const char *word, vuq_file_list *pList,
                            void (*take)(char *piece, vuq_file_list *pList))
{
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
    char internal[VUQ_ARC_NAMELEN + 16];
    intName(internal, sizeof internal, piece);
    vuq_list_excludeFileMask(pList, internal);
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

static void refuseCommandLine(const char *message)
{
    fputs(message, stderr);
    fflush(stderr);
    arc_exit(VUQ_MSG_NOTOK);
}

void arc_parseCommandLine(vuq_arc_run *run, int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[1], "-h") == 0) {
        printUsage();
        arc_exit(VUQ_MSG_OK);
    }
    vuq_list_initFileList(&run->fileList);
    run->wordState = 0;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (vuq_getDebugLevel() > 6)
            printf("processing argv[%d] = '%s'\n", i, word);
        if (strncmp(word, "-i@", 3) == 0 || strncmp(word, "-x@", 3) == 0) {
            if (run->wordState == 0)
                refuseCommandLine("Error: please specify the archive file name first.\n");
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
            takeName(run->archiveName, VUQ_ARC_NAMELEN + 1, word, "archive name");
            run->wordState = 1;
            if (strchr(run->archiveName, '.') == nullptr)
                strcat(run->archiveName, ".vuq");
            if (vuq_io_check_exist_file(run->archiveName, nullptr) != 0) {
                fprintf(stderr, "could not open archive file '%s'\n", run->archiveName);
                fflush(stderr);
                arc_exit(VUQ_MSG_OPEN);
            }
        } else {
            takeName(run->lastFileWord, VUQ_ARC_NAMELEN + 1, word, "file name");
            run->wordState = 2;
            if (opt_excludeMode) {
                if (vuq_getDebugLevel() > 1) {
                    vuq_printTimeMillis();
                    printf("excluding files with '%s'\n", word);
                }
                char internal[VUQ_ARC_NAMELEN + 16];
                intName(internal, sizeof internal, word);
                vuq_list_excludeFileMask(&run->fileList, internal);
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

    if (opt_newChapter && opt_lastChapter)
        refuseCommandLine("Error: combined use of -l and -n<no> senseless\n");
    if (!opt_newChapter && !opt_lastChapter)
        refuseCommandLine("Error: one of -l or -n must be specified\n");
    if (opt_lastChapter)
        opt_chapterTime = 0; // the last chapter keeps its time
    if (run->wordState == 0)
        refuseCommandLine("Error: cannot find archive file name\n");
    if (run->wordState == 1)
        refuseCommandLine("Error: missing which file(s) to archive\n");

    if (vuq_getDebugLevel() > 1)
        for (int i = 0; i < argc; i++)
            printf("command line parameter %lu: '%s'\n", (unsigned long)i, argv[i]);
    if (vuq_getDebugLevel() > 4) {
        printf("container file   is  %s\n", run->archiveName);
        printf("files to archive are %s\n", run->lastFileWord);
    }
    fflush(stdout);
}
