// system.cpp -- system services of the platform layer: case tables, code page and system texts,
// attribute maps, truncation, size refresh, build line, path split, name forms, sleeping

#include <cstdio>
#include <cstring>

#include "engine/types.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/osdep.h"

namespace {

// Keeps the Linux side of the system services: byte-wise case tables, system texts, attribute
// masks, path splitting and a few thin calls into the vuq_host_ layer. The case functions share
// two 256-entry tables that are built on first use, or earlier when vuq_osdep_init asks for them.
// Texts and names are handed out as pointers into static buffers, so a result lasts until the same
// function runs again, and nothing here takes a lock.
unsigned char s_upper[256];
unsigned char s_lower[256];
int s_tablesBuilt = 0;

// One buffer for each name form, so a caller can hold an internal and an external name at the same
// time; a second call for the same form overwrites the first result.
char pFileInt[VUQ_OSDEP_NAMEBUF];
char pFileExt[VUQ_OSDEP_NAMEBUF];
char s_os2ver[64];
char s_codepage[64];

void ensureTables()
{
    if (s_tablesBuilt == 0)
        vuq_os2_init_upper();
}

void startLine(const char *name)
{
    if (vuq_getDebugLevel() > 4) {
        std::printf("%s - startup\n", name);
        std::fflush(stdout);
    }
}

void finishLine(const char *name)
{
    if (vuq_getDebugLevel() > 4) {
        std::printf("%s - finished\n", name);
        std::fflush(stdout);
    }
}

// Copy a name into one of the two name-form buffers; Linux has one form, so nothing is turned.
char *copyName(char *buffer, const char *name, const char *who)
{
    if (name == nullptr) {
        std::fprintf(stderr, "%s: Error: name is NULL\n", who);
        std::fflush(stderr);
        return nullptr;
    }
    size_t len = std::strlen(name);
    // The terminator has to fit too, so the longest name accepted is VUQ_OSDEP_NAMEBUF - 1 bytes.
    // A refused name leaves the buffer with its previous text.
    if (len >= size_t(VUQ_OSDEP_NAMEBUF)) {
        std::fprintf(stderr, "%s: Error: name of %lu bytes is too long\n", who, (unsigned long)len);
        std::fflush(stderr);
        return nullptr;
    }
    if (vuq_getDebugLevel() > 6) {
        std::printf("%s: before conversion: '%s'\n", who, name);
        std::fflush(stdout);
    }
    std::memcpy(buffer, name, len + 1);
    if (vuq_getDebugLevel() > 6) {
        std::printf("%s:  after conversion: '%s'\n", who, buffer);
        std::fflush(stdout);
    }
    return buffer;
}

// Toolchain and target texts of the build line.
#if defined(__clang__)
const char *const TOOLCHAIN = "clang ";
const char *const TOOLCHAIN_VERSION = __clang_version__;
#elif defined(__GNUC__)
const char *const TOOLCHAIN = "GCC ";
const char *const TOOLCHAIN_VERSION = __VERSION__;
#else
const char *const TOOLCHAIN = "C++ ";
const char *const TOOLCHAIN_VERSION = "compiler";
#endif

#if defined(__x86_64__)
const char *const TARGET_DETAIL = " (x86_64)";
#elif defined(__i386__)
const char *const TARGET_DETAIL = " (i386)";
#elif defined(__aarch64__)
const char *const TARGET_DETAIL = " (aarch64)";
#elif defined(__arm__)
const char *const TARGET_DETAIL = " (arm)";
#elif defined(__riscv)
const char *const TARGET_DETAIL = " (riscv)";
#elif defined(__powerpc64__)
const char *const TARGET_DETAIL = " (ppc64)";
#else
const char *const TARGET_DETAIL = " (unknown machine)";
#endif

} // namespace

// ---- case tables ----

