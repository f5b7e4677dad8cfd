// extract.h -- vuqextract: its settings, the state of one extraction run and the steps of that run
//
// The run is one road: take the command line (options.cpp), open the archive under a shared lock
// and read its header and every chapter chunk (run.cpp), then for each selected chapter read its
// inventory and extract or test its entries (entries.cpp, expand.cpp), restore its directories
// last, and report. Names read from the archive never lead outside the target directory
// (safety.cpp): a restored file is written under a temporary name beside its place and takes the
// place only when every block was good and its MD5 matched.

#ifndef VUQ_TOOLS_EXTRACT_H
#define VUQ_TOOLS_EXTRACT_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine/types.h"

// ---- settings, taken from the command line (options.cpp) ----

inline constexpr int VUQ_EXTRACTMODE_ALL = 0;
inline constexpr int VUQ_EXTRACTMODE_MODIFIEDONLY = 1;

inline constexpr int VUQ_OVERWRITE_ASK = 0;
inline constexpr int VUQ_OVERWRITE_THIS = 1;
inline constexpr int VUQ_OVERWRITE_NOTTHIS = 2;
inline constexpr int VUQ_OVERWRITE_ALL = 3;
inline constexpr int VUQ_OVERWRITE_NONE = 4;
inline constexpr int VUQ_OVERWRITE_MODIFIED = 5;

inline constexpr int VUQ_EXT_NAMELEN = 259;  // archive name (".vuq" included), one file mask
inline constexpr int VUQ_EXT_PATHLEN = 288;  // s_path and s_batch
inline constexpr int VUQ_EXT_FULLLEN = 4096; // a restore path below the target

extern int opt_debug;
extern int opt_extractall;
extern int opt_extract_from;
extern int opt_extract_to;
extern int opt_chapterno;
extern int opt_chapterno_reverse;
extern int opt_extractmode;
extern int opt_exclude;
extern int opt_ignoreextra;
extern int opt_extractdirs;
extern int opt_waitmillis;
extern int opt_testintegrity;
extern int opt_overwrite;
extern char s_batch[VUQ_EXT_PATHLEN];
extern char s_path[VUQ_EXT_PATHLEN];

// ---- the state of one run ----

struct vuq_ext_run {
    time_t startTime;
    char archiveName[VUQ_EXT_NAMELEN + 1];
    vuq_filemask_list masks;

    FILE *archive;            // main file, "rb", 16384-byte buffer, shared lock
    uint64_t archiveSize;     // st_size of the main file, 64 bits
    vuq_archive_chunk archiveChunk;
    vuq_chapter *pAllChapters; // noOfChapters + 1 records
    int chapterCount;          // noOfChapters, lowered when the file is too short

    FILE *script;              // the re-import script under its temporary name, or none
    char scriptTemp[VUQ_EXT_PATHLEN + 16];

    // counters of the whole run
    uint32_t processed;
    uint32_t failed;
    uint32_t extraFailed;
    uint32_t refusedAtEof;     // entries left out because a question met the end of input
    uint32_t lostChapters;     // chapters asked for that a damaged main file no longer holds
    int scriptFailed;          // the re-import script could not be written whole

    std::vector<int> processedChapters;
    // Per mask: whether it matched an entry of a chapter worked on. An include mask that
    // matched none is reported by name at the end and fails the run: a typo restores nothing.
    std::vector<char> maskMatched;
    uint32_t unmatchedMasks;
};

extern vuq_ext_run g_ext;

// ---- start-up and command line (options.cpp) ----

// Note the start time; print the banner, the build line, the OS and code page lines; set up the
// allocation hooks, the code page tables and the platform layer.
void ext_startup(vuq_ext_run *run);
// Walk the arguments (options, archive name, masks) and check them. Ends the program with 0
// after the usage text, -3 for an archive that does not exist or a target directory that
// cannot be made, -1 for every other error of the command line.
void ext_parseCommandLine(vuq_ext_run *run, int argc, char **argv);
// Apply one word that starts with '-', letter by letter.
void set_option(const char *word);

// ---- opening the archive and the chapter walk (run.cpp) ----

// Open the main file read only under a shared lock, with its stream buffer; take its size.
void ext_openArchive(vuq_ext_run *run);
// Read and show the archive header; set block size and compression (-23 for a method other
// than zlib); set up the block table and the data file table.
void ext_readArchiveHeader(vuq_ext_run *run);
// Turn a count back into a chapter number and allocate the chapter array.
void ext_prepareChapters(vuq_ext_run *run);
// Open the re-import script (with -a, not in test mode) under its temporary name.
void ext_openScript(vuq_ext_run *run);
// First pass: read every chapter chunk and its data file headers in 64-bit positions, checking
// that the file holds each chapter. Then refuse a chapter or range asked for that the archive
// does not hold (-1).
void ext_readAllChapters(vuq_ext_run *run);
// Second pass: read the inventory of every selected chapter and extract or test it.
void ext_extractChapters(vuq_ext_run *run);
// Close the archive, finish the script, print the failure lists and the statistics; the exit
// status (0, or -1 when anything failed or was kept from being extracted).
int ext_report(vuq_ext_run *run);

