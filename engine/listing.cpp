// listing.cpp -- listing lines of archive headers, chapters and file entries
//
// The raw lines are assembled in a growing string, not in a fixed line
// buffer: a script reading them relies on each field's length prefix, so a
// long name or comment is written whole rather than cut behind a prefix that
// claims its full length.

#include "engine/listing.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/util.h"

namespace {

// Text of a fixed-width record field, never read past the field.
template <size_t N>
std::string fieldText(const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte without a terminating NUL gives
    // exactly N characters, and a shorter text ends at its NUL.
    return std::string(field, strnlen(field, N));
}

// Formats a stored 32-bit time (unsigned seconds since 1970) as local time.
// false when the C library cannot convert it.
bool formatLocalTime(uint32_t stamp, const char *format, char *out, size_t room)
{
    time_t t = static_cast<time_t>(stamp);
    // The returned struct belongs to the C library and is overwritten by the next such call, so it
    // is used at once and never handed out.
    struct tm *lt = std::localtime(&t);
    if (lt == nullptr)
        return false;
    // A result of 0 means that the text and its NUL did not fit in room. The content of out is
    // then undefined, so callers replace it with a fixed text.
    if (std::strftime(out, room, format, lt) == 0)
        return false;
    return true;
}

// The date field of the raw lines; "19700101_000000" when not convertible.
std::string rawDate(uint32_t stamp)
{
    char buf[64];
    if (!formatLocalTime(stamp, "%Y%m%d_%H%M%S", buf, sizeof buf))
        return "19700101_000000";
    return buf;
}

// Goes to standard error, so a script parsing the raw lines on standard output never meets the
// warning among them.
void warnChapterDate(const vuq_chapter *chapter)
{
    std::fprintf(stderr, "warning: creation date of chapter %04d corrupt\n", chapter->chapterNo);
    std::fflush(stderr);
}

const char *hostText(uint16_t host)
{
    switch (host) {
    case VUQ_HOST_OS2:
        return "OS/2";
    case VUQ_HOST_WIN32:
        return "Win32";
    case VUQ_HOST_UNIX:
        return "Unix";
    default:
        return "unknown";
    }
}

// Bracketed label for the extra header lines at level 2. extraWord handles the same types for the
// raw line, so a new type needs a case in both, or one of the listings reports it as unknown.
const char *extraLabel(uint16_t type)
{
    switch (type) {
    case VUQ_EXTRATYPE_OS2EA:
        return "[OS/2 EAs]";
    case VUQ_EXTRATYPE_NTSD:
        return "[NTFS Security]";
    case VUQ_EXTRATYPE_OS2ACL:
        return "[OS/2 ACLs]";
    case VUQ_EXTRATYPE_UNIX:
        return "[Unix]";
    case VUQ_EXTRATYPE_WIN83:
        return "[Win 8.3 Shortname]";
    default:
        return "[unknown extra data type]";
    }
}

const char *extraWord(uint16_t type)
{
    switch (type) {
    case VUQ_EXTRATYPE_OS2EA:
        return "OS/2 EAs";
    case VUQ_EXTRATYPE_NTSD:
        return "NTFS Security";
    case VUQ_EXTRATYPE_OS2ACL:
        return "OS/2 ACLs";
    case VUQ_EXTRATYPE_UNIX:
        return "Unix";
    case VUQ_EXTRATYPE_WIN83:
        return "Win 8.3";
    default:
        return "[unknown]";
    }
}

// The name every file line shows: the OS-code-page name, '/' appended for a directory.
std::string displayedName(const vuq_file_entry *entry)
{
    // A null name becomes an empty string, so an unnamed directory is shown as "/" alone.
    std::string name = entry->filenameExt != nullptr ? entry->filenameExt : "";
    if (entry->attributes & VUQ_ATTR_DIRECTORY)
        name += '/';
    return name;
}

std::string decimal(unsigned long long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", value);
    return buf;
}

// Needed for the ratio field, which goes below zero when the packed data is larger than the
// original: size 100 and packed 150 give "-50".
std::string signedDecimal(long long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", value);
    return buf;
}

std::string hex(unsigned long long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llX", value);
    return buf;
}

// Starts a raw line with its type letter, appends the fields joined by ':'.
std::string rawLine(char type, const std::string *fields, size_t count)
{
    // The parentheses matter: with braces the 1 would be taken as a character of its own. For type
    // 'A' and the fields "12" and "" the finished line is "A:2:12:0:" plus the newline.
    std::string line(1, type);
    line += ':';
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            line += ':';
        vuq_listing_appendRawField(line, fields[i].c_str());
    }
    // Nothing in a field is escaped, so a comment may itself contain ':' or a newline. A reader
    // has to advance by the length prefix and cannot split on separators.
    line += '\n';
    return line;
}

// Writes a finished raw line as plain bytes and flushes.
int emitRaw(const std::string &line)
{
    // Written by size and not through a format, so a '%' in a file name or comment stays an
    // ordinary character.
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout);
}

} // namespace

