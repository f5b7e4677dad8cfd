// util.h -- utility base: record codec, header check, CRC-32, result texts, settings, time stamps,
// performance slots, console question, raw fields, path cleaning, hex dump
//
// The lowest layer of the engine; every tool links it, the create tool included. Nothing here
// allocates, opens files or ends the program. Result texts live in static buffers shared by all
// callers: each call overwrites what the previous call of the same function returned.

#ifndef VUQ_ENGINE_UTIL_H
#define VUQ_ENGINE_UTIL_H

#include <cstddef>
#include <cstdint>

#include "engine/types.h"

// ---- record codec ----
//
// A record is built in a caller-owned byte buffer at a running position `pos` (starting at 0).
// Integers are little-endian. Each writer stores its field at pos, advances pos by the field's
// width and returns the new pos; each reader reads at pos and advances it. The codec checks no
// bounds: the caller sizes the buffer for its record. Above debug level 7 every field is traced.

// Store 1, 2, 4 or 8 bytes, lowest byte first; return the new position.
int vuq_write2buf_char(void *buf, int &pos, uint8_t value);
int vuq_write2buf_ushort(void *buf, int &pos, uint16_t value);
int vuq_write2buf_ulong(void *buf, int &pos, uint32_t value);
int vuq_write2buf_ulong8(void *buf, int &pos, uint64_t value);

// Store a fixed text field of exactly n bytes: the text up to its terminator, then zero bytes.
// A text of n characters or more fills the field with its first n characters and no terminator.
// A null text writes n zero bytes. Returns the new position (always pos + n).
int vuq_write2buf_char_n(void *buf, int &pos, const char *text, int n);

// Copy n bytes as they are; returns the new position.
int vuq_write2buf_byte_n(void *buf, int &pos, const void *bytes, int n);

// Read 1, 2, 4 or 8 bytes at pos and advance pos.
uint8_t vuq_readbuf_char(const void *buf, int &pos);
uint16_t vuq_readbuf_ushort(const void *buf, int &pos);
uint32_t vuq_readbuf_ulong(const void *buf, int &pos);
uint64_t vuq_readbuf_ulong8(const void *buf, int &pos);

// Read a fixed text field of n bytes into the shared scratch buffer, terminate it and return it;
// pos always advances by n. At most 1023 bytes are taken: a longer field is cut to its first
// 1023 bytes (the rest is skipped). Copy the text before the next call.
char *vuq_readbuf_char_n(const void *buf, int &pos, int n);

// Read n bytes into the shared scratch buffer without a terminator and return it; pos advances
// by n. At most 1024 bytes are taken; a longer field is cut.
unsigned char *vuq_readbuf_byte_n(const void *buf, int &pos, int n);

// ---- checks ----

// Header check of every record but the chunk header: CRC-16/ARC table walk (reflected 0xA001,
// no final XOR) in which each byte enters as 1 when non-zero and as 0 when zero. Every caller
// passes start 0. "abc" gives 0x9091, the digits 1..9 give 0xE170, zero bytes give 0.
uint16_t vuq_crc16(uint16_t start, const void *bytes, size_t length);

// Standard CRC-32 (zlib crc32) of length bytes continuing from start; 0 when bytes is null.
// Timed in performance slot 5 above debug level 0.
uint32_t vuq_crc32(uint32_t start, const void *bytes, size_t length);

// ---- result texts ----

// Text of a result code (0 .. -25); any other value gives "[unknown]".
const char *vuq_util_msgcode2print(int code);

// ---- settings (process-wide) ----

void vuq_setBlockSize(uint16_t size);     // default 61440
uint16_t vuq_getBlockSize();
void vuq_setCompression(uint16_t level);  // default 5
uint16_t vuq_getCompression();
// Store the level, print "debug level set to %d\n" and restart the elapsed-time base.
void vuq_setDebugLevel(int level);
int vuq_getDebugLevel();                  // default 0

