// main.cpp -- vuqextract: restore or test the entries of one chapter, all chapters or a range
//
// main reads as the road of one run; each step is a function of its own (extract.h).

#include "engine/types.h"
#include "tools/common/surroundings.h"
#include "tools/extract/extract.h"

// Read by the block unpacking of the engine; set from the archive header.
uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;

int opt_debug = 0;
int opt_extractall = 0;
int opt_extract_from = -1;
int opt_extract_to = -1;
int opt_chapterno = -1;
int opt_chapterno_reverse = 0;
int opt_extractmode = VUQ_EXTRACTMODE_ALL;
int opt_exclude = 0;
int opt_ignoreextra = 0;
int opt_extractdirs = 0;
int opt_waitmillis = 0;
int opt_testintegrity = 0;
int opt_overwrite = VUQ_OVERWRITE_ASK;
char s_batch[VUQ_EXT_PATHLEN] = "";
char s_path[VUQ_EXT_PATHLEN] = "";

vuq_ext_run g_ext{};

int main(int argc, char **argv)
{
    vuq_tool_guardSurroundings();
    vuq_ext_run *run = &g_ext;
    ext_installCleanup();
    ext_startup(run);
    ext_parseCommandLine(run, argc, argv);

    ext_openArchive(run);
    ext_readArchiveHeader(run);
    ext_prepareChapters(run);
    ext_openScript(run);
    ext_readAllChapters(run);

    ext_extractChapters(run);
    return vuq_tool_finalStatus(ext_report(run));
}
