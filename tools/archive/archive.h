// archive.h -- vuqarchive: its settings, the state of one archiving run and the steps of that run
//
// The run is one road: take the command line (options.cpp), open the archive and read its
// inventory (run.cpp), make the chapter ready, archive every entry of the file list (entries.cpp,
// packing.cpp), write the chapter's sections and rewrite the inventory in place (commit.cpp),
// and report (report.cpp). Every step that fails ends the program with a result code; nothing
// the run wrote counts before the archive header is rewritten, which is the very last write.

#ifndef VUQ_TOOLS_ARCHIVE_H
#define VUQ_TOOLS_ARCHIVE_H

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "engine/types.h"
#include "platform/os2/host.h"

// ---- settings, taken from the command line ----

inline constexpr int VUQ_COMPARE_EXACT = 0; // no comparison: every file is packed
inline constexpr int VUQ_COMPARE_FAST = 1;  // name, size, times and attributes
inline constexpr int VUQ_COMPARE_CRC = 2;   // the CRC-32 of every block
inline constexpr int VUQ_COMPARE_MD5 = 3;   // the MD5 of the whole file

inline constexpr int VUQ_ARC_TEXTLEN = 200;   // chapter name and comment as typed
inline constexpr int VUQ_ARC_STAMPLEN = 32;   // chapter time as typed
inline constexpr int VUQ_ARC_NAMELEN = 259;   // archive name, file word, mask file line
inline constexpr int VUQ_ARC_EXTRATEXT = 256; // the ", %db EAs" text of one entry

extern int opt_newChapter;
extern int opt_lastChapter;
extern char chapterName[VUQ_ARC_TEXTLEN];
extern char chapterComment[VUQ_ARC_TEXTLEN];
extern int opt_chapterTime;
extern char chapterTimestamp[VUQ_ARC_STAMPLEN];
extern int opt_compareMethod;
extern int opt_recursive;
extern int opt_emptyDirs;
extern int opt_hidden;
extern int opt_extraData;
extern int opt_excludeMode;
extern int opt_waitMillis;
extern int opt_arcsymlinks; // -y: taken, read by nothing

// ---- run counters of the packing, printed at the end of the run ----

extern uint64_t ul8BlocksNewCount;
extern uint64_t ul8BlocksNewLenOri;
extern uint64_t ul8BlocksNewLenZip;
extern uint64_t ul8BlocksOldCount;
extern uint64_t ul8BlocksOldLenOri;
extern uint64_t ul8BlocksOldLenZip;

// Positions inside one file of the archive are 32 bits wide: no byte may lie past this one.
inline constexpr uint64_t VUQ_ARC_MAXPOS = 0xFFFFFFFFull;

// ---- the state of one run ----

struct vuq_arc_run {
    // command line
    char archiveName[VUQ_ARC_NAMELEN + 8]; // room for ".vuq"
    char lastFileWord[VUQ_ARC_NAMELEN + 3]; // room for the "/*" a directory gets
    int wordState;                          // 0 no archive name, 1 archive name, 2 files named
    vuq_file_list fileList;

    // the archive
    FILE *archive;           // main file, "rb+", 16384-byte buffer, exclusively locked
    vuq_archive_chunk archiveChunk;
    vuq_chapter *pAllChapters;
    vuq_chapter currChapter;   // the new chapter, or a copy of the last chapter's record
    vuq_chapter *pPrevChapter; // the chapter the comparison methods search, or none
    vuq_chapter *pLastChapter; // the archive's last chapter, or none
    uint64_t oldChapterEnd;    // where the last chapter ended before this run
    vuq_data_chunk chunkBlockData;   // "VUQB"
    vuq_data_chunk chunkBlockHeader; // "VUQH"
    vuq_data_chunk chunkFileEntries; // "VUQF"
    vuq_data_chunk chunkDataFiles;   // "VUQD"
    uint64_t endOfChapter;           // E: the end of the data file header section

    // what this run writes into
    int firstWrittenDataFile; // the data file that took this run's first block (-1 none yet)
    int writeDataFileNo;      // the number the last write handle gave, -1 before the first

    // per entry
    uint32_t nextFileNo;
    char extraText[VUQ_ARC_EXTRATEXT];

