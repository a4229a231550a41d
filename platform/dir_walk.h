// A depth-first directory walk in byte-wise name order.
#ifndef LUMO_PLATFORM_DIR_WALK_H_
#define LUMO_PLATFORM_DIR_WALK_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

// Called once per entry. path is the root as given for the root itself, and
// otherwise the root joined with rel and cleaned; rel is the entry's path
// below the root ("" for the root), "/"-separated. st is the entry's own
// status (links not followed); err is set when the entry could not be
// examined (st is then zeroed) or, for a directory, when it could not be
// read (its contents are then not visited). A returned error stops the walk.
using WalkFunc = std::function<Error(const std::string& path, const std::string& rel,
                                     const struct stat& st, const Error& err)>;

// Walks the tree rooted at root depth first: each directory is visited before
// its contents, and the entries of a directory in ascending byte-wise order
// of their names. Symbolic links below the root are reported, never
// followed; a root that is a link to a directory is walked, since the caller
// named it to be copied. Returns the first error visit returned, or success.
Error WalkDir(std::string_view root, const WalkFunc& visit);

}  // namespace lumo

#endif  // LUMO_PLATFORM_DIR_WALK_H_
