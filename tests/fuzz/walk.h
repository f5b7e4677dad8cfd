// walk.h -- the archive walk shared by the archive and data file targets

#ifndef VUQ_TESTS_FUZZ_WALK_H
#define VUQ_TESTS_FUZZ_WALK_H

#include <cstdint>
#include <cstdio>

struct vuq_file_entry;

namespace vuqfuzz {

// Reads the archive on `archive` (a main file named mainPath, data files beside
// it) as the tools do: vuqextract -t (archive chunk, every chapter chunk and its data file
// headers, the data file checks, per chapter the block records, the file entries with the name
// hash and the per-file block lists, every file's blocks unpacked and checked by length and
// CRC-32, every extra data stream joined), vuqlist (chapter and file lines, raw lines), and
// vuqarchive's look-up of a new block among the stored ones (stored bytes read back and
// compared). With dataFiles false a block in a data file counts as unreadable without being
// opened. Runs inside VUQFUZZ_RUN: calls dfInit.
void walkArchive(FILE *archive, const char *mainPath, bool dataFiles);

// A block buffer as the extract tool allocates it (released with the input).
unsigned char *blockBuffer();

// The extract tool's test of one entry's file data: every file-data block read (from data file 0
// only unless dataFiles), unpacked, checked and hashed.
void testFileData(vuq_file_entry *entry, unsigned char *zip, unsigned char *ori, bool dataFiles);

// Every extra data stream of the entry joined (as restoring its extended attributes does).
void joinExtraData(vuq_file_entry *entry, FILE *archive);

} // namespace vuqfuzz

#endif
