// main.cpp -- vuqlist: the archive header, the chapter list, allocations and totals
//
// The road of one run: start-up, options, checks, banner, open the archive
// (shared lock, read only), header, chapter array, headings, the walk over the
// chapters (with the file listing of the chapters asked for), totals.
// The archive is never changed and no data file is opened.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/codepage.h"
#include "engine/listing.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/osdep.h"
#include "tools/common/archivelock.h"
#include "tools/common/numbers.h"
#include "tools/common/surroundings.h"
#include "tools/list/list.h"

// Starting values until the archive header is read. main passes the header's values to
// vuq_setBlockSettings first; after that printArchiveInfo prints these two and vuq_block_init
// receives them.
uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

// Placeholder of the tool modules; nothing calls it.
int vuq_expandExtraStream()
{
    return 0;
}

namespace {

const char *const VUQ_ZLIB_TEXT = "zlib-1.2.1";
const char *const VUQ_ZIP_TEXT = "zip-2.3";
const char *const VUQ_UNZIP_TEXT = "unzip-5.50";

// Room for an archive name typed on the command line plus ".vuq".
constexpr size_t VUQ_LIST_NAMELEN = 4096;

// State of one run. main value-initializes it, so the flags start as false and both strings as
// empty; parseWords relies on that when it tests haveName and checkCombinations when it tests the
// mask.
struct ListRun {
    vuq_list_settings settings;
    // The 8 extra bytes hold the ".vuq" suffix and the terminator: a name of 4096 characters needs
    // 4096 + 4 + 1 = 4101 of the 4104 bytes.
    char archiveName[VUQ_LIST_NAMELEN + 8];
    // Tells the two kinds of plain words apart: the first one is the archive, a later one is the
    // file mask.
    bool haveName;
    time_t startTime;
};

// Common exit for errors found below main. std::exit flushes and closes the open streams, so the
// archive needs no fclose on these paths.
[[noreturn]] void endRun(int status)
{
    std::exit(vuq_tool_finalStatus(status));
}

// std::ctime ends its text with a newline, which is why the first format has none.
void printUsage(time_t start)
{
    std::printf("VUQList %s: startup at %s", VUQ_VERSION_TEXT, std::ctime(&start));
    std::printf("Using %s and a few source parts of %s and %s\n", VUQ_ZLIB_TEXT, VUQ_ZIP_TEXT,
                VUQ_UNZIP_TEXT);
    vuq_osdep_version_local();
    std::printf("usage: vuqlist <container> [-c<number>] [-l<x>] [-d<level>] [file mask]\n");
    std::printf("       -c<number>:  list content from *c*hapter <number> <name>\n");
    std::printf("       -l<..>:      *l*ist level:\n");
    std::printf("         s:         *s*hort output (only chapter without -c<nr>)\n");
    std::printf("         m:         *m*edium output (only chapter without -c<nr>) [default]\n");
    std::printf("         l:         *l*ong output (only chapter without -c<nr>)\n");
    std::printf("         c:         show *c*hanged files only\n");
    std::printf("         a:         show chapter *a*llocations\n");
    std::printf("         h:         show file *h*ash and name\n");
    std::printf("         r:         *r*aw mode (usable for other programs)\n");
    std::printf("         b:         show *b*lock list for each file (debugging)\n");
    std::printf("       -d<level>:   set *d*ebug level 1..9\n");
    std::fflush(stdout);
}

// Refuses the value of an option word before the archive is opened: a listing of something
// else than was asked for would be read as the answer.
[[noreturn]] void refuseValue(const char *word, const char *what)
{
    // word[1] is the option letter. The callers get here from the c, l and d branches of
    // takeOption, so it is present.
    std::fprintf(stderr, "Error: option -%c: '%s' %s\n", word[1], word, what);
    endRun(VUQ_MSG_NOTOK);
}

// The chapter of -c: decimal digits, or '-' and (optionally) digits counting back from the last.
void takeChapter(const char *word, vuq_list_settings &s)
{
    // Set apart from selectedChapter, because 0 is a valid chapter and the number alone could not
    // tell whether -c was typed.
    s.chapterGiven = true;
    uint64_t n = 0;
    // word + 2 skips "-c". The upper limit of 999999999 fits into an int, so the cast below loses
    // nothing.
    int rc = vuq_number_parseChapter(word + 2, 999999999, &s.countBack, &n);
    if (rc == VUQ_NUMBER_TOOLARGE)
        refuseValue(word, "names a chapter number that is too large");
    if (rc != VUQ_NUMBER_OK)
        refuseValue(word, "is no chapter number (-c<n> or -c-<n>, decimal digits)");
    // With countBack set this is still a distance from the last chapter; main turns it into an
    // index once the header has given the number of chapters. For "-c-2" the value kept here is 2.
    s.selectedChapter = static_cast<int>(n);
}

// One option word (it starts with '-').
void takeOption(const char *word, vuq_list_settings &s)
{
    // An unknown option letter is reported and the run goes on, while a bad value of a known
    // option ends it in refuseValue.
    switch (word[1]) {
    case 'c':
        takeChapter(word, s);
        break;
    case 'l':
        // s, m and l set the same field, so the last one typed counts. The other letters set flags
        // of their own and can be combined with a level, as in "-ll -lb".
        switch (word[2]) {
        case '\0':
            // refuseValue does not return, so control cannot fall through into the short level.
            refuseValue(word, "names no list level (-ls, -lm, -ll, -lc, -la, -lh, -lr or -lb)");
        case 's':
            s.level = 0;
            break;
        case 'm':
            s.level = 1;
            break;
        case 'l':
            s.level = 2;
            break;
        case 'c':
            s.changedOnly = true;
            break;
        case 'a':
            s.allocations = true;
            break;
        case 'h':
            s.hashes = true;
            break;
        case 'r':
            s.raw = true;
            break;
        case 'b':
            s.blocks = true;
            break;
        default:
            // Goes to standard output and is flushed before refuseValue writes to standard error,
            // which keeps the two messages in order when both streams end in the same place.
            std::printf("unknown list level -%c\n", word[2]);
            std::fflush(stdout);
            refuseValue(word, "names no list level (-ls, -lm, -ll, -lc, -la, -lh, -lr or -lb)");
        }
        break;
    case 'd':
        // The cast is needed because std::isdigit is undefined for negative char values. word[3]
        // is looked at only when word[2] is a digit, so the test stops at the terminator of a bare
        // "-d".
        if (!std::isdigit(static_cast<unsigned char>(word[2])) || word[3] != '\0')
            refuseValue(word, "is no debug level (-d and one digit, 0 to 9)");
        // Takes effect at once, so -d has to stand before the archive name for the debug lines in
        // parseWords to appear.
        vuq_setDebugLevel(word[2] - '0');
        break;
    default:
        std::printf("unknown option -%s\n", word + 1);
        break;
    }
}

// Takes the words of the command line in order.
void parseWords(int argc, char **argv, ListRun &run)
{
    // A reference, so what takeOption sets lands in the run that main reads afterwards.
    vuq_list_settings &s = run.settings;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (word[0] == '-') {
            takeOption(word, s);
        } else if (!run.haveName) {
            // The length is tested before the copy; strcat below relies on the room this leaves
            // for the suffix.
            size_t len = std::strlen(word);
            if (len > VUQ_LIST_NAMELEN) {
                std::fprintf(stderr, "Error: archive file name longer than %zu characters\n",
                             VUQ_LIST_NAMELEN);
                endRun(VUQ_MSG_OPEN);
            }
            // len + 1 copies the terminator as well, which strchr and strcat need.
            std::memcpy(run.archiveName, word, len + 1);
            // The suffix is added when the word holds no dot: "data" becomes "data.vuq",
            // "data.old" stays as typed.
            if (std::strchr(run.archiveName, '.') == nullptr)
                std::strcat(run.archiveName, ".vuq");
            run.haveName = true;
            if (vuq_getDebugLevel() > 1) {
                std::printf("container file is  '%s'\n", run.archiveName);
                std::fflush(stdout);
            }
        } else {
            // A cut mask would list other files than the ones asked for.
            if (std::strlen(word) > static_cast<size_t>(VUQ_LIST_MASKLEN)) {
                std::fprintf(stderr, "Error: file mask longer than %d characters\n", VUQ_LIST_MASKLEN);
                endRun(VUQ_MSG_NOTOK);
            }
            // Fits after the test above: 259 characters and the terminator fill the 260 bytes of
            // the mask. A further plain word replaces the mask taken before.
            std::strcpy(s.mask, word);
            if (vuq_getDebugLevel() > 1) {
                std::printf("file mask is  '%s'\n", s.mask);
                std::fflush(stdout);
            }
        }
    }
}

