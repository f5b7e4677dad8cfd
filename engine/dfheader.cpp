// dfheader.cpp -- the data file header record: writer and reader side by side, dump, status names

#include "engine/dfheader.h"

#include <cstdlib>
#include <cstring>

#include "engine/alloc.h"
#include "engine/records.h"
#include "engine/util.h"

namespace {

// Fixed part: check, number, first/last chapter, size, limit, ident, two reserved words, name length.
constexpr int kFixed = VUQ_DFHEADER_FIXED_SIZE;
// The buffer takes the largest record the layout allows: 26 fixed bytes plus 261 name bytes make
// 287. Writer and reader both refuse a longer name before they touch the name part of it.
constexpr int kBufSize = kFixed + VUQ_DFNAME_MAX;

// Any mode other than VUQ_DFMODE_MAIN counts as the data-file form, the same split that the writer
// and the reader make with mainForm.
const char *modeText(int mode)
{
    return mode == VUQ_DFMODE_MAIN ? "VUQ Main" : "Data File";
}

// fmt must hold exactly one %s, which receives the mode text. snprintf cuts a label that would
// exceed 63 characters.
void dumpWithLabel(const vuq_datafile_header *h, const char *fmt, int mode)
{
    char label[64];
    snprintf(label, sizeof label, fmt, modeText(mode));
    vuq_df_printDFHeadder(h, label);
}

// A failing ftell gives 0, so a result of 0 means either the start of the stream or an unknown
// position.
uint32_t tellPos(FILE *stream)
{
    long p = ftell(stream);
    return p < 0 ? 0 : uint32_t(p);
}

// The buffer comes back zeroed and is never null, because a failed allocation ends the program.
// The caller owns it and has to release it with vuq_free on every way out.
unsigned char *allocBuffer(const char *label, const char *failText)
{
    auto *buf = static_cast<unsigned char *>(vuq_callocOrExit(1, kBufSize, label, failText));
    return buf;
}

// why is itself used as the printf format and must hold exactly one %s for name. Text read from a
// record goes in only as that argument, never as the format. The position is taken after the bytes
// were read, so the damage lies before it.
void damaged(FILE *stream, const char *why, const char *name)
{
    fprintf(stderr, "vuq_io_readDataFile: damaged data file header before file position 0x%lX: ",
            (unsigned long)tellPos(stream));
    fprintf(stderr, why, name);
    fputc('\n', stderr);
    fflush(stderr);
}

} // namespace

// Both separators are refused whatever the platform, so "a/b" and "a\b" give 0 while "a.b" gives
// 1. The null and empty test has to come first, since strcmp and strpbrk need a real string.
int vuq_df_isPlainName(const char *name)
{
    if (!name || !*name)
        return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    return strpbrk(name, "/\\") == nullptr;
}

