// main.cpp -- vuqarchive: archive files and directories into a new or the last chapter of an archive
//
// main reads as the road of one run; each step is a function of its own (archive.h).

#include "engine/types.h"
#include "tools/archive/archive.h"
#include "tools/common/surroundings.h"

// Read by the block packing and unpacking of the engine; set from the archive header.
uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

int opt_newChapter = 0;
int opt_lastChapter = 0;
char chapterName[VUQ_ARC_TEXTLEN] = "";
char chapterComment[VUQ_ARC_TEXTLEN] = "";
int opt_chapterTime = 0;
char chapterTimestamp[VUQ_ARC_STAMPLEN] = "";
int opt_compareMethod = VUQ_COMPARE_EXACT;
int opt_recursive = 0;
int opt_emptyDirs = 0;
int opt_hidden = 0;
int opt_extraData = 1;
int opt_excludeMode = 0;
int opt_waitMillis = 0;
int opt_arcsymlinks = 0;

uint64_t ul8BlocksNewCount = 0;
uint64_t ul8BlocksNewLenOri = 0;
uint64_t ul8BlocksNewLenZip = 0;
uint64_t ul8BlocksOldCount = 0;
uint64_t ul8BlocksOldLenOri = 0;
uint64_t ul8BlocksOldLenZip = 0;

vuq_arc_run g_run{};

int main(int argc, char **argv)
{
    vuq_tool_guardSurroundings();
    vuq_arc_run *run = &g_run;
    arc_startup(run);
    arc_parseCommandLine(run, argc, argv);

    arc_openArchive(run);
    arc_readArchiveHeader(run);
    arc_setupEngine(run);
    arc_readChapters(run);
    arc_stopWhenNothingToArchive(run);
    // The first write of the run comes next: from here on a failure puts the archive back.
    arc_allowTruncate(1);
    arc_repairInterruptedRun(run);
    if (opt_newChapter)
        arc_beginNewChapter(run);
    else
        arc_reopenLastChapter(run);
    arc_prepareArchiving(run);

    arc_startFirstDataFile(run);
    arc_archiveAllEntries(run);

    arc_writeSections(run);
    arc_rewriteInventory(run);
    return vuq_tool_finalStatus(arc_report(run));
}
