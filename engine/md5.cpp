// md5.cpp -- MD5 (RFC 1321): context handling, padding and the unrolled compression function

#include "engine/md5.h"

#include <cstdio>
#include <cstring>

#include "engine/util.h"
#include "platform/osdep.h"

namespace {

// Reads a little-endian word: the bytes 01 02 03 04 give 0x04030201 on either kind of host. The
// copy through memcpy permits any address, which is needed because blocks are also read directly
// from the caller's data.
inline uint32_t load32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// s must lie between 1 and 31, since 0 would shift by 32, which is undefined. The rounds use 4 to
// 23. Rotating 0x80000001 by 4 gives 0x00000018.
inline uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// The four rounds, written so that the additions independent of b can start early:
// F = d ^ (b & (c ^ d)); G split into (~d & c) + (d & b); I = c ^ (b | ~d).
#define MD5_F(a, b, c, d, k, s, t)                                                                 \
    a += (d ^ (b & (c ^ d))) + x[k] + t;                                                           \
    a = rotl(a, s) + b;
// The two parts can be added separately because ~d & c and d & b never have the same bit set, so
// their sum equals their OR. The macros expand to several statements with their own semicolons, so
// they cannot stand as the lone body of an if.
#define MD5_G(a, b, c, d, k, s, t)                                                                 \
    a += x[k] + t + (~d & c);                                                                      \
    a += d & b;                                                                                    \
    a = rotl(a, s) + b;
#define MD5_H(a, b, c, d, k, s, t)                                                                 \
    a += (b ^ c ^ d) + x[k] + t;                                                                   \
    a = rotl(a, s) + b;
#define MD5_I(a, b, c, d, k, s, t)                                                                 \
    a += (c ^ (b | ~d)) + x[k] + t;                                                                \
    a = rotl(a, s) + b;

// Compress n consecutive 64-byte blocks; the state stays in registers between blocks.
void md5Blocks(uint32_t state[4], const unsigned char *p, size_t n)
{
    // The caller's state is read here and written back only after the last block, so n = 0 leaves
    // it unchanged.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t x[16];
    for (; n > 0; --n, p += 64) {
        for (int i = 0; i < 16; ++i)
            x[i] = load32(p + 4 * i);
        // The values from before the block are added back after the 64 steps, and the sum is the
        // chaining state for the next block.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each step changes only its first argument. The names rotate a, d, c, b from call to
        // call, so no values have to be moved between variables and after four steps the turn is
        // back at a.
        MD5_F(a, b, c, d, 0, 7, 0xd76aa478u)
        MD5_F(d, a, b, c, 1, 12, 0xe8c7b756u)
        MD5_F(c, d, a, b, 2, 17, 0x242070dbu)
        MD5_F(b, c, d, a, 3, 22, 0xc1bdceeeu)
        MD5_F(a, b, c, d, 4, 7, 0xf57c0fafu)
        MD5_F(d, a, b, c, 5, 12, 0x4787c62au)
        MD5_F(c, d, a, b, 6, 17, 0xa8304613u)
        MD5_F(b, c, d, a, 7, 22, 0xfd469501u)
        MD5_F(a, b, c, d, 8, 7, 0x698098d8u)
        MD5_F(d, a, b, c, 9, 12, 0x8b44f7afu)
        MD5_F(c, d, a, b, 10, 17, 0xffff5bb1u)
        MD5_F(b, c, d, a, 11, 22, 0x895cd7beu)
        MD5_F(a, b, c, d, 12, 7, 0x6b901122u)
        MD5_F(d, a, b, c, 13, 12, 0xfd987193u)
        MD5_F(c, d, a, b, 14, 17, 0xa679438eu)
        MD5_F(b, c, d, a, 15, 22, 0x49b40821u)

        MD5_G(a, b, c, d, 1, 5, 0xf61e2562u)
        MD5_G(d, a, b, c, 6, 9, 0xc040b340u)
        MD5_G(c, d, a, b, 11, 14, 0x265e5a51u)
        MD5_G(b, c, d, a, 0, 20, 0xe9b6c7aau)
        MD5_G(a, b, c, d, 5, 5, 0xd62f105du)
        MD5_G(d, a, b, c, 10, 9, 0x02441453u)
        MD5_G(c, d, a, b, 15, 14, 0xd8a1e681u)
        MD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8u)
        MD5_G(a, b, c, d, 9, 5, 0x21e1cde6u)
        MD5_G(d, a, b, c, 14, 9, 0xc33707d6u)
        MD5_G(c, d, a, b, 3, 14, 0xf4d50d87u)
        MD5_G(b, c, d, a, 8, 20, 0x455a14edu)
        MD5_G(a, b, c, d, 13, 5, 0xa9e3e905u)
        MD5_G(d, a, b, c, 2, 9, 0xfcefa3f8u)
        MD5_G(c, d, a, b, 7, 14, 0x676f02d9u)
        MD5_G(b, c, d, a, 12, 20, 0x8d2a4c8au)

        MD5_H(a, b, c, d, 5, 4, 0xfffa3942u)
        MD5_H(d, a, b, c, 8, 11, 0x8771f681u)
        MD5_H(c, d, a, b, 11, 16, 0x6d9d6122u)
        MD5_H(b, c, d, a, 14, 23, 0xfde5380cu)
        MD5_H(a, b, c, d, 1, 4, 0xa4beea44u)
        MD5_H(d, a, b, c, 4, 11, 0x4bdecfa9u)
        MD5_H(c, d, a, b, 7, 16, 0xf6bb4b60u)
        MD5_H(b, c, d, a, 10, 23, 0xbebfbc70u)
        MD5_H(a, b, c, d, 13, 4, 0x289b7ec6u)
        MD5_H(d, a, b, c, 0, 11, 0xeaa127fau)
        MD5_H(c, d, a, b, 3, 16, 0xd4ef3085u)
        MD5_H(b, c, d, a, 6, 23, 0x04881d05u)
        MD5_H(a, b, c, d, 9, 4, 0xd9d4d039u)
        MD5_H(d, a, b, c, 12, 11, 0xe6db99e5u)
        MD5_H(c, d, a, b, 15, 16, 0x1fa27cf8u)
        MD5_H(b, c, d, a, 2, 23, 0xc4ac5665u)

        MD5_I(a, b, c, d, 0, 6, 0xf4292244u)
        MD5_I(d, a, b, c, 7, 10, 0x432aff97u)
        MD5_I(c, d, a, b, 14, 15, 0xab9423a7u)
        MD5_I(b, c, d, a, 5, 21, 0xfc93a039u)
        MD5_I(a, b, c, d, 12, 6, 0x655b59c3u)
        MD5_I(d, a, b, c, 3, 10, 0x8f0ccc92u)
        MD5_I(c, d, a, b, 10, 15, 0xffeff47du)
        MD5_I(b, c, d, a, 1, 21, 0x85845dd1u)
        MD5_I(a, b, c, d, 8, 6, 0x6fa87e4fu)
        MD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0u)
        MD5_I(c, d, a, b, 6, 15, 0xa3014314u)
        MD5_I(b, c, d, a, 13, 21, 0x4e0811a1u)
        MD5_I(a, b, c, d, 4, 6, 0xf7537e82u)
        MD5_I(d, a, b, c, 11, 10, 0xbd3af235u)
        MD5_I(c, d, a, b, 2, 15, 0x2ad7d2bbu)
        MD5_I(b, c, d, a, 9, 21, 0xeb86d391u)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Timing of MD5_Update for performance slot 6.
uint32_t s_count = 0, s_sum = 0, s_max = 0;

// Between calls the buffer holds the bytes hashed so far modulo 64, never a full block. The
// position in it is not stored but derived from the bit count, so count and buffer must change
// together.
void updateBytes(vuq_md5_context *ctx, const unsigned char *in, uint32_t length)
{
    // Bits to bytes, then the place within a block: 800 bits are 100 bytes, which puts the next
    // byte at index 36.
    uint32_t index = (ctx->count[0] >> 3) & 63u;
    uint32_t addBits = length << 3;
    ctx->count[0] += addBits;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word. The three bits lost by length << 3 are added below: 0x20000000 bytes add 0 to the low
    // word and 1 to the high one.
    if (ctx->count[0] < addBits)
        ctx->count[1]++;
    ctx->count[1] += length >> 29;

    // Between 1 and 64. With index 36 and length 200, 28 bytes complete the buffered block, two
    // blocks (128 bytes) are hashed in place and the remaining 44 go to the start of the buffer.
    uint32_t partLen = 64u - index;
    uint32_t i = 0;
    if (length >= partLen) {
        std::memcpy(ctx->buffer + index, in, partLen);
        md5Blocks(ctx->state, ctx->buffer, 1);
        i = partLen;
        size_t whole = (length - i) / 64u;
        if (whole > 0) {
            md5Blocks(ctx->state, in + i, whole);
            i += uint32_t(whole * 64u);
        }
        // The buffered block has been consumed, so the remainder has to start at the front again.
        index = 0;
    }
    if (length > i)
        std::memcpy(ctx->buffer + index, in + i, length - i);
}

} // namespace

