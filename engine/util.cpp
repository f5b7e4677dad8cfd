// util.cpp -- utility base: record codec, header check, CRC-32, result texts, settings, time stamps,
// performance slots, console question, raw fields, path cleaning, hex dump

#include "engine/util.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "engine/output.h"

// For the microsecond timer vuq_osdep_getPreciseTime (the create tool supplies one that answers 0).
#include "platform/osdep.h"

namespace {

int debug_level = 0;
uint16_t blocksize = 61440;
uint16_t compression = 5;

// Elapsed-time base. A monotonic wall clock: the stamps tell how long a run has been going,
// which the C library's clock() (process CPU time here) would not.
using stamp_clock = std::chrono::steady_clock;
stamp_clock::time_point clock_start = stamp_clock::now();
stamp_clock::time_point clock_curr = clock_start;

char performancetest_lines[VUQ_PERF_SLOTS][VUQ_PERF_SLOTLEN];
bool performancetest_init = false;

char sraw[1024];
unsigned char p_buf_tmp[1024];
char md5_text[33];

int prompt_eof = 0;

// The published CRC-16/ARC table (reflected polynomial 0xA001), built at compile time.
constexpr uint16_t crc16_entry(unsigned i)
{
    uint16_t c = uint16_t(i);
    for (int k = 0; k < 8; k++)
        c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    return c;
}
struct crc16_table {
    uint16_t v[256];
    constexpr crc16_table() : v()
    {
        for (unsigned i = 0; i < 256; i++)
            v[i] = crc16_entry(i);
    }
};
constexpr crc16_table crc16_lookup;
static_assert(crc16_lookup.v[1] == 0xC0C1 && crc16_lookup.v[2] == 0xC181);

// Eight bytes at a time (every record is checked when written and read, one byte per step was a
// noticeable share of a run over many small files): slice[k][x] is the check of byte x followed
// by k zero bytes, so that eight steps become eight independent lookups.
struct crc16_slices {
    uint16_t v[8][256];
    constexpr crc16_slices() : v()
    {
        for (unsigned i = 0; i < 256; i++)
            v[0][i] = crc16_lookup.v[i];
        for (int k = 1; k < 8; k++)
            for (unsigned i = 0; i < 256; i++)
                v[k][i] = uint16_t((v[k - 1][i] >> 8) ^ crc16_lookup.v[v[k - 1][i] & 0xFF]);
    }
};
constexpr crc16_slices crc16_sliced;

unsigned long elapsed_millis()
{
    clock_curr = stamp_clock::now();
    return (unsigned long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_curr - clock_start)
        .count();
}

} // namespace

// ---- record codec ----

int vuq_write2buf_char(void *buf, int &pos, uint8_t value)
{
    if (debug_level > 7)
        printf("saving char 0x%X at buffer pos 0x%x\n", (unsigned)value, (unsigned)pos);
    static_cast<unsigned char *>(buf)[pos] = value;
    pos += 1;
    return pos;
}

uint8_t vuq_readbuf_char(const void *buf, int &pos)
{
    int at = pos;
    uint8_t value = static_cast<const unsigned char *>(buf)[pos];
    pos += 1;
    if (debug_level > 7)
        printf("reading char 0x%X from buffer pos 0x%x\n", (unsigned)value, (unsigned)at);
    return value;
}

int vuq_write2buf_ushort(void *buf, int &pos, uint16_t value)
{
    if (debug_level > 7)
        printf("saving ushort 0x%X at buffer pos 0x%x\n", (unsigned)value, (unsigned)pos);
    unsigned char *p = static_cast<unsigned char *>(buf) + pos;
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    pos += 2;
    return pos;
}

uint16_t vuq_readbuf_ushort(const void *buf, int &pos)
{
    int at = pos;
    const unsigned char *p = static_cast<const unsigned char *>(buf) + pos;
    uint16_t value = uint16_t(p[0] | p[1] << 8);
    pos += 2;
    if (debug_level > 7)
        printf("reading ushort 0x%X from buffer pos 0x%x\n", (unsigned)value, (unsigned)at);
    return value;
}

int vuq_write2buf_ulong(void *buf, int &pos, uint32_t value)
{
    if (debug_level > 7)
        printf("saving ulong 0x%lX at buffer pos 0x%x\n", (unsigned long)value, (unsigned)pos);
    unsigned char *p = static_cast<unsigned char *>(buf) + pos;
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(value >> (8 * i));
    pos += 4;
    return pos;
}

