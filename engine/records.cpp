// records.cpp -- base records (archive chunk, chapter chunk, chunk header, block record), block
// data input/output and the record I/O layer

#include "engine/records.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "engine/util.h"
#include "platform/os2/host.h"

namespace {

// Position of a stream as the records keep it: 32 bits wide.
uint32_t stream_pos(FILE *stream)
{
    long p = ftell(stream);
    // A failed ftell is reported as position 0, so 0 can mean the start of the stream or an
    // unknown position. vuq_io_doQuadAlign calls ftell itself because it has to tell the two
    // apart.
    return p < 0 ? 0 : uint32_t(p);
}

// Records are expected at positions divisible by 4. This only prints a message; the caller goes on
// reading or writing.
void check_quad(uint32_t pos)
{
    if (pos % 4 != 0)
        printf("Error ------------------------------------------------\nno quad file position\n");
}

// The width includes the terminating NUL and must be at least 1. A width of 8 keeps "ABCDEFG" of
// "ABCDEFGHIJ".
void copy_text(char *field, size_t width, const char *text)
{
    size_t len = std::strlen(text);
    if (len > width - 1)
        len = width - 1;
    std::memcpy(field, text, len);
    field[len] = '\0';
}

// Header check over the record's bytes after its hea16CRC field (at offset crcAt), stored in the
// buffer; returns the check so the caller keeps it in memory too.
uint16_t seal_record(unsigned char *buf, int crcAt, int length)
{
    // The check starts behind its own two bytes, so the value stored there does not influence it.
    // With crcAt 8 the covered range begins at byte 10, the same place the readers start from.
    uint16_t crc = vuq_crc16(0, buf + crcAt + 2, size_t(length - crcAt - 2));
    // A separate position, so that writing the check back into the middle of the record leaves the
    // caller's position at the record's end.
    int pos = crcAt;
    vuq_write2buf_ushort(buf, pos, crc);
    return crc;
}

// Returns the code so that callers can report and leave in one statement. The two data functions,
// which return byte counts, discard it through a comma expression and return 0.
int null_arg(const char *who)
{
    printf("%s: %s\n", who, vuq_util_msgcode2print(VUQ_MSG_NULL));
    fflush(stdout);
    return VUQ_MSG_NULL;
}

} // namespace

// ---- archive chunk ----

int vuq_io_writechunkarchive(FILE *stream, vuq_archive_chunk *a)
{
    if (!stream || !a)
        return null_arg("vuq_io_writechunkarchive");
    // The archive chunk always sits at the start of the file, so writing it again replaces the
    // earlier one. The stream is left behind the chunk, and a caller that was working elsewhere
    // has to seek back.
    rewind(stream);
    a->ownFilePosition = stream_pos(stream);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_io_writechunkarchive: writing at file position 0x%lX\n", (unsigned long)a->ownFilePosition);
    check_quad(a->ownFilePosition);

    unsigned char buf[VUQ_ARCHIVE_CHUNK_SIZE];
    int pos = 0;
    a->hea16CRC = 0;
    // The order and widths of these calls define the stored layout. vuq_io_readchunkarchive must
    // read the same fields in the same order, or everything behind a difference is shifted.
    vuq_write2buf_ulong(buf, pos, a->magic);
    vuq_write2buf_ushort(buf, pos, a->verChunk);
    vuq_write2buf_ushort(buf, pos, a->lenChunk);
    vuq_write2buf_ushort(buf, pos, a->hea16CRC);
    vuq_write2buf_ushort(buf, pos, a->blockSize);
    vuq_write2buf_ushort(buf, pos, a->compression);
    vuq_write2buf_ushort(buf, pos, a->noOfChapters);
    vuq_write2buf_ulong8(buf, pos, a->archiveSize);
    vuq_write2buf_ulong8(buf, pos, a->archiveSizeReal);
    vuq_write2buf_ulong(buf, pos, a->firstChapter);
    vuq_write2buf_ulong(buf, pos, a->lastChapter);
    vuq_write2buf_ushort(buf, pos, a->dataFilesCount);
    vuq_write2buf_ulong(buf, pos, a->dataFilesSize);
    vuq_write2buf_ulong(buf, pos, a->timestamp);
    vuq_write2buf_char_n(buf, pos, a->vuqver, 24);
    vuq_write2buf_char_n(buf, pos, a->comment, 80);
    vuq_write2buf_ulong(buf, pos, a->identCRC);
    // Offset 8 is where the check lies, behind the 4-byte magic and two 2-byte fields. The zero
    // written there first only reserves the place until the whole record is in the buffer.
    a->hea16CRC = seal_record(buf, 8, pos);

    if (vuq_io_writedata(buf, pos, stream) != pos)
        return VUQ_MSG_WRITE;
    return VUQ_MSG_OK;
}

