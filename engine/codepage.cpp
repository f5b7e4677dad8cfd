// codepage.cpp -- code page tables and the name conversions OS code page <-> UTF-8

#include "engine/codepage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/alloc.h"
#include "engine/types.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace {

struct CodeTable {
    uint32_t v[256];
};

// Every byte as the code point of its own value, with a few positions replaced.
constexpr CodeTable identityWith(std::initializer_list<std::pair<int, uint32_t>> changes)
{
    CodeTable t{};
    for (int i = 0; i < 256; ++i)
        t.v[i] = uint32_t(i);
    for (const auto &c : changes)
        t.v[c.first] = c.second;
    return t;
}

constexpr CodeTable iso8859_1 = identityWith({});
constexpr CodeTable iso8859_15 = identityWith({{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161},
                                               {0xB4, 0x017D}, {0xB8, 0x017E}, {0xBC, 0x0152},
                                               {0xBD, 0x0153}, {0xBE, 0x0178}});
constexpr CodeTable us_ascii = identityWith({{0x27, 0x2019}, {0x60, 0x2018}});
constexpr CodeTable utf_8 = identityWith({});

// 0x00..0x7F as themselves, 0x80..0xFF from high.
constexpr CodeTable asciiWith(const uint32_t (&high)[128])
{
    CodeTable t = identityWith({});
    for (int i = 0; i < 128; ++i)
        t.v[128 + i] = high[i];
    return t;
}

// IBM code page 437
constexpr CodeTable cp437 = asciiWith({
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
});

// IBM code page 850
constexpr CodeTable cp850 = asciiWith({
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
});

// Windows-1252; 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character (0)
constexpr CodeTable cp1252 = asciiWith({
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
});

// The active table. A position without a character (0) holds its own byte value in this working
// copy, so such a byte is stored as that code point and converts back to itself instead of
// ending the name.
CodeTable s_active;
const CodeTable *table_utf = nullptr;
// Whether table_utf keeps every ASCII byte as it is (each table here does): a name of ASCII
// bytes only is then its own conversion, both ways.
bool s_asciiSame = false;
char codepage_os[64];
char codepage_used[64];
char codepage_convertedto[64] = "UTF-8";

void copyText(char *dst, const char *src)
{
    std::snprintf(dst, 64, "%s", src);
}

// A new vuq_calloc string holding the `length` bytes at `bytes`.
char *newString(const char *bytes, size_t length, const char *label)
{
    char *out = static_cast<char *>(vuq_calloc(length + 1, 1, label));
    if (out == nullptr)
        vuq_outOfMemoryf("%s: couldn't allocate memory\n", label);
    std::memcpy(out, bytes, length);
    return out;
}

char *newString(const std::string &text, const char *label)
{
    return newString(text.data(), text.size(), label);
}

// The copy of a name of ASCII bytes only that converts to itself; none when it has other bytes
// or the table changes ASCII. Names are converted for every file and chapter entry: most of
// them are plain ASCII.
char *asciiCopy(const char *name, const char *label)
{
    if (!s_asciiSame)
        return nullptr;
    size_t n = 0;
    for (; name[n] != 0; ++n)
        if ((unsigned char)name[n] >= 0x80)
            return nullptr;
    return newString(name, n, label);
}

void appendUTF8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 + ((cp >> 6) & 0x1F));
        out += char(0x80 + (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 + ((cp >> 12) & 0x0F));
        out += char(0x80 + ((cp >> 6) & 0x3F));
        out += char(0x80 + (cp & 0x3F));
    } else {
        out += char(0xF0 + ((cp >> 18) & 0x07));
        out += char(0x80 + ((cp >> 12) & 0x3F));
        out += char(0x80 + ((cp >> 6) & 0x3F));
        out += char(0x80 + (cp & 0x3F));
    }
}