// Refuses the combinations of options that make no listing.
void checkCombinations(vuq_list_settings &s)
{
    // Derived here, after all words are taken, because -c may follow the mask on the command line.
    // A mask alone lists matching files of all chapters; with -c3 the same mask is applied to
    // chapter 3.
    if (!s.chapterGiven && s.mask[0] != '\0')
        s.allChapterFiles = true;
    // Neither allocations nor raw output go together with a mask. listChapterFiles can therefore
    // count on raw being off whenever a mask is set.
    if (s.mask[0] != '\0') {
        if (s.allocations) {
            std::printf("Combination of -la and <file mask> not supported\n");
            endRun(VUQ_MSG_NOTOK);
        }
        if (s.raw) {
            std::printf("Combination of -lr and <file mask> not supported\n");
            endRun(VUQ_MSG_NOTOK);
        }
    } else if (!s.chapterGiven && s.changedOnly) {
        std::printf("Using -lc you need a file mask or a chapter number\n");
        endRun(VUQ_MSG_NOTOK);
    }
    std::fflush(stdout);
}

// Opens the archive read only, under a shared lock, with its stream buffer.
FILE *openArchive(const ListRun &run)
{
    if (vuq_getDebugLevel() > 4) {
        std::printf("container file is  '%s'\n", run.archiveName);
        std::printf("trying to open archiv file\n");
        std::fflush(stdout);
    }
    // Binary mode keeps the bytes and file positions exact on platforms that translate line ends
    // in text mode.
    FILE *archive = std::fopen(run.archiveName, "rb");
    vuq_host_status st;
    // The stat is made only after a successful open, so a failed fopen keeps its own errno for the
    // message below.
    if (archive != nullptr && vuq_host_stat(run.archiveName, &st) == 0 && st.kind == VUQ_HOST_KIND_DIRECTORY) {
        // Opened for reading, a directory fails on the first read, with a lesser reason.
        std::fclose(archive);
        archive = nullptr;
        // fopen succeeded here and left no reason behind, so one is set for the common error
        // branch.
        errno = EISDIR;
    }
    if (archive == nullptr) {
        int err = errno; // the first message may change errno
        std::fprintf(stderr, "could not open archive file '%s'\n", run.archiveName);
        std::fprintf(stderr, "reason: %s\n", std::strerror(err));
        endRun(VUQ_MSG_OPEN);
    }
    // A run of the archive tool rewrites the inventory at its end: wait until
    // it is done rather than read half-written records.
    int lock = vuq_tool_lockArchiveShared(archive, run.archiveName);
    // The lock call reports failure as a negated errno value, hence strerror(-lock). The lock is
    // taken before main reads the header, so header and chapters are read under it.
    if (lock != 0) {
        std::fprintf(stderr, "could not lock archive file '%s'\n", run.archiveName);
        std::fprintf(stderr, "reason: %s\n", std::strerror(-lock));
        endRun(VUQ_MSG_OPEN);
    }
    // The larger buffer just saves reads. If it cannot be had, or setvbuf refuses it, the run goes
    // on with the stream as it is.
    void *buffer = vuq_calloc(1, 16384, "IOBuffer");
    if (buffer != nullptr) {
        // setvbuf has to come before the first read from the stream, so it is done here and not in
        // main. The stream uses this memory until it is closed; main therefore calls fclose before
        // vuq_alloc_done.
        if (std::setvbuf(archive, static_cast<char *>(buffer), _IOFBF, 16384) != 0)
            std::printf("Error: could not activate IO buffer\n\n");
        else if (vuq_getDebugLevel() > 6)
            std::printf("using IO buffer with %d bytes\n\n", 16384);
    }
    return archive;
}

