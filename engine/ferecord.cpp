// ferecord.cpp -- the file entry record: writer and reader side by side

#include "engine/ferecord.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/alloc.h"
#include "engine/extradata.h"
#include "engine/fileentry.h"
#include "engine/records.h"
#include "engine/util.h"

namespace {

// Working buffer: the fixed part, the longest name that reads back, the most extra header
// bytes that the 16-bit lenExtra can announce.
constexpr int RECORD_BUFSIZE = VUQ_FERECORD_FIXED_SIZE + VUQ_FERECORD_MAXNAME + 0xFFFF;

// Hands over a buffer that the caller must give back with vuq_free on every way out. By default it
// is zero-filled and large enough for a 68-byte fixed part, a 1023-byte name and 65535 extra
// bytes, 66626 in all. A null allocation goes to vuq_outOfMemory with failText, so the caller
// makes no null check of its own.
unsigned char *recordBuffer(const char *label, const char *failText, size_t size = RECORD_BUFSIZE,
                            bool cleared = true)
{
    auto *buf = (unsigned char *)(cleared ? vuq_calloc(size, 1, label) : vuq_malloc(size, label));
    if (buf == nullptr)
        vuq_outOfMemory(failText);
    return buf;
}

// An entry may lack either form of its name, and %s needs a real string, so null turns into an
// empty text in the messages.
inline const char *nameOf(const char *name) { return name != nullptr ? name : ""; }

// The damaged-record line of the reader; the caller returns VUQ_MSG_CORRUPT.
int damaged(long position, const vuq_file_entry *e, const char *what)
{
    // e->fileNo must already be read from the record, because the message names it. position is
    // where the record starts, not where the damage was met, so the offset leads to the record's
    // first byte.
    fprintf(stderr,
            "vuq_io_readFileEntry: Error: damaged file entry record (file %lu) at file position "
            "0x%lX: %s\n",
            (unsigned long)e->fileNo, (unsigned long)position, what);
    fflush(stderr);
    return VUQ_MSG_CORRUPT;
}

} // namespace

