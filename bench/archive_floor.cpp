// archive_floor.cpp -- the least work a first archiving run of a tree must do, for comparison:
// read every regular file, and per 61440-byte block its CRC-32 and zlib compress2 at level 5,
// and the MD5 of each whole file. Prints the files, bytes and packed bytes it saw.
//
// Usage: archive_floor <directory>...

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <zlib.h>

#include "engine/md5.h"

// The engine's packing reads these; the floor packs by itself but links the engine's MD5.
uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: archive_floor <directory>...\n");
        return 2;
    }
    const size_t blockSize = 61440;
    std::vector<unsigned char> in(blockSize), out(compressBound(blockSize));
    unsigned long long files = 0, bytes = 0, packed = 0;
    uint32_t crcs = 0; // kept so that nothing is optimised away
    for (int i = 1; i < argc; i++) {
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(argv[i])) {
            if (!e.is_regular_file() || e.is_symlink())
                continue;
            FILE *f = fopen(e.path().c_str(), "rb");
            if (f == nullptr)
                continue;
            setvbuf(f, nullptr, _IONBF, 0);
            vuq_md5_context md5;
            MD5_Initialize(&md5);
            size_t n;
            while ((n = fread(in.data(), 1, blockSize, f)) > 0) {
                crcs ^= uint32_t(crc32(0, in.data(), uInt(n)));
                uLongf outLen = uLongf(out.size());
                if (compress2(out.data(), &outLen, in.data(), uLong(n), 5) != Z_OK)
                    return 1;
                MD5_Update(&md5, in.data(), uint32_t(n));
                bytes += n;
                packed += outLen;
            }
            unsigned char digest[16];
            MD5_Final(digest, &md5);
            crcs ^= digest[0];
            fclose(f);
            files++;
        }
    }
    printf("floor: %llu files, %llu bytes, %llu packed (check %08X)\n", files, bytes, packed,
           unsigned(crcs));
    return 0;
}
