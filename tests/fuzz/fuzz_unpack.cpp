// fuzz_unpack.cpp -- libFuzzer target: unpacking one stored block into the buffers the tools give it
//
// Input: block size (2 bytes), lenOri (2), crc32 (4), then the packed bytes (at most 65535; seeds:
// corpus/unpack/). The packed bytes lie in a buffer of exactly lenZip bytes and the output buffer
// has exactly block size + 4096 bytes (the room the extra data join gives), so any read or write
// beyond them is caught. When the engine accepts the block, zlib on its own must agree: the
// bytes unpack to exactly lenOri bytes of that CRC-32. Anything else would restore wrong data
// without a word.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/alloc.h"
#include "engine/blocks.h"
#include "engine/types.h"
#include "engine/util.h"
#include "tests/fuzz/harness.h"

namespace {

void unpackBlock(const uint8_t *data, size_t size)
{
    if (size < 8)
        return;
    const uint16_t blockSize = uint16_t(data[0] | data[1] << 8);
    const uint16_t lenOri = uint16_t(data[2] | data[3] << 8);
    const uint32_t crc = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
    size_t lenZip = size - 8;
    if (lenZip > 0xFFFF)
        lenZip = 0xFFFF;
    vuq_setBlockSettings(blockSize, uint16_t(currCompression));

    auto *zip = static_cast<unsigned char *>(vuq_malloc(lenZip > 0 ? lenZip : 1, "zip"));
    std::memcpy(zip, data + 8, lenZip);
    const size_t room = size_t(blockSize) + VUQ_BLOCK_BUFFER_EXTRA;
    auto *ori = static_cast<unsigned char *>(vuq_malloc(room, "ori"));

    vuq_block_header block{};
    block.lenOri = lenOri;
    block.lenZip = uint16_t(lenZip);
    block.crc32 = crc;
    block.pZipData = zip;
    block.pOriData = ori;
    int rc = vuq_block_uncompressblock(&block);
    if (rc != 0)
        return;

    // The engine took the block: check it against zlib alone, with room to spare.
    std::vector<unsigned char> check(size_t(65536) * 4);
    uLongf got = check.size();
    int z = uncompress(check.data(), &got, zip, uLong(lenZip));
    if (z != Z_OK || got != lenOri || crc32(0, check.data(), uInt(got)) != crc ||
        std::memcmp(check.data(), ori, lenOri) != 0) {
        std::fprintf(stderr, "fuzz_unpack: block accepted but zlib says %d, %lu bytes (lenOri %u)\n", z,
                     (unsigned long)got, unsigned(lenOri));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vuqfuzz::initOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VUQFUZZ_RUN(unpackBlock(data, size));
    return 0;
}
