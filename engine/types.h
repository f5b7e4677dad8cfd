// types.h -- the archive's shared records in memory and the constants of its vocabulary
//
// Every area of the engine, the platform layer and the tools works on these
// plain structures. Field order follows the records' own order; the stored
// byte layouts are written and read by the record codecs (records.cpp,
// ferecord.cpp, dfheader.cpp), never by copying a structure.

#ifndef VUQ_ENGINE_TYPES_H
#define VUQ_ENGINE_TYPES_H

#include <cstdint>
#include <cstdio>

// ---- result codes (texts in vuq_util_msgcode2print) ----
inline constexpr int VUQ_MSG_OK = 0;
inline constexpr int VUQ_MSG_NOTOK = -1;
inline constexpr int VUQ_MSG_NOMEM = -2;
inline constexpr int VUQ_MSG_OPEN = -3;
inline constexpr int VUQ_MSG_MAGIC = -4;
inline constexpr int VUQ_MSG_READ = -5;
inline constexpr int VUQ_MSG_WRITE = -6;
inline constexpr int VUQ_MSG_NULL = -7;
inline constexpr int VUQ_MSG_EOF = -8;
inline constexpr int VUQ_MSG_PTRNOTFOUND = -9;
inline constexpr int VUQ_MSG_PTRFREED = -10;
inline constexpr int VUQ_MSG_PTRBOUNDS = -11;
inline constexpr int VUQ_MSG_INTERNAL = -12;
inline constexpr int VUQ_MSG_ZLIB = -13;
inline constexpr int VUQ_MSG_MKDIR = -14;
inline constexpr int VUQ_MSG_NOTFOUND = -15;
inline constexpr int VUQ_MSG_EXTRADATA = -16;
inline constexpr int VUQ_MSG_VERSION = -17;
inline constexpr int VUQ_MSG_CORRUPT = -18;
inline constexpr int VUQ_MSG_DFSIZE = -19;
inline constexpr int VUQ_MSG_DFIDENT = -20;
inline constexpr int VUQ_MSG_SYMLINK = -21;
inline constexpr int VUQ_MSG_DUPNAME = -22;
inline constexpr int VUQ_MSG_METHOD = -23;
inline constexpr int VUQ_MSG_CRC = -24;
inline constexpr int VUQ_MSG_2GB = -25;