// The length counts bytes, not characters, which matters for multi-byte code pages. A text of 26
// bytes is written as "1A:" and the text, an empty one as "0:".
void vuq_listing_appendRawField(std::string &line, const char *text)
{
    size_t len = std::strlen(text);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%zX:", len);
    line += prefix;
    line.append(text, len);
}

// Size 200 and packed 50 give 100 - 25 = 75. Size 3 and packed 4 give -33.33, which is cut to -33.
int vuq_listing_ratio(double size, double packed)
{
    if (size == 0)
        return 0;
    double r = 100.0 - packed * 100.0 / size;
    // A damaged record can claim any sizes; keep the cut within int.
    if (r <= static_cast<double>(INT_MIN))
        return INT_MIN;
    // Converting a double outside the range of int is undefined, hence both limits. With sizes
    // that are not negative r never exceeds 100, so the lower limit is the one that damaged sizes
    // reach: size 1 and packed 4294967295 end at INT_MIN.
    if (r >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(r);
}

// "n.a." is as wide as " 75%" and "100%", so the column keeps its width of four for ordinary
// ratios.
std::string vuq_listing_ratioText(double size, double packed)
{
    if (size == 0)
        return "n.a.";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%3d%%", vuq_listing_ratio(size, packed));
    return buf;
}

int vuq_chap_printChapterInfo(const vuq_chapter *chapter, int level)
{
    double size = static_cast<double>(chapter->lenOriAllFiles);
    // Both parts are converted before the addition, so the sum cannot wrap in an integer type.
    // This line counts realSizeBlockData, while the raw chapter line counts sizeBlockDataChunk, so
    // the two ratios of one chapter may differ.
    double packed = static_cast<double>(chapter->realSizeBlockData) +
                    static_cast<double>(chapter->sizeBlockHeader);
    int ratio = vuq_listing_ratio(size, packed);
    std::string name = fieldText(chapter->name);
    char date[64];

    if (level == 2) {
        if (!formatLocalTime(chapter->creationTime, "%Y-%m-%d %H:%M:%S", date, sizeof date)) {
            // Padded to 19 characters, the width of a date with seconds, so the columns behind it
            // stay in place. The shorter format below pads to 16 for the same reason.
            std::snprintf(date, sizeof date, "%s", "[DATE ERROR]       ");
            warnChapterDate(chapter);
        }
        char files[40];
        // Total files, then those that are not unchanged: 120 files with 100 unchanged show as
        // "120/20".
        std::snprintf(files, sizeof files, "%u/%u", chapter->noOfFiles,
                      static_cast<uint32_t>(chapter->noOfFiles - chapter->noOfUnchangedFiles));
        std::printf("%4d  %13s  %-18s %10.0f %10.0f   %5d%%\n", chapter->chapterNo, date, files, size,
                    packed, ratio);
        // The temporary strings live until the end of the whole printf statement, so their c_str()
        // pointers stay valid while it runs.
        std::printf("      %-20s %-32s %16s\n", fieldText(chapter->vuqver).c_str(), name.c_str(),
                    fieldText(chapter->codepage).c_str());
    } else {
        if (!formatLocalTime(chapter->creationTime, "%Y-%m-%d %H:%M", date, sizeof date)) {
            std::snprintf(date, sizeof date, "%s", "[DATE ERROR]    ");
            warnChapterDate(chapter);
        }
        std::printf("%4d  %10s  %5u %10.0f %10.0f %4d%%  %-20s\n", chapter->chapterNo, date,
                    chapter->noOfFiles, size, packed, ratio, name.c_str());
    }
    std::string comment = fieldText(chapter->comment);
    if (level >= 1 && !comment.empty())
        std::printf("      %-70s\n", comment.c_str());
    return std::fflush(stdout);
}

// Unlike rawDate, which silently falls back to 1970, this line carries "[DATE ERROR]" in its date
// field and also warns. The field then reads "C:[DATE ERROR]", since its 12 characters are C in
// hexadecimal.
int vuq_chap_printChapterInfoRaw(const vuq_chapter *chapter)
{
    char date[64];
    std::string dateField;
    if (formatLocalTime(chapter->creationTime, "%Y%m%d_%H%M%S", date, sizeof date)) {
        dateField = date;
    } else {
        dateField = "[DATE ERROR]";
        warnChapterDate(chapter);
    }
    double size = static_cast<double>(chapter->lenOriAllFiles);
    double packed = static_cast<double>(chapter->sizeBlockDataChunk) +
                    static_cast<double>(chapter->sizeBlockHeader);
    // Scripts find a field by its position, so the order here is the interface. Only the file
    // position is hexadecimal; the other numbers are decimal.
    const std::string fields[] = {
        decimal(chapter->chapterNo),
        fieldText(chapter->name),
        dateField,
        hex(chapter->ownFilePosition),
        decimal(chapter->chapterSize),
        fieldText(chapter->comment),
        decimal(chapter->noOfFiles),
        decimal(chapter->lenOriAllFiles),
        decimal(chapter->sizeBlockDataChunk),
        signedDecimal(vuq_listing_ratio(size, packed)),
        fieldText(chapter->vuqver),
        hostText(chapter->hostSystem),
    };
    return emitRaw(rawLine('C', fields, sizeof fields / sizeof fields[0]));
}

int vuq_arc_printArchiveInfoRaw(const vuq_archive_chunk *archive)
{
    // The timestamp passes through rawDate, so a time that cannot be converted gives the 1970 text
    // without a warning.
    const std::string fields[] = {
        decimal(archive->blockSize),
        decimal(archive->compression),
        rawDate(archive->timestamp),
        decimal(archive->noOfChapters),
        decimal(archive->archiveSize),
        decimal(archive->dataFilesCount),
        decimal(archive->dataFilesSize),
        fieldText(archive->vuqver),
        fieldText(archive->comment),
    };
    return emitRaw(rawLine('A', fields, sizeof fields / sizeof fields[0]));
}

int vuq_fe_printFileEntryInfo(const vuq_file_entry *entry, int level)
{
    std::string name = displayedName(entry);
    double size = static_cast<double>(entry->lenOri);
    double packed = static_cast<double>(entry->lenZip);
    std::string ratio = vuq_listing_ratioText(size, packed);
    char date[64];
    const char *format = level == 2 ? "%y-%m-%d %H:%M:%S" : "%y-%m-%d %H:%M";
    if (!formatLocalTime(entry->mtime, format, date, sizeof date)) {
        std::snprintf(date, sizeof date, "%s", level == 2 ? "[DATE ERROR]       " : "[DATE ERROR]    ");
        std::fprintf(stderr, "warning: creation date of file '%s' corrupt\n",
                     entry->filenameExt != nullptr ? entry->filenameExt : "");
        std::fflush(stderr);
    }
    // The line shows only the last three digest bytes. For AB, 0C and DE digestHigh is AB and
    // digestLow is 0CDE, printed as "..AB0CDE"; %04X keeps the leading zero.
    unsigned digestHigh = entry->md5[13];
    unsigned digestLow = static_cast<unsigned>(entry->md5[14]) << 8 | entry->md5[15];
    int result;
    if (level == 2)
        result = std::printf("%17s  ..%02X%04X %10.0f %10.0f  %-4s  %s\n", date, digestHigh, digestLow,
                             size, packed, ratio.c_str(), name.c_str());
    else
        result = std::printf("%14s  ..%02X%04X %10.0f %10.0f  %-4s  %s\n", date, digestHigh, digestLow,
                             size, packed, ratio.c_str(), name.c_str());
    // The count only decides whether headers are shown at all; how many lines follow depends on
    // the chain of pNext.
    if (level == 2 && entry->noOfExtraHeaders != 0) {
        for (const vuq_extra_header *h = entry->pExtraHeader; h != nullptr; h = h->pNext) {
            std::string hratio =
                vuq_listing_ratioText(static_cast<double>(h->lenOri), static_cast<double>(h->lenZip));
            result = std::printf("%17s  %8lX  %9lu  %9lu  %-4s  %s\n", "",
                                 static_cast<unsigned long>(h->crc32), static_cast<unsigned long>(h->lenOri),
                                 static_cast<unsigned long>(h->lenZip), hratio.c_str(), extraLabel(h->type));
        }
    }
    // With extra headers this is the result of the last header line, not of the file line.
    return result;
}

int vuq_fe_printFileEntryHashAndName(const vuq_file_entry *entry)
{
    std::string digest = vuq_util_printMD5(entry->md5);
    return std::printf("%32s  %s\n", digest.c_str(), displayedName(entry).c_str());
}

int vuq_fe_printFileEntryInfoRaw(const vuq_file_entry *entry)
{
    std::string words;
    uint32_t extraLength = 0;
    // The chain is followed whatever noOfExtraHeaders says; that count is only printed as a field
    // of its own.
    for (const vuq_extra_header *h = entry->pExtraHeader; h != nullptr; h = h->pNext) {
        extraLength += h->lenOri;
        words += extraWord(h->type);
        words += ", ";
        if (words.size() > 38)
            words.resize(38);
    }
    // Removes the final ", ": "OS/2 EAs, Unix, " shrinks from 16 to 14 characters. A list held at
    // 38 ends with 36. The test keeps an empty list from computing a length below zero.
    if (words.size() > 1)
        words.resize(words.size() - 2);

    // Field 14 repeats the extra data length: scripts get one number whether
    // the entry has one extra header or several.
    const std::string fields[] = {
        decimal(entry->chapterNo),
        decimal(entry->fileNo),
        rawDate(entry->ctime),
        rawDate(entry->mtime),
        rawDate(entry->atime),
        hex(entry->attributes),
        decimal(entry->lenOri),
        decimal(entry->lenZip),
        vuq_util_printMD5(entry->md5),
        displayedName(entry),
        decimal(entry->noOfExtraHeaders),
        words,
        decimal(extraLength),
        decimal(extraLength),
    };
    return emitRaw(rawLine('F', fields, sizeof fields / sizeof fields[0]));
}