    // counters
    uint32_t archivedCount;
    uint32_t failedCount;
    uint32_t extraFailedCount;
    double bytesRead;
    double bytesWritten;
    time_t startTime;
};

// The one run of the program (the packing functions keep their counters in it).
extern vuq_arc_run g_run;

// ---- start-up and command line (options.cpp) ----

// Note the start time and print the banner, the build line, the OS and code page lines; set up
// allocation, code page tables and the platform layer.
void arc_startup(vuq_arc_run *run);

// The word loop and its checks: fills the settings, the archive name and the file list.
// Ends the program with 0 after the usage text, -3 for an archive that does not exist and -1
// for every other error of the command line.
void arc_parseCommandLine(vuq_arc_run *run, int argc, char **argv);

// The seconds since 1970 of a -t chapter time, 14 digits yyyymmddhhmmss of a local time taken
// as standard time; false unless that time exists and fits the chapter's unsigned 32 bits.
bool arc_chapterTime(const char *text, uint32_t *seconds);

// Applies one word that starts with '-' (its letters left to right). Returns the last letter.
char set_option(const char *word);

// Turns a name or mask as typed into file-list entries: a plain file directly, a directory
// itself and then its contents, a mask through the directory scan. `name` must have room for
// two more characters. Returns the result of the platform call it made.
int addFileMaskToList(char *name, vuq_file_list *pList);

// Take every line of a mask file as a file word (include) or as an exclude mask. A missing or
// unreadable mask file is reported and the run goes on without it.
void copyFileLinesToIncludeList(const char *maskFile, vuq_file_list *pList);
void copyFileLinesToExcludeList(const char *maskFile, vuq_file_list *pList);

// Before anything is written: when no entry of the list is to be archived (every word failed,
// matched nothing or was left out), say why and end with -1, the archive untouched.
void arc_stopWhenNothingToArchive(vuq_arc_run *run);

// A directory the scan could not read fails, not silently: 0 when `path` is no directory or its
// names can be read, else the negative errno value of the failed read (with the directory's
// mtime in *mtime when given).
int arc_directoryReadError(const char *path, uint32_t *mtime);
// Marks a list entry as a directory that could not be read: action 'F', the reason as remark.
void arc_failUnreadableDirectory(vuq_file_entry *pEntry, int error, uint32_t mtime);

// ---- opening the archive and making the chapter ready (run.cpp) ----

// Open the main file "rb+" with its stream buffer and take the exclusive lock (-3 on failure).
void arc_openArchive(vuq_arc_run *run);
// Read the archive header and set block size and compression from it (its code, or -23).
void arc_readArchiveHeader(vuq_arc_run *run);
// Set up the block table, the chunk headers and the data file table.
void arc_setupEngine(vuq_arc_run *run);
// Read every chapter's block records and data file headers (and the file entries of the chapter
// to compare with); check the data files.
void arc_readChapters(vuq_arc_run *run);
// Append a new chapter (chapter chunk and empty "VUQB" header) after the last chapter.
void arc_beginNewChapter(vuq_arc_run *run);
// Reopen the last chapter: read its file entries, mark the files it holds as kept, and stand at
// its old end, so that its old sections stay valid until the final rewrite.
void arc_reopenLastChapter(vuq_arc_run *run);
// Mend what an interrupted run left: stale copies of values the chapter chunks hold (block data
// chunk headers, the archive header's totals) rewritten from them, unused bytes behind the
// last chapter and the last data file cut off; one line on standard output says what was done.
void arc_repairInterruptedRun(vuq_arc_run *run);
// The chapter time of -t, the hash statistics and the first file number.
void arc_prepareArchiving(vuq_arc_run *run);

// ---- archiving (entries.cpp, packing.cpp) ----

// Begin data file 1 when the archive has data files but none yet.
void arc_startFirstDataFile(vuq_arc_run *run);
// Archive every entry of the file list marked for adding (-1 when the list is empty).
void arc_archiveAllEntries(vuq_arc_run *run);

