// md5_bench.cpp -- MD5 throughput of the engine against OpenSSL's MD5 on the same 256 MiB
//
// Usage: md5_bench [MiB]. Both digests are computed over one buffer of pseudo-random bytes, fed
// whole and in pieces of the default block size (61440 bytes, as the archive tool feeds a file);
// the best of five rounds counts. Exit status 1 when the digests differ.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "engine/md5.h"
#include "engine/types.h"

uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

namespace {

using Clock = std::chrono::steady_clock;

void oursDigest(const std::vector<unsigned char> &data, size_t piece, unsigned char out[16])
{
    vuq_md5_context ctx;
    MD5_Initialize(&ctx);
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        size_t n = data.size() - pos < piece ? data.size() - pos : piece;
        MD5_Update(&ctx, data.data() + pos, uint32_t(n));
    }
    MD5_Final(out, &ctx);
}

void opensslDigest(const std::vector<unsigned char> &data, size_t piece, unsigned char out[16])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        size_t n = data.size() - pos < piece ? data.size() - pos : piece;
        EVP_DigestUpdate(ctx, data.data() + pos, n);
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
}

template <typename F> double bestSeconds(F f, int rounds)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 256;
    if (mib == 0)
        mib = 256;
    std::vector<unsigned char> data(mib << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (unsigned char &b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = (unsigned char)(x >> 24);
    }

    int status = 0;
    const size_t pieces[] = {data.size(), 61440};
    for (size_t piece : pieces) {
        unsigned char a[16], b[16];
        double tOurs = bestSeconds([&] { oursDigest(data, piece, a); }, 5);
        double tSsl = bestSeconds([&] { opensslDigest(data, piece, b); }, 5);
        bool same = std::memcmp(a, b, 16) == 0;
        double mbOurs = double(mib) / tOurs, mbSsl = double(mib) / tSsl;
        std::printf("%zu MiB in pieces of %zu bytes: engine %.1f MiB/s, OpenSSL %.1f MiB/s, ratio %.3f, digests %s\n",
                    mib, piece, mbOurs, mbSsl, mbOurs / mbSsl, same ? "equal" : "DIFFER");
        if (!same)
            status = 1;
    }
    return status;
}
