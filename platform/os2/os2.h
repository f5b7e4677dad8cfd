// os2.h -- the system functions behind the vuq_osdep_ interface (case tables, name forms, directory
// reader, file metadata, extended attributes), built over the host layer of host.h
//
// Nothing outside the platform layer calls these, except the extract tool's vuq_os2_create_path
// for its target directory. The system calls themselves are made only in host.cpp.

#ifndef VUQ_PLATFORM_OS2_OS2_H
#define VUQ_PLATFORM_OS2_OS2_H

#include <cstdint>
#include <cstdio>

#include "engine/types.h"
#include "platform/os2/host.h"

// ---- system services ----

// Build the upper-case table from the locale's per-byte upper-case map and the lower-case table as
// its inverse (lowest code wins, 'A'..'Z' always to 'a'..'z'); sets the tables-built flag.
void vuq_os2_init_upper();
// Case of a byte value by the case tables (built at the first use when nobody built them).
// IsLower: 1 when the upper-case table maps c elsewhere, or c is 0xE1; IsUpper: 1 when the
// lower-case table maps c elsewhere. Values outside 0..255 give 0.
int IsLower(int c);
int IsUpper(int c);
// The table entry for the character's byte value.
int ToLower(int c);
int ToUpper(int c);
// Lower-case the text in place with ToLower; returns the text (null stays null).
char *vuq_os2_StringLower(char *text);

// The locale's code set (static text); empty when it cannot be learnt.
char *vuq_os2_getCodepage();
// "Linux <release> (<machine>)", at most 48 characters (static); empty, with a message on standard
// output, when the system cannot be asked.
char *vuq_os2_GetOS2Version();

// The attribute bits 0x01, 0x02, 0x04, 0x10 and 0x20 of the argument, every other bit cleared.
uint32_t vuq_os2_vuqattr2os2attr(uint32_t attributes);
uint32_t vuq_os2_os2attr2vuqattr(uint32_t attributes);

// The C library's truncate result for the path and length.
int vuq_os2_truncate(const char *path, int64_t length);
// Refresh entry->lenOri from a 64-bit lstat of entry->filenameExt (regular files only).
void vuq_os2_setFileSize64(vuq_file_entry *entry);
// Print the build line (not flushed).
void vuq_os2_version_local();
// Split a path into directory and wildcard (see vuq_osdep_split). 0, or -1 for a null or too long
// path (both outs empty).
int vuq_os2_split(const char *path, char *dir, char *wildcard);
// Copy the name into its static buffer (on Linux the internal and the OS form are the same) and
// return it; null, with a message on standard error, for a null name or one that does not fit.
char *vuq_os2_makeIntFileName(const char *name);
char *vuq_os2_makeExtFileName(const char *name);
// Wait that many milliseconds.
void vuq_os2_sleep(uint32_t millis);

// ---- directory reader and scan ----

// One listed entry of a directory.
struct vuq_os2_direntry {
    char *entryName;
    uint32_t entrySize;
    uint32_t entryAttr;
    uint16_t entryTime;
    uint16_t entryDate;
    vuq_os2_direntry *pNextEntry;
    vuq_host_status status; // what lstat gave when the listing was read
    bool statusKnown;       // the lstat succeeded
};

// A whole directory read at opening; the cursor walks it.
struct vuq_os2_dirlist {
    vuq_os2_direntry *pFirstEntry;
    vuq_os2_direntry *pCurrEntry;
};

// The record handed out by vuq_os2_readdir (one static record, overwritten by every call).
struct vuq_os2_dirent {
    uint32_t recordNo;
    uint32_t recordLength;
    uint32_t nameLength;
    char entryName[260];
    uint32_t entrySize;
    uint32_t entryAttr;
    uint16_t entryTime;
    uint16_t entryDate;
};

