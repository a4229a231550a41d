// Making the directories of a relative path below a root, links never followed.
#include "platform/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace lumo {

Error MakeDirsBelow(const std::string& root, std::string_view rel, bool last_is_file, mode_t mode,
                    bool* file_absent) {
  // Cleared before anything else, so each error return and an existing last element leave it
  // false; only the branch for a missing file sets it.
  if (file_absent != nullptr) *file_absent = false;
  std::string path = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    rel = last ? std::string_view() : rel.substr(slash + 1);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      // Links must be ruled out before the checks below. As the last element, a link is not a
      // directory to lstat and would pass as a usable file; at a higher level it would be reported
      // as ENOTDIR.
      if (S_ISLNK(st.st_mode))
        return Error::FromErrno(last && last_is_file ? "open" : "mkdir", path, ELOOP);
      if (last && last_is_file) {
        return S_ISDIR(st.st_mode) ? Error::FromErrno("open", path, EISDIR) : Error();
      }
      if (!S_ISDIR(st.st_mode)) return Error::FromErrno("mkdir", path, ENOTDIR);
      continue;
    }
    if (errno != ENOENT)
      return Error::FromErrno(last && last_is_file ? "open" : "lstat", path, errno);
    if (last && last_is_file) {
      if (file_absent != nullptr) *file_absent = true;
      return Error();
    }
    if (mkdir(path.c_str(), mode) != 0) {
      // Kept aside because the lstat in the next check may overwrite errno, and the error returned
      // must be that of mkdir.
      const int err = errno;
      // Made meanwhile by someone else: fine when it is a directory now.
      if (err == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error::FromErrno("mkdir", path, err);
    }
  }
  return Error();
}

}  // namespace lumo