// Checks size, magic and version in that order and stops at the first that fails. On such a return
// the remaining fields of the structure still have the values they had before the call.
int vuq_io_readchunkarchive(FILE *stream, vuq_archive_chunk *a)
{
    if (!stream || !a)
        return null_arg("vuq_io_readchunkarchive");
    rewind(stream);
    a->ownFilePosition = stream_pos(stream);
    check_quad(a->ownFilePosition);

    unsigned char buf[VUQ_ARCHIVE_CHUNK_SIZE];
    if (vuq_io_readdata(buf, VUQ_ARCHIVE_CHUNK_SIZE, stream) != VUQ_ARCHIVE_CHUNK_SIZE)
        return VUQ_MSG_READ;
    int pos = 0;
    a->magic = vuq_readbuf_ulong(buf, pos);
    // The magic is tested before anything else is interpreted, so a file of another kind is turned
    // away without its bytes being taken as sizes.
    if (a->magic != VUQ_MAGIC_ARCHIVE) {
        fprintf(stderr, "bad archive - expected magic %X but got %lX\n", (unsigned)VUQ_MAGIC_ARCHIVE,
                (unsigned long)a->magic);
        fflush(stderr);
        return VUQ_MSG_MAGIC;
    }
    a->verChunk = vuq_readbuf_ushort(buf, pos);
    // Only the exact version is accepted, since the layout read below belongs to that version
    // alone.
    if (a->verChunk != VUQ_CHUNK_VERSION) {
        fprintf(stderr, "wrong archive chunk version - expected version '%X' but got '%X'\n",
                (unsigned)VUQ_CHUNK_VERSION, (unsigned)a->verChunk);
        fprintf(stderr, "You need VUQ V0.%d.x for this archive file.\n", (int)a->verChunk);
        fflush(stderr);
        return VUQ_MSG_VERSION;
    }
    a->lenChunk = vuq_readbuf_ushort(buf, pos);
    a->hea16CRC = vuq_readbuf_ushort(buf, pos);
    a->blockSize = vuq_readbuf_ushort(buf, pos);
    a->compression = vuq_readbuf_ushort(buf, pos);
    a->noOfChapters = vuq_readbuf_ushort(buf, pos);
    a->archiveSize = vuq_readbuf_ulong8(buf, pos);
    a->archiveSizeReal = vuq_readbuf_ulong8(buf, pos);
    a->firstChapter = vuq_readbuf_ulong(buf, pos);
    a->lastChapter = vuq_readbuf_ulong(buf, pos);
    a->dataFilesCount = vuq_readbuf_ushort(buf, pos);
    a->dataFilesSize = vuq_readbuf_ulong(buf, pos);
    a->timestamp = vuq_readbuf_ulong(buf, pos);
    // The texts are cut to the width of their fields and always end with a NUL, whatever the
    // stored bytes contain.
    copy_text(a->vuqver, sizeof a->vuqver, vuq_readbuf_char_n(buf, pos, 24));
    copy_text(a->comment, sizeof a->comment, vuq_readbuf_char_n(buf, pos, 80));
    a->identCRC = vuq_readbuf_ulong(buf, pos);

    uint16_t crc = vuq_crc16(0, buf + 10, size_t(pos - 10));
    // A wrong check is only a warning: the fields stay filled and the function returns VUQ_MSG_OK.
    // A caller cannot learn of the mismatch from the result.
    if (crc != a->hea16CRC) {
        fprintf(stderr, "Warning: crc 0x%04X of archive header doesn't result in the saved crc 0x%04X\n",
                (unsigned)crc, (unsigned)a->hea16CRC);
        fflush(stderr);
    }
    return VUQ_MSG_OK;
}

// ---- chapter chunk ----

int vuq_io_writechunkchapter(FILE *stream, vuq_chapter *c)
{
    if (!stream || !c)
        return null_arg("vuq_io_writechunkchapter");
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_io_writechunkchapter - startup\n");
        fflush(stdout);
    }
    // Unlike the archive chunk, a chapter is written wherever the stream stands, so the caller has
    // to position and align it first. The position is taken before the write, which moves the
    // stream.
    c->ownFilePosition = stream_pos(stream);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_io_writechunkchapter: writing at file position 0x%lX\n", (unsigned long)c->ownFilePosition);
    check_quad(c->ownFilePosition);

    unsigned char buf[VUQ_CHAPTER_CHUNK_SIZE];
    int pos = 0;
    c->hea16CRC = 0;
    // The head of this record matches that of the archive chunk, 4 bytes of magic and two 2-byte
    // fields, so its check lies at offset 8 as well.
    vuq_write2buf_ulong(buf, pos, c->magic);
    vuq_write2buf_ushort(buf, pos, c->verChunk);
    vuq_write2buf_ushort(buf, pos, c->lenChunk);
    vuq_write2buf_ushort(buf, pos, c->hea16CRC);
    vuq_write2buf_ulong8(buf, pos, c->chapterSize);
    vuq_write2buf_char_n(buf, pos, c->vuqver, 24);
    vuq_write2buf_ushort(buf, pos, c->hostSystem);
    vuq_write2buf_ushort(buf, pos, c->reserved1);
    vuq_write2buf_ushort(buf, pos, c->reserved2);
    vuq_write2buf_ushort(buf, pos, c->chapterNo);
    vuq_write2buf_char_n(buf, pos, c->name, 32);
    vuq_write2buf_ulong(buf, pos, c->creationTime);
    vuq_write2buf_char_n(buf, pos, c->codepage, 40);
    vuq_write2buf_char_n(buf, pos, c->comment, 80);
    vuq_write2buf_ulong8(buf, pos, c->sizeBlockDataChunk);
    vuq_write2buf_ulong8(buf, pos, c->realSizeBlockData);
    vuq_write2buf_ulong(buf, pos, c->fileStartBlockData);
    vuq_write2buf_ulong(buf, pos, c->noOfBlocks);
    vuq_write2buf_ulong(buf, pos, c->sizeBlockHeader);
    vuq_write2buf_ulong(buf, pos, c->fileStartBlockHeader);
    vuq_write2buf_ulong(buf, pos, c->noOfBlockHeader);
    vuq_write2buf_ulong(buf, pos, c->sizeFileEntries);
    vuq_write2buf_ulong(buf, pos, c->fileStartFileEntries);
    vuq_write2buf_ulong(buf, pos, c->noOfFiles);
    vuq_write2buf_ulong(buf, pos, c->noOfUnchangedFiles);
    vuq_write2buf_ulong8(buf, pos, c->lenOriAllFiles);
    vuq_write2buf_ushort(buf, pos, c->currDataFileNo);
    vuq_write2buf_ushort(buf, pos, c->noOfDataFiles);
    vuq_write2buf_ulong(buf, pos, c->sizeDataFiles);
    vuq_write2buf_ulong(buf, pos, c->fileStartDataFiles);
    // Sealed last, because the check covers the sizes, counts and file positions above. If one of
    // them changes later, the chapter has to be written again through this function.
    c->hea16CRC = seal_record(buf, 8, pos);

    int n = vuq_io_writedata(buf, pos, stream);
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_io_writechunkchapter - finished\n");
        fflush(stdout);
    }
    // A failed write gives VUQ_MSG_WRITE, but ownFilePosition and hea16CRC in memory have already
    // been changed by then.
    if (n != pos) {
        printf("tried to write %d bytes but could only %d bytes\n", pos, n);
        fflush(stdout);
        return VUQ_MSG_WRITE;
    }
    return VUQ_MSG_OK;
}