// The archive information block of the long listing.
void printArchiveInfo(const vuq_archive_chunk &arc, const char *created)
{
    // Expects vuq_setBlockSettings to have run, since block size and compression come from the
    // globals and not from arc. The caller supplies the date as finished text.
    std::printf("Archiv Info:\n\n");
    std::printf("Chapters:                 %d\n", arc.noOfChapters);
    std::printf("Creation:                 %s\n", created);
    std::printf("Block Size:               %d\n", static_cast<int>(currBlockSize));
    std::printf("Compression:              %d\n", static_cast<int>(currCompression));
    // The stored size does not count the archive chunk itself, so its length is added. The sum is
    // made in double and cannot wrap.
    double size = static_cast<double>(arc.archiveSize) + VUQ_ARCHIVE_CHUNK_SIZE;
    // A data file size of 0 means that the blocks lie in the main file; walkChapters makes the
    // same test for the allocation rows.
    if (arc.dataFilesSize != 0) {
        std::printf("Archive Size:             %.0f (without Data Files)\n", size);
        std::printf("Max. Data File Size       %lu\n", static_cast<unsigned long>(arc.dataFilesSize));
    } else {
        std::printf("Archive Size:             %.0f\n", size);
        std::printf("Max. Data File Size       - no Data Files -\n");
    }
    std::printf("Archive Identcode:        %0lX\n", static_cast<unsigned long>(arc.identCRC));
    std::printf("VUQ version:              %s\n", arc.vuqver);
    std::printf("Comment:                  %s\n", arc.comment[0] != '\0' ? arc.comment : "[no comment]");
    std::printf("\n");
}