// Record layout (both forms): 0 check, 2 number, 4 first chapter, 6 last chapter, 8 size,
// 12 limit, 16 ident, 20/22 reserved, 24 name length n, 26 name (n bytes, no terminator).
int vuq_io_writeDataFile(FILE *stream, vuq_datafile_header *h, int mode)
{
    const int dbg = vuq_getDebugLevel();
    if (dbg > 5) {
        fputs("vuq_io_writeDataFile - startup\n", stdout);
        fflush(stdout);
    }
    if (!stream || !h) {
        fputs("vuq_io_writeDataFile: cannot write a NULL data file header or to a NULL stream\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (dbg > 6)
        dumpWithLabel(h, "vuq_io_writeDataFile(%s)", mode);

    const bool mainForm = mode == VUQ_DFMODE_MAIN;
    // The length comes from the header field and not from strlen, so the caller must keep it in
    // step with the name. Only the length and name of the chosen form are used; the other pair is
    // ignored.
    const uint16_t nameLen = mainForm ? h->lenfilename : h->lenmainfilename;
    const char *name = mainForm ? h->filename : h->mainfilename;
    const int expected = kFixed + nameLen;
    // The name fields hold at most 261 characters: a longer announced length would read past them.
    if (nameLen > VUQ_DFNAME_MAX) {
        // With an announced length of 300, this reports 326 expected against 287 available. The
        // header has not been changed at this point.
        fprintf(stderr, "vuq_io_writeDataFile: internal error: expected length of buffer %d, found %d\n",
                expected, kBufSize);
        // The precision caps the output, since a name with a wrong length may also lack its
        // terminator.
        fprintf(stderr, "                      for file '%.*s'\n", VUQ_DFNAME_MAX, name);
        fflush(stderr);
        return VUQ_MSG_NOTOK;
    }

    unsigned char *buf = allocBuffer("vuq_io_writeDataFile: write buffer",
                                     "vuq_io_writeDataFile: couldn't allocate memory for write buffer\n");
    h->hea16CRC = 0;
    int pos = 0;
    // Two zero bytes hold the place of the check, which can be computed only once everything
    // behind it is in the buffer. Each write call moves pos on, so the order of these calls is the
    // record layout and must match the order of reads in vuq_io_readDataFile.
    vuq_write2buf_ushort(buf, pos, 0);
    vuq_write2buf_ushort(buf, pos, h->datFil_No);
    vuq_write2buf_ushort(buf, pos, h->firstChap);
    vuq_write2buf_ushort(buf, pos, h->lastChap);
    vuq_write2buf_ulong(buf, pos, h->curDataSize);
    vuq_write2buf_ulong(buf, pos, h->maxDataSize);
    vuq_write2buf_ulong(buf, pos, h->identCRC);
    vuq_write2buf_ushort(buf, pos, h->reserved1);
    vuq_write2buf_ushort(buf, pos, h->reserved2);
    vuq_write2buf_ushort(buf, pos, nameLen);
    vuq_write2buf_byte_n(buf, pos, name, nameLen);

    // Taken before the write, so the field holds the start of the record. The reader sets the same
    // field to the position behind the record, so its meaning depends on which function ran last.
    const uint32_t where = tellPos(stream);
    if (mainForm)
        h->ownFilePositionMain = where;
    else
        h->ownFilePositionDF = where;

    if (dbg > 8)
        vuq_block_dumpblock(buf + 2, size_t(pos - 2));
    // The check covers everything from offset 2 on and leaves out its own two bytes. For a name of
    // 8 bytes, pos is 34 and 32 bytes are summed.
    h->hea16CRC = vuq_crc16(0, buf + 2, size_t(pos - 2));
    // A second cursor goes back to offset 0 to fill in the check, while pos keeps the full record
    // length for the comparison and the write below.
    int crcPos = 0;
    vuq_write2buf_ushort(buf, crcPos, h->hea16CRC);
    if (dbg > 6) {
        printf("vuq_io_writeDataFile: calculated CRC is %04X\n", h->hea16CRC);
        printf("vuq_io_writeDataFile: now save buffer (%d bytes) to disk at file pos 0x%lX\n", pos,
               (unsigned long)where);
    }
    // This catches a field added or removed above without a matching change to the fixed size,
    // before a misaligned record reaches the stream.
    if (pos != expected) {
        fprintf(stderr, "vuq_io_writeDataFile: internal error: expected length of buffer %d, found %d\n",
                expected, pos);
        fprintf(stderr, "                      for file '%s'\n", name);
        fflush(stderr);
        vuq_free(buf);
        return VUQ_MSG_NOTOK;
    }

    // When the write fails, hea16CRC and the position field have already been set and stay that
    // way.
    const int rc = vuq_io_writerecord(buf, pos, stream);
    vuq_free(buf);
    if (rc != VUQ_MSG_OK)
        return rc;
    if (dbg > 5)
        fputs("vuq_io_writeDataFile - finished\n", stdout);
    fflush(stdout);
    return VUQ_MSG_OK;
}

int vuq_io_readDataFile(FILE *stream, vuq_datafile_header *h, int mode)
{
    const int dbg = vuq_getDebugLevel();
    if (dbg > 5) {
        fputs("vuq_io_readDataFile - startup\n", stdout);
        fflush(stdout);
    }
    if (!stream || !h) {
        fputs("vuq_io_readDataFile: cannot read a NULL data file header or from a NULL stream\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    const bool mainForm = mode == VUQ_DFMODE_MAIN;
    unsigned char *buf = allocBuffer("vuq_io_readDataFile: read buffer",
                                     "vuq_io_readDataFile: couldn't allocate memory for read buffer\n");
    if (dbg > 6)
        printf("vuq_io_readDataFile: trying to read %d bytes (data file header) at file position 0x%lX\n",
               kFixed, (unsigned long)tellPos(stream));
    // The record is read in two steps because the name length is known only after the fixed part.
    // A short read here leaves the caller's header untouched.
    if (vuq_io_readdata(buf, kFixed, stream) != kFixed) {
        vuq_free(buf);
        return VUQ_MSG_READ;
    }
    int pos = 0;
    // The reads follow the writer's order exactly. From here on the caller's header changes, so a
    // later failure leaves it with new numbers but its old names; its contents count only after
    // VUQ_MSG_OK.
    const uint16_t stored = vuq_readbuf_ushort(buf, pos);
    h->hea16CRC = stored;
    h->datFil_No = vuq_readbuf_ushort(buf, pos);
    h->firstChap = vuq_readbuf_ushort(buf, pos);
    h->lastChap = vuq_readbuf_ushort(buf, pos);
    h->curDataSize = vuq_readbuf_ulong(buf, pos);
    h->maxDataSize = vuq_readbuf_ulong(buf, pos);
    h->identCRC = vuq_readbuf_ulong(buf, pos);
    h->reserved1 = vuq_readbuf_ushort(buf, pos);
    h->reserved2 = vuq_readbuf_ushort(buf, pos);
    const uint16_t nameLen = vuq_readbuf_ushort(buf, pos);
    // The length comes from the archive: it must fit the name fields before anything is read.
    if (nameLen > VUQ_DFNAME_MAX) {
        // The damaged helper takes a string argument, so the number is turned into text first.
        char len[16];
        snprintf(len, sizeof len, "%u", nameLen);
        damaged(stream, "name length %s exceeds 261", len);
        vuq_free(buf);
        return VUQ_MSG_READ;
    }
    if (dbg > 6)
        printf("vuq_io_readDataFile: trying to read %d bytes (filename) at file position 0x%lX\n", nameLen,
               (unsigned long)tellPos(stream));
    // The name lands directly behind the fixed part, which keeps the whole record in one piece for
    // the check below. A length of 0 is valid and must read exactly 0 bytes.
    if (vuq_io_readdata(buf + kFixed, nameLen, stream) != nameLen) {
        vuq_free(buf);
        return VUQ_MSG_READ;
    }
    char name[VUQ_DFNAME_MAX + 1];
    memcpy(name, buf + kFixed, nameLen);
    name[nameLen] = '\0';
    // strlen stops at the first zero byte: five stored bytes "ab", zero, "cd" give 2 instead of 5.
    // Without this test the length field and the visible name would disagree.
    if (strlen(name) != nameLen) {
        damaged(stream, "name '%s' holds a zero byte", name);
        vuq_free(buf);
        return VUQ_MSG_READ;
    }
    // The main-file form names a file that will be opened beside the main file.
    if (mainForm && nameLen > 0 && !vuq_df_isPlainName(name)) {
        // An empty name does not get here, and neither does the main file's name in the data-file
        // form, which may contain a path.
        damaged(stream, "data file name '%s' is not a plain file name", name);
        vuq_free(buf);
        return VUQ_MSG_READ;
    }

    const uint32_t behind = tellPos(stream);
    if (mainForm) {
        // Copying nameLen + 1 bytes brings the terminator along. The other name is emptied so that
        // a reused header keeps nothing from an earlier read.
        memcpy(h->filename, name, nameLen + 1);
        h->lenfilename = nameLen;
        h->mainfilename[0] = '\0';
        h->lenmainfilename = 0;
        h->ownFilePositionMain = behind;
    } else {
        memcpy(h->mainfilename, name, nameLen + 1);
        h->lenmainfilename = nameLen;
        h->filename[0] = '\0';
        h->lenfilename = 0;
        h->ownFilePositionDF = behind;
    }
    const int total = kFixed + nameLen;
    if (dbg > 8)
        vuq_block_dumpblock(buf + 2, size_t(total - 2));
    // Same range as in the writer: from offset 2 to the end of the name.
    const uint16_t computed = vuq_crc16(0, buf + 2, size_t(total - 2));
    if (dbg > 6) {
        printf("vuq_io_readDataFile: calculated CRC is %04X\n", computed);
        printf("                          saved CRC is %04X\n", stored);
    }
    // The function still returns VUQ_MSG_OK after a mismatch, and hea16CRC keeps the stored value,
    // not the computed one.
    if (computed != stored) {
        fprintf(stderr, "Warning: crc 0x%04X of header of data file %u doesn't result in the saved crc 0x%04X\n",
                computed, h->datFil_No, stored);
        fflush(stderr);
    }
    // These fields are not part of the record. An open handle or a list link held by a reused
    // header is overwritten, not closed or followed, so the caller must deal with both beforehand.
    h->fileHandle = nullptr;
    h->nxtFileData = nullptr;
    h->fileStatus = VUQ_DATAFILE_NEW;
    if (dbg > 6)
        dumpWithLabel(h, "vuq_io_readDataFile(%s)", mode);
    vuq_free(buf);
    if (dbg > 5)
        fputs("vuq_io_readDataFile - finished\n", stdout);
    fflush(stdout);
    return VUQ_MSG_OK;
}

void vuq_df_printDFHeadder(const vuq_datafile_header *h, const char *label)
{
    if (!h) {
        fputs("vuq_df_printDFHeadder: cannot print a NULL data file header\n", stdout);
        fflush(stdout);
        return;
    }
    printf("Data of Data File Header %d ---------------------\n", h->datFil_No);
    if (label && *label)
        printf("%s\n", label);
    printf("datFil_No:             %u\n", h->datFil_No);
    printf("firstChap:             %u\n", h->firstChap);
    printf("lastChap:              %u\n", h->lastChap);
    printf("curDataSize:           %lu\n", (unsigned long)h->curDataSize);
    printf("maxDataSize:           %lu\n", (unsigned long)h->maxDataSize);
    printf("fileHandle:            %lu\n", (unsigned long)(uintptr_t)h->fileHandle);
    printf("fileStatus:            %s\n", vuq_df_status2print(h->fileStatus));
    printf("lenmainfilename:       %d\n", h->lenmainfilename);
    // The precision keeps the output inside the field even if the name has no terminator.
    printf("mainfilename:          '%.*s'\n", VUQ_DFNAME_MAX, h->mainfilename);
    printf("lenfilename:           %d\n", h->lenfilename);
    printf("filename:              '%.*s'\n", VUQ_DFNAME_MAX, h->filename);
    printf("nxtFileData:           %lu\n", (unsigned long)(uintptr_t)h->nxtFileData);
    printf("ownFilePositionDF:     %lu\n", (unsigned long)h->ownFilePositionDF);
    printf("ownFilePositionMain:   %lu\n", (unsigned long)h->ownFilePositionMain);
    printf("identCRC:              %lX\n", (unsigned long)h->identCRC);
    printf("hea16CRC:              0x%04X\n", h->hea16CRC);
    printf("--------------------------------------------------------\n");
    fflush(stdout);
}

// The result is a string constant, never null, so it can go straight to printf and must not be
// released.
const char *vuq_df_status2print(uint16_t status)
{
    switch (status) {
    case VUQ_DATAFILE_NEW: return "VUQ_DATAFILE_NEW";
    case VUQ_DATAFILE_CLOSED: return "VUQ_DATAFILE_CLOSED";
    case VUQ_DATAFILE_OPENREAD: return "VUQ_DATAFILE_OPENREAD";
    case VUQ_DATAFILE_OPENREADWRITE: return "VUQ_DATAFILE_OPENREADWRITE";
    case VUQ_DATAFILE_MAXSIZE: return "VUQ_DATAFILE_MAXSIZE";
    default: return "[unknown]";
    }
}