// ---- one chapter (entries.cpp) ----

// Extract or test every entry of the chapter into chapterPath, then restore its directories,
// deepest first. Updates the run's counters and the entries' action letters.
void ext_extractChapter(vuq_ext_run *run, vuq_chapter *chapter, const char *chapterPath);

// One directory entry of the chapter, kept for the directory pass.
struct vuq_diritem {
    vuq_file_entry *pFileEntry;
    vuq_diritem *pNext;
};

// qsort order of vuq_diritem records in the directory pass: descending byte order of the UTF-8
// names (strcmp of b's name with a's), so that every directory comes before its parent.
int vuq_extract_cmpDirItems(const void *a, const void *b);

// ---- one stream (expand.cpp) ----

// Unpack the file-data blocks of an entry, check each by length and CRC-32, feed them to an MD5
// and write them to fd (-1: test only, nothing written). A block that cannot be read or fails
// its check is replaced by as many zero bytes and reported; every block is tried. At the end
// the MD5 and the total length are compared with the entry's.
// Returns 0 when everything matched; -5 (a block unreadable) or -18 (a block damaged, or the MD5
// or length differ), the last one met; a failed final check is -18. A write that fails (a full
// disk, a file size limit) ends the walk at once with -6 and no message: the caller reports it
// with ext_lastWriteError.
int vuq_expandStream(vuq_file_entry *pEntry, int fd);
// The -errno of the write that made the last vuq_expandStream return -6 (0 otherwise).
int ext_lastWriteError();
// Whether unpacking ahead on other threads can pay (more than one CPU, debug level 0, no -w).
bool ext_expandAheadPays();
// Whether entry e has blocks that are unpacked ahead (a file with a block of more than a few
// hundred bytes): only those entries need the masks applied before the walk.
bool ext_expandAheadWants(const vuq_file_entry *e);
// Starts unpacking ahead the file-data blocks of the chapter's entries whose action is already
// 'extract' (the masks applied), in chapter order, for vuq_expandStream to take; or nothing, where
// it cannot pay. Stopped by ext_expandAheadStop (at the end of the chapter walk).
void ext_expandAheadStart(const vuq_chapter *chapter);
void ext_expandAheadStop();

// ---- safety (safety.cpp) ----

// The name under which an entry is restored: its OS name split at '/' with every empty, "."
// and ".." component left out, so that it always lies below the target. Empty when nothing is
// left (the target itself).
std::string ext_safeName(const char *name);
// 1 when the UTF-8 name is suspicious: cleaning it changes it, or it has a ".." component.
int ext_isSuspiciousName(const char *utf8);
std::string ext_fullName(const char *chapterPath, const std::string &relName);
// Remember the file being written (its name in the directory handle dir, which stays open until
// it is forgotten), so that an early end of the program (an error, SIGINT, SIGTERM, SIGHUP,
// SIGPIPE) removes it; an empty name forgets it.
void ext_noteTempFile(int dir, const std::string &name);
// SIGINT, SIGTERM and SIGHUP wait from ext_pauseSignals to ext_resumeSignals (a file is made and
// noted in between, so that no signal finds it made and not noted); nothing while they are held.
void ext_pauseSignals();
void ext_resumeSignals();
// While an existing file is written in place (its old content going, the new one whole only in
// the verified copy), SIGINT, SIGTERM and SIGHUP wait: ext_holdSignals from the first change to
// that file, ext_releaseSignals once the copy is no longer needed and the file is reported (a
// signal that came meanwhile then ends the program). Release does nothing when nothing is held.
void ext_holdSignals();
void ext_releaseSignals();
// Non-zero: the script is being written under g_ext.scriptTemp, which a signal then removes;
// 0: forget it (before the name is renamed or cleared).
void ext_noteScriptTemp(int written);
// End the program with code after the error line has been printed (removes temporary files).
[[noreturn]] void ext_exit(int code);
// Install the clean-up of temporary files at any end of the program: exit and the signals
// SIGINT, SIGTERM and SIGHUP.
void ext_installCleanup();
// Whether data file n can be read: checked once per run (missing or unreadable data files are
// reported once and their blocks then count as unreadable instead of ending the run).
int ext_dataFileUsable(int n);

#endif