void _MD5_transform(uint32_t state[4], const unsigned char block[64])
{
    md5Blocks(state, block, 1);
}

// Works by shifts, so the byte order of the host plays no part: 0x67452301 becomes 01 23 45 67. If
// length is not a multiple of 4, the trailing bytes are left unwritten.
void _MD5_encode(unsigned char *bytes, const uint32_t *words, uint32_t length)
{
    for (uint32_t i = 0, j = 0; j + 4 <= length; ++i, j += 4) {
        bytes[j] = (unsigned char)(words[i] & 0xFF);
        bytes[j + 1] = (unsigned char)((words[i] >> 8) & 0xFF);
        bytes[j + 2] = (unsigned char)((words[i] >> 16) & 0xFF);
        bytes[j + 3] = (unsigned char)((words[i] >> 24) & 0xFF);
    }
}

void _MD5_decode(uint32_t *words, const unsigned char *bytes, uint32_t length)
{
    for (uint32_t i = 0, j = 0; j + 4 <= length; ++i, j += 4)
        words[i] = load32(bytes + j);
}

vuq_md5_context *MD5_Initialize(vuq_md5_context *context)
{
    return MD5_Reset(context);
}

// The buffer is not cleared: with a bit count of 0 filling starts at index 0, and bytes are hashed
// only after they have been overwritten.
vuq_md5_context *MD5_Reset(vuq_md5_context *context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    return context;
}

