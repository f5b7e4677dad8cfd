// fuzz_restore.cpp -- libFuzzer target: what the extract tool does with a stored name and a stored extended attribute list
//
// Input: a stored file name (up to the first zero byte, as the file entry reader takes it), then
// optionally "VUQFUZZ|" and a stored extended attribute list (seeds: corpus/restore/).
// The name is turned into its OS form and its restore path below a target, which must never
// lead outside the target: no component of the path behind the target may be "..", none may be
// empty or ".", and it may not begin at the root. The list is restored as the extract tool
// restores it, onto a fresh file of this process, from direct extra data of an entry.

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "engine/alloc.h"
#include "engine/fileentry.h"
#include "engine/types.h"
#include "platform/os2/paths.h"
#include "platform/osdep.h"
#include "tests/fuzz/harness.h"

namespace {

char *copyText(const uint8_t *data, size_t size)
{
    auto *text = static_cast<char *>(vuq_calloc(size + 1, 1, "name"));
    std::memcpy(text, data, size);
    return text;
}

[[noreturn]] void escaped(const char *name, const std::string &full)
{
    std::fprintf(stderr, "fuzz_restore: name '%s' gives the restore path '%s' outside the target\n", name,
                 full.c_str());
    std::abort();
}

void checkName(const uint8_t *data, size_t size, const std::string &target)
{
    vuq_file_entry entry{};
    entry.filenameUTF8 = copyText(data, size);
    entry.lenUTF8 = uint16_t(std::strlen(entry.filenameUTF8));
    vuq_fe_makeFilenameCP(&entry);
    // Static: an exit of the engine jumps past the destructors of locals.
    static vuq_os2_restorepath path;
    path = vuq_os2_restorepath{};
    if (vuq_os2_makeRestorePath(&entry, target.c_str(), path) != 0)
        return;
    if (path.full.compare(0, path.prefix.size(), path.prefix) != 0)
        escaped(entry.filenameExt, path.full);
    std::string rest = path.full.substr(path.prefix.size());
    if (rest.empty() || rest[0] == '/')
        escaped(entry.filenameExt, path.full);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string component = rest.substr(start, end - start);
        if (component == "..")
            escaped(entry.filenameExt, path.full);
        start = end + 1;
    }
    for (const std::string &c : path.components)
        if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos)
            escaped(entry.filenameExt, path.full);
}

void restoreList(const uint8_t *data, size_t size, const std::string &target)
{
    if (size > 0xFFFF - VUQ_EXTRAHEADER_SIZE)
        size = 0xFFFF - VUQ_EXTRAHEADER_SIZE;
    static const std::string file = target + "/f";
    unlink(file.c_str());
    int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
        return;
    close(fd);

    auto *header = static_cast<vuq_extra_header *>(vuq_calloc(1, sizeof(vuq_extra_header), "header"));
    header->type = VUQ_EXTRATYPE_OS2EA;
    header->length = uint16_t(VUQ_EXTRAHEADER_SIZE + size);
    header->lenOri = uint32_t(size);
    header->crc32 = uint32_t(crc32(0, data, uInt(size)));
    header->pData = reinterpret_cast<unsigned char *>(copyText(data, size));
    vuq_file_entry entry{};
    entry.filenameUTF8 = copyText(reinterpret_cast<const uint8_t *>("f"), 1);
    entry.lenUTF8 = 1;
    entry.filenameExt = copyText(reinterpret_cast<const uint8_t *>("f"), 1);
    entry.lenExt = 1;
    entry.flags = VUQ_FEFLAG_EXTRADATA;
    entry.noOfExtraHeaders = 1;
    entry.lenExtra = header->length;
    entry.pExtraHeader = header;
    char message[512] = "restored";
    vuq_osdep_setExtraData(&entry, target.c_str(), nullptr, 0, message);
}

void restore(const uint8_t *data, size_t size)
{
    static std::string target;
    if (target.empty()) {
        target = vuqfuzz::scratchDir() + "/restore";
        mkdir(target.c_str(), 0700);
    }
    const uint8_t *name, *list;
    size_t nameSize, listSize;
    vuqfuzz::splitInput(data, size, &name, &nameSize, &list, &listSize);
    const void *zero = std::memchr(name, 0, nameSize);
    if (zero != nullptr)
        nameSize = size_t(static_cast<const uint8_t *>(zero) - name);
    checkName(name, nameSize, target);
    if (list != data + size)
        restoreList(list, listSize, target);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vuqfuzz::initOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VUQFUZZ_RUN(restore(data, size));
    return 0;
}