uint32_t vuq_readbuf_ulong(const void *buf, int &pos)
{
    int at = pos;
    const unsigned char *p = static_cast<const unsigned char *>(buf) + pos;
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value |= uint32_t(p[i]) << (8 * i);
    pos += 4;
    if (debug_level > 7)
        printf("reading ulong 0x%lX from buffer pos 0x%x\n", (unsigned long)value, (unsigned)at);
    return value;
}

int vuq_write2buf_ulong8(void *buf, int &pos, uint64_t value)
{
    if (debug_level > 7)
        printf("saving ulong8 0x%llX at buffer pos 0x%x\n", (unsigned long long)value, (unsigned)pos);
    unsigned char *p = static_cast<unsigned char *>(buf) + pos;
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(value >> (8 * i));
    pos += 8;
    return pos;
}

uint64_t vuq_readbuf_ulong8(const void *buf, int &pos)
{
    int at = pos;
    const unsigned char *p = static_cast<const unsigned char *>(buf) + pos;
    uint64_t value = 0;
    for (int i = 0; i < 8; i++)
        value |= uint64_t(p[i]) << (8 * i);
    pos += 8;
    if (debug_level > 7)
        printf("reading ulong8 0x%llX from buffer pos 0x%x\n", (unsigned long long)value, (unsigned)at);
    return value;
}

int vuq_write2buf_char_n(void *buf, int &pos, const char *text, int n)
{
    if (debug_level > 7)
        printf("saving 0x%x chars at buffer pos 0x%x\n", (unsigned)n, (unsigned)pos);
    if (n <= 0)
        return pos;
    unsigned char *p = static_cast<unsigned char *>(buf) + pos;
    int len = 0;
    if (text)
        while (len < n && text[len] != '\0')
            len++;
    if (len > 0)
        std::memcpy(p, text, size_t(len));
    std::memset(p + len, 0, size_t(n - len));
    pos += n;
    return pos;
}

int vuq_write2buf_byte_n(void *buf, int &pos, const void *bytes, int n)
{
    if (debug_level > 7)
        printf("saving 0x%x bytes at buffer pos 0x%x\n", (unsigned)n, (unsigned)pos);
    if (n <= 0)
        return pos;
    if (bytes)
        std::memcpy(static_cast<unsigned char *>(buf) + pos, bytes, size_t(n));
    else
        std::memset(static_cast<unsigned char *>(buf) + pos, 0, size_t(n));
    pos += n;
    return pos;
}

char *vuq_readbuf_char_n(const void *buf, int &pos, int n)
{
    int at = pos;
    // The scratch buffer holds 1023 characters and the terminator; a longer field is cut
    // here rather than overrunning it, and the position still moves past the whole field.
    int take = n < 0 ? 0 : (n > 1023 ? 1023 : n);
    if (take > 0)
        std::memcpy(p_buf_tmp, static_cast<const unsigned char *>(buf) + pos, size_t(take));
    p_buf_tmp[take] = 0;
    if (n > 0)
        pos += n;
    if (debug_level > 7)
        printf("reading 0x%x chars from buffer pos 0x%x\n", (unsigned)n, (unsigned)at);
    return reinterpret_cast<char *>(p_buf_tmp);
}

unsigned char *vuq_readbuf_byte_n(const void *buf, int &pos, int n)
{
    int at = pos;
    int take = n < 0 ? 0 : (n > 1024 ? 1024 : n);
    if (take > 0)
        std::memcpy(p_buf_tmp, static_cast<const unsigned char *>(buf) + pos, size_t(take));
    if (n > 0)
        pos += n;
    if (debug_level > 7)
        printf("reading 0x%x bytes from buffer pos 0x%x\n", (unsigned)n, (unsigned)at);
    return p_buf_tmp;
}

// ---- checks ----

uint16_t vuq_crc16(uint16_t start, const void *bytes, size_t length)
{
    uint16_t crc = start;
    if (!bytes)
        return crc;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
        for (; i + 8 <= length; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // Each byte becomes 1 when it is not zero, 0 when it is (byte 0 lowest).
            const uint64_t d = (((w & low7) + low7) | w) >> 7 & 0x0101010101010101ull;
            const auto &t = crc16_sliced.v;
            crc = uint16_t(t[7][(crc ^ d) & 0xFF] ^ t[6][((crc >> 8) ^ (d >> 8)) & 0xFF] ^
                           t[5][(d >> 16) & 0xFF] ^ t[4][(d >> 24) & 0xFF] ^ t[3][(d >> 32) & 0xFF] ^
                           t[2][(d >> 40) & 0xFF] ^ t[1][(d >> 48) & 0xFF] ^ t[0][d >> 56]);
        }
    }
    for (; i < length; i++) {
        // Stored archives carry this reduced form: only zero / non-zero of a byte counts.
        unsigned d = p[i] != 0 ? 1u : 0u;
        crc = uint16_t((crc >> 8) ^ crc16_lookup.v[(crc ^ d) & 0xFF]);
    }
    return crc;
}

