// osdep.h -- the operating-system interface of the engine and the tools (every vuq_osdep_ operation)
//
// Everything the engine and the tools need from the system goes through these functions; most hand
// their arguments to one vuq_os2_ function of platform/os2/. Messages go to standard output unless
// said otherwise. Static texts returned here are shared by all callers and overwritten by the next
// call of the same operation: copy a result you need beyond that.
//
// On Linux the internal and the OS form of a name are the same ('/' separators, '\' an ordinary
// byte, no drive letters). Attribute bits are the archive's: 0x01 read-only (owner write bit clear),
// 0x10 directory; 0x02 hidden, 0x04 system and 0x20 archive are never produced.

#ifndef VUQ_PLATFORM_OSDEP_H
#define VUQ_PLATFORM_OSDEP_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"

// Scan flags of vuq_osdep_makeFileList (every other bit is ignored).
inline constexpr int VUQ_SCAN_HIDDEN = 0x02;   // list hidden and system entries too
inline constexpr int VUQ_SCAN_RECURSE = 0x10;  // descend into subdirectories
// The directory is a literal path and the wildcard is matched against the part of each path
// below it, so that no byte of a directory that exists is ever read as a pattern.
inline constexpr int VUQ_SCAN_LITERALDIR = 0x80;

// Size of the name-form buffers: the longest name they take is one byte less. A longer name is
// refused (null result), never cut.
inline constexpr int VUQ_OSDEP_NAMEBUF = 4096;

// ---- start and end ----

// Build the case tables (upper-case map of the current locale, lower-case as its inverse).
void vuq_osdep_init();
// Ends nothing: the layer holds no resource that needs releasing.
void vuq_osdep_done();

// ---- directory scan ----

// Split a path into its directory and its wildcard part at the last '/' before the first '*', '?'
// or '[' (a '/' behind it stays in the wildcard). No '/': directory "." and the whole path as
// wildcard; "/x" gives "/" and "x"; "dir/" gives "dir" and "". Both outs must hold at least
// strlen(path) + 2 bytes.
// 0, or -1 (both outs empty, message on standard error) for a null path or one of 296 bytes or more.
int vuq_osdep_split(const char *path, char *dir, char *wildcard);

// Add the entries of a directory ("" or "." = current directory) matching the wildcard to the
// list as action 'A' (recursing and with hidden entries as the scan flags say); *count receives
// the number of files added. Always 0.
int vuq_osdep_makeFileList(const char *dir, const char *wildcard, int scanFlags, vuq_file_list *list,
                           uint32_t *count);
// Make a scan entry (action 'A') for the name with the given attribute bits and add it to the list;
// the new entry through entryOut when given. A name whose archive form would be longer than a
// file entry record holds is reported on standard error and added as failed (action 'F', with a
// remark, not hashed), never cut. Ends the program with -2 when memory runs out.
void vuq_osdep_addFileToFileList(vuq_file_entry **entryOut, const char *name, uint32_t attributes,
                                 vuq_file_list *list);
// What a path is that the scan skips (a symbolic link, FIFO, socket or device), as its skip
// message names it: "symbolic link", "FIFO", ... ; the path's own status (a link not followed).
const char *vuq_osdep_skippedKind(int kind, uint32_t mode);

// ---- reading what the scan saw ----

// The reason given when an entry is no longer what the scan saw.
extern const char VUQ_OSDEP_CHANGED_TEXT[]; // "changed during the run"
// Open an entry of the file list (or a chapter entry made from it) for reading: a directory
// entry as a directory, any other as a regular file. A scanned entry is resolved below its
// word's directory without following a link in any component and must be the file the scan saw
// (device, inode, kind); a name typed by the user is taken as typed but for its last component,
// never followed. 0 with the descriptor in *fd, or -3 with *fd = -1 and *reason the text why
// (VUQ_OSDEP_CHANGED_TEXT for a link met on the way or another file in the scanned one's place).
int vuq_osdep_openScanned(const vuq_file_entry *entry, int *fd, const char **reason);
// An opener for a thread of its own (used by that thread alone): it keeps the word's directory
// handle in place of the process-wide one.
struct vuq_osdep_opener;
vuq_osdep_opener *vuq_osdep_newOpener(void);
// Closes the opener's handles and frees it (null is allowed).
void vuq_osdep_freeOpener(vuq_osdep_opener *opener);
// A file's data and extended attributes are stored only as one state of the file: the status
// it had when it was opened for them is compared, after they were read, with its status then.
struct vuq_host_status;
// vuq_osdep_openScanned through `opener` (none: the process-wide one) for data (forData) or only
// for the extended attributes, with the whole status of what was opened in *status.
int vuq_osdep_openScannedAt(vuq_osdep_opener *opener, const vuq_file_entry *entry, int forData,
                            int *fd, const char **reason, vuq_host_status *status);
