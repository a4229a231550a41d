// The local copy engine: a file or directory tree to another local path.
#include "library/copy/local_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "library/filter.h"
#include "library/transfer/audit.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/atomic_file.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/make_dirs.h"
#include "platform/path.h"
#include "platform/unique_fd.h"

namespace lumo {

namespace {

constexpr size_t kCopyBuffer = size_t{256} * 1024;

// Copies from in to out until the end of in, counting them on the run's
// budget; returns the bytes written, or the first read or write error.
Result<int64_t> CopyBytes(int in, const std::string& in_name, AtomicFile& out,
                          const Budget& budget) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(in, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", in_name, errno);
    }
    if (n == 0) {
      return total;
    }
    if (Error err = out.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      return err;
    }
    budget.CountBytes(n);
    total += n;
  }
}

// The target text of a symbolic link.
Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return Error::FromErrno("readlink", path, errno);
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Error Identical(std::string_view src, std::string_view dst) {
  return Error::New(std::string(src) + " and " + std::string(dst) + " are identical (not copied).");
}

// The outcome of copying one file: bytes copied, the error, and whether the
// copy got as far as its audit line.
struct FileCopy {
  int64_t bytes = 0;
  Error error;
  bool audited = false;
};

// A regular file open for copying: its descriptor and status, its absolute
// path, and the name messages give it.
struct OpenSource {
  int fd;
  const struct stat& st;
  const std::string& path;
  std::string_view shown;
};

// Copies the regular file source (absolute, already open) to dst through a temporary file beside
// dst, so that an existing dst keeps its content until the copy is complete. dst that is src under
// another name (a hard or symbolic link) is refused before anything is written.
FileCopy CopyFile(const OpenSource& source, const std::string& dst, const Run& run) {
  const int in = source.fd;
  const struct stat& in_st = source.st;
  const std::string& src = source.path;
  const std::string_view shown_src = source.shown;
  log::Logger& auditlog = run.audit;
  EntryProgress& progress = run.progress;
  FileCopy result;
  struct stat out_st;
  if (stat(dst.c_str(), &out_st) == 0 && out_st.st_dev == in_st.st_dev &&
      out_st.st_ino == in_st.st_ino) {
    result.error = Identical(shown_src, dst);
    return result;
  }
  Result<std::unique_ptr<AtomicFile>> out = AtomicFile::Create(dst);
  if (out.error) {
    result.error = out.error;
    return result;
  }
  Result<int64_t> copied = CopyBytes(in, src, *out.value, run.budget);
  result.bytes = copied.value;
  result.error = copied.error ? copied.error : out.value->Commit();
  result.audited = true;
  AuditCopy(auditlog, src, dst, result.error);
  progress.Finished(1);
  return result;
}

// Opens path for reading without waiting on a named pipe; its status in *st.
Result<UniqueFd> OpenForCopy(const std::string& path, struct stat* st) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return Error::FromErrno("open", path, errno);
  }
  if (fstat(fd.get(), st) != 0) {
    return Error::FromErrno("stat", path, errno);
  }
  return fd;
}

}  // namespace

Result<int64_t> CopyLocal(const Run& run, const CopyRequest& request) {
  const std::string& src = request.source_path;
  const std::string& dst = request.destination_path;
  const FilterFunc& filter = *request.filter;
  log::Logger& auditlog = run.audit;
  EntryProgress& progress = run.progress;
  Result<std::string> abssrc = AbsolutePath(src);
  if (abssrc.error) {
    return abssrc.error;
  }
  if (filter.IsFiltered(abssrc.value)) {
    return 0;
  }
  Result<std::string> absdst = AbsolutePath(dst);
  if (absdst.error) {
    return absdst.error;
  }
  if (abssrc.value == absdst.value) {
    return Identical(src, dst);
  }

  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  struct stat in_st;
  Result<UniqueFd> opened = OpenForCopy(abssrc.value, &in_st);
  if (opened.error) {
    return opened.error;
  }
  UniqueFd in_closer = std::move(opened.value);

  if (S_ISDIR(in_st.st_mode)) {
    if (!request.recursive) {
      return Error::New(std::string(src) +
                        " is a directory (not copied). Please using --recursive option.");
    }
    // A destination inside the source would be walked into while it is being
    // filled, copying the tree into itself level after level.
    if (absdst.value.rfind(abssrc.value + "/", 0) == 0 || abssrc.value == "/") {
      return Error::New(std::string(src) + " contains " + std::string(dst) + " (not copied).");
    }
    if (mkdir(absdst.value.c_str(), 0755) != 0) {
      return Error::FromErrno("mkdir", absdst.value, errno);
    }
    const std::string& dst_root = absdst.value;
    int64_t not_copied = 0;
    // A file that cannot be copied is reported and counted; the walk goes on.
    auto skip = [&](const std::string& from, const std::string& to, const Error& err,
                    bool audited) {
      ++not_copied;
      if (!audited) {
        AuditCopy(auditlog, from, to, err);
        progress.Finished(1);
      }
      run.notes.Fail(CopyFailureText(from, to, err));
    };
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
          const std::string to = JoinPath(dst_root, rel);
          // Directories are made as they are met and, for files below
          // directories the filter passed over, as the files need them.
          const bool is_dir = S_ISDIR(st.st_mode);
          if (!is_dir) progress.Planned(1, S_ISREG(st.st_mode) ? st.st_size : 0);
          if (Error made = MakeDirsBelow(dst_root, rel, !is_dir, 0755)) {
            if (is_dir) {
              return made;
            }
            skip(from.value, to, made, false);
            return Error();
          }
          if (is_dir) {
            return Error();
          }
          if (S_ISLNK(st.st_mode)) {
            Result<std::string> link = ReadLink(from.value);
            Error linked = link.error;
            if (!linked && symlink(link.value.c_str(), to.c_str()) != 0) {
              linked = Error::FromErrno("symlink", link.value + " " + to, errno);
            }
            if (linked) {
              skip(from.value, to, linked, false);
            } else {
              progress.Finished(1);  // a link copied has no audit line
            }
            return Error();
          }
          struct stat file_st;
          Result<UniqueFd> file = OpenForCopy(from.value, &file_st);
          if (file.error) {
            skip(from.value, to, file.error, false);
            return Error();
          }
          if (!S_ISREG(file_st.st_mode)) {
            skip(from.value, to, Error::New(path + " is not a regular file (not copied)."), false);
            return Error();
          }
          FileCopy copied = CopyFile({file.value.get(), file_st, from.value, from.value}, to, run);
          if (copied.error) {
            skip(from.value, to, copied.error, copied.audited);
          } else if (request.copied) {
            request.copied({.path = from.value});
          }
          return Error();
        });
    if (!err && not_copied > 0) {
      err = NotCopiedError(not_copied, "file");
    }
    return err;
  }

  if (!S_ISREG(in_st.st_mode)) {
    return Error::New(std::string(src) + " is not a regular file (not copied).");
  }
  progress.Planned(1, in_st.st_size);
  progress.PlanEnded();
  FileCopy copied = CopyFile({in_closer.get(), in_st, abssrc.value, src}, dst, run);
  if (copied.error) return copied.error;
  if (request.copied) request.copied({.path = abssrc.value});
  return copied.bytes;
}

}  // namespace lumo