// ---- magics: the four file bytes read as a little-endian 32-bit number ----
inline constexpr uint32_t vuq_magic(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
inline constexpr uint32_t VUQ_MAGIC_ARCHIVE = vuq_magic('V', 'U', 'Q', 'A');
inline constexpr uint32_t VUQ_MAGIC_CHAPTER = vuq_magic('V', 'U', 'Q', 'C');
inline constexpr uint32_t VUQ_MAGIC_BLOCKDATA = vuq_magic('V', 'U', 'Q', 'B');
inline constexpr uint32_t VUQ_MAGIC_BLOCKHEADER = vuq_magic('V', 'U', 'Q', 'H');
inline constexpr uint32_t VUQ_MAGIC_FILEENTRY = vuq_magic('V', 'U', 'Q', 'F');
inline constexpr uint32_t VUQ_MAGIC_DATAFILE = vuq_magic('V', 'U', 'Q', 'D');

// ---- record sizes and versions ----
inline constexpr int VUQ_CHUNK_VERSION = 6;
inline constexpr int VUQ_ARCHIVE_CHUNK_SIZE = 158;
inline constexpr int VUQ_CHAPTER_CHUNK_SIZE = 278;
inline constexpr int VUQ_DATA_CHUNK_SIZE = 16;
inline constexpr int VUQ_BLOCK_RECORD_SIZE = 26;
inline constexpr int VUQ_DFHEADER_FIXED_SIZE = 26;
inline constexpr uint32_t VUQ_FIRST_CHAPTER_POS = 160;
inline constexpr const char *VUQ_VERSION_TEXT = "V0.6.3";

// ---- block info bits and block types ----
inline constexpr uint8_t VUQ_BLOCKINFO_FIRST = 0x01;
inline constexpr uint8_t VUQ_BLOCKINFO_LAST = 0x02;
inline constexpr uint8_t VUQ_BLOCKINFO_EXTRA = 0x04;
inline constexpr uint8_t VUQ_BLOCKINFO_STORED = 0x08; // data found stored already, nothing written

inline constexpr uint8_t VUQ_BLOCKTYPE_DATA = 0;
inline constexpr uint8_t VUQ_BLOCKTYPE_OS2EA = 1;
inline constexpr uint8_t VUQ_BLOCKTYPE_NTSD = 2;
inline constexpr uint8_t VUQ_BLOCKTYPE_UNIX = 3;
inline constexpr uint8_t VUQ_BLOCKTYPE_OS2ACL = 4;

// ---- extra data types ----
inline constexpr uint16_t VUQ_EXTRATYPE_OS2EA = 0x0009;
inline constexpr uint16_t VUQ_EXTRATYPE_NTSD = 0x4453;
inline constexpr uint16_t VUQ_EXTRATYPE_UNIX = 0x5855;
inline constexpr uint16_t VUQ_EXTRATYPE_OS2ACL = 0x4C41;
inline constexpr uint16_t VUQ_EXTRATYPE_WIN83 = 0x3338;
inline constexpr int VUQ_EXTRAHEADER_SIZE = 18; // stored size of an extra data header without direct data

// ---- file entry flags and action letters ----
inline constexpr uint8_t VUQ_FEFLAG_EXTRADATA = 0x01;
inline constexpr uint8_t VUQ_FEFLAG_RAWNAME = 0x02;
inline constexpr uint8_t VUQ_FEFLAG_UNCHANGED = 0x04;

inline constexpr char VUQ_ACTION_ADD = 'A';
inline constexpr char VUQ_ACTION_KEEP = 'K';
inline constexpr char VUQ_ACTION_UPDATE = 'U';
inline constexpr char VUQ_ACTION_EXTRACT = 'X';
inline constexpr char VUQ_ACTION_IGNORE = 'I';
inline constexpr char VUQ_ACTION_FAILED = 'F';
inline constexpr char VUQ_ACTION_EXTRAFAILED = 'E';

// ---- attribute bits ----
inline constexpr uint32_t VUQ_ATTR_READONLY = 0x01;
inline constexpr uint32_t VUQ_ATTR_HIDDEN = 0x02;
inline constexpr uint32_t VUQ_ATTR_SYSTEM = 0x04;
inline constexpr uint32_t VUQ_ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t VUQ_ATTR_ARCHIVE = 0x20;

// ---- host systems of a chapter ----
inline constexpr uint16_t VUQ_HOST_UNIX = 0x0300;
inline constexpr uint16_t VUQ_HOST_OS2 = 0x0600;
inline constexpr uint16_t VUQ_HOST_WIN32 = 0x0B00;

// ---- data file header modes and states ----
inline constexpr int VUQ_DFMODE_DATAFILE = 0;
inline constexpr int VUQ_DFMODE_MAIN = 1;

inline constexpr uint16_t VUQ_DATAFILE_NEW = 0;
inline constexpr uint16_t VUQ_DATAFILE_CLOSED = 1;
inline constexpr uint16_t VUQ_DATAFILE_OPENREAD = 2;
inline constexpr uint16_t VUQ_DATAFILE_OPENREADWRITE = 4;
inline constexpr uint16_t VUQ_DATAFILE_MAXSIZE = 8;

// ---- mask lists ----
inline constexpr int VUQ_MAXMASKS = 250;
inline constexpr int VUQ_MASKLEN = 260;

// ---- name hash ----
inline constexpr int VUQ_HASHSIZE = 65536;

struct vuq_block_header;
struct vuq_file_entry;
struct vuq_extra_header;
struct vuq_datafile_header;

// The data file table's view of one data file (0 = the main file).
struct vuq_datafile_header {
    uint16_t hea16CRC;
    uint16_t datFil_No;
    uint16_t firstChap;
    uint16_t lastChap;
    uint32_t curDataSize;
    uint32_t maxDataSize;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t lenmainfilename;
    char mainfilename[262];
    uint32_t identCRC;
    FILE *fileHandle;
    uint16_t lenfilename;
    char filename[262];
    vuq_datafile_header *nxtFileData;
    uint16_t fileStatus;
    uint32_t ownFilePositionDF;
    uint32_t ownFilePositionMain;
};

// The process-wide table of data files.
struct vuq_datafile_table {
    uint16_t currFilCnt;
    uint16_t currChap;
    uint32_t maxDataSize;
    uint16_t maxFilCnt;
    vuq_datafile_header **ppDataFiles;
    char mainpath[260];
    uint16_t lenmainfilename;
    char mainfilename[262];
    uint32_t identCRC;
};

// The archive header: 158 bytes at offset 0 of the main file.
struct vuq_archive_chunk {
    uint32_t magic;
    uint16_t verChunk;
    uint16_t lenChunk;
    uint16_t hea16CRC;
    uint16_t blockSize;
    uint16_t compression; // low byte: zlib level; high byte: method, 0 = zlib
    uint16_t noOfChapters;
    uint64_t archiveSize;
    uint64_t archiveSizeReal;
    uint32_t firstChapter;
    uint32_t lastChapter;
    uint16_t dataFilesCount;
    uint32_t dataFilesSize;
    uint32_t timestamp;
    char vuqver[24];
    char comment[80];
    uint32_t identCRC;
    // memory only
    uint32_t ownFilePosition;
    vuq_datafile_header *pDatFil;
};

// One chapter: the 278-byte chapter chunk plus its lists in memory.
struct vuq_chapter {
    uint32_t magic;
    uint16_t verChunk;
    uint16_t lenChunk;
    uint16_t hea16CRC;
    uint64_t chapterSize;
    char vuqver[24];
    uint16_t hostSystem;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t chapterNo;
    char name[32];
    uint32_t creationTime;
    char codepage[40];
    char comment[80];
    uint64_t sizeBlockDataChunk;
    uint64_t realSizeBlockData;
    uint32_t fileStartBlockData;
    uint32_t noOfBlocks;
    uint32_t sizeBlockHeader;
    uint32_t fileStartBlockHeader;
    uint32_t noOfBlockHeader;
    uint32_t fileHashSize;               // memory only: chains of pFileHash (0: 65536, see
                                         // filelist.h); in the padding before the pointer, so
                                         // that the record keeps its size
    vuq_block_header *pBlockHeaderList; // memory only
    uint32_t sizeFileEntries;
    uint32_t fileStartFileEntries;
    uint32_t noOfFiles;
    uint32_t noOfUnchangedFiles;
    uint64_t lenOriAllFiles;
    vuq_file_entry *pFileEntryList;  // memory only
    vuq_file_entry *pFileEntryLast;  // memory only
    vuq_file_entry **pFileHash;      // memory only: the name hash's chain heads, or none
    uint32_t ownFilePosition;        // memory only
    uint16_t currDataFileNo;
    uint16_t noOfDataFiles;
    uint32_t sizeDataFiles;
    uint32_t fileStartDataFiles;
    vuq_datafile_header *pDataFileList; // memory only
    // memory only: the entry after the one vuq_chap_findfile found last. A run looks the files
    // up in the order the chapter stored them when the tree is unchanged: the next one is
    // usually this one.
    vuq_file_entry *pFindHint;
};

// The 16-byte chunk header before each section of a chapter and at the head of a data file.
struct vuq_data_chunk {
    uint32_t magic;
    uint32_t size;
    uint32_t count;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t ownFilePosition; // memory only
};

// One block: its 26-byte record plus its buffers and chains in memory. Laid out by size (64
// bytes): a chapter's records, and those a run takes over, count as many as its files.
struct vuq_block_header {
    uint32_t blockNo;
    uint32_t fileNo;
    uint32_t crc32;
    uint32_t fileStartData;
    uint16_t hea16CRC;
    uint16_t dataFileNo;
    uint16_t lenOri;
    uint16_t lenZip;
    uint8_t blockInfo;
    uint8_t blockType;
    // memory only
    uint16_t chapterNo;
    uint32_t fileStartHeader;
    unsigned char *pOriData;
    unsigned char *pZipData;
    vuq_block_header *pNext;
    vuq_block_header *sameCRC;
};

// One stream of extra data of a file entry.
struct vuq_extra_header {
    uint16_t type;
    uint16_t length;
    uint32_t lenOri;
    uint32_t lenZip;
    uint32_t crc32;
    uint16_t noOfBlocks;
    unsigned char *pData; // direct data (length - 18 bytes), or none
    vuq_extra_header *pNext;
    vuq_block_header *pFirstBlock;
};

// What the directory scan saw of an entry (its lstat), kept with the list entry for the whole
// run: the one place the scan's status is kept. Whatever is read for the entry later must be
// this file.
struct vuq_scan_seen {
    uint32_t mode;   // st_mode
    uint64_t device; // st_dev, st_ino
    uint64_t inode;
    uint64_t size;   // st_size
    int64_t atime;   // st_atime, st_mtime, st_ctime
    int64_t mtime;
    int64_t ctime;
};

// An entry's view of that status. kind 0: not scanned (an entry named on the command line, or
// read from an archive), and nothing seen; else `seenNo` numbers the status the scan kept
// (vuq_osdep_scanSeen), which the chapter's entry of the same file shares with its list entry.
struct vuq_scan_status {
    uint8_t kind;        // 1 regular file, 2 directory
    uint16_t baseLength; // leading bytes of filenameExt naming the scanned word's directory,
                         // with its '/' (0: the current directory)
    uint32_t seenNo;     // from 1; 0: none
};

// One file or directory of a chapter or of a file list. The fields are those of the record
// (ferecord.h) and of the entry in memory; they are laid out by size, so that hundreds of
// thousands of entries in three lists (the scan's, the chapter compared with and the new
// chapter) take no padding.
struct vuq_file_entry {
    // stored
    uint64_t lenOri;
    uint64_t lenZip;
    char *filenameUTF8;
    unsigned char md5[16];
    uint32_t fileNo;
    uint32_t ctime;
    uint32_t mtime;
    uint32_t atime;
    uint32_t attributes;
    uint32_t noOfBlocks;
    uint16_t hea16CRC;
    uint16_t chapterNo;
    uint16_t noOfExtraHeaders;
    uint16_t lenExtra;
    uint16_t lenUTF8;
    uint8_t reserved;
    uint8_t flags;
    // memory only
    uint16_t lenExt;
    char action;
    bool inHash;      // linked into a name hash (by vuq_list_hashInsert, until removed)
    uint32_t nameCRC; // CRC-32 of filenameUTF8, kept when the entry enters a name hash; 0: none kept
    uint32_t noOfFilesInDir;
    vuq_scan_status scan;
    char *filenameExt; // may be filenameUTF8 itself, or its head, where the two are one text
    vuq_file_entry *pNextFile;
    vuq_file_entry *pNextHash;
    vuq_block_header *pBlockList;
    vuq_block_header *pBlockListLast;
    vuq_extra_header *pExtraHeader;
    char *remark;
};

// The ordered list of file entries a run works on, with its name hash.
struct vuq_file_list {
    uint32_t fileCount;
    vuq_file_entry *pFirstFile;
    vuq_file_entry *pCurrFile;
    vuq_file_entry *pLastFile;
    vuq_file_entry **pFileHash; // the name hash's chain heads
    uint32_t fileHashSize;      // chains of pFileHash (0: 65536, see filelist.h)
};

// Include and exclude masks in command-line order.
struct vuq_filemask_list {
    uint16_t maskCount;
    char (*masks)[VUQ_MASKLEN]; // VUQ_MAXMASKS slots
    char maskModes[VUQ_MAXMASKS];
    // Set by the caller, 0 otherwise. VUQ_MASK_LITERAL for a mask that is itself a name of the
    // entries it is checked against: such a mask selects that name alone and is no pattern. Any
    // other non-zero value n: the mask's first n bytes are a directory name of the entries and
    // its '/', compared byte for byte; only the rest is a pattern. VUQ_MASK_SUBTREE for a mask
    // that is the name of a directory of the entries (with or without its trailing '/'): it
    // selects that directory and everything below it.
    uint16_t maskLiteral[VUQ_MAXMASKS];
};
inline constexpr uint16_t VUQ_MASK_LITERAL = 0xFFFF;
inline constexpr uint16_t VUQ_MASK_SUBTREE = 0xFFFE;

// Defined by each tool's main module, set from the archive header (vuq_setBlockSettings); read by
// packing and unpacking.
extern uint32_t currBlockSize;
extern uint32_t currCompression;

#endif
