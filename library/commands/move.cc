// Moving entries in the four directions: copy, then remove each source.
#include "library/commands/move.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "library/commands/key_removal.h"
#include "library/copy/copy_on_service.h"
#include "library/copy/download.h"
#include "library/copy/local_copy.h"
#include "library/copy/upload.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "library/transfer/notes.h"
#include "library/transfer/run.h"
#include "platform/dir_walk.h"
#include "platform/path.h"
#include "platform/progress/progress_display.h"
#include "platform/s3/client.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace lumo {

namespace {

// An empty bucket marks a local side, the same test that MoveWith and DryRun use to choose the
// direction.
std::string SideText(const Location& loc, const std::string& path) {
  return loc.bucket.empty() ? path : LocationText(JoinPath(loc.bucket, loc.key));
}

// Says what the move would do, entry by entry; the number of entries.
Result<int64_t> DryRun(const Run& run, const CopyRequest& request) {
  int64_t count = 0;
  const bool dst_remote = !request.destination.bucket.empty();
  auto tell = [&](const std::string& from, const std::string& rel) {
    std::string to =
        dst_remote ? LocationText(request.destination.bucket,
                                  request.destination.key.empty() ? rel : request.destination.key)
                   : request.destination_path;
    if (dst_remote && request.destination.key.empty() && rel.empty()) {
      to = LocationText(request.destination);
    }
    run.notes.Info(fmt::format("(dry run) move({}, {})", from, to));
    ++count;
  };
  if (!request.source.bucket.empty()) {
    const Location& from = request.source;
    // A key names one object, so nothing is listed and the count is 1.
    if (!from.key.empty()) {
      tell(LocationText(from), from.key);
      return count;
    }
    Error listed =
        ForEachSelectedKey(run, from.bucket, *request.filter, [&](const std::string& key) {
          run.notes.Info(fmt::format("(dry run) move({}, {})", LocationText(from.bucket, key),
                                     dst_remote ? LocationText(request.destination.bucket, key)
                                                : JoinPath(request.destination_path, key)));
          ++count;
          return Error();
        });
    // An error replaces the count, though the entries found before it have already been shown.
    if (listed) return listed;
    return count;
  }
  // stat follows symbolic links, so a link to a directory is taken as a directory.
  struct stat st;
  if (stat(request.source_path.c_str(), &st) != 0) {
    return Error::FromErrno("stat", request.source_path, errno);
  }
  // Without recursive even a directory counts as one entry, named by the last part of its path.
  if (!S_ISDIR(st.st_mode) || !request.recursive) {
    tell(request.source_path, BasePath(request.source_path));
    return count;
  }
  Error walked = WalkDir(request.source_path, [&](const std::string& path, const std::string& rel,
                                                  const struct stat& entry, const Error& err) {
    if (err) return err;
    // The empty rel is the source directory itself. Directories and special files are passed over,
    // so the count is of regular files.
    if (rel.empty() || !S_ISREG(entry.st_mode)) return Error();
    const std::string name = CleanPath(rel);
    // The filter sees the future key when the destination is a bucket, but the path as walked when
    // it is local, so one pattern can select differently in the two directions.
    if (request.filter->IsFiltered(dst_remote ? name : path)) return Error();
    run.notes.Info(fmt::format("(dry run) move({}, {})", path,
                               dst_remote ? LocationText(request.destination.bucket, name)
                                          : JoinPath(request.destination_path, name)));
    ++count;
    return Error();
  });
  if (walked) return walked;
  return count;
}

// Removes the sources of a move as their copies complete, from any thread.
class SourceRemoval {
 public:
  // An object source's keys go in batches on a connection of their own, so
  // that they never share one with the copy.
  SourceRemoval(const Run& run, const CopyRequest& request) : run_(run) {
    // For a local source objects_ stays null, and Remove unlinks the files directly.
    if (request.source.bucket.empty()) return;
    own_ = run.client.NewConnection();
    // ShownRemoval keeps a reference to its Run, so the Run is stored in a member first and must
    // not be replaced while objects_ exists.
    removal_run_.emplace(run.On(own_ ? *own_ : run.client));
    objects_ = std::make_unique<ShownRemoval>(*removal_run_, request.source.bucket);
  }