void MD5_Update(vuq_md5_context *context, const void *bytes, uint32_t length)
{
    uint64_t start = vuq_util_timerStart();
    // Skipping a length of 0 is what allows bytes to be null, because no copy is attempted.
    if (length > 0)
        updateBytes(context, static_cast<const unsigned char *>(bytes), length);
    if (vuq_getDebugLevel() > 0) {
        // Both times are cut to 32 bits and subtracted unsigned, so the difference stays right
        // when the low half wraps between them.
        uint32_t elapsed = uint32_t(vuq_osdep_getPreciseTime()) - uint32_t(start);
        // The totals cover all contexts of the process and include the two calls made by MD5_Final
        // for each digest.
        s_count++;
        s_sum += elapsed;
        if (elapsed > s_max)
            s_max = elapsed;
        char text[VUQ_PERF_SLOTLEN];
        std::snprintf(text, 199, "MD5_Update: count %lu, average %lu, max %lu, sum %lu\n",
                      (unsigned long)s_count, (unsigned long)(s_sum / s_count), (unsigned long)s_max,
                      (unsigned long)s_sum);
        vuq_util_set_performancetest(VUQ_PERF_MD5_UPDATE, text);
    }
}

// Completes the data with a 0x80 byte, zeros and the 64-bit count so that it ends on a block
// border, then writes out the state.
void MD5_Final(unsigned char digest[16], vuq_md5_context *context)
{
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // The count has to be saved before the padding is added, since MD5_Update would count the
    // padding as data.
    _MD5_encode(bits, context->count, 8);
    uint32_t index = (context->count[0] >> 3) & 63u;
    // Brings the position to 56 modulo 64, leaving 8 bytes for the count. Index 3 needs 53 bytes
    // and index 55 just 1; at 56 there is no room left, so 64 are added and the count lands in a
    // further block. The result is 1 to 64, which the padding array covers.
    uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    MD5_Update(context, padding, padLen);
    // These 8 bytes fill the block exactly, so it is compressed within this call and nothing
    // remains in the buffer.
    MD5_Update(context, bits, 8);
    _MD5_encode(digest, context->state, 16);
    std::memset(context, 0, sizeof *context);
}