// Prints the heading that stands once above the chapter walk. The order of the tests decides: raw
// has none, allocations win over the level, and the changed-only short form comes before the
// listing of all chapters because printTitle leaves that heading to this method.
void printHeadings(const vuq_list_settings &s)
{
    if (s.raw)
        return;
    if (s.allocations) {
        std::printf("Chapter List:\n");
        std::printf("  No    Complete  Data Blocks  Block Header  File Entry  Name                \n");
        std::printf("----  ----------  -----------  ------------  ----------  --------------------\n");
    } else if (s.level == 0 && s.changedOnly) {
        std::printf("Chap      Date  Time MD5/CRC32       Size     Packed Ratio  Filename          \n");
        std::printf("----  -------- ----- ---------  ---------  --------- -----  ------------------\n");
    } else if (s.allChapterFiles) {
        // each chapter brings its own title
    } else if (s.level == 2) {
        // selectedChapter is already an index from 0 here, as main has resolved a count from the
        // end before this call.
        if (!s.chapterGiven)
            std::printf("Chapter List:\n");
        else
            std::printf("Summary of chapter %d:\n", s.selectedChapter);
        std::printf("  No  Date                 Files all/changed        Size     Packed    Ratio\n");
        std::printf("      VUQ Version          Chapter Name                             Codepage\n");
        std::printf("----------------------------------------------------------------------------\n");
    } else if (!s.chapterGiven) {
        std::printf("Chapter List:\n");
        std::printf("  No              Date  Files       Size     Packed Ratio  Name                \n");
        std::printf("----  ----------------  -----  ---------  --------- -----  --------------------\n");
    }
    std::fflush(stdout);
}

// Sums over the walk. printAllocation fills complete, dataBlocks, blockHeader and fileEntries, the
// other branch of walkChapters fills size and packed, and both count chapters. printTotals picks
// the set by the same allocations flag.
struct Totals {
    unsigned long chapters = 0;
    double size = 0;
    double packed = 0;
    double complete = 0;
    double dataBlocks = 0;
    uint32_t blockHeader = 0;
    uint32_t fileEntries = 0;
};

// Reads the chapter chunk at pos into *chapter; returns the position where
// the next chapter starts. The walk is done in 64 bits: a main file without
// data files may grow past 4 GiB.
uint64_t readChapter(FILE *archive, int index, uint64_t pos, vuq_chapter *chapter)
{
    if (vuq_getDebugLevel() > 4) {
        std::printf("Info: reading chapter %d at archive file position 0x%llX\n", index,
                    static_cast<unsigned long long>(pos));
        std::fflush(stdout);
    }
    // Starts as a read error, so a position that cannot be sought is reported like a failed read
    // without a branch of its own.
    int rc = VUQ_MSG_READ;
    uint64_t own = pos;
    // long has 32 bits on some platforms. The range test comes first, so the cast for fseek cannot
    // cut the position and land on another place in the file. It also stops the UINT64_MAX
    // returned below for an impossible size.
    if (pos <= static_cast<uint64_t>(LONG_MAX) && std::fseek(archive, static_cast<long>(pos), SEEK_SET) == 0) {
        // Alignment may move the stream past pos, so the real start of the chunk is asked for
        // afterwards. Counting from pos instead would put the next chapter too early by the
        // skipped bytes.
        vuq_io_doQuadAlign(archive);
        long at = std::ftell(archive);
        own = at >= 0 ? static_cast<uint64_t>(at) : pos;
        rc = vuq_io_readchunkchapter(archive, chapter);
    }
    if (rc != 0) {
        std::fprintf(stderr, "Error: reading chapter %d from archive file: %s\n", index,
                     vuq_util_msgcode2print(rc));
        endRun(rc);
    }
    if (vuq_getDebugLevel() > 6)
        vuq_chap_print(chapter);
    // The space left above this chapter's chunk in 64 bits. Comparing chapterSize with it avoids
    // adding first and wrapping round to a small position, which would send the walk back into the
    // file. own came from a long or passed the LONG_MAX test, so the subtraction stays positive.
    uint64_t room = UINT64_MAX - own - VUQ_CHAPTER_CHUNK_SIZE;
    if (chapter->chapterSize > room)
        return UINT64_MAX; // cannot be a position in a file: the next read fails
    // chapterSize does not include the chapter's own chunk, so both are added to its start.
    return own + VUQ_CHAPTER_CHUNK_SIZE + chapter->chapterSize;
}