  void Remove(const CopiedSource& source) EXCLUDES(mu_) {
    // An empty path marks an object source. Its key is only handed over here; its outcome is known
    // in Finish.
    if (source.path.empty()) {
      MutexLock lock(mu_);
      objects_->Add(source.object.key);
      return;
    }
    const std::string shown = EscapeControls(source.path);
    // The unlink takes the path as it is; the escaped form is for messages only. A refusal does
    // not stop the copy: it is counted, and MoveWith turns the count into an error at the end.
    if (unlink(source.path.c_str()) != 0) {
      Error err = Error::FromErrno("remove", source.path, errno);
      run_.audit.Errorf("remove({}): {}", shown, err.message());
      run_.notes.Fail(fmt::format("remove({}): {}", shown, err.message()));
      ++files_refused_;
      return;
    }
    run_.audit.Infof("remove({}): OK!", shown);
    run_.notes.Info(fmt::format("remove({}): OK!", shown));
    ++files_removed_;
  }

  // Waits for the removals; the sources removed and those not removed.
  MoveCounts Finish() EXCLUDES(mu_) {
    // Call this once the copy has returned, when no thread calls Remove any more. One source is
    // either local or a bucket, so the file counters stay 0 whenever objects_ is set.
    MutexLock lock(mu_);
    MoveCounts counts{.moved = files_removed_.load(), .not_removed = files_refused_.load()};
    if (objects_) {
      const RemovalCount objects = objects_->Finish();
      counts.moved += objects.removed;
      counts.not_removed += objects.refused;
    }
    return counts;
  }

 private:
  const Run& run_;
  // Members are destroyed in reverse order, so objects_ goes first, then the Run it refers to,
  // then the connection under both. Keep this order of declaration.
  std::unique_ptr<s3::Api> own_;
  std::optional<Run> removal_run_;
  Mutex mu_;
  // Added to under mu_: BatchDelete takes its keys from one thread at a time.
  std::unique_ptr<ShownRemoval> objects_ PT_GUARDED_BY(mu_);
  // Atomic because files are unlinked without mu_, possibly by several threads at once.
  std::atomic<int64_t> files_removed_{0};
  std::atomic<int64_t> files_refused_{0};
};

}  // namespace

Error MoveWith(const Run& run, const CopyRequest& request, const MoveOptions& options) {
  const bool src_remote = !request.source.bucket.empty();
  const bool dst_remote = !request.destination.bucket.empty();
  const std::string from = SideText(request.source, request.source_path);
  const std::string to = SideText(request.destination, request.destination_path);
  log::Logger& logger = options.logger;
  // Returns before a SourceRemoval exists, so a dry run has nothing that could remove a source.
  if (options.dry_run) {
    Result<int64_t> would = DryRun(run, request);
    if (would.error) {
      logger.Errorf("move({}, {}): {}", from, to, EscapeControls(would.error.message()));
      return would.error;
    }
    logger.Infof("move({}, {}) (dry run): {} to move", from, to, would.value);
    if (options.counts != nullptr) options.counts->moved = would.value;
    return Error();
  }
  // A move on the service moves no bytes through here: its line counts objects.
  ProgressDisplay progress(logger, run.client.Meter(),
                           {.count_bytes = !(src_remote && dst_remote)});
  // Declared before the copy starts and finished after it, since the callback below holds a
  // reference to it.
  SourceRemoval removal(run, request);
  // The callback is set on a copy, which leaves the caller's request unchanged.
  CopyRequest moving = request;
  // A source is removed only when the copy reports it through this callback; one that is never
  // reported stays where it is.
  moving.copied = [&removal](const CopiedSource& source) { removal.Remove(source); };
  Error err;
  if (src_remote && dst_remote) {
    err = CopyOnService(run, moving);
  } else if (src_remote) {
    err = Download(run, moving);
  } else if (dst_remote) {
    err = Upload(run, moving);
  } else {
    err = CopyLocal(run, moving).error;
  }
  // Runs even when the copy failed, because sources copied before the failure may still be waiting
  // in a batch, and the counts must include them.
  const MoveCounts counts = removal.Finish();
  if (options.counts != nullptr) *options.counts = counts;
  progress.Stop();
  // The copy's own error wins. If three files were copied and one could not be unlinked, moved is
  // 2, not_removed is 1, and the move fails with "1 object was not removed".
  if (!err && counts.not_removed > 0) err = NotRemovedError(counts.not_removed);
  if (err) {
    logger.Errorf("move({}, {}): {}", from, to, EscapeControls(err.message()));
    return err;
  }
  logger.Infof("move({}, {}): OK!", from, to);
  return Error();
}

}  // namespace lumo