int vuq_io_readchunkchapter(FILE *stream, vuq_chapter *c)
{
    if (!stream || !c)
        return null_arg("vuq_io_readchunkchapter");
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_io_readchunkchapter - startup\n");
        fflush(stdout);
    }
    // Taken before the read, so it names the start of the chapter. A caller can return here to
    // rewrite the chunk in place.
    c->ownFilePosition = stream_pos(stream);
    check_quad(c->ownFilePosition);

    unsigned char buf[VUQ_CHAPTER_CHUNK_SIZE];
    if (vuq_io_readdata(buf, VUQ_CHAPTER_CHUNK_SIZE, stream) != VUQ_CHAPTER_CHUNK_SIZE) {
        fprintf(stderr, "vuq_io_readchunkchapter: %s\n", vuq_util_msgcode2print(VUQ_MSG_READ));
        fflush(stderr);
        return VUQ_MSG_READ;
    }
    int pos = 0;
    c->magic = vuq_readbuf_ulong(buf, pos);
    // On a wrong magic or version only the fields read up to that point have changed. The stream
    // is already behind the whole chunk.
    if (c->magic != VUQ_MAGIC_CHAPTER) {
        fprintf(stderr, "bad archive - expected magic %X but got %lX\n", (unsigned)VUQ_MAGIC_CHAPTER,
                (unsigned long)c->magic);
        fflush(stderr);
        return VUQ_MSG_MAGIC;
    }
    c->verChunk = vuq_readbuf_ushort(buf, pos);
    if (c->verChunk != VUQ_CHUNK_VERSION) {
        printf("wrong chapter chunk version - expected version %X but got %X\n", (unsigned)VUQ_CHUNK_VERSION,
               (unsigned)c->verChunk);
        fflush(stdout);
        return VUQ_MSG_VERSION;
    }
    c->lenChunk = vuq_readbuf_ushort(buf, pos);
    c->hea16CRC = vuq_readbuf_ushort(buf, pos);
    c->chapterSize = vuq_readbuf_ulong8(buf, pos);
    copy_text(c->vuqver, sizeof c->vuqver, vuq_readbuf_char_n(buf, pos, 24));
    c->hostSystem = vuq_readbuf_ushort(buf, pos);
    c->reserved1 = vuq_readbuf_ushort(buf, pos);
    c->reserved2 = vuq_readbuf_ushort(buf, pos);
    c->chapterNo = vuq_readbuf_ushort(buf, pos);
    copy_text(c->name, sizeof c->name, vuq_readbuf_char_n(buf, pos, 32));
    c->creationTime = vuq_readbuf_ulong(buf, pos);
    copy_text(c->codepage, sizeof c->codepage, vuq_readbuf_char_n(buf, pos, 40));
    copy_text(c->comment, sizeof c->comment, vuq_readbuf_char_n(buf, pos, 80));
    c->sizeBlockDataChunk = vuq_readbuf_ulong8(buf, pos);
    c->realSizeBlockData = vuq_readbuf_ulong8(buf, pos);
    c->fileStartBlockData = vuq_readbuf_ulong(buf, pos);
    c->noOfBlocks = vuq_readbuf_ulong(buf, pos);
    c->sizeBlockHeader = vuq_readbuf_ulong(buf, pos);
    c->fileStartBlockHeader = vuq_readbuf_ulong(buf, pos);
    c->noOfBlockHeader = vuq_readbuf_ulong(buf, pos);
    c->sizeFileEntries = vuq_readbuf_ulong(buf, pos);
    c->fileStartFileEntries = vuq_readbuf_ulong(buf, pos);
    c->noOfFiles = vuq_readbuf_ulong(buf, pos);
    c->noOfUnchangedFiles = vuq_readbuf_ulong(buf, pos);
    c->lenOriAllFiles = vuq_readbuf_ulong8(buf, pos);
    c->currDataFileNo = vuq_readbuf_ushort(buf, pos);
    c->noOfDataFiles = vuq_readbuf_ushort(buf, pos);
    c->sizeDataFiles = vuq_readbuf_ulong(buf, pos);
    c->fileStartDataFiles = vuq_readbuf_ulong(buf, pos);

    uint16_t crc = vuq_crc16(0, buf + 10, size_t(pos - 10));
    // As with the archive chunk, a mismatch is reported on standard error and the chapter is still
    // returned as read.
    if (crc != c->hea16CRC) {
        fprintf(stderr, "Warning: crc 0x%04X of header of chapter %u doesn't result in the saved crc 0x%04X\n",
                (unsigned)crc, (unsigned)c->chapterNo, (unsigned)c->hea16CRC);
        fflush(stderr);
    }
    if (vuq_getDebugLevel() > 4)
        printf("vuq_io_readchunkchapter - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// ---- chunk header ----

int vuq_block_datachunk_init(vuq_data_chunk *chunk, uint32_t magic, uint32_t size, uint32_t count)
{
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_datachunk_init - startup\n");
    if (!chunk) {
        fflush(stdout);
        return null_arg("vuq_block_datachunk_init");
    }
    chunk->magic = magic;
    chunk->size = size;
    chunk->count = count;
    chunk->reserved1 = 0;
    chunk->reserved2 = 0;
    // The position is not known yet; vuq_io_writechunkblock or vuq_io_readchunkblock sets it when
    // the header meets a stream.
    chunk->ownFilePosition = 0;
    if (vuq_getDebugLevel() > 4)
        printf("vuq_block_datachunk_init - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Writes the short header that stands before a run of records or data. It carries no check of its
// own, so only its magic can reveal a damaged one.
int vuq_io_writechunkblock(FILE *stream, vuq_data_chunk *chunk)
{
    if (!stream || !chunk)
        return null_arg("vuq_io_writechunkblock");
    unsigned char buf[VUQ_DATA_CHUNK_SIZE];
    int pos = 0;
    vuq_write2buf_ulong(buf, pos, chunk->magic);
    vuq_write2buf_ulong(buf, pos, chunk->size);
    vuq_write2buf_ulong(buf, pos, chunk->count);
    vuq_write2buf_ushort(buf, pos, chunk->reserved1);
    vuq_write2buf_ushort(buf, pos, chunk->reserved2);
    chunk->ownFilePosition = stream_pos(stream);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_io_writechunkblock: writing at file position 0x%lX\n", (unsigned long)chunk->ownFilePosition);
    check_quad(chunk->ownFilePosition);

    return vuq_io_writerecord(buf, pos, stream);
}

int vuq_io_readchunkblock(FILE *stream, vuq_data_chunk *chunk)
{
    if (!stream || !chunk)
        return null_arg("vuq_io_readchunkblock");
    chunk->ownFilePosition = stream_pos(stream);
    check_quad(chunk->ownFilePosition);

    unsigned char buf[VUQ_DATA_CHUNK_SIZE];
    if (vuq_io_readdata(buf, VUQ_DATA_CHUNK_SIZE, stream) != VUQ_DATA_CHUNK_SIZE)
        return VUQ_MSG_READ;
    int pos = 0;
    chunk->magic = vuq_readbuf_ulong(buf, pos);
    // Four kinds of chunk share this layout and any of them is accepted here. A caller that
    // expects a particular kind has to compare chunk->magic itself.
    if (chunk->magic != VUQ_MAGIC_BLOCKDATA && chunk->magic != VUQ_MAGIC_BLOCKHEADER &&
        chunk->magic != VUQ_MAGIC_FILEENTRY && chunk->magic != VUQ_MAGIC_DATAFILE) {
        printf("bad archive - expected magic %X, %X, %X or %X but got %lX\n", (unsigned)VUQ_MAGIC_BLOCKDATA,
               (unsigned)VUQ_MAGIC_BLOCKHEADER, (unsigned)VUQ_MAGIC_FILEENTRY, (unsigned)VUQ_MAGIC_DATAFILE,
               (unsigned long)chunk->magic);
        fflush(stdout);
        return VUQ_MSG_MAGIC;
    }
    chunk->size = vuq_readbuf_ulong(buf, pos);
    chunk->count = vuq_readbuf_ulong(buf, pos);
    chunk->reserved1 = vuq_readbuf_ushort(buf, pos);
    chunk->reserved2 = vuq_readbuf_ushort(buf, pos);
    return VUQ_MSG_OK;
}

// ---- block record ----

int vuq_io_writeBlockHeader(FILE *stream, vuq_block_header *b)
{
    // The record stores fileStartData, which vuq_io_writeBlockZipDataToFileAt sets, so the data of
    // a new block has to be written before its header.
    if (!stream || !b)
        return null_arg("vuq_io_writeBlockHeader");
    int dl = vuq_getDebugLevel();
    if (dl > 5)
        printf("vuq_io_writeBlockHeader - startup\n");
    b->fileStartHeader = stream_pos(stream);

    unsigned char buf[VUQ_BLOCK_RECORD_SIZE];
    int pos = 0;
    b->hea16CRC = 0;
    vuq_write2buf_ushort(buf, pos, b->hea16CRC);
    vuq_write2buf_ulong(buf, pos, b->blockNo);
    vuq_write2buf_ulong(buf, pos, b->fileNo);
    vuq_write2buf_ushort(buf, pos, b->dataFileNo);
    vuq_write2buf_ulong(buf, pos, b->crc32);
    // Both lengths are stored in 16 bits, so a block holds at most 65535 bytes, original or
    // packed.
    vuq_write2buf_ushort(buf, pos, b->lenOri);
    vuq_write2buf_ushort(buf, pos, b->lenZip);
    vuq_write2buf_ulong(buf, pos, b->fileStartData);
    vuq_write2buf_char(buf, pos, b->blockInfo);
    vuq_write2buf_char(buf, pos, b->blockType);
    // Here the check comes first in the record, hence offset 0: it covers the 24 bytes from byte 2
    // to the end of the 26.
    b->hea16CRC = seal_record(buf, 0, pos);
    if (dl > 6) {
        printf("vuq_io_writeBlockHeader: writing block header F:%lu/B:%lu/D:%u/CRC:%04X to file position 0x%lX\n",
               (unsigned long)b->fileNo, (unsigned long)b->blockNo, (unsigned)b->dataFileNo, (unsigned)b->hea16CRC,
               (unsigned long)b->fileStartHeader);
        fflush(stdout);
    }

    int rc = vuq_io_writerecord(buf, pos, stream);
    if (rc != VUQ_MSG_OK)
        return rc;
    if (dl > 5)
        printf("vuq_io_writeBlockHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Reads one record from the current position and leaves the decoding to vuq_io_decodeBlockHeader,
// which can also work on records already in memory. A short read returns before any field except
// fileStartHeader has changed.
int vuq_io_readBlockHeader(FILE *stream, vuq_block_header *b)
{
    if (!stream || !b)
        return null_arg("vuq_io_readBlockHeader");
    int dl = vuq_getDebugLevel();
    if (dl > 5)
        printf("vuq_io_readBlockHeader - startup\n");
    b->fileStartHeader = stream_pos(stream);
    if (dl > 6)
        printf("vuq_io_readBlockHeader: reading block header from file position 0x%lX\n",
               (unsigned long)b->fileStartHeader);

    unsigned char buf[VUQ_BLOCK_RECORD_SIZE];
    if (vuq_io_readdata(buf, VUQ_BLOCK_RECORD_SIZE, stream) != VUQ_BLOCK_RECORD_SIZE)
        return VUQ_MSG_READ;
    vuq_io_decodeBlockHeader(buf, b->fileStartHeader, b);
    if (dl > 5)
        printf("vuq_io_readBlockHeader - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

namespace {

// The header check of a block record over its 24 bytes after the check. It sees only which
// bytes are zero, and with start value 0 it is linear in them: the check of a record is the XOR
// of the checks of the records with a single non-zero byte at each of its non-zero bytes. A
// reader of the block records of many chapters spends most of its time here, and this form
// has no chain of dependent steps.
uint16_t blockRecordCheck(const unsigned char *p)
{
    // The record without its own 2-byte check, 24 bytes. The table has one entry for each of them
    // and is valid only for this length and start value 0.
    constexpr int n = VUQ_BLOCK_RECORD_SIZE - 2;
    static uint16_t single[n];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < n; i++) {
            unsigned char one[n] = {};
            one[i] = 1;
            // Entry i is the check of a record that is zero except at byte i. The entries are
            // computed with vuq_crc16 on the first call, so they follow from the same function
            // that seals the records.
            single[i] = vuq_crc16(0, one, n);
        }
        ready = true;
    }
    uint16_t crc = 0;
    // Negating 1 gives a mask with all bits set and negating 0 gives none, so the entry is taken
    // or left out without a branch. If only bytes 0 and 5 are non-zero, the result is single[0] ^
    // single[5].
    for (int i = 0; i < n; i++)
        crc ^= uint16_t(single[i] & -uint16_t(p[i] != 0));
    return crc;
}

// Low byte first: 34 12 is read as 0x1234. Single bytes are combined, so neither the alignment of
// the buffer nor the byte order of the host matters.
inline uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const unsigned char *p)
{
    // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// Fills only what the record stores, plus its position. chapterNo, the data pointers and the links
// to other blocks keep their values, so the caller has to set them for a fresh structure.
void vuq_io_decodeBlockHeader(const unsigned char *buf, uint32_t position, vuq_block_header *b)
{
    // The position comes from the caller because buf need not be the latest read: a record taken
    // from the middle of a larger buffer has its own place in the file.
    b->fileStartHeader = position;
    if (vuq_getDebugLevel() > 7) {
        // Field by field, each one printed by the codec.
        int pos = 0;
        b->hea16CRC = vuq_readbuf_ushort(buf, pos);
        b->blockNo = vuq_readbuf_ulong(buf, pos);
        b->fileNo = vuq_readbuf_ulong(buf, pos);
        b->dataFileNo = vuq_readbuf_ushort(buf, pos);
        b->crc32 = vuq_readbuf_ulong(buf, pos);
        b->lenOri = vuq_readbuf_ushort(buf, pos);
        b->lenZip = vuq_readbuf_ushort(buf, pos);
        b->fileStartData = vuq_readbuf_ulong(buf, pos);
        b->blockInfo = vuq_readbuf_char(buf, pos);
        b->blockType = vuq_readbuf_char(buf, pos);
    } else {
        // The offsets are the running sum of the field widths written by vuq_io_writeBlockHeader:
        // 2, 4, 4, 2, 4, 2, 2, 4, 1, 1. A change to the layout has to be made there, in the branch
        // above and here.
        b->hea16CRC = le16(buf);
        b->blockNo = le32(buf + 2);
        b->fileNo = le32(buf + 6);
        b->dataFileNo = le16(buf + 10);
        b->crc32 = le32(buf + 12);
        b->lenOri = le16(buf + 16);
        b->lenZip = le16(buf + 18);
        b->fileStartData = le32(buf + 20);
        b->blockInfo = buf[24];
        b->blockType = buf[25];
    }
    uint16_t crc = blockRecordCheck(buf + 2);
    // Compared in both branches. A mismatch only prints a warning and the decoded fields stay, and
    // since the function returns nothing, callers see no difference.
    if (crc != b->hea16CRC) {
        fprintf(stderr, "Warning: crc 0x%04X of header of block F%lu/B%lu/D%u doesn't result in the saved crc 0x%04X\n",
                (unsigned)crc, (unsigned long)b->fileNo, (unsigned long)b->blockNo, (unsigned)b->dataFileNo,
                (unsigned)b->hea16CRC);
        fflush(stderr);
    }
}

void vuq_block_print(const vuq_block_header *b)
{
    if (!b) {
        null_arg("vuq_block_print");
        return;
    }
    printf("Block Header Info ========================================\n");
    printf("block no                    : 0x%lX\n", (unsigned long)b->blockNo);
    printf("file no                     : 0x%lX\n", (unsigned long)b->fileNo);
    printf("data file no                : 0x%X\n", (unsigned)b->dataFileNo);
    printf("chapter no                  : 0x%x\n", (unsigned)b->chapterNo);
    printf("crc32                       : 0x%lX\n", (unsigned long)b->crc32);
    printf("length (unzipped)           : 0x%x\n", (unsigned)b->lenOri);
    printf("length (zipped)             : 0x%x\n", (unsigned)b->lenZip);
    printf("block info (f/l/e)          : 0x%x\n", (unsigned)b->blockInfo);
    printf("block type (d/e)            : 0x%x\n", (unsigned)b->blockType);
    printf("file start header           : 0x%lX\n", (unsigned long)b->fileStartHeader);
    printf("file start data             : 0x%lX\n", (unsigned long)b->fileStartData);
    // The two links are printed as memory addresses. They show whether a block is chained at all,
    // but have no meaning as file positions.
    printf("next block at               : 0x%lX\n", (unsigned long)(uintptr_t)b->pNext);
    printf("next block with same crc    : 0x%lX\n", (unsigned long)(uintptr_t)b->sameCRC);
    printf("==========================================================\n");
    fflush(stdout);
}

// ---- block data ----

int vuq_io_writeBlockZipDataToFile(vuq_block_header *b, FILE *stream)
{
    // Tested here as well as in the function called below, because stream_pos would otherwise pass
    // a null stream to ftell. A null data pointer is accepted for a block of length 0.
    if (!b || !stream || (b->lenZip > 0 && !b->pZipData))
        return null_arg("vuq_io_writeBlockZipDataToFile");
    return vuq_io_writeBlockZipDataToFileAt(b, stream, stream_pos(stream));
}

// For a caller that already knows the position and can spare the ftell. There is no seek: the
// stream must really stand at the given offset, or the header will later point to the wrong data.
int vuq_io_writeBlockZipDataToFileAt(vuq_block_header *b, FILE *stream, uint32_t at)
{
    if (!b || !stream || (b->lenZip > 0 && !b->pZipData))
        return null_arg("vuq_io_writeBlockZipDataToFile");
    int dl = vuq_getDebugLevel();
    if (dl > 5) {
        printf("vuq_io_writeBlockZipDataToFile - startup\n");
        fflush(stdout);
    }
    if (dl > 6) {
        printf("vuq_io_writeBlockZipDataToFile: block F%lu/B%lu/D%u\n", (unsigned long)b->fileNo,
               (unsigned long)b->blockNo, (unsigned)b->dataFileNo);
        printf("vuq_io_writeBlockZipDataToFile: writing zipped data (0x%X bytes) for CRC %8lX to file offset 0x%lX\n",
               (unsigned)b->lenZip, (unsigned long)b->crc32, (unsigned long)at);
        fflush(stdout);
    }
    // Set before the write, so after VUQ_MSG_WRITE the block still names a position where its data
    // is not complete.
    b->fileStartData = at;
    if (vuq_io_writedata(b->pZipData, b->lenZip, stream) != b->lenZip)
        return VUQ_MSG_WRITE;
    if (dl > 5) {
        printf("vuq_io_writeBlockZipDataToFile - finished\n");
        fflush(stdout);
    }
    return VUQ_MSG_OK;
}

// The block must already carry dataFileNo, fileStartData and lenZip, as a decoded header does, and
// pZipData must have room for lenZip bytes. The data is left packed; no crc32 is compared here.
int vuq_io_readBlockZipDataFromFile(vuq_block_header *b)
{
    if (!b || (b->lenZip > 0 && !b->pZipData))
        return null_arg("vuq_io_readBlockZipDataFromFile");
    int dl = vuq_getDebugLevel();
    if (dl > 5) {
        printf("vuq_io_readBlockZipDataFromFile - startup\n");
        fflush(stdout);
    }
    FILE *stream = vuq_df_getReadHandle(b->dataFileNo);
    if (!stream)
        return VUQ_MSG_READ;
    // Blocks can be read in any order because each read seeks first. Seeking beyond the end of an
    // ordinary file succeeds, so a truncated file is noticed only by the short read below.
    if (fseek(stream, long(b->fileStartData), SEEK_SET) != 0) {
        // Leaves no error flag on the handle, so a later read through it is not reported as failed
        // because of this seek.
        clearerr(stream);
        return VUQ_MSG_READ;
    }
    if (dl > 6) {
        printf("vuq_io_readBlockZipDataFromFile: block F%lu/B%lu/D%u\n", (unsigned long)b->fileNo,
               (unsigned long)b->blockNo, (unsigned)b->dataFileNo);
        printf("vuq_io_readBlockZipDataFromFile: reading zipped data (0x%X bytes) from file offset 0x%lX\n",
               (unsigned)b->lenZip, (unsigned long)b->fileStartData);
    }
    if (vuq_io_readdata(b->pZipData, b->lenZip, stream) != b->lenZip)
        return VUQ_MSG_READ;
    if (dl > 5)
        printf("vuq_io_readBlockZipDataFromFile - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Writes the unpacked bytes at the current position, so consecutive calls build up a file in the
// order of the calls. fileStartData is not touched, as it refers to the packed data.
int vuq_io_writeBlockOriDataToFile(vuq_block_header *b, FILE *stream)
{
    if (!b || !stream || (b->lenOri > 0 && !b->pOriData))
        return null_arg("vuq_io_writeBlockOriDataToFile");
    int dl = vuq_getDebugLevel();
    if (dl > 5) {
        printf("vuq_io_writeBlockOriDataToFile - startup\n");
        fflush(stdout);
    }
    if (dl > 6) {
        printf("vuq_io_writeBlockOriDataToFile: writing original data (0x%X bytes) for CRC %8lX to file offset 0x%lX\n",
               (unsigned)b->lenOri, (unsigned long)b->crc32, (unsigned long)stream_pos(stream));
        fflush(stdout);
    }
    if (vuq_io_writedata(b->pOriData, b->lenOri, stream) != b->lenOri)
        return VUQ_MSG_WRITE;
    if (dl > 5)
        printf("vuq_io_writeBlockOriDataToFile - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// lenOri has to be set to the wanted length beforehand and is not adjusted. If the file has fewer
// bytes left, the result is VUQ_MSG_READ, although the bytes that were read are already in
// pOriData.
int vuq_io_readBlockOriDataFromFile(vuq_block_header *b, FILE *stream)
{
    if (!b || !stream || (b->lenOri > 0 && !b->pOriData))
        return null_arg("vuq_io_readBlockOriDataFromFile");
    int dl = vuq_getDebugLevel();
    if (dl > 5) {
        printf("vuq_io_readBlockOriDataFromFile - startup\n");
        fflush(stdout);
    }
    if (dl > 6)
        printf("vuq_io_readBlockOriDataFromFile: reading original data (0x%X bytes) from file offset 0x%lX\n",
               (unsigned)b->lenOri, (unsigned long)stream_pos(stream));
    if (vuq_io_readdata(b->pOriData, b->lenOri, stream) != b->lenOri)
        return VUQ_MSG_READ;
    if (dl > 5)
        printf("vuq_io_readBlockOriDataFromFile - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// ---- record input and output ----

int vuq_io_readdata(void *buffer, int length, FILE *stream)
{
    // Returns the number of bytes read and never a message code. A short count is only reported
    // here; the caller has to compare it with the length it asked for.
    int dl = vuq_getDebugLevel();
    if (dl > 5)
        printf("vuq_io_readdata - startup\n");
    if (!buffer || !stream || length < 0)
        return null_arg("vuq_io_readdata"), 0;
    if (dl > 6)
        printf("%6lx + %4x = ", (unsigned long)stream_pos(stream), (unsigned)length);
    int n = int(fread(buffer, 1, size_t(length), stream));
    if (dl > 6)
        printf("%6lX: read 0x%4X from buffer %lX\n", (unsigned long)stream_pos(stream), (unsigned)n,
               (unsigned long)(uintptr_t)buffer);
    if (ferror(stream)) {
        printf("Error reading %d bytes from file\n", length);
        fflush(stdout);
        perror("vuq_io_readdata");
        // Clears the error flag so that the next read on this stream is judged by itself. The
        // end-of-file flag goes with it, so the message below then does not mention EOF.
        clearerr(stream);
    }
    if (n != length) {
        if (feof(stream))
            printf("Warning: read %d bytes because of EOF, expected %d bytes\n", n, length);
        else
            printf("Warning: read %d bytes, expected %d bytes\n", n, length);
    }
    if (dl > 5)
        printf("vuq_io_readdata - finished\n");
    fflush(stdout);
    return n;
}

static bool writesBuffered = false;
// Holds the errno of the latest failed write. A successful write does not reset it, so it has a
// meaning only after a failure was reported.
static int lastWriteError = 0;

int vuq_io_lastWriteError(void)
{
    return lastWriteError;
}

// Lets code that flushes or syncs a stream itself record its error in the same place, so that
// vuq_io_lastWriteError covers those failures too.
void vuq_io_noteWriteError(int error)
{
    lastWriteError = error;
}

// The setting applies to all streams written through vuq_io_writedata, not to a single one.
// Whoever turns it on takes over the checked flush at the end, since a full count then only means
// that the stream accepted the bytes.
void vuq_io_setWritesBuffered(int on)
{
    writesBuffered = on != 0;
}

int vuq_io_writedata(const void *buffer, int length, FILE *stream)
{
    int dl = vuq_getDebugLevel();
    if (dl > 5)
        printf("vuq_io_writedata - startup\n");
    if (!buffer || !stream || length < 0)
        return null_arg("vuq_io_writedata"), 0;
    if (dl > 6)
        printf("%6lx + %4x = ", (unsigned long)stream_pos(stream), (unsigned)length);
    // Cleared so that the value kept below belongs to this write and is not left over from an
    // earlier call.
    errno = 0;
    int n = int(fwrite(buffer, 1, size_t(length), stream));
    // Unbuffered, the record counts as written only once it has left the stream's buffer: a
    // flush that fails (full disk) must not let the caller report success. Buffered, records
    // and blocks collect in the stream's buffer and cost no write of their own; a write the
    // stream could not make shows at a later record (a short count, the error flag) or at the
    // checked flush and sync that the caller makes before it commits anything.
    if (!writesBuffered && fflush(stream) != 0)
        n = 0;
    // Saved before any message is printed, because printing may change errno.
    if (n != length || ferror(stream))
        lastWriteError = errno;
    if (dl > 6)
        printf("%6lX: written 0x%4X from buffer %lX\n", (unsigned long)stream_pos(stream), (unsigned)n,
               (unsigned long)(uintptr_t)buffer);
    if (ferror(stream)) {
        printf("Error writing %d bytes to file\n", length);
        fflush(stdout);
        perror("vuq_io_writedata");
        clearerr(stream);
        // The flag can stem from an earlier buffered write while this one was accepted in full.
        // Returning 0 makes the caller see the failure even then, which matters because the flag
        // has just been cleared.
        n = 0;
    }
    if (n != length) {
        printf("Error: written %d bytes, expected %d bytes\n", n, length);
        fflush(stdout);
    }
    if (dl > 5) {
        printf("vuq_io_writedata - finished\n");
        fflush(stdout);
    }
    return n;
}

// Turns the byte count of vuq_io_writedata into a message code, for records that are useful only
// as a whole.
int vuq_io_writerecord(const void *buffer, int length, FILE *stream)
{
    int n = vuq_io_writedata(buffer, length, stream);
    if (n == length)
        return VUQ_MSG_OK;
    printf("tried to write %d bytes but could only %d bytes\n", length, n);
    fflush(stdout);
    return VUQ_MSG_WRITE;
}

int vuq_io_check_exist_file(const char *path, struct stat *status)
{
    int dl = vuq_getDebugLevel();
    if (dl > 5) {
        printf("vuq_io_check_exist_file - startup\n");
        fflush(stdout);
    }
    if (!path)
        return null_arg("vuq_io_check_exist_file");
    if (dl > 5) {
        printf("vuq_io_check_exist_file: does file exist? '%s'\n", path);
        fflush(stdout);
    }
    struct stat st;
    // Any failure of the call counts as "does not exist", including a path that may not be
    // searched. The local copy ensures that *status changes only when the file was found, and
    // status may be null.
    bool exists = vuq_host_statPath(path, &st) == 0;
    if (exists && status)
        *status = st;
    if (dl > 5) {
        printf("vuq_io_check_exist_file: file %s\n", exists ? "exists" : "does not exist");
        printf("vuq_io_check_exist_file - finished\n");
    }
    fflush(stdout);
    return exists ? VUQ_MSG_OK : VUQ_MSG_NOTFOUND;
}

// Moves the stream forward to the next multiple of 4, where check_quad expects the following
// record. It is meant to be called before such a record is written or read.
int vuq_io_doQuadAlign(FILE *stream)
{
    if (!stream)
        return null_arg("vuq_io_doQuadAlign");
    long p = ftell(stream);
    if (p < 0)
        return VUQ_MSG_READ;
    int dl = vuq_getDebugLevel();
    if (p % 4 == 0) {
        if (dl > 6)
            printf("vuq_io_doQuadAlign: file position 0x%lX already quad aligned\n", (unsigned long)p);
        return VUQ_MSG_OK;
    }
    if (dl > 6)
        printf("vuq_io_doQuadAlign: changing file position from 0x%lX ", (unsigned long)p);
    // Clearing the low two bits rounds down, and adding 4 gives the next border: position 5
    // becomes 4 and then 8. A multiple of 4 has returned above, as it would otherwise move on by
    // 4. Nothing is written here; past the end of a file the gap reads as zeros once data follows
    // it.
    if (fseek(stream, (p & ~3L) + 4, SEEK_SET) != 0) {
        clearerr(stream);
        return VUQ_MSG_READ;
    }
    if (dl > 6)
        printf("to 0x%lX ", (unsigned long)ftell(stream));
    return VUQ_MSG_OK;
}
