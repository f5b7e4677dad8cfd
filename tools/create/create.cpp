// create.cpp -- vuqcreate: write a new, empty archive (its 158-byte archive chunk)

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include "engine/blocks.h"
#include "engine/records.h"
#include "engine/types.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "tools/common/numbers.h"
#include "tools/common/surroundings.h"

uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

namespace {

// The archive name with its appended extension fits 283 characters: data file headers keep the
// main file's name in a fixed field, and the question and ident texts are built from it.
constexpr size_t NAME_MAX_CHARS = 283;
constexpr size_t COMMENT_MAX_CHARS = 199; // the comment argument as kept; 79 reach the archive
constexpr uint64_t VALUE_TOO_LARGE = uint64_t(1) << 40;
constexpr size_t FILE_NAME_MAX = 255;      // bytes of one file name on Linux file systems
constexpr size_t DATAFILE_SUFFIX_MAX = 6;  // "_" and a data file number of up to five digits
constexpr size_t DATAFILE_DIR_MAX = 259;   // the data file layer's room for the directory

struct settings {
    std::string name;
    bool overwrite = false;
    uint32_t blockSize = 61440;
    int level = 5;
    uint32_t dataFileSize = 0;
    std::string comment;
};

// The largest block size whose incompressible blocks still fit a block record.
uint32_t largest_block_size()
{
    uint32_t largest = 65535;
    while (largest > 512 && !vuq_block_sizeFitsRecord(largest))
        --largest;
    return largest;
}

void print_usage()
{
    printf("usage: vuqcreate <archive>.vuq [-o] [-b<blocksize>] [-l<compressionlevel>]\n");
    printf("       -o:              *o*verwrite existing file without any question\n");
    printf("       -b<size>:        *b*lock size, must be between 1024 and %u\n", unsigned(largest_block_size()));
    printf("       -f<size>:        data*f*ile size, must be between 64k and 2g\n");
    printf("       -l<level>:       use zlib compression *l*evel <level>, 0..9\n");
    printf("       -m\"<comment>\":   add co*m*ment (max. 79 chars)\n");
    printf("       -d<level>:       set *d*ebug level 1..9\n");
}

// A size value: an optional sign, decimal digits and at most one suffix letter of `suffixes`
// (k, m, g in either case, each a power of 1024), nothing else. The number is taken as unsigned
// 32 bits, so that a negative number lies above every bound; it is scaled without wrapping, and
// anything beyond 32 bits saturates above every bound as well. False for a value that is no
// such size: without digits, or with anything other than one suffix behind them.
bool parse_size(const char *text, const char *suffixes, uint64_t *size)
{
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t magnitude = 0;
    int rc = vuq_number_read(p, VALUE_TOO_LARGE, &magnitude);
    if (rc == VUQ_NUMBER_NONE)
        return false;
    if (rc == VUQ_NUMBER_TOOLARGE)
        magnitude = VALUE_TOO_LARGE;
    uint64_t value = magnitude;
    if (negative && magnitude != 0)
        value = magnitude <= 0x80000000u ? (uint64_t(1) << 32) - magnitude : VALUE_TOO_LARGE;
    uint64_t scale = 1;
    if (*p != '\0') {
        if (std::strchr(suffixes, *p) == nullptr || p[1] != '\0')
            return false;
        switch (std::tolower((unsigned char)*p)) {
        case 'k': scale = 1024; break;
        case 'm': scale = 1048576; break;
        case 'g': scale = 1073741824; break;
        default: break;
        }
    }
    *size = value > VALUE_TOO_LARGE / scale ? VALUE_TOO_LARGE : value * scale;
    return true;
}

// A value of an option that is not what the option takes: the run is refused, as a part of it
// or a default taken in its place would make another archive than the one asked for.
int refuse_value(const char *word, const char *expected)
{
    fprintf(stderr, "Error: option -%c: '%s' %s\n", word[1], word, expected);
    fflush(stderr);
    return VUQ_MSG_NOTOK;
}

uint32_t clamp32(uint64_t v)
{
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

// Handle one option argument; returns 0 to go on, or the exit status that ends the run.
int handle_option(settings &s, const char *arg)
{
    int dl = vuq_getDebugLevel();
    if (arg[0] != '-') {
        printf("unknown option %s\n", arg);
        return 0;
    }
    const char *value = arg + 2;
    switch (arg[1]) {
    case 'o':
        s.overwrite = true;
        if (dl > 4)
            printf("option overwrite %d\n", 1);
        break;
    case 'd':
        if (!std::isdigit((unsigned char)value[0]) || value[1] != '\0')
            return refuse_value(arg, "is no debug level (-d and one digit, 0 to 9)");
        vuq_setDebugLevel(value[0] - '0');
        break;
    case 'l':
        // Only the first digit counts (-l12 is level 1), as it always has; anything else is no level.
        if (!std::isdigit((unsigned char)value[0]) || value[std::strspn(value, "0123456789")] != '\0')
            return refuse_value(arg, "is no compression level (-l and a digit, 0 to 9)");
        s.level = value[0] - '0';
        if (dl > 4)
            printf("option: compression set to %d\n", s.level);
        break;
    case 'b': {
        uint64_t size = 0;
        if (!parse_size(value, "kK", &size))
            return refuse_value(arg, "is no block size (-b and decimal digits, optionally followed by k "
                                     "or K)");
        if (dl > 4)
            printf("option: blocksize set to %d\n", (int)clamp32(size));
        const uint32_t largest = largest_block_size();
        if (size < 512 || size > largest) {
            printf("Error: blocksize must be between 512 and %u\n", unsigned(largest));
            printf("       recommend values are 32768 or 16384\n");
            if (size > largest && size <= 65535)
                // A block of incompressible data packs to a little more than its own size; its
                // packed length must still fit the 16-bit length of a block record.
                printf("       %u is too large: an incompressible block would not fit its "
                       "record; the largest block size is %u\n",
                       unsigned(size), unsigned(largest));
            fflush(stdout);
            return VUQ_MSG_NOTOK;
        }
        s.blockSize = uint32_t(size);
        break;
    }
    case 'f': {
        uint64_t size = 0;
        if (!parse_size(value, "kKmMgG", &size))
            return refuse_value(arg, "is no data file size (-f and decimal digits, optionally followed "
                                     "by k, m or g in either case)");
        if (dl > 4)
            printf("option: datafile size set to %lu\n", (unsigned long)clamp32(size));
        if (size >= 1 && size <= 65535) {
            printf("Error: datafile size may not less than 64K.\n");
            printf("Therefore setting datafile size to minimum of 64k.\n\n");
            size = 65536;
        }
        if (size >= 2147483647) {
            printf("Error: datafile size may not exceed 2GB.\n");
            printf("Therefore setting datafile size to maximun of 2147.483.647 bytes.\n\n");
            size = 2147483647;
        }
        s.dataFileSize = uint32_t(size);
        break;
    }
    case 'm': {
        std::string text = value;
        if (!text.empty() && text.front() == '"')
            text.erase(0, 1);
        if (!text.empty() && text.back() == '"')
            text.pop_back();
        if (text.size() > COMMENT_MAX_CHARS)
            text.resize(COMMENT_MAX_CHARS);
        s.comment = text;
        if (dl > 4)
            printf("option: added archiv comment '%s'\n", s.comment.c_str());
        break;
    }
    default:
        printf("unknown option -%s\n", arg + 1);
        break;
    }
    return 0;
}

// The archive name from the first argument, ".vuq" appended when it has no '.' at all.
// Returns 0, or -3 (with an error line) for a name that does not fit.
int take_name(settings &s, const char *arg)
{
    s.name = arg;
    if (std::strchr(arg, '.') == nullptr)
        s.name += ".vuq";
    if (s.name.size() > NAME_MAX_CHARS) {
        fprintf(stderr, "Error: archive name too long (at most %zu characters with its extension): '%s'\n",
                NAME_MAX_CHARS, s.name.c_str());
        fflush(stderr);
        return VUQ_MSG_OPEN;
    }
    return 0;
}

// Data files are named after the main file with "_" and their number (up to five digits)
// appended, beside it. A main name for which that cannot be done would make every archiving
// run fail: it is refused before anything is created. 0, or -3 with an error line.
int check_datafile_names(const settings &s)
{
    if (s.dataFileSize == 0)
        return 0;
    const size_t slash = s.name.rfind('/');
    const std::string base = slash == std::string::npos ? s.name : s.name.substr(slash + 1);
    const size_t dirLen = slash == std::string::npos ? 0 : slash;
    const char *why = nullptr;
    if (base.empty())
        why = "it names no file";
    else if (base.find('\\') != std::string::npos)
        why = "its name holds a '\\', which no data file name may hold";
    else if (base.size() + DATAFILE_SUFFIX_MAX > FILE_NAME_MAX)
        why = "its data files' names (the name, '_' and up to five digits) would be longer than "
              "the 255 bytes a file name may have";
    else if (dirLen > DATAFILE_DIR_MAX)
        why = "its directory is longer than the 259 characters a data file's directory may have";
    if (why == nullptr)
        return 0;
    fprintf(stderr, "Error: archive '%s' cannot have data files: %s\n", s.name.c_str(), why);
    fflush(stderr);
    return VUQ_MSG_OPEN;
}

void print_settings(const settings &s)
{
    if (vuq_getDebugLevel() <= 4)
        return;
    printf("VUQArchive: container file is %s\n", s.name.c_str());
    printf("VUQArchive: compression    is %d\n", s.level);
    printf("VUQArchive: blocksize      is %d\n", (int)s.blockSize);
    printf("VUQArchive: datafile size  is %lu\n", (unsigned long)s.dataFileSize);
    fflush(stdout);
}

// An existing archive is replaced only with -o or after a 'y'/'Y'. Returns true to go on.
bool may_overwrite(const settings &s)
{
    struct stat st;
    if (vuq_io_check_exist_file(s.name.c_str(), &st) != VUQ_MSG_OK)
        return true;
    if (s.overwrite) {
        printf("Info: overwriting old file '%s'\n\n", s.name.c_str());
        fflush(stdout);
        return true;
    }
    char when[64] = "";
    time_t mtime = st.st_mtime;
    if (struct tm *tm = localtime(&mtime))
        strftime(when, sizeof when, "%Y-%m-%d, %H:%M:%S", tm);
    char question[199];
    snprintf(question, sizeof question, "The file '%s' (%lu bytes, %s) already exists.\n%s", s.name.c_str(),
             (unsigned long)st.st_size, when, "Are you sure to overwrite it (y/n)?");
    int answer = vuq_util_prompt_user(question, "yYnN");
    if (answer == 'y' || answer == 'Y')
        return true;
    printf("Exit without overwriting '%s'.\n", s.name.c_str());
    fflush(stdout);
    return false;
}

void fill_archive_chunk(vuq_archive_chunk &a, const settings &s, const char *startText)
{
    std::memset(&a, 0, sizeof a);
    a.magic = VUQ_MAGIC_ARCHIVE;
    a.verChunk = VUQ_CHUNK_VERSION;
    a.lenChunk = VUQ_ARCHIVE_CHUNK_SIZE - 8;
    a.compression = uint16_t(s.level);
    a.blockSize = uint16_t(s.blockSize);
    a.dataFilesSize = s.dataFileSize;
    a.timestamp = uint32_t(time(nullptr));
    snprintf(a.vuqver, sizeof a.vuqver, "%s", VUQ_VERSION_TEXT);
    snprintf(a.comment, sizeof a.comment, "%s", s.comment.c_str());

    // The ident ties the archive's data files to this main file; it uses the start time.
    char ident[99];
    snprintf(ident, sizeof ident, "%s|%s|%s", s.name.c_str(), VUQ_VERSION_TEXT, startText);
    a.identCRC = vuq_crc32(0, ident, std::strlen(ident));
    if (vuq_getDebugLevel() > 4) {
        printf("VUQArchive: ident string is %s", ident);
        printf("VUQArchive: ident CRC is    %lX\n", (unsigned long)a.identCRC);
        fflush(stdout);
    }
}

// Create the file and write the chunk. 0, -3 (cannot create, or in use) or -6 (the chunk did
// not reach the file completely): a failed write is never followed by the success report.
// An existing archive is opened without cutting it and locked as a vuqarchive run locks it; it
// is emptied only once the lock is held, so that a run writing it meanwhile loses nothing.
int write_archive(const settings &s, vuq_archive_chunk &a)
{
    FILE *f = fopen(s.name.c_str(), "rb+");
    int error = f != nullptr ? 0 : errno;
    bool existed = f != nullptr;
    // Only a file that is not there is made anew: one that is there but cannot be opened for
    // writing is not replaced behind the lock's back.
    if (!f && error == ENOENT) {
        f = fopen(s.name.c_str(), "wb+");
        error = f != nullptr ? 0 : errno;
    }
    if (!f) {
        fprintf(stderr, "Error: could not create archive file '%s'\nreason: %s\n", s.name.c_str(),
                vuq_host_errorText(error));
        fflush(stderr);
        return VUQ_MSG_OPEN;
    }
    int locked = vuq_host_tryLockStream(f, 1);
    if (locked == VUQ_HOST_LOCKED)
        fprintf(stderr,
                "Error: archive file '%s' is in use by another program (it is locked);\n"
                "       try again when that run has finished\n",
                s.name.c_str());
    else if (locked != 0)
        fprintf(stderr, "Error: archive file '%s' cannot be locked\nreason: %s\n", s.name.c_str(),
                vuq_host_errorText(locked));
    int cut = locked == 0 && existed ? vuq_host_truncateStream(f, 0) : 0;
    if (cut != 0)
        fprintf(stderr, "Error: could not create archive file '%s'\nreason: %s\n", s.name.c_str(),
                vuq_host_errorText(cut));
    if (locked != 0 || cut != 0) {
        fflush(stderr);
        fclose(f);
        return VUQ_MSG_OPEN;
    }
    rewind(f);
    int rc = vuq_io_writechunkarchive(f, &a);
    if (fclose(f) != 0 && rc == VUQ_MSG_OK)
        rc = VUQ_MSG_WRITE;
    if (rc != VUQ_MSG_OK) {
        fprintf(stderr, "Error: could not write archive file '%s': %s\n", s.name.c_str(),
                vuq_util_msgcode2print(VUQ_MSG_WRITE));
        fflush(stderr);
        return VUQ_MSG_WRITE;
    }
    return VUQ_MSG_OK;
}

void print_report(const settings &s, const vuq_archive_chunk &a)
{
    printf("Archiv file '%s' created with:\n", s.name.c_str());
    printf("- zip level %d\n", s.level);
    printf("- blocksize %d bytes\n", (int)s.blockSize);
    if (s.dataFileSize == 0)
        printf("- using no datafiles\n");
    else if (s.dataFileSize <= 1048575)
        printf("- datafile size %.2f kilobytes\n", s.dataFileSize / 1024.0);
    else
        printf("- datafile size %.2f megabytes\n", s.dataFileSize / 1048576.0);
    printf("- archive identification CRC %lX\n", (unsigned long)a.identCRC);
    time_t now = time(nullptr);
    printf("\nVUQCreate: finished at %s", ctime(&now));
    fflush(stdout);
}

// The road of one run; its result is the exit status.
int createArchive(int argc, char **argv)
{
    time_t start = time(nullptr);
    char startText[64];
    snprintf(startText, sizeof startText, "%s", ctime(&start));
    printf("VUQCreate %s: startup at %s", VUQ_VERSION_TEXT, startText);
    printf("Using %s and a few source parts of %s and %s\n", "zlib-1.2.1", "zip-2.3", "unzip-5.50");
    printf("\n");
    fflush(stdout);

    // "-h" or "--help" alone asks for the usage: no archive of that name is made.
    if (argc < 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
        print_usage();
        fflush(stdout);
        return VUQ_MSG_OK;
    }

    settings s;
    int rc = take_name(s, argv[1]);
    if (rc != 0)
        return rc;
    for (int i = 2; i < argc; i++) {
        rc = handle_option(s, argv[i]);
        if (rc != 0)
            return rc;
    }
    print_settings(s);
    rc = check_datafile_names(s);
    if (rc != 0)
        return rc;

    if (!may_overwrite(s))
        return VUQ_MSG_OK;

    vuq_archive_chunk archive;
    fill_archive_chunk(archive, s, startText);
    rc = write_archive(s, archive);
    if (rc != VUQ_MSG_OK)
        return rc;
    print_report(s, archive);
    return VUQ_MSG_OK;
}

} // namespace

int main(int argc, char **argv)
{
    vuq_tool_guardSurroundings();
    return vuq_tool_finalStatus(createArchive(argc, argv));
}
