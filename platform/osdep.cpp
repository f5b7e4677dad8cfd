// osdep.cpp -- the portable part of the vuq_osdep_ interface: start and end, split, name forms,
// matching, attribute map, truncation, removal, size refresh, sleeping, identification, timer, lock

#include "platform/osdep.h"

#include <cstdio>
#include <cstring>

#include "engine/alloc.h"
#include "engine/util.h"
#include "engine/wildcard.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"

namespace {

char s_osText[64];
char s_codepageCache[64];

// A vuq_calloc copy of text lower-cased by the case tables. '/' is the only separator here: a
// '\' is a byte of a name like any other and matches only itself.
char *matchCopy(const char *text, const char *label)
{
    size_t len = std::strlen(text);
    char *copy = static_cast<char *>(
        vuq_callocOrExit(len + 1, 1, label, "vuq_osdep_matchFilename: couldn't allocate memory for strings\n"));
    std::memcpy(copy, text, len);
    return vuq_os2_StringLower(copy);
}

} // namespace

void vuq_osdep_init()
{
    vuq_os2_init_upper();
}

void vuq_osdep_done()
{
}

int vuq_osdep_split(const char *path, char *dir, char *wildcard)
{
    return vuq_os2_split(path, dir, wildcard);
}

int vuq_osdep_truncate(const char *path, int64_t length)
{
    return vuq_os2_truncate(path, length);
}

int vuq_osdep_removeFile(const char *path)
{
    return vuq_host_remove(path);
}

void vuq_osdep_setFileSize64(vuq_file_entry *entry)
{
    vuq_os2_setFileSize64(entry);
}

uint32_t vuq_osdep_mapVuqAttributes2OS(uint32_t attributes)
{
    uint32_t mapped = vuq_os2_vuqattr2os2attr(attributes);
    if (vuq_getDebugLevel() > 6)
        std::fprintf(stderr, "vuq_osdep_mapVuqAttributes2OS: attributes: old %lX, new %lX\n",
                     (unsigned long)attributes, (unsigned long)mapped);
    std::fflush(stdout);
    return mapped;
}

char *vuq_osdep_makeIntFileName(const char *name)
{
    return vuq_os2_makeIntFileName(name);
}

char *vuq_osdep_makeExtFileName(const char *name)
{
    return vuq_os2_makeExtFileName(name);
}

void vuq_osdep_sleep(uint32_t millis)
{
    vuq_os2_sleep(millis);
}

int vuq_osdep_matchFilename(const char *mask, const char *name)
{
    if (mask == nullptr || name == nullptr) {
        std::printf("vuq_osdep_matchFilename: Error: NULL argument\n");
        std::fflush(stdout);
        return 0;
    }
    char *maskCopy = matchCopy(mask, "vuq_osdep_matchFilename: lower case mask");
    char *nameCopy = matchCopy(name, "vuq_osdep_matchFilename: lower case name");
    bool trace = vuq_getDebugLevel() > 6 && std::strcmp(mask, "*") != 0;
    if (trace) {
        std::printf("vuq_osdep_matchFilename: before: mask '%s', file '%s'\n", mask, name);
        std::printf("vuq_osdep_matchFilename: after:  mask '%s', file '%s'\n", maskCopy, nameCopy);
        std::printf("vuq_osdep_matchFilename: testing mask '%s' against file '%s' -> ", maskCopy, nameCopy);
        std::fflush(stdout);
    }
    int result = wildcardfit(maskCopy, nameCopy);
    if (trace) {
        std::printf("%d\n", result);
        std::fflush(stdout);
    }
    vuq_free(maskCopy);
    vuq_free(nameCopy);
    return result;
}

char *vuq_osdep_getOS()
{
    std::snprintf(s_osText, sizeof s_osText, "%s", vuq_os2_GetOS2Version());
    return s_osText;
}

char *vuq_osdep_getCodepage()
{
    if (s_codepageCache[0] != '\0')
        return s_codepageCache;
    std::snprintf(s_codepageCache, sizeof s_codepageCache, "%s", vuq_os2_getCodepage());
    return s_codepageCache;
}

uint64_t vuq_osdep_getPreciseTime()
{
    return vuq_host_monotonicMicros();
}

void vuq_osdep_version_local()
{
    vuq_os2_version_local();
}

int vuq_osdep_lockFile(FILE *stream, int exclusive)
{
    // A host result like every other of this call: a VUQ_MSG_ code here would read as an errno.
    if (stream == nullptr)
        return -VUQ_HOST_EINVAL;
    return vuq_host_lockStream(stream, exclusive);
}
