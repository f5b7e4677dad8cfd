// options.cpp -- vuqextract: start-up lines, the command line's word loop, set_option and the
// checks made once every word is read
//
// Words are taken from left to right and act on the words after them (the mask mode of -x and
// -i, the debug level of -d). The target directory of -p is asked for and made while the words
// are read, before the archive is opened.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/filelist.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"
#include "tools/common/numbers.h"
#include "tools/common/startup.h"
#include "tools/extract/extract.h"

void ext_startup(vuq_ext_run *run)
{
    run->startTime = vuq_tool_startup("VUQExtract");
}

static void printUsage()
{
    static const char *const lines[] = {
        "usage:\n",
        "vuqextract <archiv> [options] -a|-c<number> <files>\n",
        "    List of all parameters and options:\n",
        "    -h:               this help text\n",
        "    <archiv>:         name of VUQ archive file\n",
        "    <files>:          filename(s), wildcards are * and ?\n",
        "                      (use double quotes for unix)\n",
        "    -a[<from>-<to>]:  extract *a*ll chapters (restrict to <from> - <to>)\n",
        "    -em:              *e*xtract only 'm'odified files\n",
        "    -c<number>:       extract content from *c*hapter <number>\n",
        "    -R:               *r*ecursivly extract empty dirs also\n",
        "    -o:               *o*verwrite existing files without any question\n",
        "     -oa:             overwrite *a*ll existing files\n",
        "     -on:             overwrite *n*o existing files\n",
        "     -om:             overwrite *m*odified files only\n",
        "    -x:               e*x*clude following files\n",
        "    -i:               *i*nclude following files\n",
        "    -t:               *t*est archiv integrity (no extraction)\n",
        "    -X:               ignore e*X*tra data (e.g. OS/2 EAs)\n",
        "    -p<path>:         extract to <path>, not to current dir\n",
        "    -d<level>:        set *d*ebug level 1..9\n",
        "    -w<millis>:       *w*ait <millis> milliseconds after each file\n",
    };
    for (const char *line : lines)
        fputs(line, stdout);
    fflush(stdout);
}

[[noreturn]] static void refuse(const char *line)
{
    fputs(line, stderr);
    fflush(stderr);
    ext_exit(VUQ_MSG_NOTOK);
}

// Chapter numbers, ranges and milliseconds are refused above this: no archive holds that many
// chapters, and the arithmetic on them stays far from overflowing an int.
constexpr uint64_t NUMBER_LIMIT = 999999999;

// Refuses the value of option letter in word before anything is opened or made.
[[noreturn]] static void refuseValue(char letter, const char *word, const char *what)
{
    fprintf(stderr, "Error: option -%c: '%s' %s\n", letter, word, what);
    fflush(stderr);
    ext_exit(VUQ_MSG_NOTOK);
}

// The range of -a: "", "-", "<from>", "<from>-", "-<to>", "<from>-<to>" (chapters from 0), the
// numbers in decimal digits and nothing else behind them.
static void takeRange(const char *word, const char *rest)
{
    opt_extractall = 1;
    snprintf(s_batch, sizeof s_batch, "%s", vuq_osdep_createBatchImportAll_fname());
    const char *p = rest;
    uint64_t from = 0;
    uint64_t to = 0;
    int rc = VUQ_NUMBER_OK;
    if (*p != '\0') {
        opt_extract_from = 0;
        if (*p != '-')
            rc = vuq_number_read(p, NUMBER_LIMIT, &from);
        if (rc == VUQ_NUMBER_OK)
            opt_extract_from = int(from);
        if (rc == VUQ_NUMBER_OK && *p == '-') {
            p++;
            if (*p == '\0')
                opt_extract_to = 65535;
            else if ((rc = vuq_number_read(p, NUMBER_LIMIT, &to)) == VUQ_NUMBER_OK)
                opt_extract_to = int(to);
        }
        if (rc == VUQ_NUMBER_OK && *p != '\0')
            rc = VUQ_NUMBER_TRAILING;
        if (rc != VUQ_NUMBER_OK)
            refuseValue('a', word, rc == VUQ_NUMBER_TOOLARGE
                                       ? "names a chapter number that is too large"
                                       : "is no chapter range (-a, -a<from>, -a<from>-, -a-<to>, -a<from>-<to>)");
    }
    if (opt_extract_from >= 0 && opt_extract_to < opt_extract_from)
        opt_extract_to = opt_extract_from;
    if (opt_extract_to == -1 && opt_extract_from == -1) {
        opt_extract_from = 0;
        opt_extract_to = 65535;
    }
}

