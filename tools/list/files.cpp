// files.cpp -- vuqlist: the file list and block list of one chapter
//
// The chapter's file entries (and, for the block listing, its block records)
// are read into a copy of the chapter record; the copy and what hangs from it
// stay until the program ends. No block data is read.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/alloc.h"
#include "engine/filelist.h"
#include "engine/listing.h"
#include "engine/sections.h"
#include "engine/util.h"
#include "platform/osdep.h"
#include "tools/common/literalmask.h"
#include "tools/common/surroundings.h"
#include "tools/list/list.h"

namespace {

// Ends the run through vuq_tool_finalStatus, the same way main returns its status. Being noreturn,
// it lets the callers go on after an error test without a return of their own.
[[noreturn]] void endRun(int status)
{
    std::exit(vuq_tool_finalStatus(status));
}

// A type outside the known ones still gets a label, so printBlocks can print a full row for it.
const char *blockLabel(uint8_t type)
{
    switch (type) {
    case VUQ_BLOCKTYPE_DATA:
        return "[File Data]";
    case VUQ_BLOCKTYPE_OS2EA:
        return "[OS/2 EAs]";
    case VUQ_BLOCKTYPE_NTSD:
        return "[NTFS Sec.]";
    case VUQ_BLOCKTYPE_UNIX:
        return "[Unix]";
    case VUQ_BLOCKTYPE_OS2ACL:
        return "[OS/2 ACLs]";
    default:
        return "[unknown]";
    }
}

// Prints the title and column heads for one chapter's listing. The heads must keep the column
// widths of the rows that follow and of the rulers in printFileTotals; change them together.
void printTitle(int index, const vuq_list_settings &s)
{
    if (s.level == 0 && s.allChapterFiles && !s.changedOnly)
        std::printf("\n");
    // The changed-only test comes before the mask test, so with both given the title speaks of
    // changed files. At level 0 there is no title, because printHeadings has already printed one
    // heading for the whole run.
    if (s.changedOnly) {
        if (s.level != 0) {
            if (s.allChapterFiles)
                std::printf("File List of Chapter(s) (only changed files):\n");
            else
                std::printf("File List of Chapter %d (only changed files):\n", index);
        }
    } else if (s.mask[0] != '\0') {
        std::printf("File List of Chapter %d (all matching files):\n", index);
    } else {
        std::printf("File List of Chapter %d (all archived files):\n", index);
    }

    // Tested before the level, because the hash listing has its own two columns whatever the level
    // is.
    if (s.hashes) {
        std::printf("MD5                               Filename\n");
        std::printf("--------------------------------  --------------------------------------------\n");
    } else if (s.level == 0 && s.changedOnly) {
        // the tool printed one heading before the chapter walk
    } else if (s.level == 0) {
        std::printf("Chap      Date  Time   MD5/CRC       Size     Packed Ratio  Filename          \n");
        std::printf("----  -------- -----  --------  ---------  --------- -----  ------------------\n");
    } else if (s.level == 1) {
        std::printf("    Date  Time   MD5/CRC       Size     Packed Ratio  Filename              \n");
        std::printf("-------- -----  --------  ---------  --------- -----  ----------------------\n");
    } else {
        std::printf("    Date     Time   MD5/CRC       Size     Packed Ratio  Filename              \n");
        std::printf("-------- --------  --------  ---------  --------- -----  ----------------------\n");
    }
}

// Reads the chapter's sections the listing needs into the copy.
void readChapterSections(FILE *archive, vuq_chapter *copy, const vuq_list_settings &s)
{
    int rc;
    if (s.blocks) {
        // The block headers are read before the file entries; a failure in either ends the run, so
        // the caller gets back a copy with its sections read.
        rc = vuq_chap_readAllBlockHeader(copy, archive);
        if (rc != 0) {
            std::fprintf(stderr, "Error: reading block header from chapter %d\n", copy->chapterNo);
            endRun(rc);
        }
    }
    rc = vuq_chap_readAllFileEntries(copy, archive);
    if (rc != 0) {
        std::fprintf(stderr, "Error: reading file entries from chapter %d\n", copy->chapterNo);
        endRun(rc);
    }
    if (s.blocks) {
        // Works on the copy alone, without the archive stream, and so has to follow both reads
        // above.
        rc = vuq_chap_rebuildBlockHeaderList(copy);
        if (rc != 0) {
            std::fprintf(stderr, "Error: rebuilding block header list of chapter %d resulted in %d\n",
                         copy->chapterNo, rc);
            endRun(rc);
        }
    }
}

// Walks the block chain of one entry, with noOfBlocks as the bound. An entry with 0 blocks prints
// nothing and its pointer is not followed.
void printBlocks(const vuq_file_entry *entry)
{
    const vuq_block_header *b = entry->pBlockList;
    for (uint32_t k = 0; k < entry->noOfBlocks; ++k, b = b->pNext) {
        // Catches a chain shorter than its count. With noOfBlocks 3 and two linked records, two
        // rows are printed, then k is 2 and the message reads "block 2 of 3 is NULL". The listing
        // then goes on with the next file.
        if (b == nullptr) {
            std::fprintf(stderr, "Error: block %lu of %lu is NULL\n", static_cast<unsigned long>(k),
                         static_cast<unsigned long>(entry->noOfBlocks));
            std::fprintf(stderr, "       aborting block list\n");
            std::fflush(stderr);
            return;
        }
        std::string ratio = vuq_listing_ratioText(b->lenOri, b->lenZip);
        std::printf("   B%04lu %c %3s  %08lX  %9u  %9u %5s  %02d/%09lu %s\n",
                    static_cast<unsigned long>(b->blockNo), (b->blockInfo & VUQ_BLOCKINFO_STORED) ? 'I' : 'N',
                    (b->blockInfo & VUQ_BLOCKINFO_EXTRA) ? "EXT" : "FIL", static_cast<unsigned long>(b->crc32),
                    b->lenOri, b->lenZip, ratio.c_str(), b->dataFileNo, static_cast<unsigned long>(b->fileStartData),
                    blockLabel(b->blockType));
    }
}

// The sums are doubles printed with %.0f, so they can pass the 32-bit range without wrapping. The
// caller comes here only with at least one listed file and a single chapter.
void printFileTotals(unsigned long count, double size, double packed, const vuq_list_settings &s)
{
    char countText[64];
    std::snprintf(countText, sizeof countText, "%lu files", count);
    std::string ratio = vuq_listing_ratioText(size, packed);
    // The hash listing has no size columns, so its total is the file count alone.
    if (s.hashes) {
        std::printf("--------------------------------  --------------------------------------------\n");
        std::printf("%32s  %s\n", " ", countText);
    } else if (s.level == 0) {
        std::printf("----  -------- -----  --------  ---------  --------- -----  ------------------\n");
        std::printf("%20s  %5s %13.0f %10.0f  %4s  %-22s\n", " ", " ", size, packed, ratio.c_str(), countText);
    } else if (s.level == 1) {
        std::printf("-------- -----  --------  ---------  --------- -----  ----------------------\n");
        std::printf("%14s  %5s %13.0f %10.0f  %4s  %-22s\n", " ", " ", size, packed, ratio.c_str(), countText);
    } else {
        std::printf("-------- --------  --------  ---------  --------- -----  ----------------------\n");
        std::printf("%17s  %5s %13.0f %10.0f  %4s  %-22s\n", " ", " ", size, packed, ratio.c_str(), countText);
    }
    std::fflush(stdout);
}

} // namespace

