// blocks_bench.cpp -- block store throughput (CRC-32, packing, deduplication lookup) beside
// zlib compress2 + crc32 alone on the same bytes, printed as a ratio
//
// Usage: blocks_bench [MiB]   (default 256). Mixed data: text-like and random blocks, every
// eighth block repeating an earlier one, so the lookup also reads stored bytes back.
// Blocks found new are written to a scratch main file outside the timed part. Both ways run on
// each block in turn; the round with the median ratio of three is reported.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "engine/blocks.h"
#include "engine/datafiles.h"
#include "engine/records.h"
#include "engine/types.h"
#include "engine/util.h"

uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<unsigned char> mixedData(size_t size, uint32_t blockSize)
{
    static const char *words[] = {"archive ", "chapter ", "block ", "the ", "file ", "entry ",
                                  "of ", "data ", "stored ", "once ", "backup ", "\n"};
    std::vector<unsigned char> data(size);
    std::mt19937 gen(42);
    const size_t blocks = (size + blockSize - 1) / blockSize;
    for (size_t i = 0; i < blocks; i++) {
        unsigned char *p = data.data() + i * blockSize;
        size_t n = std::min<size_t>(blockSize, size - i * blockSize);
        if (i % 8 == 7 && i >= 5 && n == blockSize) {
            memcpy(p, p - 5 * (size_t)blockSize, n); // repeats an earlier block
        } else if (i % 3 == 0) {
            for (size_t k = 0; k < n; k++)
                p[k] = (unsigned char)gen();
        } else {
            size_t k = 0;
            while (k < n) {
                const char *w = words[gen() % 12];
                size_t len = std::min(strlen(w), n - k);
                memcpy(p + k, w, len);
                k += len;
            }
        }
    }
    return data;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mib = argc > 1 ? (size_t)atol(argv[1]) : 256;
    const uint32_t blockSize = 61440;
    const int level = 5;
    currBlockSize = blockSize;
    currCompression = level;
    vuq_setBlockSize((uint16_t)blockSize);
    vuq_setCompression((uint16_t)level);

    const size_t size = mib << 20;
    const std::vector<unsigned char> data = mixedData(size, blockSize);
    const size_t nblocks = (size + blockSize - 1) / blockSize;
    std::vector<unsigned char> zip(blockSize + VUQ_BLOCK_BUFFER_EXTRA);

    char path[] = "/tmp/vuq_blocks_bench_XXXXXX.vuq";
    int fd = mkstemps(path, 4);
    if (fd < 0) {
        perror("mkstemps");
        return 1;
    }
    close(fd);
    FILE *mainStream = fopen(path, "w+b");
    setvbuf(mainStream, nullptr, _IOFBF, 16384);
    vuq_archive_chunk archive = {};
    vuq_df_init(&archive, mainStream, path);

    // Both ways run on each block in turn (alternating which goes first), so that a changing
    // machine load or a warm cache favours neither.
    std::vector<double> ratios, zlibTimes, storeTimes, writeTimes;
    unsigned long zipped = 0, found = 0;
    for (int round = 0; round < 3; round++) {
        fseek(mainStream, 0, SEEK_SET);
        if (ftruncate(fileno(mainStream), 0) != 0)
            return 1;
        std::vector<unsigned char> head(VUQ_FIRST_CHAPTER_POS, 0);
        fwrite(head.data(), 1, head.size(), mainStream);
        vuq_block_init(blockSize, level);
        std::vector<vuq_block_header> records(nblocks);
        clock_type::duration plain{}, store{}, writes{};
        unsigned long sum = 0;
        for (size_t i = 0; i < nblocks; i++) {
            const unsigned char *p = data.data() + i * blockSize;
            const uLong n = (uLong)std::min<size_t>(blockSize, size - i * blockSize);
            auto zlibAlone = [&]() {
                auto z0 = clock_type::now();
                volatile uLong crc = crc32(0, p, (uInt)n);
                (void)crc;
                uLongf out = (uLongf)zip.size();
                if (compress2(zip.data(), &out, p, n, level) != Z_OK)
                    exit(1);
                plain += clock_type::now() - z0;
                sum += out;
            };
            if (i % 2 == 0)
                zlibAlone();

            // The block store: CRC-32, vuq_block_compressblock, vuq_block_addBlockToTable.
            vuq_block_header *b = &records[i];
            *b = {};
            b->pOriData = const_cast<unsigned char *>(p);
            b->pZipData = zip.data();
            b->lenOri = (uint16_t)n;
            b->blockNo = (uint32_t)i;
            auto s0 = clock_type::now();
            b->crc32 = vuq_crc32(0, b->pOriData, b->lenOri);
            if (vuq_block_compressblock(b) != 0)
                return 1;
            int stored = vuq_block_addBlockToTable(b);
            auto s1 = clock_type::now();
            store += s1 - s0;
            if (!stored) {
                fseek(mainStream, 0, SEEK_END);
                b->dataFileNo = 0;
                if (vuq_io_writeBlockZipDataToFile(b, mainStream) != 0)
                    return 1;
                writes += clock_type::now() - s1;
            }
            if (i % 2 == 1)
                zlibAlone();
        }
        ratios.push_back(seconds(store) / seconds(plain));
        zlibTimes.push_back(seconds(plain));
        storeTimes.push_back(seconds(store));
        writeTimes.push_back(seconds(writes));
        zipped = sum;
        found = vuq_block_getBlocksSaved();
    }
    fclose(mainStream);
    remove(path);

    // The round with the median ratio is reported.
    std::vector<size_t> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratios[a] < ratios[b]; });
    const size_t m = order[1];
    const double best_zlib = zlibTimes[m], best_store = storeTimes[m], write_time = writeTimes[m];
    const double mb = (double)size / 1e6;
    printf("data: %zu MiB in %zu blocks of %u bytes (text-like, random, every 8th repeated), level %d\n",
           mib, nblocks, blockSize, level);
    printf("zlib compress2 + crc32      : %8.3f s  %8.1f MB/s  (%lu bytes packed)\n", best_zlib,
           mb / best_zlib, zipped);
    printf("block store pack + lookup   : %8.3f s  %8.1f MB/s  (%lu blocks found stored)\n", best_store,
           mb / best_store, found);
    printf("ratio block store / zlib    : %8.4f  (overhead %+.2f%%, target <= +3%%; median of %.4f %.4f %.4f)\n",
           ratios[m], (ratios[m] - 1.0) * 100.0, ratios[0], ratios[1], ratios[2]);
    printf("writing new blocks (untimed): %8.3f s\n", write_time);
    return 0;
}