// The chapter of -c: decimal digits, or '-' and (optionally) digits counting back from the last.
static void takeChapter(const char *word, const char *rest)
{
    uint64_t n = 0;
    bool countBack = false;
    int rc = vuq_number_parseChapter(rest, NUMBER_LIMIT, &countBack, &n);
    opt_chapterno_reverse = countBack ? 1 : 0;
    if (rc == VUQ_NUMBER_TOOLARGE)
        refuseValue('c', word, "names a chapter number that is too large");
    if (rc != VUQ_NUMBER_OK)
        refuseValue('c', word, "is no chapter number (-c<n> or -c-<n>, decimal digits)");
    opt_chapterno = int(n);
}

// The wait of -w: milliseconds in decimal digits.
static void takeWait(const char *word, const char *rest)
{
    uint64_t millis = 0;
    int rc = vuq_number_parse(rest, NUMBER_LIMIT, &millis);
    if (rc == VUQ_NUMBER_TOOLARGE)
        refuseValue('w', word, "waits too long (milliseconds)");
    if (rc != VUQ_NUMBER_OK)
        refuseValue('w', word, "is no wait (-w and milliseconds in decimal digits)");
    opt_waitmillis = int(millis);
}

// The target directory of -p, as a word: the path is taken and checked here; whether it exists,
// and making it, waits until the whole command line has been read (makeTargetPath).
static void takeTargetPath(const char *rest)
{
    if (strlen(rest) >= sizeof s_path) {
        fprintf(stderr, "Error: option -p: path '%s' is longer than %d characters\n", rest,
                int(sizeof s_path) - 1);
        fflush(stderr);
        ext_exit(VUQ_MSG_NOTOK);
    }
    snprintf(s_path, sizeof s_path, "%s", rest);
    if (s_path[0] == '\0')
        refuse("Error: option -p: no path given\n");
    if (strpbrk(s_path, "*?") != nullptr) {
        fprintf(stderr, "Error: option -p: path '%s' may not contain wildcards\n", s_path);
        fflush(stderr);
        ext_exit(VUQ_MSG_NOTOK);
    }
    // On this system '\' is an ordinary name byte: only a trailing '/' is a separator.
    size_t len = strlen(s_path);
    if (len > 1 && s_path[len - 1] == '/')
        s_path[len - 1] = '\0';
}

// The target directory of -p exists, or is made after asking. Called once every word has been
// read and checked, so that a command line refused for a later word makes nothing.
static void makeTargetPath()
{
    if (s_path[0] == '\0' || vuq_io_check_exist_file(s_path, nullptr) == 0)
        return;

    printf("The directory '%s' does not exist\n", s_path);
    fflush(stdout);
    int answer = vuq_util_prompt_user("Should I create it? (y/n) ", "ynYN");
    if (answer == 'y' || answer == 'Y') {
        char *internal = vuq_osdep_makeIntFileName(s_path);
        if (internal == nullptr || strlen(internal) + 2 > sizeof s_path) {
            fprintf(stderr, "could not create path to extract '%s'\n", s_path);
            fflush(stderr);
            ext_exit(VUQ_MSG_OPEN);
        }
        char path[VUQ_EXT_PATHLEN];
        snprintf(path, sizeof path, "%s", internal);
        size_t len = strlen(path);
        if (len == 0 || path[len - 1] != '/')
            strcat(path, "/");
        if (vuq_os2_create_path(path) != 0) {
            fprintf(stderr, "could not create path to extract '%s'\n", s_path);
            fflush(stderr);
            ext_exit(VUQ_MSG_OPEN);
        }
        snprintf(s_path, sizeof s_path, "%s", path);
        return;
    }
    printf("path '%s' was not created\n", s_path);
    fflush(stdout);
    // Without an answer (no terminal) nothing was extracted: a script must not read success.
    if (vuq_util_prompt_at_eof()) {
        fprintf(stderr, "Error: no answer could be read (end of input): nothing extracted\n");
        fflush(stderr);
        ext_exit(VUQ_MSG_NOTOK);
    }
    ext_exit(VUQ_MSG_OK);
}

