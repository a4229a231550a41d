// Lexical path operations.
#include "platform/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumo {

// Cleans, joins and splits paths purely as text; only AbsolutePath asks the system, for the
// current directory. CleanPath keeps a stack of elements on which ".." pops the one before, and
// the joining functions and AbsolutePath all finish through it.
std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // "/a/../../b" gives "/b", as the second ".." has nothing to remove, while "a/../../b" keeps
      // it and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = JoinPath(a, b);
  return JoinPath(ab, c);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  // Stopping at one character keeps "///" as "/" instead of emptying it.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return CleanPath(path);
  }
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it is doubled and the call repeated.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return Error::FromErrno("getwd", "", errno);
    }
    cwd.resize(cwd.size() * 2);
  }
  // Drops the unused zero bytes, which would otherwise end up inside the joined path.
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, path);
}

}  // namespace lumo
