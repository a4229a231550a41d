// Whole-or-nothing file writes, and the clean-up that removes the temporary
// files of writes cut short by a signal.
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/interrupt.h"

namespace lumo {

namespace {

// Temporary files in progress, for the signal handler. A slot holds a path or
// nullptr; each update is one atomic store, so the handler always reads a
// whole pointer, and the path it points to stays alive while it is in a slot.
constexpr int kSlots = kMaxLiveAtomicFiles;
std::atomic<const char*> g_live[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);
// Threads between making a temporary file and registering it, and whether a
// handler has begun removing: a handler waits for the first to register, and
// a thread that sees the second makes no new file.
std::atomic<int> g_creating{0};
std::atomic<bool> g_dying{false};

// Removes every live temporary file: the clean-up before the process dies of
// a signal. Uses only async-signal-safe calls.
void RemoveLiveFiles() {
  g_dying.store(true);
  // Registering is a few system calls away; wait a bounded while for it.
  for (int i = 0; i < 1000 && g_creating.load() > 0; ++i) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  for (auto& slot : g_live) {
    const char* path = slot.load();
    if (path != nullptr) {
      unlink(path);
    }
  }
}

int Register(const char* path) {
  for (int i = 0; i < kSlots; ++i) {
    const char* expected = nullptr;
    if (g_live[i].compare_exchange_strong(expected, path)) {
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) {
    g_live[slot].store(nullptr);
  }
}

// Blocks the cleanup signals for its lifetime, so that a temporary file is
// never on disk without being registered.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// The process's file-creation mask, read without changing it where /proc
// tells it.
mode_t CurrentUmask() {
  UniqueFd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (status.valid()) {
    char buf[2048];
    ssize_t n = read(status.get(), buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      const char* line = std::strstr(buf, "\nUmask:");
      if (line != nullptr) {
        return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
      }
    }
  }
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}

constexpr std::string_view kTempPrefix = ".partial~";

// The path through which an open file can be linked or opened again.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether unnamed files (O_TMPFILE) can be given a name later in this
// process: that takes /proc; without it every file is named from the start.
bool CanNameUnnamedFiles() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Links the open file fd at path. By the descriptor itself where the kernel
// lets this process do so (AT_EMPTY_PATH: privileged, or since Linux 6.10 the
// opener itself), which spares a lookup through /proc; otherwise through
// /proc. 0 or the errno.
int LinkOpenFile(int fd, const char* path) {
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // A missing directory of path gives ENOENT as well: /proc tells which.
  }
  if (linkat(AT_FDCWD, FdPath(fd).c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
    by_descriptor.store(false, std::memory_order_relaxed);
    return 0;
  }
  return errno;
}

// An unnamed regular file in dir with the bits mode (less the umask), or an
// invalid fd where the file system or kernel has no such files or the
// directory refuses one; the caller then makes a named file, whose error is
// the one to report.
UniqueFd OpenUnnamedFile(const std::string& dir, mode_t mode) {
  if (!CanNameUnnamedFiles()) return UniqueFd();
  return UniqueFd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

// The process id in a temporary file's name; 0 when it is not one.
pid_t TempWriter(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() < kTempPrefix.size() + 10) return 0;
  const std::string_view end = name.substr(name.size() - 7);
  if (end[0] != '.') return 0;
  for (char c : end.substr(1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
  }
  name.remove_prefix(kTempPrefix.size());
  const size_t tilde = name.find('~');
  if (tilde == 0 || tilde == std::string_view::npos || tilde > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, tilde)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

bool IsTemporaryFileName(std::string_view name) {
  return TempWriter(name) > 0 || name.starts_with(kKeptFilePrefix);
}

int RemoveStaleTemporaryFiles(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  DIR* d = fdopendir(dup(fd.get()));
  if (d == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* entry = readdir(d)) {
    const pid_t pid = TempWriter(entry->d_name);
    // Only a writer that no longer exists left it for good.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        unlinkat(fd.get(), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

AtomicFileHints AtomicFileHints::OfProcess() {
  return {.pid = getpid(), .creation_mask = static_cast<int>(CurrentUmask())};
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(std::string_view target,
                                                       const AtomicFileHints& hints) {
  std::unique_ptr<AtomicFile> f(new AtomicFile());
  f->target_ = std::string(target);
  f->final_ = f->target_;
  const char* path = f->target_.c_str();
  auto open_error = [&](int err) -> Result<std::unique_ptr<AtomicFile>> {
    return Error::FromErrno("open", f->target_, err);
  };

  auto new_file_mode = [&] {
    const mode_t mask =
        hints.creation_mask >= 0 ? static_cast<mode_t>(hints.creation_mask) : CurrentUmask();
    return 0666 & ~mask;
  };

  struct stat st;
  if (hints.target_absent) {
    if (!f->target_.empty() && f->target_.back() == '/') {
      return open_error(EISDIR);
    }
    f->mode_ = new_file_mode();
    // A new file is written unnamed and named at Commit: no name to clean up
    // after any end of the process, and one change of the directory, not two.
    const size_t slash = f->target_.rfind('/');
    f->fd_ = OpenUnnamedFile(slash == std::string::npos ? "." : f->target_.substr(0, slash + 1),
                             f->mode_);
    if (f->fd_.valid()) {
      f->pid_ = hints.pid;
      f->unnamed_ = true;
      return f;
    }
  } else if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return open_error(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe cannot be replaced; it is written in place.
      // O_NONBLOCK: a pipe without a reader fails at once (ENXIO) instead of
      // waiting for one forever; writes then block as usual.
      f->fd_.reset(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!f->fd_.valid()) {
        return open_error(errno);
      }
      const int flags = fcntl(f->fd_.get(), F_GETFL);
      if (flags < 0 || fcntl(f->fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return open_error(errno);
      }
      return f;
    }
    // The target must be writable, as it would be for an open in place.
    if (!UniqueFd(open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY)).valid()) {
      return open_error(errno);
    }
    // The permission bits carry over; set-id bits do not, as a write in place
    // by an unprivileged process would clear them too.
    f->mode_ = st.st_mode & 0777;
    f->keep_owner_ = true;
    f->uid_ = st.st_uid;
    f->gid_ = st.st_gid;
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char* real = realpath(path, nullptr);
      if (real == nullptr) {
        return open_error(errno);
      }
      f->final_ = real;
      std::free(real);
    }
  } else if (errno == ENOENT) {
    if (!f->target_.empty() && f->target_.back() == '/') {
      return open_error(EISDIR);
    }
    f->mode_ = new_file_mode();
    // A dangling link: like an open for writing, create the file it names and
    // keep the link.
    for (int hops = 0; hops < 40; ++hops) {
      struct stat lst;
      if (lstat(f->final_.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
        break;
      }
      std::string link(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 4096) + 1, '\0');
      const ssize_t n = readlink(f->final_.c_str(), link.data(), link.size());
      if (n <= 0 || static_cast<size_t>(n) >= link.size()) {
        break;
      }
      link.resize(static_cast<size_t>(n));
      if (link.front() != '/') {
        const size_t dir = f->final_.rfind('/');
        link = (dir == std::string::npos ? "" : f->final_.substr(0, dir + 1)) + link;
      }
      f->final_ = link;
    }
  } else {
    return open_error(errno);
  }

  f->pid_ = hints.pid;
  if (Error err = f->MakeTemporaryFile()) {
    return err;
  }
  return f;
}

Error AtomicFile::MakeTemporaryFile() {
  // ".partial~<pid>~<name>.XXXXXX" beside the file, a name that
  // IsTemporaryFileName recognises and whose process id tells whether its
  // writer is still alive; the name is shortened so that the temporary name
  // stays within the usual 255-byte limit.
  const size_t slash = final_.rfind('/');
  std::string temp = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  temp.append(kTempPrefix)
      .append(std::to_string(pid_ > 0 ? pid_ : getpid()))
      .append("~")
      .append(base.substr(0, 200))
      .append(".XXXXXX");
  temp_ = std::make_unique<char[]>(temp.size() + 1);
  std::memcpy(temp_.get(), temp.c_str(), temp.size() + 1);
  auto open_error = [&](int err) { return Error::FromErrno("open", target_, err); };

  InstallInterruptHandler(RemoveLiveFiles);
  {
    // A thread that keeps the signals blocked all along needs no block here.
    std::optional<SignalBlock> block;
    if (!InterruptsBlockedOnThisThread()) block.emplace();
    ++g_creating;
    if (g_dying.load()) {
      --g_creating;
      temp_.reset();
      return open_error(EINTR);  // the process is ending by a signal
    }
    if (fd_.valid()) {
      // An unnamed file gets the temporary name: a unique name like
      // mkostemp's, then a link of the open file to it.
      int err = EEXIST;
      char* suffix = temp_.get() + temp.size() - 6;
      for (int tries = 0; tries < 100 && err == EEXIST; ++tries) {
        std::fill_n(suffix, 6, 'X');
        UniqueFd probe(mkostemp(temp_.get(), O_CLOEXEC));
        if (!probe.valid()) {
          err = errno;
          break;
        }
        // mkostemp reserved the name; the open file takes it over.
        unlink(temp_.get());
        err = LinkOpenFile(fd_.get(), temp_.get());
      }
      if (err != 0) {
        --g_creating;
        temp_.reset();
        return open_error(err);
      }
    } else {
      fd_.reset(mkostemp(temp_.get(), O_CLOEXEC));
      if (!fd_.valid()) {
        const int err = errno;
        --g_creating;
        temp_.reset();
        return open_error(err);
      }
    }
    unnamed_ = false;
    slot_ = Register(temp_.get());
    --g_creating;
  }
  if (slot_ < 0) {
    return Error::New("open " + target_ + ": too many files being written");
  }
  return Error();
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (temp_ != nullptr) {
    unlink(temp_.get());
    Unregister(slot_);
  }
}

std::string AtomicFile::temp_path() const {
  if (temp_ != nullptr) return temp_.get();
  return unnamed() ? FdPath(fd_.get()) : "";
}

Error AtomicFile::Write(std::string_view data) {
  if (!fd_.valid()) {
    return Error::FromErrno("write", target_, EBADF);
  }
  while (!data.empty()) {
    ssize_t n = write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::FromErrno("write", target_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error AtomicFile::WriteAt(int64_t offset, std::string_view data) {
  if (!fd_.valid() || temp_path().empty()) {
    return Error::FromErrno("write", target_, EBADF);
  }
  while (!data.empty()) {
    ssize_t n = pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::FromErrno("write", target_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Error();
}

Result<bool> AtomicFile::KeepAlsoAt(const std::string& kept) {
  if (!fd_.valid() || (temp_ == nullptr && !unnamed()) || !kept_.empty()) {
    return Error::New("write " + target_ + ": the file cannot be kept");
  }
  // The kept bytes go with the temporary file's name.
  if (unnamed()) {
    if (Error err = MakeTemporaryFile()) return err;
  }
  bool taken = false;
  struct stat st;
  if (lstat(kept.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (rename(kept.c_str(), temp_.get()) != 0) return Error::FromErrno("rename", kept, errno);
    UniqueFd reopened(open(temp_.get(), O_RDWR | O_CLOEXEC));
    if (!reopened.valid()) return Error::FromErrno("open", temp_.get(), errno);
    fd_ = std::move(reopened);
    taken = true;
  }
  if (link(temp_.get(), kept.c_str()) != 0) return Error::FromErrno("link", kept, errno);
  kept_ = kept;
  return taken;
}

Error AtomicFile::Flush() {
  if (fd_.valid() && fdatasync(fd_.get()) != 0) return Error::FromErrno("sync", target_, errno);
  return Error();
}

Error AtomicFile::Restart() {
  if (!fd_.valid() || temp_path().empty()) {
    return Error::New("write " + target_ + ": the file cannot be written again from its start");
  }
  if (ftruncate(fd_.get(), 0) != 0) return Error::FromErrno("truncate", temp_.get(), errno);
  if (lseek(fd_.get(), 0, SEEK_SET) != 0) return Error::FromErrno("seek", temp_.get(), errno);
  return Error();
}

// No fsync before the rename: the guarantee is against failed and
// interrupted transfers, not against a crash of the machine, and a flush per
// file would slow a download of many small objects several times over.
Error AtomicFile::Commit() {
  if (!fd_.valid()) {
    return Error::FromErrno("close", target_, EBADF);
  }
  if (unnamed()) return CommitUnnamed();
  // Closed here by hand: a failed close is a failed write.
  const int fd = fd_.Release();
  if (temp_ == nullptr) {
    return close(fd) == 0 ? Error() : Error::FromErrno("close", target_, errno);
  }
  Error err = StampModifiedTime(fd, temp_.get());
  if (keep_owner_ && !err && (uid_ != geteuid() || gid_ != getegid())) {
    // Best effort: only a privileged process may hand a file to another owner.
    (void)fchown(fd, uid_, gid_);
  }
  if (!err && fchmod(fd, mode_) != 0) {
    err = Error::FromErrno("chmod", temp_.get(), errno);
  }
  if (close(fd) != 0 && !err) {
    err = Error::FromErrno("close", target_, errno);
  }
  if (!err && rename(temp_.get(), final_.c_str()) != 0) {
    err = Error::FromErrno("rename", std::string(temp_.get()) + " " + final_, errno);
  }
  if (err) {
    unlink(temp_.get());
  } else if (!kept_.empty()) {
    unlink(kept_.c_str());
  }
  Unregister(slot_);
  temp_.reset();
  return err;
}

Error AtomicFile::StampModifiedTime(int fd, const std::string& path) const {
  if (!set_mtime_) return Error();
  constexpr int64_t kNs = 1'000'000'000;
  const struct timespec times[2] = {
      {0, UTIME_NOW},
      {static_cast<time_t>(mtime_ns_ / kNs - (mtime_ns_ % kNs < 0 ? 1 : 0)),
       static_cast<long>((mtime_ns_ % kNs + kNs) % kNs)}};
  return futimens(fd, times) == 0 ? Error() : Error::FromErrno("utimes", path, errno);
}

// An unnamed file already has its bits; it becomes the target by a link,
// which fails when a file appeared at the target meanwhile: that one is then
// replaced through a temporary name, as an existing target is.
Error AtomicFile::CommitUnnamed() {
  if (Error err = StampModifiedTime(fd_.get(), target_)) {
    fd_.reset();
    return err;
  }
  if (const int err = LinkOpenFile(fd_.get(), final_.c_str()); err != 0) {
    if (err != EEXIST) {
      fd_.reset();
      return Error::FromErrno("link", final_, err);
    }
    if (Error named = MakeTemporaryFile()) {
      fd_.reset();
      return named;
    }
    return Commit();
  }
  unnamed_ = false;
  // Closed by hand: a failed close is a failed write, and takes the file away.
  if (close(fd_.Release()) != 0) {
    const int err = errno;
    unlink(final_.c_str());
    return Error::FromErrno("close", target_, err);
  }
  return Error();
}

}  // namespace lumo