void set_option(const char *word)
{
    for (const char *p = word + 1; *p != '\0'; p++) {
        const int level = vuq_getDebugLevel();
        const char *rest = p + 1;
        switch (*p) {
        case 'R':
            if (level > 2)
                printf("set_option: extract empty dirs also\n");
            opt_extractdirs = 1;
            break;
        case 'X':
            opt_ignoreextra = 1;
            if (level > 6)
                printf("set_option: ignore extra data mode set\n");
            break;
        case 'i':
            opt_exclude = 0;
            if (level > 6)
                printf("set_option: include mode set\n");
            break;
        case 'x':
            opt_exclude = 1;
            if (level > 6)
                printf("set_option: exclude mode set\n");
            break;
        case 't':
            opt_testintegrity = 1;
            if (level > 6)
                printf("set_option: testing mode set\n");
            break;
        case 'd':
            if (level > 2)
                printf("set_option: set debug level\n");
            if (*rest < '0' || *rest > '9' || rest[1] != '\0')
                refuseValue('d', word, "is no debug level (-d and one digit, 0 to 9)");
            opt_debug = *rest - '0';
            vuq_setDebugLevel(opt_debug);
            if (vuq_getDebugLevel() > 6)
                printf("set_option: debug level set to %d\n", opt_debug);
            fflush(stdout);
            return;
        case 'a':
            if (level > 2)
                printf("set_option: extract all\n");
            takeRange(word, rest);
            if (level > 1)
                printf("extract from chapter %d until %d (included)\n", opt_extract_from, opt_extract_to);
            fflush(stdout);
            return;
        case 'c':
            if (level > 2)
                printf("set_option: set chapter\n");
            takeChapter(word, rest);
            if (level > 6)
                printf("set_option: chapter no set to%s %d\n", opt_chapterno_reverse ? " (reverse)" : "",
                       opt_chapterno);
            fflush(stdout);
            return;
        case 'e':
            if (level > 2)
                printf("set_option: set extract mode\n");
            if (strcmp(rest, "m") != 0)
                refuseValue('e', word, "is no extract mode (only -em)");
            opt_extractmode = VUQ_EXTRACTMODE_MODIFIEDONLY;
            if (level > 6)
                printf("set_option: extract mode set to VUQ_EXTRACTMODE_MODIFIEDONLY\n");
            fflush(stdout);
            return;
        case 'o':
            if (level > 2)
                printf("set_option: set overwrite mode\n");
            // A bare -o would ask about every file although the usage line promises no
            // question: only the three modes are taken.
            if (rest[0] == '\0' || rest[1] != '\0' || strchr("anm", rest[0]) == nullptr) {
                printf("set_option: overwrite mode '%s' unknown\n", word);
                fflush(stdout);
                refuseValue('o', word, "is no overwrite mode (-oa, -on or -om)");
            }
            switch (*rest) {
            case 'a': opt_overwrite = VUQ_OVERWRITE_ALL; break;
            case 'n': opt_overwrite = VUQ_OVERWRITE_NONE; break;
            default: opt_overwrite = VUQ_OVERWRITE_MODIFIED; break;
            }
            if (level > 6)
                printf("set_option: overwrite mode set to %d\n", opt_overwrite);
            fflush(stdout);
            return;
        case 'p':
            takeTargetPath(rest);
            fflush(stdout);
            return;
        case 'w':
            takeWait(word, rest);
            if (level > 6)
                printf("set_option: wait %d milliseconds\n", opt_waitmillis);
            fflush(stdout);
            return;
        default:
            printf("set_option: ignoring unknown option '%c'\n", *p);
            fflush(stdout);
            return;
        }
        fflush(stdout);
    }
}

