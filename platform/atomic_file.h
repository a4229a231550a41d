// Writing a local file so that it appears whole or not at all.
#ifndef LUMO_PLATFORM_ATOMIC_FILE_H_
#define LUMO_PLATFORM_ATOMIC_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace lumo {

// The temporary files a signal removes: each in progress holds one of as many
// fixed slots for the signal handler. Beyond them a temporary file is still
// made, but a signal that ends the process leaves it behind.
inline constexpr int kMaxLiveAtomicFiles = 1024;

// What AtomicFile::Create may take as known instead of asking the system for
// it once more: facts of the process that a run of many files reads once
// (OfProcess), and what the caller has just found at the target.
struct AtomicFileHints {
  pid_t pid = 0;               // the process id that names temporary files; 0: getpid
  int creation_mask = -1;      // the file-creation mask (umask) of the process; -1: read it
  bool target_absent = false;  // an lstat of the target just now found nothing

  // The process id and file-creation mask of the process, read now.
  static AtomicFileHints OfProcess();
};

// A writer for one target file. The data goes to a temporary file beside the
// target (same directory, unique name that IsTemporaryFileName knows, mode 0600 while written) that
// replaces the target at Commit; until then an existing target is untouched. A new target
// (AtomicFileHints::target_absent) is written to an unnamed file in its directory, where the kernel
// and file system have them, that gets the target's name at Commit: no end of the process, SIGKILL
// included, leaves anything of it behind. A writer destroyed
// without Commit removes its temporary file, and so does a SIGINT, SIGTERM or SIGHUP that ends the
// process (when those signals have their default action at the first Create). An existing target
// that is not a regular file (a device, a pipe) is written in place instead; a pipe without a
// reader is refused (ENXIO) rather than waited on.
class AtomicFile {
 public:
  // Prepares a writer for target. Fails, with the error an open of target for
  // writing would give ("open <target>: Is a directory"), when target is a
  // directory, cannot be written, or no temporary file can be made beside it.
  // A symbolic link to a file is followed: the file it names is replaced.
  // hints spare the system calls that would learn what they tell; with
  // target_absent the target is taken to be a new file (one made meanwhile
  // is replaced and gets a new file's bits).
  static Result<std::unique_ptr<AtomicFile>> Create(std::string_view target,
                                                    const AtomicFileHints& hints = {});

  ~AtomicFile();
  // Neither copyable nor movable: the signal handler holds its temporary path.
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends data; the error is "write <target>: <system error>".
  Error Write(std::string_view data);
  // Writes data at offset, leaving the file position alone; several threads
  // may write their own parts at once. Only for a temporary file.
  Error WriteAt(int64_t offset, std::string_view data);
  // Empties the temporary file and moves the file position to its start, so
  // that the data can be written again from the beginning (after it arrived
  // damaged). A target written in place cannot start over: an error.
  Error Restart();

  // Keeps the temporary file's bytes also under kept, a hard link beside it
  // that outlives a failed, interrupted or killed write (the temporary name
  // itself goes as before), so that a later writer can take them up. Bytes
  // already at kept (a regular file) become the temporary file's first:
  // true then. Commit removes kept. Only for a temporary file; at most once.
  Result<bool> KeepAlsoAt(const std::string& kept);
  // Flushes what was written to the disk (fdatasync), so that what a kept
  // file is said to hold survives a crash of the machine too.
  Error Flush();

  // Gives the file its permission bits (those of the file it replaces, or
  // 0666 less the umask for a new file) and renames it over the target. The
  // data is not flushed to the disk first. After a failure the temporary file
  // is removed and the target left as it was. At most once.
  Error Commit();

  // Makes Commit give the file this modification time (whole seconds since
  // the epoch) instead of the time of the last write; a target written in
  // place keeps its own.
  void SetModifiedTime(int64_t unix_seconds) { SetModifiedTimeNs(unix_seconds * 1'000'000'000); }
  // The same in nanoseconds since the epoch (as far as the file system keeps
  // them).
  void SetModifiedTimeNs(int64_t unix_ns) {
    mtime_ns_ = unix_ns;
    set_mtime_ = true;
  }

  // The target as given.
  const std::string& target() const { return target_; }
  // The temporary file's path; "" when the target is written in place. An
  // unnamed file's is its /proc/self/fd path, good while the writer lives.
  std::string temp_path() const;

 private:
  AtomicFile() = default;

  bool unnamed() const { return unnamed_ && fd_.valid(); }
  // Gives the open unnamed file (or, without one, a new file) the temporary
  // name beside final_ and registers it for the signal handler.
  Error MakeTemporaryFile();
  // Commit of an unnamed file.
  Error CommitUnnamed();
  // Gives fd the modification time of SetModifiedTimeNs, if any; path names
  // the file in the error.
  Error StampModifiedTime(int fd, const std::string& path) const;

  std::string target_;            // as given, for error texts
  std::string final_;             // what the temporary file is renamed to
  std::unique_ptr<char[]> temp_;  // the temporary path; null when in place
  int slot_ = -1;                 // registry slot of temp_, -1 when none
  UniqueFd fd_;
  mode_t mode_ = 0;          // bits the committed file gets
  bool keep_owner_ = false;  // give the committed file uid_/gid_
  bool set_mtime_ = false;   // give the committed file mtime_ns_
  int64_t mtime_ns_ = 0;
  std::string kept_;  // the link of KeepAlsoAt; "" when none
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = 0;         // the process id that names the temporary file; 0: getpid
  bool unnamed_ = false;  // fd_ is an unnamed file until it gets a name
};

// True for the name (without directory) of an AtomicFile's temporary file:
// ".partial~<pid>~<target name>.XXXXXX". Such files are a write in progress,
// or the leftover of a process killed without its clean-up (SIGKILL). Names
// beginning kKeptFilePrefix, bytes kept for a later writer, are too.
bool IsTemporaryFileName(std::string_view name);
// The start of the names of kept bytes (KeepAlsoAt) and what goes with them;
// RemoveStaleTemporaryFiles leaves them to their writers.
inline constexpr std::string_view kKeptFilePrefix = ".partial~kept~";

// Removes the temporary files in dir (not below it) whose writing process no
// longer exists; returns how many. Failures are passed over: the files stay.
int RemoveStaleTemporaryFiles(const std::string& dir);

}  // namespace lumo

#endif  // LUMO_PLATFORM_ATOMIC_FILE_H_