// Builds the whole record in memory and hands it to the stream in a single call, so a refused
// entry leaves no partial record behind. The extra headers are laid down first, behind the space
// kept for the fixed part and name, because the count, flag and total length stored in the fixed
// part are settled only by walking them. The checksum comes last, over the finished bytes. The
// entry itself may change on the way: hea16CRC, flags and noOfExtraHeaders.
int vuq_io_writeFileEntry(FILE *stream, vuq_file_entry *pEntry)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_io_writeFileEntry - startup\n");
    if (stream == nullptr || pEntry == nullptr) {
        printf("vuq_io_writeFileEntry: cannot write a NULL file entry or to a NULL stream\n");
        return VUQ_MSG_NULL;
    }
    // The limit counts bytes, not characters: 1023 passes and 1024 is refused. Up to here pEntry
    // is unchanged.
    if (pEntry->lenUTF8 > VUQ_FERECORD_MAXNAME) {
        // A longer name would not read back whole: refuse it rather than store a cut name.
        fprintf(stderr, "vuq_io_writeFileEntry: error: name of %u bytes is too long for a file entry "
                        "(at most %d bytes)\n       for file '%s'\n",
                (unsigned)pEntry->lenUTF8, VUQ_FERECORD_MAXNAME, nameOf(pEntry->filenameExt));
        fflush(stderr);
        return VUQ_MSG_NOTOK;
    }
    // Room for what the headers below can write, not for the largest record: clearing 64 KiB
    // for every entry would cost more than writing it.
    size_t need = size_t(VUQ_FERECORD_FIXED_SIZE) + pEntry->lenUTF8;
    // A name of 10 bytes and one header of length 50 need 68 + 10 + 18 + 32 = 128 bytes. A header
    // announcing less than 18 still takes its full 18 bytes here, since that is what the loop
    // further down writes for it.
    const vuq_extra_header *sized = pEntry->pExtraHeader;
    for (int i = 0; i < pEntry->noOfExtraHeaders && sized != nullptr; i++, sized = sized->pNext)
        need += VUQ_EXTRAHEADER_SIZE + (sized->length > VUQ_EXTRAHEADER_SIZE ? sized->length - VUQ_EXTRAHEADER_SIZE : 0);
    if (need > size_t(RECORD_BUFSIZE))
        need = RECORD_BUFSIZE;
    unsigned char *buf = recordBuffer("vuq_io_writeFileEntry: write buffer",
                                      "vuq_io_writeFileEntry: couldn't allocate memory for write buffer\n", need);
    // An entry refused by the header loop is left with 0 here; the real value is set once the
    // record is complete.
    pEntry->hea16CRC = 0;
    if (debug > 5)
        printf("vuq_io_writeFileEntry: now writing %d extra data header\n", (int)pEntry->noOfExtraHeaders);
    // The flag has to be right before the fixed part is built below, as the flags byte is stored
    // there and covered by the checksum.
    if (pEntry->noOfExtraHeaders != 0 && !(pEntry->flags & VUQ_FEFLAG_EXTRADATA)) {
        pEntry->flags |= VUQ_FEFLAG_EXTRADATA;
        printf("warning: file '%s' has extra data, but no extra data flag (now corrected)\n",
               nameOf(pEntry->filenameExt));
        fflush(stdout);
    }

    // Extra headers behind the name.
    int pos = VUQ_FERECORD_FIXED_SIZE + pEntry->lenUTF8;
    // Sums the length fields for the record's lenExtra. The entry's own lenExtra is neither
    // consulted nor updated by the writer.
    long total = 0;
    int written = 0;
    const char *refusal = nullptr; // why the headers cannot be written
    const vuq_extra_header *h = pEntry->pExtraHeader;
    for (; written < pEntry->noOfExtraHeaders; written++, h = h->pNext) {
        // The count is larger than the list: a count of 3 with two headers linked stops here with
        // written at 2, and 2 becomes the count that is stored. In the opposite case, a list
        // longer than the count, the surplus headers are not written.
        if (h == nullptr) {
            printf("vuq_io_writeFileEntry: internal error - less extra header found than "
                   "nr_ofExtraHea\nfor '%s'\n", nameOf(pEntry->filenameUTF8));
            fflush(stdout);
            pEntry->noOfExtraHeaders = (uint16_t)written;
            break;
        }
        // length includes the 18 header bytes, so 50 means 32 bytes of direct data and 18 means
        // none.
        const int direct = h->length > VUQ_EXTRAHEADER_SIZE ? h->length - VUQ_EXTRAHEADER_SIZE : 0;
        if (total + VUQ_EXTRAHEADER_SIZE + direct > 0xFFFF) {
            refusal = "do not fit a file entry record (at most 65535 bytes)";
            break;
        }
        if (direct > 0 && h->pData == nullptr) {
            // Zero bytes in place of the missing data would be stored as if they were the data.
            refusal = "announce direct data that is not there";
            break;
        }
        if (debug > 5)
            printf("vuq_io_writeFileEntry: now writing extra data header %d\n", written);
        // These six fields take 2 + 2 + 4 + 4 + 4 + 2 = 18 bytes and must keep the order in which
        // the reader takes them back. Each call moves pos on, so the direct data follows without a
        // gap.
        vuq_write2buf_ushort(buf, pos, h->type);
        vuq_write2buf_ushort(buf, pos, h->length);
        vuq_write2buf_ulong(buf, pos, h->lenOri);
        vuq_write2buf_ulong(buf, pos, h->lenZip);
        vuq_write2buf_ulong(buf, pos, h->crc32);
        vuq_write2buf_ushort(buf, pos, h->noOfBlocks);
        if (direct > 0) {
            if (debug > 6)
                printf("vuq_io_writeFileEntry: now writing %d bytes of direct data for extra data header %d\n",
                       direct, written);
            vuq_write2buf_byte_n(buf, pos, h->pData, direct);
        }
        total += h->length;
    }
    // Both refusals leave the loop through this one exit, where the buffer is released and the
    // stream has not been touched.
    if (refusal != nullptr) {
        fprintf(stderr, "vuq_io_writeFileEntry: error: extra data headers of file '%s' %s\n",
                nameOf(pEntry->filenameExt), refusal);
        fflush(stderr);
        vuq_free(buf);
        return VUQ_MSG_NOTOK;
    }
    // pos stands behind the last header now, or behind the name if there is none. It is kept as
    // the record's size before pos goes back to the front.
    const int size = pos;

    // Fixed part and name.
    pos = 0;
    // Holds the place of the checksum, which is filled in after the rest is known. The calls from
    // here to lenUTF8 add up to exactly 68 bytes, so the name starts at 68 and ends where the
    // extra headers already stand.
    vuq_write2buf_ushort(buf, pos, 0);
    vuq_write2buf_ulong(buf, pos, pEntry->fileNo);
    vuq_write2buf_ushort(buf, pos, pEntry->chapterNo);
    vuq_write2buf_ulong8(buf, pos, pEntry->lenOri);
    vuq_write2buf_ulong8(buf, pos, pEntry->lenZip);
    vuq_write2buf_byte_n(buf, pos, pEntry->md5, 16);
    vuq_write2buf_ulong(buf, pos, pEntry->ctime);
    vuq_write2buf_ulong(buf, pos, pEntry->mtime);
    vuq_write2buf_ulong(buf, pos, pEntry->atime);
    vuq_write2buf_ulong(buf, pos, pEntry->attributes);
    vuq_write2buf_ulong(buf, pos, pEntry->noOfBlocks);
    vuq_write2buf_char(buf, pos, pEntry->reserved);
    vuq_write2buf_char(buf, pos, pEntry->flags);
    vuq_write2buf_ushort(buf, pos, pEntry->noOfExtraHeaders);
    vuq_write2buf_ushort(buf, pos, (uint16_t)total);
    vuq_write2buf_ushort(buf, pos, pEntry->lenUTF8);
    // Takes lenUTF8 bytes and no terminator, so filenameUTF8 must have at least that many bytes
    // behind it.
    vuq_write2buf_char_n(buf, pos, pEntry->filenameUTF8, pEntry->lenUTF8);

    // The checksum cannot cover itself, so it starts at byte 2. It runs over the name and all
    // extra headers too, and must follow every other write into the buffer.
    const uint16_t check = vuq_crc16(0, buf + 2, (size_t)(size - 2));
    pEntry->hea16CRC = check;
    // Low byte first, as vuq_readbuf_ushort takes it back: 0x1234 is stored as 34 12.
    buf[0] = (unsigned char)(check & 0xFF);
    buf[1] = (unsigned char)(check >> 8);
    if (debug > 6)
        printf("vuq_io_writeFileEntry: now save buffer (%d bytes) to disk\n", size);

    // With a single header of length 10, pos moved on by 18 but total by 10, so size is 8 above
    // expected and the record is refused before it reaches the stream.
    const long expected = VUQ_FERECORD_FIXED_SIZE + pEntry->lenUTF8 + total;
    if (size != expected) {
        // Only a header whose length is below 18: its 18 bytes are there, fewer are counted.
        fprintf(stderr, "vuq_io_writeFileEntry: internal error: expected length of buffer %d, found %d\n",
                (int)expected, size);
        fprintf(stderr, "                       for file '%s'\n", nameOf(pEntry->filenameExt));
        fprintf(stderr, "                       savesize %d, lenUTF8 %d, lenExtra %d\n",
                VUQ_FERECORD_FIXED_SIZE, (int)pEntry->lenUTF8, (int)total);
        fflush(stderr);
        vuq_free(buf);
        return VUQ_MSG_NOTOK;
    }
    const int rc = vuq_io_writerecord(buf, size, stream);
    vuq_free(buf);
    if (rc != VUQ_MSG_OK)
        return rc;
    if (debug > 5)
        printf("vuq_io_writeFileEntry - finished\n");
    fflush(stdout);
    return VUQ_MSG_OK;
}