// The first word that is no option: the archive name, ".vuq" appended when it has no '.'.
static void takeArchiveName(vuq_ext_run *run, const char *word)
{
    size_t len = strlen(word);
    size_t need = len + (strchr(word, '.') == nullptr ? 4 : 0);
    if (need > size_t(VUQ_EXT_NAMELEN)) {
        fprintf(stderr, "Error: archive file name '%s' is longer than %d characters\n", word,
                VUQ_EXT_NAMELEN);
        fflush(stderr);
        ext_exit(VUQ_MSG_NOTOK);
    }
    snprintf(run->archiveName, sizeof run->archiveName, "%s%s", word,
             strchr(word, '.') == nullptr ? ".vuq" : "");
    vuq_host_status st;
    int rc = vuq_host_stat(run->archiveName, &st);
    if (rc == 0 && st.kind == VUQ_HOST_KIND_DIRECTORY)
        rc = -VUQ_HOST_EISDIR; // opened for reading it would fail on the first read, with a lesser reason
    if (rc != 0) {
        fprintf(stderr, "could not open archive file '%s'\n", run->archiveName);
        fprintf(stderr, "reason: %s\n", vuq_host_errorText(rc));
        fflush(stderr);
        ext_exit(VUQ_MSG_OPEN);
    }
}

static void takeMask(vuq_ext_run *run, const char *word)
{
    // A dropped exclude mask would extract (and overwrite) files the user meant to keep out,
    // a dropped include mask would silently restore less: a refused mask ends the run.
    if (vuq_list_addToFileMaskList(&run->masks, word, opt_exclude == 1 ? 'X' : 'I') != 0) {
        fprintf(stderr, "Error: file mask '%s' cannot be taken\n", word);
        fflush(stderr);
        ext_exit(VUQ_MSG_NOTOK);
    }
    if (vuq_getDebugLevel() > 4) {
        printf("file mask list 0x%lX has no %d elements\n", (unsigned long)(uintptr_t)&run->masks,
               int(vuq_list_getFileMaskCount(&run->masks)));
        fflush(stdout);
    }
}

void ext_parseCommandLine(vuq_ext_run *run, int argc, char **argv)
{
    vuq_list_initFileMaskList(&run->masks);
    if (argc < 3 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        printUsage();
        ext_exit(VUQ_MSG_OK);
    }
    bool haveName = false;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (word[0] == '-')
            set_option(word);
        else if (!haveName) {
            takeArchiveName(run, word);
            haveName = true;
        } else
            takeMask(run, word);
    }

    if (!haveName)
        refuse("Error: cannot find archive file name\n");
    if (opt_extractall == 0 && opt_chapterno < 0)
        refuse("Error: need chapter number or -a for extraction of all chapters\n");
    if (vuq_list_getFileMaskCount(&run->masks) == 0)
        refuse("Error: missing which file(s) to extract/test\n");
    if (opt_extractall == 1) {
        if (opt_chapterno >= 0)
            refuse("Error: combined use of -a and -c<no> senseless\n");
        if (opt_extract_from < 0 || opt_extract_to < 0)
            refuse("Error: option -a: pass both <from> and <to> chapter numbers greater zero\n");
        if (opt_extract_from > opt_extract_to)
            refuse("Error: option -a: <from> chapter bigger than <to> chapter\n");
    }
    makeTargetPath();
    if (s_path[0] != '\0' && vuq_getDebugLevel() > 6) {
        printf("set_option: extract to path '%s'\n", s_path);
        fflush(stdout);
    }
}
