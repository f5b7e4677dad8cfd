// fuzz_datafile.cpp -- libFuzzer target: an archive with its data files, read the way the tools read it
//
// The input is the main file, then "VUQFUZZ|" and data file 1, optionally again "VUQFUZZ|" and
// data file 2 (seeds: corpus/datafile/). They are written as "fz.vuq", "fz.vuq_0001" and
// "fz.vuq_0002" into a directory of this process, and the archive walk runs with its data files:
// their heads checked, their blocks read.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/walk.h"

namespace {

bool writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool good = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && good;
}

void readArchive(const uint8_t *data, size_t size)
{
    static std::string dir;
    if (dir.empty()) {
        dir = vuqfuzz::scratchDir() + "/df";
        mkdir(dir.c_str(), 0700);
    }
    const uint8_t *main, *rest, *df1, *df2;
    size_t mainSize, restSize, df1Size, df2Size;
    vuqfuzz::splitInput(data, size, &main, &mainSize, &rest, &restSize);
    vuqfuzz::splitInput(rest, restSize, &df1, &df1Size, &df2, &df2Size);
    // Static: an exit of the engine jumps past the destructors of locals.
    static const std::string mainPath = dir + "/fz.vuq";
    static const std::string df1Path = dir + "/fz.vuq_0001";
    static const std::string df2Path = dir + "/fz.vuq_0002";
    std::remove(df1Path.c_str());
    std::remove(df2Path.c_str());
    if (!writeFile(mainPath, main, mainSize))
        return;
    if (rest != data + size && !writeFile(df1Path, df1, df1Size))
        return;
    if (df2 != rest + restSize && !writeFile(df2Path, df2, df2Size))
        return;
    FILE *archive = std::fopen(mainPath.c_str(), "rb");
    if (archive == nullptr)
        return;
    vuqfuzz::adoptStream(archive);
    vuqfuzz::walkArchive(archive, mainPath.c_str(), true);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vuqfuzz::initOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VUQFUZZ_RUN(readArchive(data, size));
    return 0;
}
