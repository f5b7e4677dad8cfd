// paths.h -- restore paths of archive entries below a target directory (platform internal)
//
// Names read from an archive are outside input. Every restore operation (directories, the output
// file, extended attributes, attributes and times) builds its path here, so that a name can never
// lead outside the target directory and no existing symbolic link below the target is ever
// followed. The target itself is the user's choice and is taken as it is.

#ifndef VUQ_PLATFORM_OS2_PATHS_H
#define VUQ_PLATFORM_OS2_PATHS_H

#include <string>
#include <vector>

#include "engine/types.h"

// The restore path of one entry: the target prefix ("" for the target "."; else the target and
// '/') and the entry's name split into its components.
struct vuq_os2_restorepath {
    std::string full;                    // prefix + the entry's name: the path given to the system
    std::string prefix;                  // "" or target + '/'
    std::vector<std::string> components; // the name's components, empty ones and "." left out
};

// Builds the restore path of entry->filenameExt below target ("." or an empty target is the
// current directory). The name must be relative and free of ".." components.
// 0, or -1 for a null entry or name, an empty, absolute or escaping name (nothing printed).
int vuq_os2_makeRestorePath(const vuq_file_entry *entry, const char *target,
                            vuq_os2_restorepath &path);

// ---- restoring through directory handles ----
//
// The target is opened once; every directory below it, a chapter directory included, is reached
// from that handle for each entry without following any link (a link or a non-directory on the
// way is an error for that entry), and the entry is created, renamed and given its metadata
// through the handle of its directory or its own descriptor.

// Announce the target of a chapter: the user's target directory (opened once for the run, the
// links in its own path followed) and the chapter directory below it (chapterDir, "" for none),
// made when missing and never taken when it is a link. Restore calls naming targetText (the
// chapter path) then work below these handles. 0 or -errno (-ELOOP: the chapter directory is a
// link; -ENOTDIR: something else is in its place).
int vuq_os2_openRestoreTarget(const char *userTarget, const char *chapterDir, const char *targetText);

// Where an entry is restored: the handle of the directory that holds it and its name there.
struct vuq_os2_place {
    int dir = -1;      // the directory's handle (a path handle: for the *At calls)
    std::string leaf;  // the entry's name in it ("." for the target itself)
    std::string full;  // the path, for messages
    bool owned = true; // false: the handle is the one kept for the next entry of its directory
};
// Resolve the directory of the entry's restore path below target, making missing directories
// with `create`. 0, or -errno with *failedAt (when given) the path of the component at fault
// (-ELOOP a link, -ENOTDIR something else in the way, -EINVAL a name that would leave the
// target). Release with vuq_os2_closePlace (also before it is opened again).
// The handle of the last directory resolved is kept: the next entry of the same directory (they
// come one after the other) gets that handle without a new walk. A handle names the directory
// itself, reached without any link when it was opened; whatever is renamed or swapped in on the
// way afterwards, it still leads into that directory and nowhere else.
int vuq_os2_openPlace(const vuq_file_entry *entry, const char *target, bool create, vuq_os2_place &place,
                      std::string *failedAt);
void vuq_os2_closePlace(vuq_os2_place &place);

// Make a directory entry's whole restore path below target (the entry "." is the target itself),
// one level at a time through the handle of the level above, never through a link. 0, or -errno
// with *failedAt (when given) as for vuq_os2_openPlace.
int vuq_os2_makeDirectory(const vuq_file_entry *entry, const char *target, std::string *failedAt);

// Restore the extra data (unless ignoreExtra), the read-only bit and the times of a file through
// its open descriptor; full names it in the messages. The extra data result, 0 when ignored.
int vuq_os2_setMetaDataFd(vuq_file_entry *entry, int fd, const char *full, FILE *archive, int ignoreExtra,
                          char *message);
// vuq_osdep_setExtraData through an open descriptor of the entry's file or directory.
int vuq_os2_setExtraDataFd(vuq_file_entry *entry, int fd, const char *full, FILE *archive, int testMode,
                           char *message);

#endif
