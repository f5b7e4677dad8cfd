// md5.h -- the MD5 message digest (RFC 1321), computed incrementally over a file's data
//
// The context is the caller's (as a rule a local variable for one file). MD5_Update runs over
// every byte the tools archive or restore; whole 64-byte blocks are taken straight from the
// caller's buffer. Above debug level 0 MD5_Update keeps its timing in performance slot 6.

#ifndef VUQ_ENGINE_MD5_H
#define VUQ_ENGINE_MD5_H

#include <cstdint>

struct vuq_md5_context {
    uint32_t state[4];          // chaining words A, B, C, D
    uint32_t count[2];          // number of bits hashed so far, low word first
    unsigned char buffer[64];   // input not yet transformed
};

// Start a digest: MD5_Reset of the context; returns the context.
vuq_md5_context *MD5_Initialize(vuq_md5_context *context);
// Bit count 0 and the start values 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476; returns it.
vuq_md5_context *MD5_Reset(vuq_md5_context *context);
// Add length bytes (0 allowed; bytes may be null only when length is 0).
void MD5_Update(vuq_md5_context *context, const void *bytes, uint32_t length);
// Finish into 16 digest bytes (first byte = low byte of A), then fill the whole context with zero
// bytes: it must be started again before further use.
void MD5_Final(unsigned char digest[16], vuq_md5_context *context);

// The internal steps: one compression of a 64-byte block; words to little-endian bytes and bytes
// to words (length in bytes, a multiple of 4).
void _MD5_transform(uint32_t state[4], const unsigned char block[64]);
void _MD5_encode(unsigned char *bytes, const uint32_t *words, uint32_t length);
void _MD5_decode(uint32_t *words, const unsigned char *bytes, uint32_t length);

#endif
