// The download engine: one object or the selected objects of a bucket to
// local files, each written whole or not at all.
#include "library/copy/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/audit.h"
#include "library/transfer/download_sink.h"
#include "library/transfer/listing.h"
#include "library/transfer/notes.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/atomic_file.h"
#include "platform/log/logger.h"
#include "platform/make_dirs.h"
#include "platform/path.h"
#include "platform/s3/client.h"

namespace lumo {

// Resolves the destination to an absolute path, then takes one of two routes. A source with a key
// is one DownloadObject call. An empty key makes the destination directory, and each key the
// listing selects becomes a job on a TransferPool, where the download lambda makes its directories
// and then its file. The jobs share known_dirs and the not_copied count. A key that is passed over
// counts as a success for the pool, so the run goes on, while any other error ends it.
Error Download(const Run& run, const CopyRequest& request) {
  const std::string& srcbucket = request.source.bucket;
  const std::string& srckey = request.source.key;
  Result<std::string> abs = AbsolutePath(request.destination_path);
  if (abs.error) {
    return abs.error;
  }
  const std::string& abspath = abs.value;

  if (!srckey.empty()) {
    const std::string& target = abspath;
    PlanFromFirstReply planning(run.client, run.progress);
    Error err = DownloadObject(run.On(planning), {.from = request.source,
                                                  .target = target,
                                                  .customer_key = request.headers.customer_key,
                                                  .resume = request.resume_downloads});
    if (!err && request.copied) request.copied({.object = request.source});
    return err;
  }

  // A destination made here and left empty by a failure is removed again, so
  // that the same command can be run once more.
  struct stat root_st;
  // Asked before MakeDirAll, since afterwards the directory exists either way and the cleanup at
  // the end could not tell whose it is.
  const bool root_existed = stat(abspath.c_str(), &root_st) == 0;
  if (Error err = MakeDirAll(abspath, 0755)) {
    return err;
  }
  // Atomic because pass_over raises it from worker threads.
  std::atomic<int64_t> not_copied{0};
  TransferPool pool(run.client, run.budget);
  PageInFlight* head = nullptr;
  if (request.listing_head != nullptr) {
    head = request.listing_head->page();
    pool.AdoptConnection(request.listing_head->TakeConnection());
  }
  const Run on_pool = run.On(pool.client());
  const bool concurrent = pool.jobs() > 1;
  KnownDirs known_dirs;
  // One selected key: its directories, then its file (run on a worker).
  auto download = [&](const std::string& key) -> Error {
    const std::string src = LocationText(srcbucket, key);
    const std::string target = abspath + "/" + key;
    auto pass_over = [&](const Error& why) {
      ++not_copied;
      const std::string line = CopyFailureText(src, target, why);
      run.audit.Error(line);
      run.notes.Warn(line);
      return Error();
    };
    // A key ending in "/" is a folder marker: it makes its directory only.
    const bool folder = key.back() == '/';
    // "dir/" becomes "dir", but "//" still leaves "/", which has no name and is refused below.
    const std::string_view rel =
        folder ? std::string_view(key).substr(0, key.size() - 1) : std::string_view(key);
    // Refused before any directory is made, so a key such as "../up" leaves no trace on disk.
    if (!MapsToLocalPath(rel)) {
      return pass_over(Error::New("the key does not map to a local path of its own (not copied)"));
    }
    bool absent = false;
    // For "a/b" only "a" is made here, for "a/b/" both levels. A refusal that concerns this key's
    // path alone is passed over; any other error, such as a disk failure, is returned and ends the
    // run.
    if (Error made = MakeDirsOfKey(known_dirs, abspath, rel, !folder, &absent)) {
      return IsPathOfKeyRefused(made) ? pass_over(made) : made;
    }
    if (folder) {
      return Error();
    }
    const std::string file = JoinPath(abspath, rel);
    if (!absent) {
      if (Error special = RefuseSpecialTarget(file)) {
        return pass_over(special);
      }
    }
    Error failed = DownloadObject(on_pool, {.from = {srcbucket, key},
                                            .target = file,
                                            .audit_every_failure = concurrent,
                                            .customer_key = request.headers.customer_key,
                                            .target_absent = absent,
                                            .resume = request.resume_downloads});
    if (failed && concurrent) {
      run.notes.Fail(CopyFailureText(src, file, failed));
    }
    if (!failed && request.copied) request.copied({.object = {srcbucket, key}});
    return failed;
  };
  Error err = ForEachSelectedKey(on_pool, srcbucket, *request.filter,
                                 [&](const std::string& key) {
                                   // The key is copied into the job, which may run after the
                                   // listing has moved on.
                                   return pool.Submit([&download, key] { return download(key); });
                                 },
                                 {.head = head});
  // Waited for even when the listing failed, because the jobs refer to locals of this function.
  // not_copied is final only after this.
  Error downloaded = pool.Finish();
  if (!err) err = downloaded;
  if (!err && not_copied > 0) {
    err = NotCopiedError(not_copied, "object");
  }
  // For a new "out/deep" only "deep" is removed; an "out" made along with it stays.
  if (err && !root_existed) {
    rmdir(abspath.c_str());  // fails, as it should, when anything was written
  }
  return err;
}

}  // namespace lumo