void listChapterFiles(FILE *archive, const vuq_chapter *chapter, int index, const vuq_list_settings &s)
{
    // Raw output is meant for other programs, so it carries neither title nor column heads.
    if (!s.raw)
        printTitle(index, s);
    if (vuq_getDebugLevel() > 0)
        std::printf("showing content of chapter %d\n", index);

    // The copy receives the entries read and stays until the program ends.
    auto *copy = static_cast<vuq_chapter *>(vuq_calloc(1, sizeof(vuq_chapter), "chapter copy"));
    if (copy == nullptr) {
        std::fprintf(stderr, "Error: couldn't allocate memory for chapter %d\n", index);
        endRun(VUQ_MSG_NOMEM);
    }
    *copy = *chapter;
    // Must follow the assignment above: the readers work on the copied record, and the error
    // messages take chapterNo from it.
    readChapterSections(archive, copy, s);

    // The mask is literal first, as vuqextract takes it: a name of this chapter is that entry.
    uint16_t literal = 0;
    // The names of the whole chapter are gathered before the first entry is filtered, because how
    // much of the mask is literal depends on all of them. Without a mask this pass is left out.
    if (s.mask[0] != '\0') {
        vuq_chapter_names names;
        names.ask(s.mask);
        for (const vuq_file_entry *e = copy->pFileEntryList; e != nullptr; e = e->pNextFile)
            names.add(e->filenameUTF8);
        literal = names.literalPart(s.mask);
    }
    unsigned long count = 0;
    double size = 0;
    double packed = 0;
    for (const vuq_file_entry *e = copy->pFileEntryList; e != nullptr; e = e->pNextFile) {
        // An entry without a name is matched as an empty string, so the matcher gets no null
        // pointer.
        if (s.mask[0] != '\0' &&
            !vuq_list_maskMatches(s.mask, literal, e->filenameUTF8 != nullptr ? e->filenameUTF8 : ""))
            continue;
        // Besides entries flagged as unchanged, this leaves out entries with a packed length of 0.
        // It stands before the raw branch, so -lc filters raw output too.
        if (s.changedOnly && (e->lenZip == 0 || (e->flags & VUQ_FEFLAG_UNCHANGED)))
            continue;
        // Raw entries skip the counters below, so count stays 0 for them.
        if (s.raw) {
            vuq_fe_printFileEntryInfoRaw(e);
            continue;
        }
        // Fills the "Chap" column of the short layout, which lets rows of several chapters stand
        // under one heading.
        if (s.level == 0)
            std::printf("%04d  ", index);
        if (s.hashes)
            vuq_fe_printFileEntryHashAndName(e);
        else
            vuq_fe_printFileEntryInfo(e, s.level);
        count++;
        size += static_cast<double>(e->lenOri);
        packed += static_cast<double>(e->lenZip);
        if (s.blocks)
            printBlocks(e);
    }

    // Has to come before the test of count, which would otherwise report a raw listing as empty.
    if (s.raw)
        return;
    // At level 0 an empty result stays silent, so a walk over many chapters shows just those with
    // matches.
    if (count == 0) {
        if (s.level > 0) {
            std::printf("[no files matching view criteria or chapter empty]\n");
            std::fflush(stdout);
        }
    } else if (!s.allChapterFiles) {
        printFileTotals(count, size, packed, s);
    }
    if (s.allChapterFiles && s.level > 0)
        std::printf("\n");
    std::fflush(stdout);
}