// Reads in up to three steps, since each one gives the size of the next: the 68 fixed bytes, then
// the name, then the extra headers. All of it lands in one buffer back to back, so the checksum
// can run over the record as it was stored. On an early return the entry keeps what was filled in
// so far, including headers already attached.
int vuq_io_readFileEntry(FILE *stream, vuq_file_entry *pEntry)
{
    const int debug = vuq_getDebugLevel();
    if (debug > 5)
        printf("vuq_io_readFileEntry - startup\n");
    if (stream == nullptr || pEntry == nullptr) {
        printf("vuq_io_readFileEntry: cannot read a NULL file entry or from a NULL stream\n");
        return VUQ_MSG_NULL;
    }
    // Only bytes read into it are looked at: clearing 64 KiB for every entry of a chapter read
    // would cost more than reading it. One buffer per thread serves every record it reads; it
    // belongs to no record, so it is the C library's own (freed when the thread ends).
    static thread_local std::unique_ptr<unsigned char, decltype(&std::free)> held(nullptr, &std::free);
    // Later calls on the same thread find the buffer in place, with the bytes of the previous
    // record still in it. Whatever an entry is to keep must therefore be copied out of it, as is
    // done for the md5, the name and the direct data.
    if (held == nullptr) {
        held.reset(static_cast<unsigned char *>(std::malloc(RECORD_BUFSIZE)));
        if (held == nullptr)
            vuq_outOfMemory("vuq_io_readFileEntry: couldn't allocate memory for read buffer\n");
    }
    unsigned char *buf = held.get();
    const long start = ftell(stream);
    if (debug > 6)
        printf("vuq_io_readFileEntry: trying to read %d bytes (file entry data) at file position 0x%lX\n",
               VUQ_FERECORD_FIXED_SIZE, (unsigned long)start);
    // A short read here returns before any field of the entry is set.
    if (vuq_io_readdata(buf, VUQ_FERECORD_FIXED_SIZE, stream) != VUQ_FERECORD_FIXED_SIZE) {
        return VUQ_MSG_READ;
    }
    // Links belong to the lists of the running program and are not part of the record.
    pEntry->pNextFile = nullptr;
    pEntry->pNextHash = nullptr;
    int pos = 0;
    const uint16_t stored = vuq_readbuf_ushort(buf, pos);
    pEntry->hea16CRC = stored;
    pEntry->fileNo = vuq_readbuf_ulong(buf, pos);
    pEntry->chapterNo = vuq_readbuf_ushort(buf, pos);
    pEntry->lenOri = vuq_readbuf_ulong8(buf, pos);
    pEntry->lenZip = vuq_readbuf_ulong8(buf, pos);
    memcpy(pEntry->md5, vuq_readbuf_byte_n(buf, pos, 16), 16);
    pEntry->ctime = vuq_readbuf_ulong(buf, pos);
    pEntry->mtime = vuq_readbuf_ulong(buf, pos);
    pEntry->atime = vuq_readbuf_ulong(buf, pos);
    pEntry->attributes = vuq_readbuf_ulong(buf, pos);
    pEntry->noOfBlocks = vuq_readbuf_ulong(buf, pos);
    pEntry->reserved = vuq_readbuf_char(buf, pos);
    pEntry->flags = vuq_readbuf_char(buf, pos);
    pEntry->noOfExtraHeaders = vuq_readbuf_ushort(buf, pos);
    pEntry->lenExtra = vuq_readbuf_ushort(buf, pos);
    pEntry->lenUTF8 = vuq_readbuf_ushort(buf, pos);

    // Must come before the name is read, because the buffer sets aside 1023 bytes for it.
    if (pEntry->lenUTF8 > VUQ_FERECORD_MAXNAME) {
        return damaged(start, pEntry, "name longer than 1023 bytes");
    }
    if (debug > 6)
        printf("vuq_io_readFileEntry: trying to read %d bytes (filename) at file position 0x%lX\n",
               (int)pEntry->lenUTF8, (unsigned long)ftell(stream));
    if (vuq_io_readdata(buf + pos, pEntry->lenUTF8, stream) != pEntry->lenUTF8) {
        return VUQ_MSG_READ;
    }
    // lenUTF8 keeps the stored value even if the text ends sooner. For five stored bytes a, b, 0,
    // c, d the text is "ab", yet six zero-filled bytes are reserved, so the lenUTF8 bytes the
    // writer would take still lie inside the allocation.
    const char *name = vuq_readbuf_char_n(buf, pos, pEntry->lenUTF8);
    // The name stays with its entry until the program ends.
    pEntry->filenameUTF8 = vuq_fe_lastingName(name, strlen(name), size_t(pEntry->lenUTF8) + 1,
                                               "vuq_io_readFileEntry: couldn't allocate memory for filename\n");

    int answer = VUQ_MSG_OK;
    // Without extra headers the record, and so the checksum, ends with the name.
    int end = pos;
    if (pEntry->noOfExtraHeaders != 0) {
        if (debug > 6)
            printf("vuq_io_readFileEntry: trying to read %d bytes (extra data) at file position 0x%lX for "
                   "%d extra header\n",
                   (int)pEntry->lenExtra, (unsigned long)ftell(stream), (int)pEntry->noOfExtraHeaders);
        // lenExtra is a 16-bit field, so even its largest value, 65535, fits behind the longest
        // name that got past the check above.
        if (vuq_io_readdata(buf + pos, pEntry->lenExtra, stream) != pEntry->lenExtra) {
            return VUQ_MSG_READ;
        }
        end = pos + pEntry->lenExtra;
        for (int i = 0; i < pEntry->noOfExtraHeaders; i++) {
            // Every header and its direct data must lie inside the lenExtra bytes read.
            if (end - pos < VUQ_EXTRAHEADER_SIZE) {
                return damaged(start, pEntry, "extra data headers do not fit their length");
            }
            if (debug > 7)
                printf("vuq_io_readFileEntry - calloc() for header %d of %d\n", i,
                       (int)pEntry->noOfExtraHeaders);
            // Zero-filled, so pData stays null for a header of length 18, which has no direct
            // data.
            auto *h = (vuq_extra_header *)vuq_calloc(1, sizeof(vuq_extra_header),
                                                     "vuq_io_readFileEntry: pExtraHea");
            if (h == nullptr)
                vuq_outOfMemory("vuq_io_readFileEntry: couldn't allocate extra data header\n");
            h->type = vuq_readbuf_ushort(buf, pos);
            h->length = vuq_readbuf_ushort(buf, pos);
            h->lenOri = vuq_readbuf_ulong(buf, pos);
            h->lenZip = vuq_readbuf_ulong(buf, pos);
            h->crc32 = vuq_readbuf_ulong(buf, pos);
            h->noOfBlocks = vuq_readbuf_ushort(buf, pos);
            // pos is already past the 18 header bytes, so end - pos is what remains for direct
            // data: a length of 58 with 30 bytes left asks for 40 and is refused. The header is
            // not attached to the entry yet and has to be released here.
            if (h->length < VUQ_EXTRAHEADER_SIZE || h->length - VUQ_EXTRAHEADER_SIZE > end - pos) {
                vuq_free(h);
                return damaged(start, pEntry, "extra data header length does not fit the record");
            }
            if (h->length > VUQ_EXTRAHEADER_SIZE) {
                const int direct = h->length - VUQ_EXTRAHEADER_SIZE;
                h->pData = (unsigned char *)vuq_calloc(direct, 1, "vuq_io_readFileEntry: pExtraHea->pData");
                if (h->pData == nullptr)
                    vuq_outOfMemory("vuq_io_readFileEntry: couldn't allocate extra data header\n");
                memcpy(h->pData, buf + pos, direct);
                pos += direct;
            }
            answer = vuq_fe_addExtraHeader(pEntry, h);
            if (answer != VUQ_MSG_OK)
                fprintf(stderr, "vuq_io_readFileEntry: adding extra header to file '%s' failed\n",
                        pEntry->filenameUTF8);
        }
    }
    // Has to wait until end is known. A mismatch is reported while the entry stays usable, and
    // hea16CRC keeps the stored value, not the computed one.
    const uint16_t check = vuq_crc16(0, buf + 2, (size_t)(end - 2));
    if (check != stored)
        fprintf(stderr, "Warning: crc 0x%04X of header of file %lu doesn't result in the saved crc 0x%04X\n",
                (unsigned)check, (unsigned long)pEntry->fileNo, (unsigned)stored);
    fflush(stderr);
    if (debug > 5)
        printf("vuq_io_readFileEntry - finished\n");
    fflush(stdout);
    return answer;
}