// Prints one allocation row and adds it to the totals, which printTotals shows under the same
// columns.
void printAllocation(const vuq_chapter &c, bool blocksInDataFiles, Totals &t)
{
    // Blocks stored in the main file lie inside the chapter and its block data section already;
    // only those in data files come on top.
    double elsewhere = blocksInDataFiles ? static_cast<double>(c.realSizeBlockData) : 0.0;
    // With chapterSize 500, sizeBlockDataChunk 100 and realSizeBlockData 4000, data files give
    // 4500 complete and 4100 for data blocks; without data files the row shows 500 and 100.
    double complete = static_cast<double>(c.chapterSize) + elsewhere;
    double dataBlocks = static_cast<double>(c.sizeBlockDataChunk) + elsewhere;
    std::printf("%4d  %10.0f   %10.0f    %10lu  %10lu  %s\n", c.chapterNo, complete, dataBlocks,
                static_cast<unsigned long>(c.sizeBlockHeader), static_cast<unsigned long>(c.sizeFileEntries),
                c.name);
    std::fflush(stdout);
    t.complete += complete;
    t.dataBlocks += dataBlocks;
    t.blockHeader += c.sizeBlockHeader;
    t.fileEntries += c.sizeFileEntries;
    t.chapters++;
}

// The heading of one chapter in the file listing of all chapters.
void printChapterTitle(const vuq_chapter &c)
{
    char date[64];
    time_t t = static_cast<time_t>(c.creationTime);
    struct tm *lt = std::localtime(&t);
    // localtime gives null for a time it cannot represent, and strftime gives 0 when the text does
    // not fit. Either way a fixed text takes the place of the date and the listing goes on.
    if (lt == nullptr || std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", lt) == 0) {
        std::snprintf(date, sizeof date, "%s", "[DATE ERROR]       ");
        std::fprintf(stderr, "warning: creation date of chapter %04d corrupt\n", c.chapterNo);
        std::fflush(stderr);
    }
    std::printf("Chapter %d, \"%s\", %s\n\n", c.chapterNo, c.name, date);
}

void walkChapters(FILE *archive, const vuq_archive_chunk &arc, vuq_chapter *chapters,
                  const vuq_list_settings &s, Totals &t)
{
    // The header gives the place of the first chapter; the later ones follow from the sizes read
    // on the way.
    uint64_t pos = arc.firstChapter;
    for (int i = 0; i < arc.noOfChapters; ++i) {
        vuq_chapter &c = chapters[i];
        // Done for all chapters, also when one is selected, because the place of a chapter is
        // known only after the one before it has been read.
        pos = readChapter(archive, i, pos, &c);
        // Compares the place in the archive, not the chapterNo stored in the record.
        bool selected = s.chapterGiven && i == s.selectedChapter;
        // In allocation mode the rows of all chapters are printed even with -c; the files of the
        // chosen chapter then follow its row. With -lr the raw branch below is taken instead.
        if (s.allocations && !s.raw) {
            printAllocation(c, arc.dataFilesSize != 0, t);
            if (selected)
                listChapterFiles(archive, &c, i, s);
        } else if (!s.chapterGiven || selected) {
            // At level 0 this title is left out, because the short rows carry the chapter number
            // themselves.
            if (s.allChapterFiles && s.level > 0)
                printChapterTitle(c);
            // A chosen chapter gets its summary only in the long form, matching the "Summary of
            // chapter" heading. In the short and medium forms its file listing stands alone.
            if (!s.allChapterFiles && !s.raw && (s.level == 2 || !s.chapterGiven))
                vuq_chap_printChapterInfo(&c, s.level);
            if (s.raw)
                vuq_chap_printChapterInfoRaw(&c);
            t.chapters++;
            t.size += static_cast<double>(c.lenOriAllFiles);
            // Packed size here is the block data plus the block headers, so the overhead of the
            // headers counts in the ratio of the totals.
            t.packed += static_cast<double>(c.realSizeBlockData) + static_cast<double>(c.sizeBlockHeader);
            if (selected || s.allChapterFiles)
                listChapterFiles(archive, &c, i, s);
        }
    }
}