uint32_t vuq_crc32(uint32_t start, const void *bytes, size_t length)
{
    static uint32_t count = 0, sum = 0, max = 0;
    uint64_t t0 = vuq_util_timerStart();
    if (!bytes)
        return 0;
    uLong crc = start;
    const Bytef *p = static_cast<const Bytef *>(bytes);
    while (length > 0) {
        uInt chunk = length > 0x40000000u ? 0x40000000u : uInt(length);
        crc = crc32(crc, p, chunk);
        p += chunk;
        length -= chunk;
    }
    if (debug_level > 0) {
        uint32_t elapsed = uint32_t(vuq_osdep_getPreciseTime()) - uint32_t(t0);
        count++;
        sum += elapsed;
        if (elapsed > max)
            max = elapsed;
        char text[VUQ_PERF_SLOTLEN];
        snprintf(text, 199, "vuq_crc32: count %lu, average %lu, max %lu, sum %lu\n", (unsigned long)count,
                 (unsigned long)(sum / count), (unsigned long)max, (unsigned long)sum);
        vuq_util_set_performancetest(VUQ_PERF_CRC32, text);
    }
    return uint32_t(crc);
}

// ---- result texts ----

const char *vuq_util_msgcode2print(int code)
{
    static const char *const texts[] = {
        "ok",
        "something is not ok",
        "memory allocation failed",
        "file could not be opened",
        "didn't get the expected archive chunk magic",
        "error reading from file",
        "error writing to file",
        "unexpected NULL pointer",
        "unexpected end of file",
        "memory pointer not found in pointer list",
        "tried to use an already freed memory pointer",
        "memory bounds of pointer exceeded",
        "should not happen - internal error",
        "library zlib returned an error",
        "could not create directory",
        "could not find element",
        "getting or setting file extra data failed",
        "archive file has a different version",
        "packed data block(s) corrupted",
        "data file size exceeds size limit",
        "data file and main file have different idents",
        "creating symbolic link failed",
        "filename already exists in chapter",
        "archiv file uses another compression method",
        "calculated CRC value differs from saved CRC",
        "file size exceeds 2 GB limit of VUQ",
    };
    static_assert(sizeof texts / sizeof texts[0] == size_t(1 - VUQ_MSG_2GB),
                  "a text for every result code");
    if (code > 0 || code < VUQ_MSG_2GB)
        return "[unknown]";
    return texts[-code];
}

// ---- settings ----

void vuq_setBlockSize(uint16_t size) { blocksize = size; }
uint16_t vuq_getBlockSize() { return blocksize; }
void vuq_setCompression(uint16_t level) { compression = level; }
uint16_t vuq_getCompression() { return compression; }
int vuq_getDebugLevel() { return debug_level; }

bool vuq_serialAtThisDebugLevel(int tracedAbove) { return debug_level > tracedAbove; }

uint64_t vuq_util_timerStart() { return debug_level > 0 ? vuq_osdep_getPreciseTime() : 0; }

void vuq_setDebugLevel(int level)
{
    debug_level = level;
    printf("debug level set to %d\n", level);
    clock_start = stamp_clock::now();
}

// ---- time stamps ----

void vuq_printTimeMillis()
{
    char digits[9];
    // "%08u" into 8 characters: a count of nine digits or more keeps its first eight.
    snprintf(digits, sizeof digits, "%08lu", elapsed_millis());
    char out[10];
    std::memcpy(out, digits, 5);
    out[5] = '.';
    std::memcpy(out + 6, digits + 5, 3);
    out[9] = '\0';
    printf("%s: ", out);
}

void vuq_printDebug(const char *text)
{
    printf("%06lu: %s\n", elapsed_millis(), text ? text : "");
}

// ---- trace lines ----