// Read a whole directory (names sorted bytewise); hidden non-zero lists hidden entries too.
// None when the name is empty, is no directory, cannot be read or memory runs out.
vuq_os2_dirlist *vuq_os2_opendir(const char *dir, uint16_t hidden);
// The cursor entry in the static record, cursor advanced; none at the end.
vuq_os2_dirent *vuq_os2_readdir(vuq_os2_dirlist *list);
// The next entry's name, none at the end.
char *vuq_os2_readd(vuq_os2_dirlist *list);
// Release the listing, its entries and their names.
void vuq_os2_closedir(vuq_os2_dirlist *list);
// 1 when the path lies on a FAT file system: never on Linux, so always 0.
int vuq_os2_IsFileSystemFAT(const char *path);
// The directory scan behind vuq_osdep_makeFileList. Always 0.
int vuq_os2_makeFileList(const char *dir, const char *wildcard, int scanFlags, vuq_file_list *list,
                         uint32_t *count);

// ---- file metadata and paths ----

// Attribute bits 0x01, 0x02, 0x04, 0x10, 0x20 of a path; 0 when it cannot be found.
uint32_t vuq_os2_getFileMode(const char *path);
// The attribute word of a path (OS form), -1 when the system refuses.
long GetFileMode(const char *path);
// Create every missing directory of a path that ends with a file name or a separator. 0 or -14.
int vuq_os2_create_path(const char *path);
// Set the restore path's times and read-only bit; failures are silent.
void vuq_os2_SetPathAttrTimes(vuq_file_entry *entry, const char *target);
// Metadata of a path; each out may be none. Result: the path's last-write time, -1 when refused,
// 0 when the path cannot be found.
long vuq_os2_filetime(const char *path, uint32_t *attributes, int64_t *size, uint32_t *atime,
                      uint32_t *mtime, uint32_t *ctime);
// Last-write time of a path ("-" for now), -1 when the system refuses.
long GetFileTime(const char *path);
// 0 when the system calls the name invalid, else 1.
int vuq_os2_IsFileNameValid(const char *name);
// Rewrite a name into 8.3 form, in place.
void vuq_os2_ChangeNameForFAT(char *name);

// ---- extended attributes ----

// Read the extended attributes of entry->filenameExt into an extra header of type 0x0009 (none
// when there are none or they cannot be read). 0, -2, -16 or the extra header fill's result.
int vuq_os2_getExtraData(vuq_file_entry *entry, vuq_extra_header **extraHeader, FILE *archive,
                         vuq_block_header **firstBlock, char *message);
// The full attribute list of a path: *list (released by the caller with free) and *length; 0 with
// length 0 and no list when there are none; -2 out of memory; -16 refused, with errorText (at
// least 199 bytes) set.
int GetEAs(const char *path, unsigned char **list, uint16_t *length, char *errorText);
// GetEAs of an open descriptor (the file that was opened, whatever its path leads to meanwhile);
// path names it in the messages.
int GetEAsOf(int fd, const char *path, unsigned char **list, uint16_t *length, char *errorText);
// vuq_osdep_openScanned, for reading data (forData) or only the extended attributes.
int vuq_os2_openScanned(const vuq_file_entry *entry, int forData, int *fd, const char **reason);
// The same through a thread's own opener.
struct vuq_osdep_opener;
int vuq_os2_openScannedBy(vuq_osdep_opener *opener, const vuq_file_entry *entry, int forData,
                          int *fd, const char **reason);
// Restore one extra header's list to a path. 0, the join's code (-5, -18) or -16.
int vuq_os2_setEAs(vuq_extra_header *header, const char *path, FILE *archive, int testMode);
// vuq_os2_setEAs through an open descriptor (fd < 0: by path).
int vuq_os2_setEAsOf(vuq_extra_header *header, int fd, const char *path, FILE *archive, int testMode);
// Write a full attribute list of length bytes to a path; the list is parsed by its offsets and
// never past min(its total length, length). 0 when every attribute was taken, else -1.
int SetEAs(const char *path, const unsigned char *list, uint32_t length);
// SetEAs through an open descriptor (fd < 0: by path); path names it in the messages.
int SetEAsOf(int fd, const char *path, const unsigned char *list, uint32_t length);

#endif