// Above this level the engine counts and times its calls and the steps of a run print what they
// do: the work that helper threads, reading ahead or reading in pieces would do out of turn is
// done one piece after another on the main thread, so that counts and lines follow the run.
inline constexpr int VUQ_DEBUG_SERIAL_ABOVE = 0;
// True when work is to be done in turn at the present debug level: above tracedAbove, which is
// VUQ_DEBUG_SERIAL_ABOVE, or the level where the work's own trace lines begin when those are
// all that taking it out of turn would change (the directory reader's above 4, the block record
// reader's above 5). Each choice of the algorithm by debug level is meant to ask here.
bool vuq_serialAtThisDebugLevel(int tracedAbove = VUQ_DEBUG_SERIAL_ABOVE);

// Start of a timed call: the precise time above debug level 0, where the statistics are kept;
// 0 otherwise, so that calls made for every file and block cost no clock reading.
uint64_t vuq_util_timerStart();

// ---- time stamps ----

// Print the time since the last vuq_setDebugLevel (or program start) as "SSSSS.mmm: "
// on standard output, without newline and without flush.
void vuq_printTimeMillis();
// Print "%06u: %s\n" with the elapsed milliseconds and the text.
void vuq_printDebug(const char *text);

// ---- trace lines ----

// A fixed trace line: above debug level `above`, text goes to standard output as it is (the
// caller gives its line end) and standard output is flushed; at or below it nothing happens.
void vuq_trace(int above, const char *text);

// ---- performance slots ----

inline constexpr int VUQ_PERF_SLOTS = 10;
inline constexpr int VUQ_PERF_SLOTLEN = 200;
inline constexpr int VUQ_PERF_CHAP_FINDFILE = 0;
inline constexpr int VUQ_PERF_LIST_ADDTOFILELIST = 1;
inline constexpr int VUQ_PERF_FILE_MARKPATH2EXTRACT = 2;
inline constexpr int VUQ_PERF_FILE_CHECKWITHCRC = 3;
inline constexpr int VUQ_PERF_FILE_CHECKWITHMD5 = 4;
inline constexpr int VUQ_PERF_CRC32 = 5;
inline constexpr int VUQ_PERF_MD5_UPDATE = 6;
inline constexpr int VUQ_PERF_PACK = 7;
inline constexpr int VUQ_PERF_UNPACK = 8;

// Clear all ten slots.
void vuq_util_init_performancetest();
// Copy text (cut to 199 characters) into slot 0..9; any other slot prints an error line on
// standard error and changes nothing.
void vuq_util_set_performancetest(int slot, const char *text);
// Print the heading, the ten slots in order and the closing rule on standard output.
void vuq_util_print_performancetest();

// ---- texts ----

// The 16 bytes of an MD5 digest as 32 upper-case hex digits in a shared static text.
const char *vuq_util_printMD5(const unsigned char *digest);

// One raw listing field "%X:%s" (full length in hex, ':' and the text, cut to 1022 characters
// in all) in a shared static text.
const char *vuq_util_formatraw(const char *text);

// Make an internal path the stored form of a name, in place: empty and "." components are
// dropped (so leading '/' and "./", "//" and "/./" go), and so are leading ".." components; an
// inner ".." stays. Drive letters and "//server/share" prefixes are ordinary names here and
// stay. A null or empty path stays unchanged; a path of nothing but those parts becomes empty.
void vuq_util_cleanIntPath(char *path);

// Ask a one-letter question: print it as plain text (never as a format), read standard input
// one character at a time, skip every character not in `allowed` (case-sensitive), and return
// the first allowed one after printing a newline.
// At the end of standard input (or on a read error) it never waits or loops: it prints a
// newline and returns the refusing answer -- 'n' when `allowed` holds it, else 'N', else 0 --
// and vuq_util_prompt_at_eof() then answers 1 (0 after an answer that was really typed).
int vuq_util_prompt_user(const char *question, const char *allowed);
int vuq_util_prompt_at_eof();

// ---- hex dump ----

// Dump bytes on standard output, 16 a row: offset, hex cells, printable characters
// (0x20..0x80 as themselves, '.' otherwise), then an empty line. Null bytes print an error line.
void vuq_block_dumpblock(const void *bytes, size_t length);

#endif
