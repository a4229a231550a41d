// Making the directories of a relative path below a root without following
// symbolic links, so that nothing is ever made or written outside the root.
#ifndef LUMO_PLATFORM_MAKE_DIRS_H_
#define LUMO_PLATFORM_MAKE_DIRS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

// Makes every directory of rel (a clean relative "/" path: no "", "." or ".."
// elements) below root, level by level, with mode (less the umask); existing
// directories are kept. root itself must exist and is taken as it is. When
// last_is_file, the last element of rel is not made but checked: it may be
// missing or anything but a symbolic link or a directory.
//
// A level that is a symbolic link is never followed: the error is "<op>
// <path>: Too many levels of symbolic links" with sys_errno() ELOOP. Other
// failures are those of lstat and mkdir (ENOTDIR for a file in the way,
// EISDIR for a directory where the file belongs, ENAMETOOLONG).
//
// Each level is checked with lstat before it is used; a tree changed by
// another process between the check and the use is not defended against.
// With file_absent, *file_absent tells whether that check of the last
// element (when last_is_file) found nothing there.
Error MakeDirsBelow(const std::string& root, std::string_view rel, bool last_is_file, mode_t mode,
                    bool* file_absent = nullptr);

}  // namespace lumo

#endif  // LUMO_PLATFORM_MAKE_DIRS_H_