// The status the scan kept for an entry (its scan.seenNo), or none for an entry not scanned.
const vuq_scan_seen *vuq_osdep_scanSeen(const vuq_scan_status &scan);

// 1 when `status` (of the file opened for a scanned regular file) still has the size,
// modification and change time the scan saw (to the second, as the scan keeps them), else 0.
// 1 for entries the scan did not see as a regular file.
int vuq_osdep_stillAsScanned(const vuq_file_entry *entry, const vuq_host_status *status);
// 1 when the file open as `fd` still has the size, modification and change time (to the
// nanosecond) of `opened`; 0 when any of them differs or its status cannot be read.
int vuq_osdep_unchangedSince(int fd, const vuq_host_status *opened);
// The extended attributes of a scanned regular file, read ahead on a thread of its own
// (`opener` used by that thread alone): opened and checked as by vuq_osdep_openScanned, read
// through that descriptor, closed. Nothing is printed; what went wrong is kept with the result,
// which the main thread hands to vuq_osdep_getExtraDataOf of that entry to be reported and
// stored (a file that did not open is opened again then, and reported as then).
struct vuq_osdep_eas_ahead;
vuq_osdep_eas_ahead *vuq_osdep_readEAsAhead(vuq_osdep_opener *opener, const vuq_file_entry *entry);
// The same result read through `fd`, a descriptor vuq_osdep_openScannedAt gave for a scanned
// regular file (the caller still closes it).
vuq_osdep_eas_ahead *vuq_osdep_readEAsAheadOf(int fd);
void vuq_osdep_freeEAsAhead(vuq_osdep_eas_ahead *ahead);
// vuq_osdep_openScanned as a read stream ("rb"); none when it cannot be opened.
FILE *vuq_osdep_openScannedStream(const vuq_file_entry *entry);
// 1 when the device and inode are the scanned entry's (or the entry was not scanned), else 0.
int vuq_osdep_sameAsScanned(const vuq_file_entry *entry, uint64_t device, uint64_t inode);

// ---- restore: paths, files, metadata ----

// Create every missing directory of the entry's restore path below target ("." = current
// directory). 0 (also when nothing is to be made) or -14.
int vuq_osdep_createPath(vuq_file_entry *entry, const char *target);
// Create the entry's restore path as a new file open for writing; *fd receives the descriptor.
// 0, or -3 and *fd = -1.
int vuq_osdep_createFile(vuq_file_entry *entry, const char *target, int *fd);
// Truncate path to length bytes: the C library's truncate result (0, or -1).
int vuq_osdep_truncate(const char *path, int64_t length);
// Remove a file (a symbolic link itself, never its target) or an empty directory. 0, or -errno.
int vuq_osdep_removeFile(const char *path);
// Restore the entry's extra data (unless ignoreExtra) and then its attributes and times below
// target; appends a short note (", EAs ok", ", EAs failed") to message. The extra data result,
// 0 when ignored.
int vuq_osdep_setMetaData(vuq_file_entry *entry, const char *target, FILE *archive, int testMode,
                          int ignoreExtra, char *message);

// ---- extra data ----

// Write the entry's extended attributes back (headers of type 0x0009; other types are skipped).
// 0 when there is nothing to do, -1 when headers are counted but their length is 0, otherwise the
// result of the last 0x0009 header's restore.
int vuq_osdep_setExtraData(vuq_file_entry *entry, const char *target, FILE *archive, int testMode,
                           char *message);