void printTotals(const vuq_list_settings &s, const Totals &t)
{
    // A total over chapters makes sense only under a chapter list. For one chosen chapter
    // listChapterFiles prints the file totals.
    if (s.chapterGiven || s.allChapterFiles || s.raw)
        return;
    char chaptersText[64];
    std::snprintf(chaptersText, sizeof chaptersText, "%lu chapters", t.chapters);
    if (s.allocations) {
        std::printf("----  ----------  -----------  ------------  ----------  --------------------\n");
        std::printf("      %10.0f   %10.0f     %9lu   %9lu  %s\n", t.complete, t.dataBlocks,
                    static_cast<unsigned long>(t.blockHeader), static_cast<unsigned long>(t.fileEntries),
                    chaptersText);
    } else {
        char ratio[32];
        // An archive whose files are all empty has no meaningful ratio, so the text "n.a." stands
        // in its place and the ratio is not computed.
        if (t.size == 0)
            std::snprintf(ratio, sizeof ratio, "n.a.");
        else
            std::snprintf(ratio, sizeof ratio, "%3d%%", vuq_listing_ratio(t.size, t.packed));
        // Each form has its own column positions, which must agree with the headings in
        // printHeadings.
        if (s.level == 2) {
            std::printf("----------------------------------------------------------------------------\n");
            std::printf("                           %-18s %10.0f %10.0f   %6s\n", chaptersText, t.size,
                        t.packed, ratio);
        } else {
            std::printf("----  ----------------  -----  ---------  --------- -----  --------------------\n");
            std::printf("                              %10.0f %10.0f %5s  %-20s\n", t.size, t.packed, ratio,
                        chaptersText);
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    vuq_tool_guardSurroundings();
    // The braces zero the whole run; the two settings whose default is not zero follow.
    ListRun run{};
    // Medium is the level when none of -ls, -lm and -ll is given, as the usage text says.
    run.settings.level = 1;
    run.settings.selectedChapter = -1;
    run.startTime = std::time(nullptr);
    // Comes before the first vuq_calloc, which is made in openArchive; vuq_alloc_done is its
    // counterpart at the end.
    vuq_alloc_init(50000);
    vuq_utf8_inittables(vuq_osdep_getCodepage());
    vuq_osdep_init();

    // "-h" or "--help" alone asks for the usage, not for an archive of that name.
    if (argc < 2 || (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
        printUsage(run.startTime);
        return vuq_tool_finalStatus(0);
    }
    parseWords(argc, argv, run);
    // A reference and not a copy: the chapter index resolved further down has to reach the walk
    // and the headings.
    vuq_list_settings &s = run.settings;
    checkCombinations(s);

    // The banner waits until the options are known, as raw and short output go without it.
    if (!s.raw && s.level != 0) {
        std::printf("VUQList %s: startup at %s", VUQ_VERSION_TEXT, std::ctime(&run.startTime));
        std::printf("Using %s and source parts of %s and %s\n", VUQ_ZLIB_TEXT, VUQ_ZIP_TEXT, VUQ_UNZIP_TEXT);
        std::printf("\n");
        std::fflush(stdout);
    }

    FILE *archive = openArchive(run);
    if (vuq_getDebugLevel() > 4) {
        std::printf("trying to read archiv header\n");
        std::fflush(stdout);
    }
    vuq_archive_chunk arc{};
    // Leaves the number of chapters, the place of the first one and the block settings in arc; the
    // steps below depend on them.
    int rc = vuq_io_readchunkarchive(archive, &arc);
    if (rc != 0) {
        std::fprintf(stderr, "error %d reading archiv header\n", rc);
        endRun(rc);
    }
    // The whole compression field: the list shows the method byte too.
    vuq_setBlockSettings(arc.blockSize, arc.compression);

    char created[64];
    {
        // The date is prepared for all forms though just the long one prints it, so the warning
        // about a corrupt date appears at any level.
        time_t t = static_cast<time_t>(arc.timestamp);
        struct tm *lt = std::localtime(&t);
        if (lt == nullptr || std::strftime(created, sizeof created, "%a, %Y-%m-%d, %H:%M:%S", lt) == 0) {
            std::snprintf(created, sizeof created, "%s", "[DATE ERROR]       ");
            std::fprintf(stderr, "warning: creation date of archive header corrupt\n");
            std::fflush(stderr);
        }
    }
    if (s.raw)
        vuq_arc_printArchiveInfoRaw(&arc);
    else if (s.level == 2)
        printArchiveInfo(arc, created);

    vuq_block_init(currBlockSize, currCompression);

    // Wider than int, so the subtraction below and the comparisons need no care about the range.
    long long wanted = s.selectedChapter;
    // Chapters are counted from 0. With 5 chapters, -c-0 gives 5 - 1 - 0 = 4, the last one, and
    // -c-2 gives 2. -c-5 gives -1, which the next test refuses.
    if (s.countBack)
        wanted = static_cast<long long>(arc.noOfChapters) - 1 - wanted;
    // A chapter asked for must exist: listing nothing and ending with success
    // would tell a script that the chapter is there and empty.
    if (s.chapterGiven && s.countBack && wanted < 0) {
        std::fprintf(stderr,
                     "Error: archive file doesn't contain a chapter no %lld (-c-%d counts back past chapter 0: "
                     "the archive holds %d chapter(s))\n",
                     wanted, s.selectedChapter, static_cast<int>(arc.noOfChapters));
        endRun(VUQ_MSG_NOTOK);
    }
    // With 3 chapters the highest index is 2, so -c3 ends here. In an archive without chapters any
    // -c is refused, before the message about an empty archive is reached.
    if (s.chapterGiven && wanted >= arc.noOfChapters) {
        std::fprintf(stderr, "Error: archive file doesn't contain a chapter no %lld (the archive holds %d chapter(s))\n",
                     wanted, static_cast<int>(arc.noOfChapters));
        endRun(VUQ_MSG_NOTOK);
    }
    // From here on selectedChapter is an index from 0 for both forms of -c; countBack is not
    // looked at again.
    if (s.chapterGiven)
        s.selectedChapter = static_cast<int>(wanted);

    size_t arraySize = (static_cast<size_t>(arc.noOfChapters) + 1) * sizeof(vuq_chapter);
    // One spare element keeps the request above zero bytes for an archive without chapters, so a
    // null result means that memory ran out.
    auto *chapters = static_cast<vuq_chapter *>(
        vuq_calloc(static_cast<size_t>(arc.noOfChapters) + 1, sizeof(vuq_chapter), "all chapters"));
    // The size shown leaves out the spare element.
    if (vuq_getDebugLevel() > 6)
        std::printf("Info: allocation memory for chapter list at 0x%lX with size 0x%lX\n",
                    reinterpret_cast<unsigned long>(chapters),
                    static_cast<unsigned long>(arraySize - sizeof(vuq_chapter)));
    if (chapters == nullptr) {
        std::fprintf(stderr, "Error: couldn't allocate memory for chapter list\n");
        endRun(VUQ_MSG_NOMEM);
    }
    // An archive without chapters is a valid result and ends with status 0, unlike a chapter asked
    // for that does not exist.
    if (arc.noOfChapters == 0) {
        // The raw form holds raw lines only: a script reads the "A:" line and no "C:" line.
        if (!s.raw)
            std::printf("Archive File contains no chapters\n");
        endRun(0);
    }

    printHeadings(s);
    Totals totals;
    // The records stay in the array for the whole walk; listChapterFiles works on a copy of its
    // own.
    walkChapters(archive, arc, chapters, s, totals);
    printTotals(s, totals);

    // The stream must be closed before vuq_alloc_done, because its buffer came from vuq_calloc.
    std::fclose(archive);
    vuq_alloc_done();
    // The same condition as for the banner, so a listing has both the start and the finish line or
    // neither.
    if (!s.raw && s.level != 0) {
        time_t now = std::time(nullptr);
        std::printf("\nVUQList: finished at %s\n", std::ctime(&now));
    }
    return vuq_tool_finalStatus(0);
}