// Decode one character at p (never past the terminator); returns its code point and sets *used
// to the bytes taken. Following bytes give their low six bits whatever their high bits are; a
// sequence cut short by the terminator gives its first byte alone.
uint32_t decodeOne(const unsigned char *p, int *used)
{
    unsigned b = p[0];
    int more;
    uint32_t cp;
    if (b <= 0xC0) {
        *used = 1;
        return b;
    } else if (b <= 0xDF) {
        more = 1;
        cp = b & 0x1F;
    } else if (b <= 0xEF) {
        more = 2;
        cp = b & 0x0F;
    } else {
        more = 3;
        cp = b & 0x07;
    }
    for (int i = 1; i <= more; ++i) {
        if (p[i] == 0) {
            *used = 1;
            return b;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    *used = more + 1;
    return cp;
}

// The byte of a code point in the active table, or -1. Code point 0 (an overlong form such as
// E0 80 80 in a damaged name) has no byte: a terminator inside the name would cut it short.
int findByte(uint32_t cp)
{
    if (cp == 0)
        return -1;
    if (cp <= 0xFF && table_utf->v[cp] == cp)
        return int(cp);
    for (int i = 255; i >= 0; --i)
        if (table_utf->v[i] == cp)
            return i;
    return -1;
}

void dumpBytes(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
        std::printf("%2x ", *p);
    std::printf("\n");
}

} // namespace

void vuq_utf8_inittables(char *codepage)
{
    int level = vuq_getDebugLevel();
    if (level > 4) {
        std::printf("vuq_utf8_inittables - startup\n");
        std::fflush(stdout);
    }
    if (codepage == nullptr) {
        std::fprintf(stderr, "vuq_utf8_inittables: error: codepage is NULL\n");
        std::fflush(stderr);
        std::exit(VUQ_MSG_NULL);
    }
    copyText(codepage_os, codepage);
    copyText(codepage_convertedto, "UTF-8");
    if (level > 4) {
        std::printf("vuq_utf8_createUTF8: Current OS codepage '%s'\n", codepage);
        std::fflush(stdout);
    }
    for (char *p = codepage; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = char(*p - 'a' + 'A');
    char *set = std::strchr(codepage, '.');
    set = set != nullptr ? set + 1 : codepage;
    if (char *at = std::strchr(codepage, '@'))
        *at = '\0';
    // The code set may lie behind an '@' that is now the terminator: it is then empty.
    if (set > codepage + std::strlen(codepage))
        set = codepage + std::strlen(codepage);
    if (level > 4) {
        std::printf(" -> '%s'\n", set);
        std::fflush(stdout);
    }
    if (level > 0) {
        std::printf("current OS codepage assumed to '%s'\n\n", set);
        std::fflush(stdout);
    }

    struct Row {
        const char *set;
        const CodeTable *table;
        const char *used;
        const char *line;
    };
    static const Row rows[] = {
        {"ISO-8859-1", &iso8859_1, "ISO-8859-1", "vuq_utf8_inittables: using table for codepage 'iso8859-1'\n"},
        {"ISO-8859-15", &iso8859_15, "ISO-8859-15", "vuq_utf8_inittables: using table for codepage 'iso8859-15'\n"},
        {"US-ASCII", &us_ascii, "US-ASCII", "vuq_utf8_inittables: using table for codepage 'us-ascii'\n"},
        {"CP437", &cp437, "CP437", "vuq_utf8_inittables: using table for codepage 'cp437'\n"},
        {"CP850", &cp850, "CP850", "vuq_utf8_inittables: using table for codepage 'cp850'\n"},
        {"CP1004", &cp1252, "CP1252", "vuq_utf8_inittables: using table 'cp1252' for codepage 'cp1004'\n"},
        {"CP1252", &cp1252, "CP1252", "vuq_utf8_inittables: using table for codepage 'cp1252'\n"},
        {"UTF-8", &utf_8, "UTF-8", "vuq_utf8_inittables: using table for codepage 'utf-8'\n"},
    };
    const Row *found = nullptr;
    for (const Row &row : rows)
        if (std::strcmp(set, row.set) == 0) {
            found = &row;
            break;
        }
    if (found != nullptr) {
        if (found->table == &cp1252 && std::strcmp(found->set, "CP1004") == 0) {
            std::printf("Warning: codepage 'CP1004' not yet implemented, therefore using 'cp1252' instead.\n\n");
            std::fflush(stdout);
        }
        if (level > 4) {
            std::printf("%s", found->line);
            std::fflush(stdout);
        }
        s_active = *found->table;
        for (int i = 1; i < 256; ++i)
            if (s_active.v[i] == 0)
                s_active.v[i] = uint32_t(i);
        table_utf = &s_active;
        s_asciiSame = true;
        for (uint32_t i = 1; i < 0x80; ++i)
            if (s_active.v[i] != i)
                s_asciiSame = false;
        copyText(codepage_used, found->used);
    } else {
        copyText(codepage_convertedto, set);
        table_utf = nullptr;
        s_asciiSame = false;
        codepage_used[0] = '\0';
        std::printf("Warning: no codepage found or codepage not implemented here.\n");
        std::printf("         Therefore no conversion to/from UTF-8 possible.\n\n");
        std::fflush(stdout);
        if (level > 4) {
            std::printf("vuq_utf8_inittables: codepage '%s' not implemented, therefore no conversion from/to UTF-8\n",
                        set);
            std::fflush(stdout);
        }
    }
    if (level > 4) {
        std::printf("vuq_utf8_inittables - finished\n");
        std::fflush(stdout);
    }
}

char *vuq_utf8_getConvertedCP()
{
    return codepage_convertedto;
}

char *vuq_utf8_createStringUTF8(const char *name)
{
    int level = vuq_getDebugLevel();
    if (level > 5) {
        std::printf("vuq_utf8_createUTF8 - startup\n");
        std::fflush(stdout);
    }
    if (table_utf == nullptr) {
        if (level > 4) {
            std::printf("vuq_utf8_createUTF8: no conversion table set -> return NULL\n");
            std::fflush(stdout);
        }
        return nullptr;
    }
    if (name == nullptr)
        return nullptr;
    if (level <= 5)
        if (char *same = asciiCopy(name, "vuq_utf8_createStringUTF8"))
            return same;
    std::string out;
    out.reserve(std::strlen(name) * 2 + 1);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        uint32_t cp = table_utf->v[*p];
        if (level > 7)
            std::printf("vuq_utf8_createUTF8: original char: '%2x', UTF-8 char: '%4lX'\n", *p, (unsigned long)cp);
        appendUTF8(out, cp);
    }
    if (level > 7)
        std::fflush(stdout);
    if (level > 6) {
        std::printf("filename with codepage '%s':\n", vuq_osdep_getCodepage());
        dumpBytes(name);
        std::printf("filename with codepage 'UTF-8':\n");
        dumpBytes(out.c_str());
        std::fflush(stdout);
    }
    char *result = newString(out, "vuq_utf8_createStringUTF8");
    if (level > 5) {
        std::printf("vuq_utf8_createUTF8 - finished\n");
        std::fflush(stdout);
    }
    return result;
}

char *vuq_utf8_createStringCP(const char *utf8)
{
    int level = vuq_getDebugLevel();
    if (level > 5) {
        std::printf("vuq_utf8_createCP - startup\n");
        std::fflush(stdout);
    }
    if (table_utf == nullptr) {
        if (level > 4) {
            std::printf("vuq_utf8_createStringCP: no conversion table set -> return NULL\n");
            std::fflush(stdout);
        }
        return nullptr;
    }
    if (utf8 == nullptr)
        return nullptr;
    if (level <= 4)
        if (char *same = asciiCopy(utf8, "vuq_utf8_createStringCP"))
            return same;
    std::string out;
    out.reserve(std::strlen(utf8) + 1);
    bool escaped = false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    while (*p != 0) {
        int used = 1;
        uint32_t cp = decodeOne(p, &used);
        p += used;
        int byte = findByte(cp);
        if (byte >= 0) {
            if (escaped)
                out += '_';
            out += char(byte);
            escaped = false;
        } else {
            if (!escaped)
                out += '_';
            char hex[16];
            std::snprintf(hex, sizeof hex, "%%%lX", (unsigned long)cp);
            out += hex;
            escaped = true;
        }
        if (level > 7)
            std::printf("vuq_utf8_createCP: UTF-8 char: '%4lx', original char: '%2X'\n", (unsigned long)cp,
                        unsigned(byte));
    }
    if (level > 7) {
        std::printf("filename with codepage 'UTF-8':\n");
        dumpBytes(utf8);
        std::printf("filename with codepage '%s':\n", vuq_osdep_getCodepage());
        dumpBytes(out.c_str());
        std::fflush(stdout);
    }
    char *result = newString(out, "vuq_utf8_createStringCP");
    if (level > 4) {
        std::printf("vuq_utf8_createCP - finished\n");
        std::fflush(stdout);
    }
    return result;
}
