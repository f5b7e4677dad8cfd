// datafiles.cpp -- the data file table: naming, checks, read/write streams, rollover and closing

#include "engine/datafiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/chapters.h"
#include "engine/dfheader.h"
#include "engine/records.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace {

// Keeps the table of an archive's data files, in which entry 0 is the main file and each later
// entry is a data file beside it. vuq_df_init must run first: it sets the names, the ident and the
// size limit that new headers copy, then registers the caller's main stream. Blocks are appended
// to the last entry through vuq_df_getCheckedWriteHandle, which starts another data file when the
// limit would be passed; vuq_df_closeDataFile then rewrites the finished file's head record with
// its size. Readers get their streams from the same table, so reading and writing share streams
// and positions. All state is at file level without locks, for one archive and one thread at a
// time.
vuq_datafile_table g_df;

// Headers made by vuq_df_createNewDataFile in this run: only such a data file may be created
// on disk ("w+b"). A header read from the archive names a file that must already exist.
std::unordered_set<const vuq_datafile_header *> g_begunHere;

// curDataSize of each entry as it was registered (see vuq_df_getRecordedSize).
std::vector<uint32_t> g_recordedSize;

// End of the furthest stored block in each data file, made in one pass over the block table for
// the checks and made again when the table or the number of data files has changed.
std::vector<uint64_t> g_storedEnd;
// The block count g_storedEnd was built from. Together with the vector's size it is the key that
// tells whether the cached ends still hold.
uint32_t g_storedEndBlocks = 0;

// Position just behind the last stored block of data file n. It does no range check, so the caller
// must have tested n with inRange.
uint64_t storedEnd(int n)
{
    // vuq_df_init empties the vector and then registers the main file, so the first call after a
    // set-up finds sizes 0 and 1 and builds the ends anew.
    if (g_storedEnd.size() != g_df.currFilCnt || g_storedEndBlocks != vuq_block_getBlockCount()) {
        g_storedEnd.assign(g_df.currFilCnt, 0);
        vuq_block_storedEnds(g_storedEnd.data(), g_storedEnd.size());
        g_storedEndBlocks = vuq_block_getBlockCount();
    }
    return g_storedEnd[size_t(n)];
}

// Longest main file name: "_" and up to five digits must still fit the 258-character data
// file names, so that no two data files share a cut name.
constexpr size_t kMainNameMax = 252;
// One byte of the field is kept for the terminator that vuq_df_init writes behind the directory.
constexpr size_t kMainPathMax = sizeof(g_df.mainpath) - 1;

// Room for the longest directory, a separator and the longest name, never cut.
char g_dfPath[sizeof(g_df.mainpath) + 1 + VUQ_DFNAME_MAX + 1];

// A block may end exactly here: at position 4294967000 a block of 295 bytes is still accepted by
// vuq_df_getCheckedWriteHandle, one of 296 is refused.
constexpr uint64_t kMaxPosition = 0xFFFFFFFFull; // block records hold 32-bit positions

// Guards the table accesses by number. Before vuq_df_init the count is 0, so every number is
// refused and the null table is not touched.
bool inRange(int n)
{
    return n >= 0 && n < g_df.currFilCnt && g_df.ppDataFiles;
}

// The write position as this table knows it (stream none: not known). It is set where
// vuq_df_getCheckedWriteHandle put the stream ("armed") and stays right only while every write
// after that is reported through vuq_df_advanceWritePosition ("advanced"): a caller that writes
// without reporting leaves it merely armed, and the next handle asks the stream again.
struct known_position {
    // Only compared with other stream pointers. It has to be dropped before the stream is closed,
    // see vuq_df_closeDataFile.
    FILE *stream = nullptr;
    // Offset from the start of the file, -1 while nothing is known.
    long at = -1;
    // Set when the stream was placed at its end and no write has been reported since. At most one
    // of armed and advanced is true.
    bool armed = false;
    // Set once a write has been reported. Only this state lets the next write handle skip asking
    // the stream.
    bool advanced = false;
};
// One record serves the whole table, because blocks are appended to one data file at a time, the
// last one.
known_position g_writeAt;

// Returns the size of the file, or -1 on failure, and leaves the stream standing at its end.
// vuq_df_getCheckedWriteHandle relies on that side effect: the block is written where this call
// left the stream.
long streamEnd(FILE *stream)
{
    if (fseek(stream, 0, SEEK_END) != 0)
        return -1;
    return ftell(stream);
}

// Callers go on with the pointer without another test, so this must not come back; the attribute
// holds because vuq_outOfMemory ends the program.
[[noreturn]] void allocFailed()
{
    vuq_outOfMemory("vuq_df_init: couldn't allocate data file header array\n");
}

} // namespace

// Answers from the table's knowledge in both the armed and the advanced state, which spares an
// ftell for each block; for any other stream it asks the stream itself. A null stream gives -1.
long vuq_df_getWritePosition(FILE *stream)
{
    if (stream != nullptr && stream == g_writeAt.stream && (g_writeAt.armed || g_writeAt.advanced))
        return g_writeAt.at;
    return stream != nullptr ? ftell(stream) : -1;
}

// To be called after each append with the number of bytes written. Example: the handle was armed
// at 1000 and a block of 200 bytes is reported; the position becomes 1200, and the next
// vuq_df_getCheckedWriteHandle uses 1200 without a seek.
void vuq_df_advanceWritePosition(FILE *stream, uint32_t length)
{
    // A report for a stream whose position is not known cannot be added to anything, so the
    // knowledge is dropped and the next handle asks the stream.
    if (stream == nullptr || stream != g_writeAt.stream || !(g_writeAt.armed || g_writeAt.advanced)) {
        vuq_df_forgetWritePosition();
        return;
    }
    g_writeAt.at += long(length);
    g_writeAt.armed = false;
    g_writeAt.advanced = true;
}

// Needed whenever the write stream is moved or closed by other means than reported appends;
// otherwise the next block would be placed by an outdated position.
void vuq_df_forgetWritePosition(void)
{
    g_writeAt = known_position{};
}

