// filelist.h -- file lists with their name hash, and the include/exclude mask list
//
// Name hash (shared with the chapters): chains linked through pNextHash; an entry's slot is the
// low 16 bits of the CRC-32 (start 0) of the lenUTF8 bytes of its filenameUTF8; names are
// compared exactly, byte for byte. An entry linked by vuq_list_hashInsert keeps the whole CRC
// (nameCRC), so that the others of a chain are passed over without reading their names.
//
// A table starts with the 65536 chains of the slots and grows with the names it holds: with
// `size` chains (a power of two, 65536 or more; 0 stands for 65536) an entry's chain is its
// CRC & (size - 1), so each chain holds names of one slot only and the slot of every entry is
// still its CRC's low 16 bits. Hundreds of thousands of names in 65536 chains would make every
// lookup walk about five entries, a cache miss each.

#ifndef VUQ_ENGINE_FILELIST_H
#define VUQ_ENGINE_FILELIST_H

#include <cstdint>

#include "engine/types.h"

// Hash slot (0..65535) of a UTF-8 name of len bytes; 0 for a null name.
uint32_t vuq_list_nameSlot(const char *name, uint32_t len);

// 1 when two entries carry the same UTF-8 name (exact bytes and length), else 0.
int vuq_list_sameName(const vuq_file_entry *a, const vuq_file_entry *b);

// The number of chains of a table of that size (0: 65536).
inline uint32_t vuq_list_hashChains(uint32_t size)
{
    return size != 0 ? size : uint32_t(VUQ_HASHSIZE);
}

// The entry of table (of `size` chains) with the probe's UTF-8 name, or none.
vuq_file_entry *vuq_list_hashFind(vuq_file_entry **table, uint32_t size, const vuq_file_entry *probe);

// Links e at the end of its chain of table: 0; -22 when its name is there already (nothing
// changed). The caller has checked table, e and its name.
int vuq_list_hashInsert(vuq_file_entry **table, uint32_t size, vuq_file_entry *e);
// vuq_list_hashInsert for an entry whose name's CRC-32 the caller has made already: crc must be
// that value.
int vuq_list_hashInsertCRC(vuq_file_entry **table, uint32_t size, vuq_file_entry *e, uint32_t crc);

// Makes *table hold at least `count` chains (a power of two; no more than 2^26): a larger table
// takes every entry over, each chain's entries in their order, and the old one is released.
// Nothing changes when the table is large enough already, or when there is no memory for a
// larger one (the old one serves on, only slower).
void vuq_list_hashGrow(vuq_file_entry ***table, uint32_t *size, uint64_t count);

// Starts loading the head of the chain a name of CRC-32 `crc` belongs to (table may be none),
// for a lookup or insert a little later: each entry of a chain is a cache miss of its own.
void vuq_list_hashPrefetch(vuq_file_entry **table, uint32_t size, uint32_t crc);
// The step before, for a name further ahead: only the chain's slot of the table is loaded.
void vuq_list_hashPrefetchSlot(vuq_file_entry **table, uint32_t size, uint32_t crc);

// Timing statistics of one timed operation: count, sum and maximum of its durations.
struct vuq_timing {
    uint32_t count, sum, max;
};

// Above debug level 0: adds the call that started at start (vuq_osdep_getPreciseTime) to t
// and stores "<label>: count %lu, average %lu, max %lu, sum %lu\n" in performance slot slot.
void vuq_list_timeCall(vuq_timing *t, int slot, const char *label, uint64_t start);

// Starts an empty list with a new hash table of 65536 empty chains, which grows with the list
// (the old table, if any, is not released). A null list is reported and nothing done.
// A failed allocation ends the program with exit status -2.
void vuq_list_initFileList(vuq_file_list *pList);

