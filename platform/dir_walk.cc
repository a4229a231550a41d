// The depth-first directory walk.
#include "platform/dir_walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/path.h"

namespace lumo {

namespace {

// The names in the directory, sorted byte-wise; "." and ".." left out. The
// directory is closed before returning, so a deep walk holds no descriptors.
Error ReadNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return Error::FromErrno("open", dir, errno);
  }
  Error err;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. A
    // value left from an earlier call would make a normal end look like an error.
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        err = Error::FromErrno("readdirent", dir, errno);
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    names->emplace_back(e->d_name);
  }
  closedir(d);
  // std::string compares as unsigned bytes, which is the byte-wise order.
  std::sort(names->begin(), names->end());
  return err;
}

Error Walk(const std::string& path, const std::string& rel, const struct stat& st,
           const WalkFunc& visit) {
  if (!S_ISDIR(st.st_mode)) {
    return visit(path, rel, st, Error());
  }
  std::vector<std::string> names;
  Error read_err = ReadNames(path, &names);
  Error err = visit(path, rel, st, read_err);
  // After a read failure this returns the visitor's answer, not read_err: if the visitor returned
  // success, the walk goes on with the next sibling, and any names read so far are ignored.
  if (err || read_err) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child = JoinPath(path, name);
    struct stat child_st;
    // lstat gives a link its own status, so the recursion sees a non-directory and cannot loop
    // through links. An entry removed since the listing fails here and is reported to the visitor.
    if (lstat(child.c_str(), &child_st) != 0) {
      const Error lstat_err = Error::FromErrno("lstat", child, errno);
      std::memset(&child_st, 0, sizeof child_st);
      if (Error e = visit(child, child_rel, child_st, lstat_err)) {
        return e;
      }
      continue;
    }
    if (Error e = Walk(child, child_rel, child_st, visit)) {
      return e;
    }
  }
  return Error();
}

}  // namespace

Error WalkDir(std::string_view root, const WalkFunc& visit) {
  const std::string path(root);
  struct stat st;
  // stat follows a link, unlike the lstat used for entries below, so a root that links to a
  // directory is entered.
  if (stat(path.c_str(), &st) != 0) {
    const Error err = Error::FromErrno("stat", path, errno);
    std::memset(&st, 0, sizeof st);
    // The visitor decides whether a root that cannot be examined is a failure of the walk.
    return visit(path, "", st, err);
  }
  return Walk(path, "", st, visit);
}

}  // namespace lumo
