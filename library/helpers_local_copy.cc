// The local copy engine: a file or directory tree to another local path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "library/filter.h"
#include "library/helpers.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/unique_fd.h"

namespace lumo {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Copies from in to out until the end of in; returns the bytes written and
// the first read or write error.
Result<int64_t> CopyBytes(int in, const std::string& in_name, int out,
                          const std::string& out_name) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(in, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {total, Error::FromErrno("read", in_name, errno)};
    }
    if (n == 0) {
      return {total, Error()};
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return {total, Error::FromErrno("write", out_name, errno)};
      }
      done += w;
      total += w;
    }
  }
}

// The target text of a symbolic link.
Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return {"", Error::FromErrno("readlink", path, errno)};
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return {buf, Error()};
    }
    buf.resize(buf.size() * 2);
  }
}

Error Identical(std::string_view src, std::string_view dst) {
  return Error::New(std::string(src) + " and " + std::string(dst) + " are identical (not copied).");
}

}  // namespace

Result<int64_t> Helpers::LocalCopy(std::string_view src, std::string_view dst, bool recursive,
                                   const FilterFunc& filter, log::Logger& auditlog) {
  Result<std::string> abssrc = AbsolutePath(src);
  if (abssrc.error) {
    return {0, abssrc.error};
  }
  if (filter.IsFiltered(abssrc.value)) {
    return {0, Error()};
  }
  Result<std::string> absdst = AbsolutePath(dst);
  if (absdst.error) {
    return {0, absdst.error};
  }
  if (abssrc.value == absdst.value) {
    return {0, Identical(src, dst)};
  }

  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  const int in = open(abssrc.value.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    return {0, Error::FromErrno("open", abssrc.value, errno)};
  }
  UniqueFd in_closer(in);
  struct stat in_st;
  if (fstat(in, &in_st) != 0) {
    return {0, Error::FromErrno("stat", abssrc.value, errno)};
  }

  if (S_ISDIR(in_st.st_mode)) {
    if (!recursive) {
      return {0, Error::New(std::string(src) +
                            " is a directory (not copied). Please using --recursive option.")};
    }
    // A destination inside the source would be walked into while it is being
    // filled, copying the tree into itself level after level.
    if (absdst.value.rfind(abssrc.value + "/", 0) == 0 || abssrc.value == "/") {
      return {0, Error::New(std::string(src) + " contains " + std::string(dst) + " (not copied).")};
    }
    if (mkdir(absdst.value.c_str(), 0755) != 0) {
      return {0, Error::FromErrno("mkdir", absdst.value, errno)};
    }
    const std::string& dst_root = absdst.value;
    Error err = WalkDir(
        src,
        [&](const std::string& path, const std::string& rel, const struct stat& st,
            const Error& walk_err) -> Error {
          if (walk_err) {
            return walk_err;
          }
          if (rel.empty() || filter.IsFiltered(path)) {
            return Error();
          }
          Result<std::string> from = AbsolutePath(path);
          if (from.error) {
            return from.error;
          }
          Result<std::string> to = AbsolutePath(JoinPath(dst_root, rel));
          if (to.error) {
            return to.error;
          }
          if (S_ISDIR(st.st_mode)) {
            return mkdir(to.value.c_str(), 0755) == 0 ? Error()
                                                      : Error::FromErrno("mkdir", to.value, errno);
          }
          if (S_ISLNK(st.st_mode)) {
            Result<std::string> link = ReadLink(from.value);
            if (link.error) {
              return link.error;
            }
            if (symlink(link.value.c_str(), to.value.c_str()) != 0) {
              return Error::FromErrno("symlink", link.value + " " + to.value, errno);
            }
            return Error();
          }
          // A file that fails to copy does not stop the tree; a failed copy of
          // its bytes shows in the audit log.
          LocalCopy(from.value, to.value, false, filter, auditlog);
          return Error();
        });
    return {0, err};
  }

  if (!S_ISREG(in_st.st_mode)) {
    return {0, Error::New(std::string(src) + " is not a regular file (not copied).")};
  }

  // Opened without truncation first: the destination may be the source under
  // another name (a hard or symbolic link), which must not be emptied.
  const std::string dst_path(dst);
  const int out = open(dst_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) {
    return {0, Error::FromErrno("open", dst_path, errno)};
  }
  UniqueFd out_closer(out);
  struct stat out_st;
  if (fstat(out, &out_st) != 0) {
    return {0, Error::FromErrno("stat", dst_path, errno)};
  }
  if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
    return {0, Identical(src, dst)};
  }
  if (ftruncate(out, 0) != 0 && S_ISREG(out_st.st_mode)) {
    return {0, Error::FromErrno("truncate", dst_path, errno)};
  }

  Result<int64_t> copied = CopyBytes(in, abssrc.value, out, dst_path);
  if (close(out_closer.Release()) != 0 && !copied.error) {
    copied.error = Error::FromErrno("close", dst_path, errno);
  }
  if (copied.error) {
    auditlog.Errorf("copy({}, {}): {}", abssrc.value, dst_path, copied.error.message());
  } else {
    auditlog.Infof("copy({}, {}): OK!", abssrc.value, dst_path);
  }
  return copied;
}

}  // namespace lumo