void vuq_trace(int above, const char *text)
{
    if (debug_level > above) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

// ---- performance slots ----

void vuq_util_init_performancetest()
{
    std::memset(performancetest_lines, 0, sizeof performancetest_lines);
    performancetest_init = true;
}

void vuq_util_set_performancetest(int slot, const char *text)
{
    if (!performancetest_init)
        vuq_util_init_performancetest();
    if (slot < 0 || slot >= VUQ_PERF_SLOTS) {
        fprintf(stderr, "vuq_util_set_performancetest: error: index %d out of range 0..%d\n", slot,
                VUQ_PERF_SLOTS - 1);
        fflush(stderr);
        return;
    }
    snprintf(performancetest_lines[slot], VUQ_PERF_SLOTLEN, "%s", text ? text : "");
}

void vuq_util_print_performancetest()
{
    if (!performancetest_init)
        vuq_util_init_performancetest();
    printf("\n----- Debug Output Of Time Measurement -----------------------------\n");
    printf("(all times in microseconds)\n");
    fflush(stdout);
    for (int i = 0; i < VUQ_PERF_SLOTS; i++)
        fputs(performancetest_lines[i], stdout);
    printf("--------------------------------------------------------------------\n");
    fflush(stdout);
}

// ---- texts ----

const char *vuq_util_printMD5(const unsigned char *digest)
{
    md5_text[0] = '\0';
    if (!digest)
        return md5_text;
    for (int i = 0; i < 16; i++)
        snprintf(md5_text + 2 * i, 3, "%02X", (unsigned)digest[i]);
    return md5_text;
}

const char *vuq_util_formatraw(const char *text)
{
    if (!text)
        text = "";
    snprintf(sraw, 1023, "%zX:%s", std::strlen(text), text);
    return sraw;
}

void vuq_util_cleanIntPath(char *path)
{
    if (debug_level > 6) {
        printf("vuq_util_cleanIntPath: filename before: '%s'\n", path ? path : "");
        fflush(stdout);
    }
    if (!path || !*path)
        return;
    // One file has one stored name however it was typed: empty and "." components go, and so
    // do leading ".." components (a stored name never climbs out of where it is restored).
    // On this system a drive letter or a "//server/share" head is an ordinary part of the name
    // (a file "a:b" must stay "a:b"). An inner ".." is left for the caller to refuse or resolve:
    // only the file system can tell what it leads to.
    const char *p = path;
    char *out = path;
    bool leading = true;
    while (*p != '\0') {
        const char *end = std::strchr(p, '/');
        size_t len = end != nullptr ? size_t(end - p) : std::strlen(p);
        bool dot = len == 1 && p[0] == '.';
        bool dotdot = len == 2 && p[0] == '.' && p[1] == '.';
        if (len != 0 && !dot && !(dotdot && leading)) {
            if (out != path)
                *out++ = '/';
            std::memmove(out, p, len);
            out += len;
            leading = false;
        }
        p += len;
        if (*p == '/')
            p++;
    }
    *out = '\0';
    if (debug_level > 6) {
        printf("vuq_util_cleanIntPath: filename after:  '%s'\n", path);
        fflush(stdout);
    }
}

int vuq_util_prompt_user(const char *question, const char *allowed)
{
    if (question)
        fputs(question, stdout);
    vuq_out_flush(); // the question is seen before the answer is read
    prompt_eof = 0;
    if (!allowed)
        allowed = "";
    for (;;) {
        int c = getchar();
        if (c == EOF) {
            // No terminal and nothing more to read: answer with the refusing choice, so that a
            // script without input never overwrites or creates anything by accident.
            clearerr(stdin);
            prompt_eof = 1;
            putchar('\n');
            fflush(stdout);
            if (std::strchr(allowed, 'n'))
                return 'n';
            if (std::strchr(allowed, 'N'))
                return 'N';
            return 0;
        }
        if (c != 0 && std::strchr(allowed, c)) {
            putchar('\n');
            fflush(stdout);
            return c;
        }
    }
}

int vuq_util_prompt_at_eof()
{
    return prompt_eof;
}

// ---- hex dump ----

void vuq_block_dumpblock(const void *bytes, size_t length)
{
    if (!bytes) {
        printf("Block Dump: Error: couldn't dump a NULL block\n");
        fflush(stdout);
        return;
    }
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t o = 0; o < length; o += 16) {
        printf("%6zX:  ", o);
        for (size_t i = o; i < o + 16; i++) {
            if (i < length)
                printf("%2X ", (unsigned)p[i]);
            else
                fputs("   ", stdout);
        }
        for (size_t i = o; i < o + 16; i++) {
            if (i < length)
                putchar(p[i] >= 0x20 && p[i] <= 0x80 ? p[i] : '.');
            else
                putchar(' ');
        }
        putchar('\n');
    }
    putchar('\n');
    fflush(stdout);
}