void vuq_os2_init_upper()
{
    s_tablesBuilt = 1;
    for (int i = 0; i < 256; ++i) {
        // Both tables start as the identity, so a code without a case partner maps to itself. The
        // inverse loop below relies on this to tell a free slot from a taken one.
        s_upper[i] = (unsigned char)i;
        s_lower[i] = (unsigned char)i;
    }
    vuq_host_upperCaseMap(s_upper);
    // The lower-case table is the inverse; of several codes with one upper-case form the lowest wins.
    for (int i = 0; i < 256; ++i) {
        // If 0x61 and 0x91 both had the upper-case form 0x41, i = 0x61 would fill s_lower[0x41];
        // at i = 0x91 that slot no longer holds its own index and is left alone.
        unsigned char u = s_upper[i];
        if (u != i && s_lower[u] == u)
            s_lower[u] = (unsigned char)i;
    }
    // Runs last so that the ASCII letters get their ASCII partners whatever code the loop above
    // put there.
    for (int c = 'A'; c <= 'Z'; ++c)
        s_lower[c] = (unsigned char)(c - 'A' + 'a');
}

int IsLower(int c)
{
    ensureTables();
    if (c < 0 || c > 255)
        return 0;
    // A code is lower case when the table changes it; 0xE1 counts as lower case even if the table
    // maps it to itself.
    return (s_upper[c] != c || c == 0xE1) ? 1 : 0;
}

int IsUpper(int c)
{
    ensureTables();
    if (c < 0 || c > 255)
        return 0;
    return s_lower[c] != c ? 1 : 0;
}

int ToLower(int c)
{
    ensureTables();
    // The cast turns a negative char into its byte value, so -28 reads entry 228.
    // vuq_os2_StringLower depends on it, as it passes plain chars; IsLower and IsUpper answer 0
    // for negative values instead.
    return s_lower[(unsigned char)c];
}

int ToUpper(int c)
{
    ensureTables();
    return s_upper[(unsigned char)c];
}

// Lowers the text in place, one byte for one byte, so the length stays the same and the returned
// pointer is the argument.
char *vuq_os2_StringLower(char *text)
{
    if (text == nullptr)
        return nullptr;
    for (char *p = text; *p != '\0'; ++p)
        *p = char(ToLower(*p));
    return text;
}

// ---- code page and system texts ----

char *vuq_os2_getCodepage()
{
    if (vuq_host_codeset(s_codepage, sizeof s_codepage) != 0) {
        // An empty text reports the failure; vuq_osdep_getCodepage does not cache an empty text,
        // so its next call asks again.
        s_codepage[0] = '\0';
        return s_codepage;
    }
    if (vuq_getDebugLevel() > 2) {
        std::printf("codepage is '%s'\n", s_codepage);
        std::fflush(stdout);
    }
    return s_codepage;
}

char *vuq_os2_GetOS2Version()
{
    char release[128];
    char machine[128];
    int rc = vuq_host_systemName(release, sizeof release, machine, sizeof machine);
    if (rc != 0) {
        std::printf("Error! uname returned %d.\n", rc);
        s_os2ver[0] = '\0';
        return s_os2ver;
    }
    // At most 48 characters, like every system text of the banner.
    char full[300];
    std::snprintf(full, sizeof full, "Linux %s (%s)", release, machine);
    size_t len = std::strlen(full);
    // The cut may fall inside the machine name: a release of 40 characters with "x86_64" gives 55,
    // and the 48 kept end just after the opening parenthesis.
    if (len > 48)
        len = 48;
    std::memcpy(s_os2ver, full, len);
    s_os2ver[len] = '\0';
    return s_os2ver;
}

// ---- attribute maps, truncation, size refresh ----

uint32_t vuq_os2_vuqattr2os2attr(uint32_t attributes)
{
    // Bits outside these five are dropped. The reverse map uses the same mask, so mapping there
    // and back loses nothing more.
    return attributes & (VUQ_ATTR_READONLY | VUQ_ATTR_HIDDEN | VUQ_ATTR_SYSTEM | VUQ_ATTR_DIRECTORY |
                         VUQ_ATTR_ARCHIVE);
}

uint32_t vuq_os2_os2attr2vuqattr(uint32_t attributes)
{
    return attributes & (VUQ_ATTR_READONLY | VUQ_ATTR_HIDDEN | VUQ_ATTR_SYSTEM | VUQ_ATTR_DIRECTORY |
                         VUQ_ATTR_ARCHIVE);
}

