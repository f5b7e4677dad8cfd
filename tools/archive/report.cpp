// report.cpp -- vuqarchive: the closing lists of failed files and the statistics of the run

#include <cstdio>
#include <ctime>

#include "engine/alloc.h"
#include "engine/filelist.h"
#include "engine/util.h"
#include "tools/archive/archive.h"

static void printListLine(const vuq_file_entry *e)
{
    char when[64];
    time_t t = time_t(e->mtime);
    struct tm *local = localtime(&t);
    if (local == nullptr || strftime(when, sizeof when, "%Y-%m-%d, %H:%M:%S", local) == 0) {
        snprintf(when, sizeof when, "[DATE ERROR]");
        fprintf(stderr, "warning: creation date of file '%s' corrupt\n", e->filenameExt);
        fflush(stderr);
    }
    printf("%s (%.0f bytes, %s)", e->filenameExt, double(e->lenOri), when);
    if (e->remark != nullptr)
        printf(": %s", e->remark);
    printf("\n");
}

static void printClosingLists(vuq_arc_run *run)
{
    vuq_file_list *list = &run->fileList;
    if (run->failedCount != 0) {
        printf("\nWarning: following %lu file(s) could not be archived:\n", (unsigned long)run->failedCount);
        for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr; e = vuq_list_getNextFile(list))
            if (e->action == VUQ_ACTION_FAILED)
                printListLine(e);
    }
    if (run->extraFailedCount != 0) {
        printf("\nWarning: couldn't check for existence of extra data or archiving\n");
        printf("of extra data failed for following %lu file(s):\n", (unsigned long)run->extraFailedCount);
        for (vuq_file_entry *e = vuq_list_getFirstFile(list); e != nullptr; e = vuq_list_getNextFile(list))
            if (e->action == VUQ_ACTION_EXTRAFAILED)
                printListLine(e);
    }
    fflush(stdout);
}

int arc_report(vuq_arc_run *run)
{
    printClosingLists(run);
    vuq_alloc_done();
    printf("\n\nAdded %.0f new blocks (original: %.0fb, zipped: %.0fb),\n", double(ul8BlocksNewCount),
           double(ul8BlocksNewLenOri), double(ul8BlocksNewLenZip));
    printf("reused %.0f already archived blocks (original: %.0fb, zipped: %.0fb)\n",
           double(ul8BlocksOldCount), double(ul8BlocksOldLenOri), double(ul8BlocksOldLenZip));
    printf("\n");
    printf("Archived %lu files/directories, failed %lu, failed extra data %lu\n",
           (unsigned long)run->archivedCount, (unsigned long)run->failedCount,
           (unsigned long)run->extraFailedCount);
    time_t end = time(nullptr);
    double seconds = double(long(difftime(end, run->startTime)));
    printf("Needed %.0f seconds, read %.0f bytes", seconds, run->bytesRead);
    if (seconds > 0)
        printf(" (%.2f KB/s)", run->bytesRead / 1024 / seconds);
    printf(", written %.0f bytes", run->bytesWritten);
    if (seconds > 0)
        printf(" (%.2f KB/s)", run->bytesWritten / 1024 / seconds);
    printf("\n");
    printf("\nVUQArchive: finished at %s", ctime(&end));
    fflush(stdout);
    if (vuq_getDebugLevel() > 0)
        vuq_util_print_performancetest();
    return (run->failedCount != 0 || run->extraFailedCount != 0) ? VUQ_MSG_NOTOK : VUQ_MSG_OK;
}
