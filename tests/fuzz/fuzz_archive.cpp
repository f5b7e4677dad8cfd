// fuzz_archive.cpp -- libFuzzer target: a whole main file read the way the list, extract and archive tools read it
//
// The input is the main file of an archive (seeds: corpus/archive/). Data files are never
// present: a block in one is unreadable (fuzz_datafile covers them).

#include <cstdint>
#include <string>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/walk.h"

namespace {

void readArchive(const uint8_t *data, size_t size)
{
    FILE *archive = vuqfuzz::memoryStream(data, size);
    if (archive == nullptr)
        return;
    // No data file lies in that directory.
    static const std::string mainPath = vuqfuzz::scratchDir() + "/absent/fuzz.vuq";
    vuqfuzz::walkArchive(archive, mainPath.c_str(), false);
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