// Reads the file `name` block by block into blocks of `pEntry` (already numbered, named and in
// the chapter, lenOri from stat): CRC-32, MD5, packing, deduplication, new blocks written to
// the current data file. Returns 0 when the file was read to lenOri and every block stored;
// -3 when it cannot be opened as a regular file (errno tells why); -5 when reading was
// abandoned; -13 when zlib could not pack a block. On a non-zero result the blocks attached
// are uncounted from the chapter's noOfBlockHeader. A block that cannot be written ends the
// program (the archive then stays as it was).
// With `eas`, and extra data stored (opt_extraData), the file's extended attributes are read
// too, through the descriptor its data came through, and handed out in *eas on result 0 (for
// vuq_osdep_getExtraDataOf, which frees them); *eas is none on any other result.
struct vuq_osdep_eas_ahead;
int vuq_compressFile(vuq_chapter *pChapter, vuq_file_entry *pEntry, FILE *archive,
                     const char *name, vuq_osdep_eas_ahead **eas = nullptr);

// Why the last vuq_compressFile failed (the system's text for -3 and -5), for the remark.
extern const char *arc_lastPackError;

// Stores the extra data of pEntry: the headers chained from pFirstHeader and the packed
// extra-data blocks chained from pFirstBlock (in header order) are numbered after the file's
// data blocks, deduplicated and written like data blocks, and attached to the entry. *pLenExtra
// becomes the total original length of the extra data. Returns the result of the last
// vuq_fe_addExtraHeader (0 on success).
int vuq_addExtraData(vuq_chapter *pChapter, vuq_file_entry *pEntry, FILE *archive,
                     vuq_block_header *pFirstBlock, uint32_t *pLenExtra,
                     vuq_extra_header *pFirstHeader);

// Nothing: kept for the extra data streams of a later version.
int vuq_expandExtraStream();

// ---- writing the inventory (commit.cpp) ----

// Close the data file, write the block record, file entry and data file header sections.
void arc_writeSections(vuq_arc_run *run);
// Make everything durable, then rewrite the chunk headers and the chapter chunk and, last, the
// archive header, each step checked and synced.
void arc_rewriteInventory(vuq_arc_run *run);

// ---- the report (report.cpp) ----

// The closing lists of failed files and the statistics; returns the exit status.
int arc_report(vuq_arc_run *run);

// ---- safety (safety.cpp) ----

// End the program with `code` after an error line has been printed.
[[noreturn]] void arc_exit(int code);
// Stop the run because the archive would outgrow its 32-bit positions; nothing is kept.
[[noreturn]] void arc_stopAtPositionLimit(const char *what);
// Take the exclusive lock on the open main file (and note its identity and size); 0,
// VUQ_HOST_LOCKED when another run holds it, or a negative errno value when the file cannot be
// locked at all.
int arc_lockArchive(FILE *archive);
// Whether a failing run puts the archive back as it found it (arc_failCommit): from just before
// the run's first write (1) until the commit is on the disk, when arc_allowTruncate(0) ends it.
// Before the first write a failing run has nothing to put back and says nothing of it.
void arc_allowTruncate(int allow);
// Note the bytes [offset, offset + length) of the main file as they are now, before the commit
// rewrites them in place; a failed run writes them back. Bytes behind the size the file had when
// the run began are not noted (they are cut off). `switches`: the record whose new form makes the
// chapter count (while it cannot be written back, nothing the chapter refers to is taken away).
// The stream must hold no unwritten bytes. 0 or -errno.
int arc_keepInPlace(uint64_t offset, size_t length, int switches);
// End a run whose commit (or a write before it) failed, after its error and "reason:" lines: put
// the archive back as it was (in place bytes, sizes, data files, synced) and say so, or say that
// the chapter was written but could not be confirmed on the disk and how to check it. Exits with
// `code`.
[[noreturn]] void arc_failCommit(int code);
// The main file's size is now `size` (cut back by the repair): what a failing run returns to.
void arc_noteArchiveSize(uint64_t size);
// Note how many data files the archive had when the run began (after its data files were checked):
// a run that fails while it may still truncate removes the data files it began itself, which no
// chapter refers to, so that a failure on a full disk gives their space back.
void arc_noteDataFiles();
// 1 when the file of that identity is the main file or one of the archive's data files (same
// device and inode), else 0.
int arc_isOwnFile(const vuq_host_fileId *pId);
// Write a stream's buffer to the file and force the file to the disk: 0 or -6.
int arc_syncStream(FILE *stream);
// Force the named file (and, for a new file, its directory entry) to the disk: 0 or -6.
int arc_syncPath(const char *path);

#endif
