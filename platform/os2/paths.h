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

// Checks the first `count` components below the target: each must be a real directory (a
// symbolic link is never followed); a missing one is created when `create` is set. The whole way
// is resolved in one call that follows no link; where that fails it is checked one level at a
// time, and on failure *failedAt (when given) receives the path of the component at fault.
// 0, or a negative errno value (-ELOOP a symbolic link, -ENOTDIR something else in the way,
// -ENOENT missing and not created, or the system's error when making it).
int vuq_os2_checkRestoreDirs(const vuq_os2_restorepath &path, size_t count, bool create,
                             std::string *failedAt);

#endif
