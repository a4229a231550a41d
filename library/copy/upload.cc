// The upload engine: a local file or directory tree to objects of a bucket.
#include "library/copy/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/audit.h"
#include "library/transfer/notes.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/atomic_file.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/unique_fd.h"

namespace lumo {

// Sends one file, or each kept regular file of a tree, as objects through UploadFile. The source
// is made absolute and examined once; anything but a directory is sent directly, without asking
// the filter. A directory is walked on the calling thread, which filters, passes over what cannot
// be sent, plans the rest and submits it to a TransferPool. Once the pool exists, Finish runs
// before any return, and a walk error takes precedence over a transfer error, which takes
// precedence over the count of entries passed over.
Error Upload(const Run& run, const CopyRequest& request) {
  const std::string& dstbucket = request.destination.bucket;
  const std::string& dstkey = request.destination.key;
  const FilterFunc& filter = *request.filter;
  EntryProgress& progress = run.progress;
  Result<std::string> abs = AbsolutePath(request.source_path);
  if (abs.error) {
    return abs.error;
  }
  const std::string& abspath = abs.value;
  const std::string& absfile = abspath;

  struct stat st;
  // stat follows links, so a link named as the source is sent as its target, while links inside a
  // tree are skipped.
  if (stat(absfile.c_str(), &st) != 0) {
    return Error::FromErrno("open", absfile, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string key;
    if (!dstkey.empty()) {
      key = dstkey;
    } else {
      key = BasePath(absfile);
    }
    // The type passed is fixed to S_IFREG, so the key is what is judged here.
    if (const std::string why = UnsendableReason(key, S_IFREG); !why.empty()) {
      return Error::New(EscapeBadUtf8(absfile) + ": " + why + " (not copied)");
    }
    progress.Planned(1, st.st_size);
    progress.PlanEnded();
    Error err = UploadFile(run, {.file = absfile,
                                 .to = {dstbucket, key},
                                 .mime = request.mime,
                                 .resume = request.resume,
                                 .headers = &request.headers});
    if (!err && request.copied) request.copied({.path = absfile});
    return err;
  }

  if (!request.recursive) {
    return Error::New(absfile + " is a directory (not copied). Please using --recursive option.");
  }
  // Keys of a tree are the paths relative to its root, which leaves no place for a destination
  // key.
  if (!dstkey.empty()) {
    return Error::New(absfile + " is a directory and " + LocationText(request.destination) +
                      " is an object (not copied).");
  }
  TransferPool pool(run.client, run.budget);
  const Run on_pool = run.On(pool.client());
  const bool concurrent = pool.jobs() > 1;
  int64_t passed_over = 0;  // counted on the walking thread only
  Error walked = WalkDir(
      absfile,
      [&](const std::string&, const std::string& rel_walked, const struct stat& entry,
          const Error& walk_err) -> Error {
        if (walk_err) {
          return walk_err;
        }
        // The walk also visits the root itself, with an empty relative path.
        if (rel_walked.empty()) {
          return Error();
        }
        const std::string rel = CleanPath(rel_walked);
        // Success here does not prune a filtered directory: with "^a$" excluded, a itself is
        // skipped but a/x is still judged by its own name.
        if (rel.empty() || filter.IsFiltered(rel)) {
          return Error();
        }
        // Links are neither sent nor followed; directories are only passed
        // through; the temporary files of downloads in progress (or killed)
        // are never sent.
        if (S_ISLNK(entry.st_mode) || S_ISDIR(entry.st_mode) ||
            IsTemporaryFileName(BasePath(rel))) {
          return Error();
        }
        if (const std::string why = UnsendableReason(rel, entry.st_mode); !why.empty()) {
          ++passed_over;
          const std::string line = CopyFailureText(EscapeBadUtf8(JoinPath(abspath, rel)),
                                                   EscapeBadUtf8(LocationText(dstbucket, rel)),
                                                   Error::New(why + " (not copied)"));
          run.audit.Error(line);
          run.notes.Warn(line);
          return Error();
        }
        // Planned before Submit, so a transfer cannot end an entry that was not yet planned.
        progress.Planned(1, entry.st_size);
        // rel is captured by value because it belongs to this callback, which may return before
        // the task runs; the references are to objects that outlive the callback.
        return pool.Submit([&, rel] {
          const std::string file = JoinPath(abspath, rel);
          Error err = UploadFile(on_pool, {.file = file,
                                           .to = {dstbucket, rel},
                                           .mime = request.mime,
                                           .audit_open_failure = concurrent,
                                           .resume = request.resume,
                                           .headers = &request.headers});
          if (err && concurrent) {
            run.notes.Fail(CopyFailureText(file, LocationText(dstbucket, rel), err));
          }
          if (!err && request.copied) request.copied({.path = file});
          return err;
        });
      });
  // The planned total is final only when the walk reached its end.
  if (!walked) progress.PlanEnded();
  // Called even after a failed walk, since tasks already submitted refer to locals of this
  // function.
  Error sent = pool.Finish();
  if (walked) return walked;
  if (sent) return sent;
  if (passed_over > 0) return NotCopiedError(passed_over, "file");
  return Error();
}

}  // namespace lumo