// Checks the arguments and the path before it touches the table, so a refused call (-7 for null,
// VUQ_MSG_NOTOK for an unusable path) leaves the earlier table in place. The main stream stays the
// caller's: vuq_df_closeDataFile refuses entry 0.
int vuq_df_init(vuq_archive_chunk *pArchive, FILE *mainStream, const char *mainPath)
{
    vuq_trace(4, "vuq_df_init - startup\n");
    vuq_df_forgetWritePosition();
    if (!pArchive || !mainPath) {
        fputs("vuq_df_init: cannot work with a NULL archive header or path\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // The main path is a real path, not a mask: split at its last '/' only ('\', ':' and the
    // wildcard characters are ordinary name bytes here).
    const char *slash = strrchr(mainPath, '/');
    // "/data/arc" splits into "/data" and "arc", "arc" into "." and "arc", "/arc" into "/" and
    // "arc". A path ending in '/' leaves an empty name and is refused below.
    const char *name = slash ? slash + 1 : mainPath;
    size_t dirLen = slash ? size_t(slash - mainPath) : 0;
    const size_t nameLen = strlen(name);
    // Data file names are made from the main name and must read back as plain names.
    const bool dataFiles = pArchive->dataFilesSize != 0;
    const size_t nameMax = dataFiles ? kMainNameMax : size_t(VUQ_DFNAME_MAX);
    // Holds the first reason against the path; while it is empty the path is accepted.
    char why[160] = "";
    if (nameLen == 0)
        snprintf(why, sizeof why, "it names no file");
    else if (dataFiles && !vuq_df_isPlainName(name))
        snprintf(why, sizeof why, "its name holds a '\\', which no data file name may hold");
    else if (nameLen > nameMax)
        snprintf(why, sizeof why, "its name is longer than %zu characters", nameMax);
    else if (dirLen > kMainPathMax)
        snprintf(why, sizeof why, "its directory is longer than %zu characters", kMainPathMax);
    if (why[0] != '\0') {
        fprintf(stderr, "vuq_df_init: Error: main file path '%s' cannot be used%s: %s\n", mainPath,
                dataFiles ? " with data files" : "", why);
        fflush(stderr);
        return VUQ_MSG_NOTOK;
    }

    // A second set-up (a new archive in the same process) starts a new table; the headers of
    // the old one stay with the chapters that hold them.
    vuq_free(g_df.ppDataFiles);
    // Must follow the vuq_free above, as it wipes the pointer to the array. It also zeroes the
    // counts, so nothing of the old table is in range any more.
    memset(&g_df, 0, sizeof g_df);
    // A header begun for the earlier archive must no longer count as one whose file may be
    // created.
    g_begunHere.clear();
    g_recordedSize.clear();
    g_storedEnd.clear();
    g_df.maxDataSize = pArchive->dataFilesSize;
    g_df.identCRC = pArchive->identCRC;
    g_df.currChap = 0xFFFF;
    if (vuq_getDebugLevel() > 6) {
        printf("vuq_df_init: max data file size  is %lu\n", (unsigned long)g_df.maxDataSize);
        printf("vuq_df_init: VUQ main file ident is %lX\n", (unsigned long)g_df.identCRC);
    }
    // vuq_df_createDFName treats "." as "no directory" and puts no second separator behind "/", so
    // these two texts have to stay as they are.
    if (!slash)
        strcpy(g_df.mainpath, ".");
    else if (dirLen == 0)
        strcpy(g_df.mainpath, "/");
    else {
        memcpy(g_df.mainpath, mainPath, dirLen);
        g_df.mainpath[dirLen] = '\0';
    }
    memcpy(g_df.mainfilename, name, nameLen + 1);
    g_df.lenmainfilename = uint16_t(nameLen);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_init: split '%s' into '%s' and '%s'\n", mainPath, g_df.mainpath, g_df.mainfilename);

    // Room for ten pointers to begin with; vuq_df_addDataFile enlarges it when maxFilCnt is
    // reached.
    g_df.ppDataFiles = static_cast<vuq_datafile_header **>(
        vuq_calloc(10, sizeof(vuq_datafile_header *), "vuq_df_init: allocate array"));
    if (!g_df.ppDataFiles)
        allocFailed();
    g_df.maxFilCnt = 10;
    g_df.currFilCnt = 0;

    // Comes after the name, ident and limit were stored, because the new header copies them from
    // g_df. With the stream and the open status set here, the handle functions return the caller's
    // stream instead of opening the main file by name.
    vuq_datafile_header *main = vuq_df_createNewDataFile(0, nullptr, nullptr);
    main->fileHandle = mainStream;
    main->fileStatus = VUQ_DATAFILE_OPENREADWRITE;
    vuq_df_addDataFile(main);
    vuq_trace(4, "vuq_df_init - finished\n");
    return VUQ_MSG_OK;
}

// Joins the main file's directory with the header's file name, for instance "/data" and "arc_0001"
// to "/data/arc_0001". The result lies in one shared buffer that the next call overwrites, so a
// caller that needs it longer must copy it. Null comes back for a null header or a name that is
// not plain, and callers must test for it.
const char *vuq_df_createDFName(const vuq_datafile_header *pHeader)
{
    vuq_trace(4, "vuq_df_createDFName - startup\n");
    if (!pHeader)
        return nullptr;
    // Names come from the archive: only a plain name may be opened beside the main file.
    if (!vuq_df_isPlainName(pHeader->filename)) {
        fprintf(stderr, "Error: data file name '%.*s' of data file %u is not a plain file name - "
                        "the archive is damaged\n",
                VUQ_DFNAME_MAX, pHeader->filename, pHeader->datFil_No);
        fflush(stderr);
        return nullptr;
    }
    const char *dir = g_df.mainpath;
    if (dir[0] == '\0' || strcmp(dir, ".") == 0) {
        snprintf(g_dfPath, sizeof g_dfPath, "%s", pHeader->filename);
        return g_dfPath;
    }
    const size_t dl = strlen(dir);
    // Only the root directory ends in '/' here: "/" and "arc_0001" give "/arc_0001" rather than
    // "//arc_0001".
    const char *sep = dir[dl - 1] == '/' ? "" : "/";
    snprintf(g_dfPath, sizeof g_dfPath, "%s%s%s", dir, sep, pHeader->filename);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_createDFName: data file '%s' from '%s' and '%s'\n", g_dfPath, dir, pHeader->filename);
    return g_dfPath;
}

void vuq_df_setChapNo(uint16_t chapterNo)
{
    vuq_trace(4, "vuq_df_setChapNo - startup\n");
    g_df.currChap = chapterNo;
    vuq_trace(4, "vuq_df_setChapNo - finished\n");
}

// Appends the header at index currFilCnt. The pointer itself is stored, so the header has to live
// as long as the table. The newest entry also becomes the one that blocks are written to, see
// vuq_df_getCurrWriteFileNo.
int vuq_df_addDataFile(vuq_datafile_header *pHeader)
{
    vuq_trace(4, "vuq_df_addDataFile - startup\n");
    if (!pHeader) {
        fputs("vuq_df_addDataFile: cannot work with a NULL data file header\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!g_df.ppDataFiles) {
        fputs("vuq_df_addDataFile: the data file table is not set up\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (vuq_getDebugLevel() > 7)
        printf("vuq_df_addDataFile: currFilCnt %d, maxFilCnt %d\n", g_df.currFilCnt, g_df.maxFilCnt);
    // Data file numbers are 16 bits wide in block records: 65535 entries at most.
    if (g_df.currFilCnt == 0xFFFF) {
        fputs("vuq_df_addDataFile: Error: too many data files (65535) - the archive is damaged\n", stderr);
        fflush(stderr);
        return VUQ_MSG_READ;
    }
    if (g_df.currFilCnt == g_df.maxFilCnt) {
        // Grows 10, 20, 30 and so on; from 65530 the next step would be 65540, which does not fit
        // the 16-bit maxFilCnt, so it is held at 65535.
        const unsigned grown = g_df.maxFilCnt + 10u > 0xFFFFu ? 0xFFFFu : g_df.maxFilCnt + 10u;
        auto **p = static_cast<vuq_datafile_header **>(
            vuq_realloc(g_df.ppDataFiles, grown * sizeof(vuq_datafile_header *), "vuq_df_init: allocate array"));
        if (!p)
            allocFailed();
        g_df.ppDataFiles = p;
        g_df.maxFilCnt = uint16_t(grown);
        if (vuq_getDebugLevel() > 7)
            fputs("vuq_df_addDataFile: inc max data file number by 10\n", stdout);
    }
    if (vuq_getDebugLevel() > 7)
        printf("vuq_df_addDataFile: add data file header 0x%lX as %d. header\n", (unsigned long)(uintptr_t)pHeader,
               g_df.currFilCnt);
    // Taken now because curDataSize changes later, by checks, appends and corrections. The vector
    // is filled only here, together with the table, so both use the same index.
    g_recordedSize.push_back(pHeader->curDataSize);
    g_df.ppDataFiles[g_df.currFilCnt++] = pHeader;
    vuq_trace(4, "vuq_df_addDataFile - finished\n");
    return VUQ_MSG_OK;
}

// Checks one data file against its table entry and leaves it closed. A name that is not plain, a
// missing file or an unreadable head record gives an error code; a file without the data file
// magic or with another archive's ident ends the program. A differing number, main name or size is
// only a warning. Entry 0, the main file, is refused.
int vuq_df_checkDataFile(int n)
{
    vuq_trace(4, "vuq_df_checkDataFile - startup\n");
    if (n < 1 || !inRange(n)) {
        printf("vuq_df_checkDataFile: data file number %d is beyond ranges (1..%d)\n", n, g_df.currFilCnt - 1);
        fflush(stdout);
        return VUQ_MSG_NOTOK;
    }
    vuq_datafile_header *reg = g_df.ppDataFiles[n];
    const char *p = vuq_df_createDFName(reg);
    if (!p)
        return VUQ_MSG_READ;
    // A private copy, since vuq_df_getReadHandle below builds a path in the same shared buffer.
    char path[sizeof g_dfPath];
    snprintf(path, sizeof path, "%s", p);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_checkDataFile: data file '%s' from '%s' and '%s'\n", path, g_df.mainpath, reg->filename);

    struct stat st;
    // Has to come before vuq_df_getReadHandle, which ends the program when it cannot open the
    // file; this way a missing file is returned as a code and the remaining files are still
    // checked.
    if (vuq_io_check_exist_file(path, &st) != 0) {
        // Blocks stored there cannot be restored: say so now rather than at the first read.
        fprintf(stderr, "DF Check Error: data file '%s' of this archive is missing\n", path);
        fflush(stderr);
        return VUQ_MSG_NOTFOUND;
    }
    const uint64_t realSize = uint64_t(st.st_size);
    if (g_df.maxDataSize != 0 && realSize > g_df.maxDataSize) {
        printf("DF Check Warning: data file '%s' exceeds maximum size of %lu bytes\n", reg->filename,
               (unsigned long)g_df.maxDataSize);
        fflush(stdout);
    }

    FILE *stream = vuq_df_getReadHandle(n);
    vuq_data_chunk chunk{};
    // The head is a chunk at position 0 followed directly by the file's own record. The record is
    // read from where this chunk read stops, so nothing may move the stream in between.
    bool head = stream && fseek(stream, 0, SEEK_SET) == 0 && vuq_io_readchunkblock(stream, &chunk) == 0 &&
                chunk.magic == VUQ_MAGIC_DATAFILE;
    if (!head) {
        fprintf(stderr, "error: '%s' is no VUQ data file\n", path);
        fflush(stderr);
        if (stream)
            fclose(stream);
        reg->fileHandle = nullptr;
        reg->fileStatus = VUQ_DATAFILE_CLOSED;
        exit(VUQ_MSG_NOTOK);
    }
    vuq_datafile_header read{};
    const int rc = vuq_io_readDataFile(stream, &read, VUQ_DFMODE_DATAFILE);
    fclose(stream);
    // The stream was closed behind the table's back, so the entry is reset as well; otherwise the
    // next vuq_df_getReadHandle would hand out a closed stream.
    reg->fileHandle = nullptr;
    reg->fileStatus = VUQ_DATAFILE_CLOSED;
    if (vuq_getDebugLevel() > 6)
        vuq_df_printDFHeadder(&read, "vuq_df_checkDataFile");
    // Must be tested before the comparisons below, which would otherwise judge a record that was
    // not read.
    if (rc != 0) {
        fprintf(stderr, "DF Check Error: head record of data file '%s' cannot be read\n", path);
        fflush(stderr);
        return rc;
    }

    // Another ident means that the file belongs to a different archive, so its blocks must not be
    // used for this one.
    if (read.identCRC != g_df.identCRC) {
        fprintf(stderr, "DF Check Error: VUQ main file ident '%lX', but data file has ident '%lX'\n",
                (unsigned long)g_df.identCRC, (unsigned long)read.identCRC);
        fprintf(stderr, "wrong data file '%s' for VUQ main file '%s'\n", reg->filename, g_df.mainfilename);
        fflush(stderr);
        exit(VUQ_MSG_DFIDENT);
    }
    if (read.datFil_No != reg->datFil_No)
        printf("DF Check Warning: data file %2d: expected data file number %d, but data file says %d\n", n,
               reg->datFil_No, read.datFil_No);
    if (strcmp(read.mainfilename, g_df.mainfilename) != 0)
        printf("DF Check Warning: data file %2d: expected VUQ main file name '%s', but data file says '%s'\n", n,
               g_df.mainfilename, read.mainfilename);
    // Later chapters append to a data file without rewriting the record of the chapter that began
    // it, so that record is only a lower bound; the file's own head is rewritten whenever a run
    // closes it. A run that was interrupted may have left bytes behind that size: those are for
    // the repair to cut, not a fault of the file.
    uint64_t expected = read.curDataSize;
    // The largest value wins. If the file's head says 5000, the archive's record 4000 and the last
    // stored block ends at 7000, then 7000 is expected: a real size of 6500 is warned about, one
    // of 8000 is not.
    const uint64_t floors[] = {vuq_df_getRecordedSize(n), storedEnd(n), uint64_t(read.ownFilePositionDF)};
    for (uint64_t floor : floors)
        if (floor > expected)
            expected = floor;
    if (realSize < expected)
        printf("DF Check Warning: data file %2d: expected file size %lu, real file size %lu\n", n,
               (unsigned long)expected, (unsigned long)realSize);
    // The entry takes the expected size, not the real one, cut to what 32 bits can hold. If the
    // file is later opened for writing, vuq_df_getReadWriteHandle replaces it by the real size.
    reg->curDataSize = uint32_t(expected < kMaxPosition ? expected : kMaxPosition);
    fflush(stdout);
    vuq_trace(4, "vuq_df_checkDataFile - finished\n");
    return rc;
}

// Starts at 1, as the main file has no data file head. An archive without data files gives 0.
int vuq_df_checkAllDataFile(void)
{
    vuq_trace(4, "vuq_df_checkAllDataFile - startup\n");
    // Every file is checked (each failure prints its own line); the answer is the first
    // failure, so that a good last data file cannot hide a missing or damaged one before it.
    int rc = 0;
    for (int n = 1; n < g_df.currFilCnt; ++n) {
        int one = vuq_df_checkDataFile(n);
        if (rc == 0)
            rc = one;
    }
    vuq_trace(4, "vuq_df_checkAllDataFile - finished\n");
    return rc;
}

// Builds a header in memory only; nothing is created on disk and the table is unchanged until the
// caller hands it to vuq_df_addDataFile. Number 0 takes the main file's name, a given name is used
// as it is, and otherwise the name is made from the number: "arc" with 3 gives "arc_0003", with
// 12345 "arc_12345". Null is returned for a number outside 0 to 65535.
vuq_datafile_header *vuq_df_createNewDataFile(int n, const char * /*dir*/, const char *name)
{
    vuq_trace(4, "vuq_df_createNewDataFile - startup\n");
    if (n < 0 || n > 0xFFFF) {
        printf("vuq_df_createNewDataFile: data file number %d is beyond ranges (0..65535)\n", n);
        fflush(stdout);
        return nullptr;
    }
    auto *h = static_cast<vuq_datafile_header *>(
        vuq_callocOrExit(1, sizeof(vuq_datafile_header), "vuq_df_createNewDataFile: new pCurrDFHeader",
                         "vuq_df_createNewDataFile: couldn't allocate data file header\n"));
    h->datFil_No = uint16_t(n);
    h->maxDataSize = g_df.maxDataSize;
    h->identCRC = g_df.identCRC;
    // Copies the full width of the header's field, so the field in g_df must not be made smaller
    // than that one.
    memcpy(h->mainfilename, g_df.mainfilename, sizeof h->mainfilename);
    h->lenmainfilename = g_df.lenmainfilename;
    h->fileHandle = nullptr;
    h->nxtFileData = nullptr;
    h->fileStatus = VUQ_DATAFILE_NEW;
    if (n == 0) {
        memcpy(h->filename, g_df.mainfilename, sizeof h->filename);
        if (vuq_getDebugLevel() > 6)
            printf("vuq_df_createNewDataFile: create first data file header with name '%s'\n", h->filename);
    } else if (name) {
        snprintf(h->filename, sizeof h->filename, "%s", name);
        if (vuq_getDebugLevel() > 6)
            printf("vuq_df_createNewDataFile: create new data file header %d using name '%s'\n", n, h->filename);
    } else {
        // The main name is at most 252 characters (vuq_df_init), so this is never cut.
        char made[sizeof g_df.mainfilename + 16];
        snprintf(made, sizeof made, "%s_%04d", g_df.mainfilename, n);
        const size_t len = strlen(made) < sizeof h->filename ? strlen(made) : sizeof h->filename - 1;
        // Copied without a terminator: the header's zeroed memory ends the text, and len leaves at
        // least one byte of the field for it.
        memcpy(h->filename, made, len);
        if (vuq_getDebugLevel() > 6)
            printf("vuq_df_createNewDataFile: create new data file header %d using name '%s'\n", n, h->filename);
    }
    h->lenfilename = uint16_t(strlen(h->filename));
    // Together with the status VUQ_DATAFILE_NEW this permits vuq_df_getReadWriteHandle to create
    // the file.
    g_begunHere.insert(h);
    if (vuq_getDebugLevel() > 4)
        printf("vuq_df_createNewDataFile: create new data file header %d with name '%s'\n", n, h->filename);
    if (vuq_getDebugLevel() > 6)
        vuq_df_printDFHeadder(h, "vuq_df_createNewDataFile");
    vuq_trace(4, "vuq_df_createNewDataFile - finished\n");
    return h;
}

// Writes the head of a fresh data file, the chunk at position 0 and pHeader's record behind it,
// and leaves the stream right after it, where the first block goes. The resulting size is stored
// in table entry n, so n must be the entry of pHeader.
int vuq_df_writeNewDataFile(int n, vuq_datafile_header *pHeader, FILE *stream)
{
    vuq_trace(4, "vuq_df_writeNewDataFile - startup\n");
    if (!pHeader || !stream) {
        fputs("vuq_df_writeNewDataFile: cannot work with a NULL data file header or stream\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!inRange(n)) {
        printf("vuq_df_writeNewDataFile: data file number %d is beyond ranges (0..%d)\n", n, g_df.currFilCnt - 1);
        fflush(stdout);
        return VUQ_MSG_READ;
    }
    // A failed write is handed back, not ended here: the archive tool then gives back what the
    // run appended before it stops, and the chapters written before stay readable.
    vuq_data_chunk chunk;
    vuq_block_datachunk_init(&chunk, VUQ_MAGIC_DATAFILE, 0, 0);
    int rc = fseek(stream, 0, SEEK_SET) == 0 ? vuq_io_writechunkblock(stream, &chunk) : VUQ_MSG_WRITE;
    if (rc != 0) {
        fprintf(stderr, "Error writing data files chunk for data file '%s'\n", pHeader->filename);
        fflush(stderr);
        return rc;
    }
    rc = vuq_io_writeDataFile(stream, pHeader, VUQ_DFMODE_DATAFILE);
    // The head sits in the stream's buffer: a full disk shows only when it is flushed.
    if (rc == 0 && fflush(stream) != 0) {
        vuq_io_noteWriteError(errno);
        rc = VUQ_MSG_WRITE;
    }
    if (rc != 0) {
        fprintf(stderr, "Error writing data files header for data file '%s'\n", pHeader->filename);
        fflush(stderr);
        return rc;
    }
    // Only the head has been written so far, so the position is also the size of the file. If it
    // cannot be read, the size is set to 0.
    const long end = ftell(stream);
    vuq_df_setFileSize(n, end < 0 ? 0 : uint32_t(end));
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_writeNewDataFile: set filesize of data file %d to %lu\n", n, (unsigned long)end);
    vuq_trace(4, "vuq_df_writeNewDataFile - finished\n");
    return VUQ_MSG_OK;
}

// Returns the entry's open stream or opens the file for reading. The position is left as it is, so
// callers have to seek themselves. The stream stays in the table's hands and is closed when the
// same file is later wanted for writing, so the pointer must not be kept across that. A bad number
// or name gives null, a failed open ends the program.
FILE *vuq_df_getReadHandle(int n)
{
    vuq_trace(4, "vuq_df_getReadHandle - startup\n");
    if (!inRange(n)) {
        printf("vuq_df_getReadHandle: data file number %d is beyond ranges (0..%d)\n", n, g_df.currFilCnt - 1);
        fflush(stdout);
        return nullptr;
    }
    vuq_datafile_header *h = g_df.ppDataFiles[n];
    if (vuq_getDebugLevel() > 4)
        printf("vuq_df_getReadHandle: retval of data file header %d is %s\n", n, vuq_df_status2print(h->fileStatus));
    // A stream open for writing serves readers too, so a reader's seek also moves the writer.
    // After that vuq_df_forgetWritePosition is needed before the next append, or the block would
    // land where the reader stopped.
    if ((h->fileStatus == VUQ_DATAFILE_OPENREAD || h->fileStatus == VUQ_DATAFILE_OPENREADWRITE) && h->fileHandle) {
        vuq_trace(4, "vuq_df_getReadHandle - finished\n");
        return h->fileHandle;
    }
    const char *path = vuq_df_createDFName(h);
    if (!path)
        return nullptr;
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_getReadHandle: opening file %d for rb\n", n);
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "vuq_df_getReadHandle: could not open data file '%s' for read\n", h->filename);
        fprintf(stderr, "reason: %s\n", strerror(errno));
        fflush(stderr);
        exit(VUQ_MSG_OPEN);
    }
    h->fileHandle = f;
    h->fileStatus = VUQ_DATAFILE_OPENREAD;
    vuq_trace(4, "vuq_df_getReadHandle - finished\n");
    return f;
}

// Returns the entry's stream for reading and writing, opening the file if necessary. A stream
// opened here stands at the end of the file, one that was already open stands wherever it was last
// left.
FILE *vuq_df_getReadWriteHandle(int n)
{
    vuq_trace(4, "vuq_df_getReadWriteHandle - startup\n");
    if (!inRange(n)) {
        printf("vuq_df_getReadWriteHandle: data file number %d is beyond ranges (0..%d)\n", n,
               g_df.currFilCnt - 1);
        fflush(stdout);
        return nullptr;
    }
    vuq_datafile_header *h = g_df.ppDataFiles[n];
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_getReadWriteHandle: retval of filehandle %d is %s\n", n, vuq_df_status2print(h->fileStatus));
    if (h->fileStatus == VUQ_DATAFILE_OPENREADWRITE && h->fileHandle) {
        vuq_trace(4, "vuq_df_getReadWriteHandle - finished\n");
        return h->fileHandle;
    }
    // A read-only stream cannot be upgraded, so it is closed and the file opened again; pointers
    // handed out earlier by vuq_df_getReadHandle become invalid.
    if (h->fileStatus == VUQ_DATAFILE_OPENREAD && h->fileHandle) {
        if (vuq_getDebugLevel() > 6)
            printf("vuq_df_getReadWriteHandle: closing file %d (only read mode)\n", n);
        fclose(h->fileHandle);
        h->fileHandle = nullptr;
    }
    const char *path = vuq_df_createDFName(h);
    if (!path)
        return nullptr;
    // Only a data file begun in this run is created; one the archive names is reopened, so a
    // missing data file is an error rather than an empty file without its head.
    const bool create = h->fileStatus == VUQ_DATAFILE_NEW && g_begunHere.count(h) != 0;
    const char *mode = create ? "w+b" : "r+b";
    if (vuq_getDebugLevel() > 6) {
        printf("vuq_df_getReadWriteHandle: opening file %d (read/write mode)\n", n);
        printf("vuq_df_getReadWriteHandle: status of '%s' is %s\n", path, vuq_df_status2print(h->fileStatus));
        printf("vuq_df_getReadWriteHandle: trying to open '%s' for '%s'\n", path, mode);
    }
    FILE *f = fopen(path, mode);
    if (!f) {
        // Saved at once, as the output calls that follow may change errno before it is used.
        const int err = errno;
        fprintf(stderr, "Error: couldn't open file '%s' with mode '%s'\n", path, mode);
        fprintf(stderr, "reason: %s\n", strerror(err));
        if (!create && err == ENOENT)
            fprintf(stderr, "Error: data file '%s' of this archive is missing\n", path);
        fflush(stderr);
        exit(VUQ_MSG_OPEN);
    }
    const long end = streamEnd(f);
    // The real end wins over the noted size. A file just created has 0 for both and gives no
    // warning.
    if (end >= 0 && uint64_t(end) != h->curDataSize) {
        printf("warning: DF %d: had to correct file position from %lu to %lu\n", n, (unsigned long)h->curDataSize,
               (unsigned long)end);
        fflush(stdout);
        h->curDataSize = uint32_t(end);
    }
    h->fileHandle = f;
    h->fileStatus = VUQ_DATAFILE_OPENREADWRITE;
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_getReadWriteHandle: setting file handle and filestatus %s\n",
               vuq_df_status2print(h->fileStatus));
    vuq_trace(4, "vuq_df_getReadWriteHandle - finished\n");
    return f;
}

// Tells whether length more bytes fit the data file, measured from the stream's position, which
// should therefore be at the end. VUQ_MSG_DFSIZE means that they do not fit. It opens the file for
// writing if it is not open yet.
int vuq_df_checkSizeToAdd(int n, uint32_t length)
{
    vuq_trace(4, "vuq_df_checkSizeToAdd - startup\n");
    if (!inRange(n))
        return VUQ_MSG_READ;
    vuq_datafile_header *h = g_df.ppDataFiles[n];
    FILE *f = vuq_df_getReadWriteHandle(n);
    if (!f)
        return VUQ_MSG_READ;
    // In the merely armed state the stream is asked, because a write that was not reported may
    // have moved it.
    const long p = f == g_writeAt.stream && g_writeAt.advanced ? g_writeAt.at : ftell(f);
    const uint64_t pos = p < 0 ? 0 : uint64_t(p);
    if (vuq_getDebugLevel() > 6) {
        printf("vuq_df_checkSizeToAdd: current data file %d (%s)\n", n, h->filename);
        printf("vuq_df_checkSizeToAdd: curr size %lu, add %lu, max size %lu\n", (unsigned long)pos,
               (unsigned long)length, (unsigned long)h->maxDataSize);
    }
    if (vuq_getDebugLevel() > 7)
        printf("vuq_df_checkSizeToAdd: DF %d: curr size %lu, theor. size %lu, add %lu, max size %lu\n", n,
               (unsigned long)pos, (unsigned long)h->curDataSize, (unsigned long)length,
               (unsigned long)h->maxDataSize);
    int rc = VUQ_MSG_OK;
    // A limit of 0 means no limit. With a limit of 1000 and position 900, a block of 100 still
    // fits and one of 101 does not. The sum is made in 64 bits and cannot wrap.
    if (h->maxDataSize != 0 && pos + length > h->maxDataSize)
        rc = VUQ_MSG_DFSIZE;
    vuq_trace(4, "vuq_df_checkSizeToAdd - finished\n");
    return rc;
}

// Gives the stream and number of the data file the block is to be appended to, with the stream at
// its end. The caller writes the block there and reports it through vuq_df_advanceWritePosition.
// The outputs are set only on success. pChapter receives the header of a newly started data file.
int vuq_df_getCheckedWriteHandle(FILE **ppStream, int *pDataFileNo, vuq_chapter *pChapter,
                                 const vuq_block_header *pBlock)
{
    vuq_trace(4, "vuq_df_getCheckedWriteHandle - startup\n");
    if (!ppStream || !pDataFileNo || !pChapter || !pBlock) {
        fputs("vuq_df_getCheckedWriteHandle: cannot work with a NULL argument\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // The incoming number is only tested; the block goes to the last data file whatever number was
    // passed in.
    if (*pDataFileNo >= int(g_df.currFilCnt)) {
        printf("vuq_df_getCheckedWriteHandle: data file number %d is beyond ranges (0..%d)\n", *pDataFileNo,
               g_df.currFilCnt - 1);
        fflush(stdout);
        exit(VUQ_MSG_NOTOK);
    }
    int no = vuq_df_getCurrWriteFileNo();
    FILE *f = vuq_df_getReadWriteHandle(no);
    if (!f)
        return VUQ_MSG_READ;
    if (vuq_getDebugLevel() > 6) {
        printf("vuq_df_getCheckedWriteHandle: current data file to write  = %d\n", no);
        printf("vuq_df_getCheckedWriteHandle: current status of data file = %s\n",
               vuq_df_status2print(g_df.ppDataFiles[no]->fileStatus));
    }
    int rc = vuq_df_checkSizeToAdd(no, pBlock->lenZip);
    if (rc == VUQ_MSG_DFSIZE) {
        if (vuq_getDebugLevel() > 4)
            fputs("vuq_df_getCheckedWriteHandle: after size check - need a new data file\n", stdout);
        // The main file's stream belongs to the tool: only a real data file is closed.
        if (no >= 1) {
            // Finishes the full file first, so its head carries the final size before another one
            // is begun. If that fails, no new file is started.
            rc = vuq_df_closeDataFile(no);
            if (rc != 0)
                return rc;
        }
        // The current count is the next free index, so the file number and the table index agree:
        // with only the main file present the new one is number 1.
        vuq_datafile_header *h = vuq_df_createNewDataFile(g_df.currFilCnt, nullptr, nullptr);
        if (!h)
            return VUQ_MSG_NOTOK;
        h->firstChap = pChapter->chapterNo;
        h->lastChap = pChapter->chapterNo;
        // Must precede vuq_df_getReadWriteHandle below, which finds the header through the table
        // by its number.
        rc = vuq_df_addDataFile(h);
        if (rc != 0)
            return rc;
        vuq_chap_addDataFileHeader(pChapter, h);
        pChapter->noOfDataFiles++;
        no = vuq_df_getCurrWriteFileNo();
        const char *path = vuq_df_createDFName(h);
        if (!path)
            return VUQ_MSG_NOTOK;
        if (vuq_io_check_exist_file(path, nullptr) == 0) {
            printf("warning: DF %d does already exist and will be deleted now\n", no);
            fflush(stdout);
            (void)vuq_osdep_removeFile(path);
        }
        f = vuq_df_getReadWriteHandle(no);
        if (!f)
            return VUQ_MSG_READ;
        // The limit is not tested again for the new file. With a limit of 1000 a block of 1500
        // bytes is still stored whole, and the block after it starts yet another file.
        rc = vuq_df_writeNewDataFile(no, h, f);
        if (rc != 0)
            return rc;
        if (vuq_getDebugLevel() > 6)
            printf("vuq_df_getCheckedWriteHandle: current data file to write = %d\n", no);
    } else if (rc != 0) {
        return rc;
    }

    // While blocks are appended the stream stays at the end this table knows: only the first
    // block after the stream was moved or opened asks where it stands.
    long noted = g_writeAt.at;
    long end = g_writeAt.at;
    // A new or reopened stream, or one without a reported write, is measured; otherwise noted and
    // end both keep the known position and the warning below cannot appear.
    if (f != g_writeAt.stream || !g_writeAt.advanced) {
        noted = ftell(f);
        end = streamEnd(f);
    }
    // Armed anew for this block, which also clears advanced: each block has to be reported again,
    // or the next call measures the stream.
    g_writeAt = end >= 0 ? known_position{f, end, true, false} : known_position{};
    if (end < 0) {
        fprintf(stderr, "vuq_df_getCheckedWriteHandle: Error: cannot position data file %d at its end\n", no);
        fflush(stderr);
        return VUQ_MSG_WRITE;
    }
    // Position 0 is not reported, since a stream that was opened and not yet moved stands there.
    if (noted != end && noted != 0) {
        printf("warning: DF %d: had to correct file position from %lu to %lu\n", no, (unsigned long)noted,
               (unsigned long)end);
        fflush(stdout);
    }
    // Block records keep 32-bit positions: a block beyond them could never be found again.
    if (uint64_t(end) + pBlock->lenZip > kMaxPosition) {
        fprintf(stderr, "Error: data file %d would pass 4 GiB, the largest position a block record can hold\n", no);
        fflush(stderr);
        return VUQ_MSG_DFSIZE;
    }
    pChapter->currDataFileNo = uint16_t(g_df.currFilCnt - 1);
    *ppStream = f;
    *pDataFileNo = no;
    vuq_trace(4, "vuq_df_getCheckedWriteHandle - finished\n");
    return VUQ_MSG_OK;
}

// Blocks go to the last entry only. Before vuq_df_init the result is -1.
int vuq_df_getCurrWriteFileNo(void)
{
    vuq_trace(4, "vuq_df_getCurrWriteFileNo - startup\n");
    const int n = int(g_df.currFilCnt) - 1;
    if (vuq_getDebugLevel() > 6)
        printf("vuq_df_getCurrWriteFileNo: curr file count %d, returning %d\n", g_df.currFilCnt, n);
    vuq_trace(4, "vuq_df_getCurrWriteFileNo - finished\n");
    return n;
}

// Counts the main file too, so data files have the numbers 1 to count - 1.
int vuq_df_getFileCount(void)
{
    vuq_trace(4, "vuq_df_getFileCount - startup\n");
    vuq_trace(4, "vuq_df_getFileCount - finished\n");
    return g_df.currFilCnt;
}

// Returns the table's own header, not a copy, so changes made through it take effect here. A
// number out of range gives null without a message.
vuq_datafile_header *vuq_df_getCurrDataFile(int n)
{
    vuq_trace(4, "vuq_df_getCurrDataFile - startup\n");
    vuq_datafile_header *h = inRange(n) ? g_df.ppDataFiles[n] : nullptr;
    vuq_trace(4, "vuq_df_getCurrDataFile - finished\n");
    return h;
}

// Keeps the size the archive noted even after vuq_df_checkDataFile or an append has changed
// curDataSize; a number out of range gives 0.
uint32_t vuq_df_getRecordedSize(int n)
{
    return inRange(n) && size_t(n) < g_recordedSize.size() ? g_recordedSize[size_t(n)] : 0;
}

// Points into the header and lives as long as it does; a number out of range gives an empty text,
// so the result can be printed without a test.
const char *vuq_df_getCurrDataFilename(int n)
{
    vuq_trace(4, "vuq_df_getCurrDataFilename - startup\n");
    const char *name = inRange(n) ? g_df.ppDataFiles[n]->filename : "";
    vuq_trace(4, "vuq_df_getCurrDataFilename - finished\n");
    return name;
}

namespace {

// Range test shared by the two size functions; fn puts the caller's name into the message.
bool sizeTarget(const char *fn, int n)
{
    if (inRange(n))
        return true;
    printf("%s: data file number %d is beyond ranges (0..%d)\n", fn, n, g_df.currFilCnt - 1);
    fflush(stdout);
    return false;
}

// Reports the stream's position, which equals the file size while the stream stands at its end. It
// is called for debug output above level 7 only, and there it opens a file that was closed.
unsigned long realSize(int n)
{
    FILE *f = vuq_df_getReadHandle(n);
    long p = f ? ftell(f) : -1;
    return p < 0 ? 0 : (unsigned long)p;
}

} // namespace

// Adjusts only the count in memory. Whether it matches the file comes out in vuq_df_closeDataFile,
// which compares it with the real end.
void vuq_df_addFileSize(int n, uint32_t length)
{
    vuq_trace(4, "vuq_df_addFileSize - startup\n");
    if (!sizeTarget("vuq_df_addFileSize", n))
        return;
    vuq_datafile_header *h = g_df.ppDataFiles[n];
    const uint32_t old = h->curDataSize;
    h->curDataSize += length;
    if (vuq_getDebugLevel() > 7)
        printf("vuq_df_addFileSize:  DF %d, old size %lu, add %lu, new size %lu, real size %lu\n", n,
               (unsigned long)old, (unsigned long)length, (unsigned long)h->curDataSize, realSize(n));
    vuq_trace(4, "vuq_df_addFileSize - finished\n");
}

// Replaces the count instead of adding to it, as after writing a fresh head. The file itself is
// not changed.
void vuq_df_setFileSize(int n, uint32_t size)
{
    vuq_trace(4, "vuq_df_setFileSize - startup\n");
    if (!sizeTarget("vuq_df_setFileSize", n))
        return;
    vuq_datafile_header *h = g_df.ppDataFiles[n];
    const uint32_t old = h->curDataSize;
    h->curDataSize = size;
    if (vuq_getDebugLevel() > 7)
        printf("vuq_df_setFileSize:  DF %d: old size %lu, new size %lu, real size %lu\n", n, (unsigned long)old,
               (unsigned long)size, realSize(n));
    vuq_trace(4, "vuq_df_setFileSize - finished\n");
}

// Closes a data file. After writing, the order is fixed: flush, measure the end, rewrite the head
// record with that size, close. A stream opened only for reading is just closed. The main file is
// refused, because its stream belongs to the tool.
int vuq_df_closeDataFile(int n)
{
    vuq_trace(4, "vuq_df_closeDataFile - startup\n");
    if (n < 1 || !inRange(n)) {
        printf("vuq_df_closeDataFile: data file number %d is beyond ranges (1..%d)\n", n, g_df.currFilCnt - 1);
        fflush(stdout);
        return VUQ_MSG_READ;
    }
    vuq_datafile_header *h = g_df.ppDataFiles[n];
    int rc = VUQ_MSG_OK;
    if (h->fileStatus == VUQ_DATAFILE_OPENREADWRITE && h->fileHandle) {
        FILE *f = h->fileHandle;
        // A file opened later may get the same FILE address; without this its position would be
        // taken from the file closed here.
        if (f == g_writeAt.stream)
            vuq_df_forgetWritePosition();
        if (fflush(f) != 0) {
            vuq_io_noteWriteError(errno);
            rc = VUQ_MSG_WRITE;
        }
        // Measured before the record is written, since the record carries curDataSize; the
        // corrected size is what a later vuq_df_checkDataFile reads.
        const long end = streamEnd(f);
        if (end >= 0 && uint64_t(end) != h->curDataSize) {
            printf("warning: DF %d: real file size (%lu) differs from calculated file size (%lu)\n", n,
                   (unsigned long)end, (unsigned long)h->curDataSize);
            printf("         (data file '%s')\n", h->filename);
            fflush(stdout);
            h->curDataSize = uint32_t(end);
        }
        // Skips the chunk at the start of the file and overwrites only the record behind it, so 16
        // must stay the number of bytes that vuq_io_writechunkblock writes in
        // vuq_df_writeNewDataFile.
        int wrc = fseek(f, 16, SEEK_SET) == 0 ? vuq_io_writeDataFile(f, h, VUQ_DFMODE_DATAFILE) : VUQ_MSG_WRITE;
        if (wrc != 0)
            rc = wrc;
        // A close that fails may have lost buffered bytes: never report it as done.
        if (fclose(f) != 0 && rc == 0) {
            vuq_io_noteWriteError(errno);
            rc = VUQ_MSG_WRITE;
        }
        if (rc != 0) {
            fprintf(stderr, "Error: closing data file '%s' failed: %s\n", h->filename, vuq_util_msgcode2print(rc));
            fflush(stderr);
        }
    } else if (h->fileHandle) {
        fclose(h->fileHandle);
    }
    // Reset after a failure as well, so no closed stream stays in the table. As the status is no
    // longer NEW, a later open for writing keeps the contents.
    h->fileHandle = nullptr;
    h->fileStatus = VUQ_DATAFILE_CLOSED;
    vuq_trace(4, "vuq_df_closeDataFile - finished\n");
    return rc;
}

// Prints the table's fields without opening a stream, so it can be called at any time, even before
// vuq_df_init.
void vuq_df_printGlData(void)
{
    printf("Global data of all Data Files --------------------------\n");
    printf("currFilCnt:            %u\n", g_df.currFilCnt);
    printf("currChap:              %u\n", g_df.currChap);
    printf("maxDataSize:           %lu\n", (unsigned long)g_df.maxDataSize);
    printf("maxFilCnt:             %u\n", g_df.maxFilCnt);
    printf("ppDataFiles:           %lu\n", (unsigned long)(uintptr_t)g_df.ppDataFiles);
    printf("mainpath:              '%s'\n", g_df.mainpath);
    printf("lenmainfilename:       %d\n", g_df.lenmainfilename);
    printf("mainfilename:          '%s'\n", g_df.mainfilename);
    printf("identCRC:              0x%08lX\n", (unsigned long)g_df.identCRC);
    printf("--------------------------------------------------------\n");
    fflush(stdout);
}