int vuq_os2_truncate(const char *path, int64_t length)
{
    // The C library's result: 0, or -1 (errno still holds the reason, as nothing ran since).
    return vuq_host_truncate(path, length) == 0 ? 0 : -1;
}

void vuq_os2_setFileSize64(vuq_file_entry *entry)
{
    startLine("vuq_os2_setFileSize64");
    // Linux sizes are 64-bit already: take the size of the regular file the entry names.
    if (entry != nullptr && entry->filenameExt != nullptr) {
        vuq_host_status st;
        // When the status cannot be read or the entry is not a regular file, lenOri keeps its
        // earlier value.
        if (vuq_host_lstat(entry->filenameExt, &st) == 0 && st.kind == VUQ_HOST_KIND_FILE)
            entry->lenOri = st.size;
    }
    finishLine("vuq_os2_setFileSize64");
}

void vuq_os2_version_local()
{
    // __DATE__ is the day this source file was compiled, so a partial rebuild that skips it still
    // prints the earlier day.
    std::printf("Compiled with %s%s for %s%s%s%s.\n\n", TOOLCHAIN, TOOLCHAIN_VERSION, "Linux", TARGET_DETAIL,
                " on ", __DATE__);
}

// ---- path split and name forms ----

int vuq_os2_split(const char *path, char *dir, char *wildcard)
{
    int level = vuq_getDebugLevel();
    // Both results are emptied before any check, so a failed call leaves empty strings. For the
    // same reason path must not share memory with either buffer.
    if (dir != nullptr)
        dir[0] = '\0';
    if (wildcard != nullptr)
        wildcard[0] = '\0';
    if (path == nullptr || dir == nullptr || wildcard == nullptr) {
        std::fprintf(stderr, "vuq_os2_split: Error: NULL argument\n");
        std::fflush(stderr);
        return -1;
    }
    if (level > 4)
        std::printf("vuq_os2_split: path+file '%s' -> ", path);
    char copy[296];
    size_t len = std::strlen(path);
    // Paths of up to 295 bytes pass. Without a separator the whole path goes to wildcard, so that
    // buffer needs 296 bytes to take every accepted path.
    if (len >= sizeof copy) {
        // Puts out the unfinished trace line before the error message appears on stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "vuq_os2_split: Error: path of %lu bytes is too long\n", (unsigned long)len);
        std::fflush(stderr);
        return -1;
    }
    std::memcpy(copy, path, len + 1);
    // '/' is the only separator on Linux; a separator behind the first wildcard character belongs
    // to the wildcard.
    char *sep = nullptr;
    for (char *p = copy; *p != '\0' && *p != '*' && *p != '?' && *p != '['; ++p)
        if (*p == '/')
            sep = p;
    if (sep == nullptr) {
        std::strcpy(dir, ".");
        std::memcpy(wildcard, copy, len + 1);
    } else {
        *sep = '\0';
        std::strcpy(wildcard, sep + 1);
        // The separator was the first byte, as in "/x": the directory is the root, not an empty
        // name.
        if (copy[0] == '\0')
            std::strcpy(dir, "/");
        else
            std::strcpy(dir, copy);
    }
    if (level > 4)
        std::printf("vuq_os2_split: path '%s', wildcard '%s'\n", dir, wildcard);
    std::fflush(stdout);
    return 0;
}

char *vuq_os2_makeIntFileName(const char *name)
{
    return copyName(pFileInt, name, "vuq_os2_makeIntFileName");
}

char *vuq_os2_makeExtFileName(const char *name)
{
    return copyName(pFileExt, name, "vuq_os2_makeExtFileName");
}

// ---- sleeping ----

void vuq_os2_sleep(uint32_t millis)
{
    if (vuq_getDebugLevel() > 4)
        std::printf("vuq_os2_sleep: now waiting for %d milliseconds\n", int(millis));
    // Flushed at every debug level, so that output still buffered is visible during the wait and
    // not only after it.
    std::fflush(stdout);
    vuq_host_sleepMillis(millis);
}