// Read the extended attributes of the entry's file into one extra header of type 0x0009 with its
// blocks (*firstBlock its first block, both none when the file has none). Sets VUQ_FEFLAG_EXTRADATA
// when a header with data was made. 0, -2, -16 or the result of the extra header fill.
int vuq_osdep_getExtraData(vuq_file_entry *entry, vuq_block_header **firstBlock,
                           vuq_extra_header **extraHeader, FILE *archive, char *message);
// vuq_osdep_getExtraData of an entry whose extended attributes were read already: `ahead` (from
// vuq_osdep_readEAsAhead or vuq_osdep_readEAsAheadOf for this very entry, taken over and freed)
// is reported and stored exactly as if they were read now; a file that did not open then is
// opened and read now. With none the attributes are read now, as by vuq_osdep_getExtraData.
int vuq_osdep_getExtraDataOf(vuq_file_entry *entry, vuq_osdep_eas_ahead *ahead,
                             vuq_block_header **firstBlock, vuq_extra_header **extraHeader,
                             FILE *archive, char *message);

// ---- attributes and sizes ----

// Attribute bits of a path (0x01, 0x10); 0 when the path cannot be found.
uint32_t vuq_osdep_getFileMode(const char *path);
// Refresh the entry's lenOri from a 64-bit status query of its filenameExt (not following a
// symbolic link); nothing changes when the query fails.
void vuq_osdep_setFileSize64(vuq_file_entry *entry);
// Archive attribute bits to OS bits: 0x01, 0x02, 0x04, 0x10 and 0x20 kept, all others cleared.
uint32_t vuq_osdep_mapVuqAttributes2OS(uint32_t attributes);

// ---- name forms ----

// Internal form of a name (a static text; on Linux a plain copy). Null, with a message on standard
// error, when the name is null or does not fit into VUQ_OSDEP_NAMEBUF bytes.
char *vuq_osdep_makeIntFileName(const char *name);
// OS form of a name (a static text of its own; on Linux a plain copy). Null as above.
char *vuq_osdep_makeExtFileName(const char *name);

// ---- waiting ----

// Wait the given number of milliseconds (resumed after signals).
void vuq_osdep_sleep(uint32_t millis);

// ---- re-import script ----

// The script's file name "vuq_importall.cmd" (a constant text).
const char *vuq_osdep_createBatchImportAll_fname();
// Write the script's head (program variables, the create line) and flush.
void vuq_osdep_createBatchImportAll_start(FILE *script, const char *archiveName, const vuq_archive_chunk *archive);
// Write the block of one chapter extracted into chapterDir and flush.
void vuq_osdep_createBatchImportAll_chapter(FILE *script, const char *archiveName, const char *chapterDir,
                                            const vuq_chapter *chapter);
// Write the script's tail (the list line) and flush.
void vuq_osdep_createBatchImportAll_end(FILE *script, const char *archiveName);

// ---- matching ----

// 1 when name matches mask, else 0: both lower-cased with the case tables and '\' taken as '/',
// then wildcardfit ('*' also runs over '/'). Ends the program with -2 when memory runs out.
int vuq_osdep_matchFilename(const char *mask, const char *name);

// ---- identification ----

// Operating system text "Linux <release> (<machine>)" (static, at most 48 characters); empty when
// the query fails.
char *vuq_osdep_getOS();
// Code page text (static, writable, 64 bytes): the locale's code set, "UTF-8" in the C locale;
// empty when the query fails, and then asked again at the next call.
char *vuq_osdep_getCodepage();
// Microseconds of a monotonic clock; no fixed origin, only differences mean something.
uint64_t vuq_osdep_getPreciseTime();
// Print the build line "Compiled with <compiler> <version> for Linux (<machine>) on <date>.\n\n"
// (not flushed).
void vuq_osdep_version_local();

// ---- archive lock ----

// Lock the stream's file against concurrent runs: exclusive (non-zero) for a writer, shared (0)
// for a reader; waits until the lock is granted. Released when the stream is closed.
// 0, or a negative errno value.
int vuq_osdep_lockFile(FILE *stream, int exclusive);

#endif
