// script.cpp -- the lines of the re-import script "vuq_importall.cmd" (a POSIX sh script)
//
// The script rebuilds an archive from the chapters vuqextract -a extracted: it creates
// "<archive>_new" with the old block size, level and data file size, archives every chapter
// directory into it as a new chapter with the chapter's old name, comment and time, removes
// a chapter directory only once its import has succeeded, and lists the new archive at the end.
// The programs are named by variables at its top, which the user may correct.
//
// Names and comments come from the archive: every value is written single-quoted (a quote
// inside as '\''), so that no byte of them can change a command. Run it as: sh vuq_importall.cmd

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "engine/types.h"
#include "platform/osdep.h"

namespace {

// A value as one single-quoted sh word.
std::string shellWord(const std::string &value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// A path as a word that no command takes for an option.
std::string quotedPath(const std::string &path)
{
    std::string p;
    if (!path.empty() && path[0] == '-')
        p = "./";
    p.append(path);
    return shellWord(p);
}

// A text between double quotes, as the archive tool's -n and -m take it, as one sh word.
std::string quotedText(const char *field, size_t size)
{
    std::string t(1, '"');
    t.append(field, strnlen(field, size));
    t.push_back('"');
    return shellWord(t);
}

// The archive name made absolute, so that the script works from the chapter directories. It is
// not shortened by dropping "x/.." pairs: through a symbolic link x that would name another file.
std::string absoluteName(const char *archiveName)
{
    std::error_code error;
    std::filesystem::path p = std::filesystem::absolute(archiveName ? archiveName : "", error);
    if (error)
        return archiveName ? archiveName : "";
    return p.string();
}

std::string newArchive(const char *archiveName)
{
    std::string name = absoluteName(archiveName);
    name.append("_new");
    return name;
}

std::string number(unsigned long value)
{
    return shellWord(std::to_string(value));
}

} // namespace

const char *vuq_osdep_createBatchImportAll_fname()
{
    return "vuq_importall.cmd";
}

void vuq_osdep_createBatchImportAll_start(FILE *script, const char *archiveName, const vuq_archive_chunk *archive)
{
    if (script == nullptr || archive == nullptr)
        return;
    const std::string target = newArchive(archiveName);
    fputs("#!/bin/sh\n", script);
    fputs("# === VUQ Import Batch ==============================\n", script);
    fputs("# run it as: sh vuq_importall.cmd\n", script);
    fputs("# === define variables ===========================\n", script);
    fputs("# correct the following defines!\n", script);
    fputs("b_vuqc='vuqcreate'\n", script);
    fputs("b_vuqa='vuqarchive'\n", script);
    fputs("b_vuqe='vuqextract'\n", script);
    fputs("b_vuql='vuqlist'\n", script);
    fputs("b_del='rm -rf --'\n", script);
    fputs("\n", script);
    // The chapter directories lie beside the script. A CDPATH of the caller's would send the
    // relative cd commands into another directory of the same name.
    fputs("unset CDPATH\n", script);
    fputs("cd \"$(dirname -- \"$0\")\" || exit 1\n", script);
    fputs("\n", script);
    fputs("# === create new archive file ====================\n", script);
    fprintf(script, "if [ ! -e %s ]; then\n", shellWord(target).c_str());
    fprintf(script, "    $b_vuqc %s -b%s -l%s -f%s </dev/null || exit 1\n", shellWord(target).c_str(),
            number(archive->blockSize).c_str(), number(archive->compression & 0xFFu).c_str(),
            number(archive->dataFilesSize).c_str());
    fputs("fi\n", script);
    fputs("\n", script);
    fputs("# === import each chapter ========================\n", script);
    fflush(script);
}

// The archive tool reads -t as local standard time, so the script writes the chapter time as
// local standard time too: in summer the clock time an hour earlier, so that the chapter keeps its
// moment instead of moving an hour on each import. Falls back to the plain local time where no
// standard-time reading gives the moment back (around a change of the clock).
static struct tm *standardTimeFields(time_t t)
{
    static struct tm fields;
    struct tm *local = localtime(&t);
    if (local == nullptr)
        return nullptr;
    fields = *local;
    struct tm probe = fields;
    probe.tm_isdst = 0;
    time_t asStandard = mktime(&probe);
    if (asStandard == time_t(-1) || asStandard == t)
        return &fields;
    time_t shifted = t - (asStandard - t);
    struct tm *candidate = localtime(&shifted);
    if (candidate == nullptr)
        return &fields;
    struct tm check = *candidate;
    check.tm_isdst = 0;
    if (mktime(&check) == t)
        fields = *candidate;
    return &fields;
}

void vuq_osdep_createBatchImportAll_chapter(FILE *script, const char *archiveName, const char *chapterDir,
                                            const vuq_chapter *chapter)
{
    if (script == nullptr || chapter == nullptr)
        return;
    char when[32] = "19700101000000";
    time_t t = time_t(chapter->creationTime);
    struct tm *local = standardTimeFields(t);
    if (local == nullptr || strftime(when, sizeof when, "%Y%m%d%H%M%S", local) == 0) {
        snprintf(when, sizeof when, "19700101000000");
        fprintf(stderr, "warning: creation date of chapter %04d corrupt\n", int(chapter->chapterNo));
        fflush(stderr);
    }
    const std::string dir = quotedPath(chapterDir ? chapterDir : "");
    // The archive tool takes the text of -n and -m without one pair of enclosing double quotes:
    // the pair written here keeps a name that has quotes of its own as it is.
    const std::string name = quotedText(chapter->name, sizeof chapter->name);
    const std::string comment = quotedText(chapter->comment, sizeof chapter->comment);
    fprintf(script, "# chapter %04u\n", unsigned(chapter->chapterNo));
    fprintf(script, "if ( cd %s && $b_vuqa %s -cm -Rsn%s -m%s -w5 -t%s '*' </dev/null ); then\n", dir.c_str(),
            shellWord(newArchive(archiveName)).c_str(), name.c_str(), comment.c_str(), shellWord(when).c_str());
    fprintf(script, "    $b_del %s\n", dir.c_str());
    fputs("else\n", script);
    fprintf(script, "    echo 'import of chapter %u failed; its directory is kept' >&2\n", unsigned(chapter->chapterNo));
    fputs("    exit 1\n", script);
    fputs("fi\n", script);
    fputs("\n", script);
    fflush(script);
}

void vuq_osdep_createBatchImportAll_end(FILE *script, const char *archiveName)
{
    if (script == nullptr)
        return;
    fputs("# === create chapter list for user check =========\n", script);
    fprintf(script, "$b_vuql %s\n", shellWord(newArchive(archiveName)).c_str());
    fflush(script);
}