// Appends the entry unless an entry of the same name was entered into the
// list's hash: then the entry found takes over the new entry's action letter
// and the new entry stays the caller's (neither linked nor counted). Does not
// enter the entry into the hash. A null list or entry name is reported and
// nothing changes. Timed in performance slot 1.
void vuq_list_addToFileList(vuq_file_list *pList, vuq_file_entry *pEntry);

// Enters the entry into the list's hash (chain end).
// Returns 0; -22 when an entry of the same name is already there (nothing
// changed); -7 for a null list, entry or entry name, or a list without hash.
int vuq_list_addFileToHash(vuq_file_list *pList, vuq_file_entry *pEntry);

// The two above for an entry whose name's CRC-32 (of the lenUTF8 bytes of filenameUTF8, start
// 0) the caller has computed already: crc must be that value.
void vuq_list_addToFileListCRC(vuq_file_list *pList, vuq_file_entry *pEntry, uint32_t crc);
int vuq_list_addFileToHashCRC(vuq_file_list *pList, vuq_file_entry *pEntry, uint32_t crc);

// Walks the list (moves the cursor): the first entry of an equal name gets
// action 'K'; when none matches the entry is appended (not hashed).
void vuq_list_mixToFileList(vuq_file_list *pList, vuq_file_entry *pEntry);

// Gives action 'I' to every entry whose filenameExt matches the mask
// (vuq_osdep_matchFilename: case-insensitive wildcards). Moves the cursor.
void vuq_list_excludeFileMask(vuq_file_list *pList, const char *mask);

// fileCount; 0 for a null list.
uint32_t vuq_list_getFileCount(vuq_file_list *pList);

// Cursor walk: first sets the cursor to the first entry, next advances it and
// returns the new position (none at the end and on every later call), last
// sets it to the last entry. None for a null list.
vuq_file_entry *vuq_list_getFirstFile(vuq_file_list *pList);
vuq_file_entry *vuq_list_getNextFile(vuq_file_list *pList);
vuq_file_entry *vuq_list_getLastFile(vuq_file_list *pList);

// Empties the mask list and allocates its zero-filled 250 slots of 260
// characters. A null list is reported. A failed allocation ends the program
// with exit status -2.
void vuq_list_initFileMaskList(vuq_filemask_list *pMasks);

// Stores mask and mode ('I' include, 'X' exclude) in the next slot.
// Returns 0; -1 when the mask is refused: the list holds 250 masks already, or
// the mask has 260 characters or more (a cut mask would select other files);
// a warning names the mask. -7 for a null mask list or mask.
int vuq_list_addToFileMaskList(vuq_filemask_list *pMasks, const char *mask, char mode);

// maskCount; 0 for a null mask list.
uint16_t vuq_list_getFileMaskCount(vuq_filemask_list *pMasks);

// Text of slot index (an empty text for unused slots); none for a null mask
// list or an index above 249.
const char *vuq_list_getFileMask(vuq_filemask_list *pMasks, uint16_t index);

// Mode letter of mask index; 0 for a null mask list or an index above 249.
char vuq_list_getFileMaskMode(vuq_filemask_list *pMasks, uint16_t index);

// Whether name matches mask, of which `literal` tells how much is a name (see
// vuq_filemask_list): all of it (VUQ_MASK_LITERAL) matches only the name equal to
// it; VUQ_MASK_SUBTREE: the mask, without one trailing '/', followed by '/'
// must begin the name (the directory and everything below it); a head of n
// bytes must equal the name's first n bytes and the rest matches as a
// pattern; 0: all of it is a pattern (vuq_osdep_matchFilename).
bool vuq_list_maskMatches(const char *mask, uint16_t literal, const char *name);

// Sets the entry's action from the masks, tried in order against its
// filenameExt (vuq_list_maskMatches): a matching 'I' mask gives 'X' (extract),
// a matching 'X' mask gives 'I' (ignore); the last matching mask decides; with
// no match the action stays. A null entry changes nothing.
void vuq_list_checkWithFileMask(vuq_file_entry *pEntry, vuq_filemask_list *pMasks);

#endif
