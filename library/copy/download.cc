// The download engine: one object or the selected objects of a bucket to
// local files, each written whole or not at all.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "library/errors.h"
#include "library/filter.h"
#include "library/helpers.h"
#include "library/transfer/download_sink.h"
#include "library/transfer/listing.h"
#include "library/transfer/multipart_upload.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/progress.h"
#include "library/transfer/transfer_pool.h"
#include "platform/atomic_file.h"
#include "platform/log/logger.h"
#include "platform/make_dirs.h"
#include "platform/path.h"
#include "platform/s3/client.h"

namespace lumo {

Error MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::FromErrno("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirAll(path.substr(0, slash), mode)) {
      return err;
    }
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error();
    }
    return Error::FromErrno("mkdir", path, err);
  }
  return Error();
}

bool MapsToLocalPath(std::string_view key) {
  if (key.empty()) return false;
  for (size_t start = 0;;) {
    const size_t slash = key.find('/', start);
    const std::string_view name = key.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsPathOfKeyRefused(const Error& err) {
  return err.sys_errno() == ELOOP || err.sys_errno() == ENAMETOOLONG;
}

Error RefuseSpecialTarget(const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    return Error();
  }
  return Error::New("open " + target +
                    ": not a regular file (a fifo, socket or device); a download is never "
                    "written into one (not copied)");
}

void CleanStaleTemporaryFiles(const std::string& target) {
  static std::mutex mu;
  static std::set<std::string> cleaned;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!cleaned.insert(dir).second) return;
  }
  RemoveStaleTemporaryFiles(dir);
}

Error DownloadObject(s3::Api& client, std::string_view bucket, std::string_view key,
                     const std::string& target, log::Logger& auditlog, bool audit_every_failure,
                     std::optional<int64_t> mtime, int jobs) {
  const std::string src = kDefaultCliScheme + std::string(bucket) + "/" + std::string(key);
  if (Error special = RefuseSpecialTarget(target)) {
    if (audit_every_failure) AuditCopy(auditlog, src, target, special);
    return special;
  }
  CleanStaleTemporaryFiles(target);
  Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(target);
  if (file.error) {
    if (audit_every_failure) AuditCopy(auditlog, src, target, file.error);
    return file.error;
  }
  if (mtime) file.value->SetModifiedTime(*mtime);
  s3::GetObjectInput in;
  in.Bucket = std::string(bucket);
  in.Key = std::string(key);
  s3::GetObjectOutput out;
  Error write_error;
  Error err = GetObjectToFile(client, in, *file.value, jobs, &out, &write_error);
  const bool body_started = out.meta.status_code >= 200 && out.meta.status_code < 300;
  if (err && !body_started && !audit_every_failure) {
    return err;
  }
  if (!err) {
    err = file.value->Commit();
  }
  AuditCopy(auditlog, src, target, err);
  return err;
}

Result<int64_t> Helpers::Lumo2localCopy(s3::Api& client, std::string_view srcbucket,
                                        std::string_view srckey, std::string_view dstpath,
                                        std::string_view dstname, const FilterFunc& filter,
                                        log::Logger& auditlog, const SkipReporter& report,
                                        int jobs) {
  Result<std::string> abs = AbsolutePath(dstpath);
  if (abs.error) {
    return abs.error;
  }
  const std::string& abspath = abs.value;

  if (!srckey.empty()) {
    const size_t slash = dstname.rfind('/');
    if (slash != std::string_view::npos) {
      if (Error err = MakeDirAll(JoinPath(abspath, dstname.substr(0, slash)), 0755)) {
        return err;
      }
    }
    const std::string target = dstname.empty() ? abspath : JoinPath(abspath, dstname);
    PlanFromFirstReply planning(client);
    return DownloadObject(planning, srcbucket, srckey, target, auditlog, false, std::nullopt, jobs);
  }

  // A destination made here and left empty by a failure is removed again, so
  // that the same command can be run once more.
  struct stat root_st;
  const bool root_existed = stat(abspath.c_str(), &root_st) == 0;
  if (Error err = MakeDirAll(abspath, 0755)) {
    return err;
  }
  std::atomic<int64_t> not_copied{0};
  TransferPool pool(client, jobs);
  const bool concurrent = pool.jobs() > 1;
  // One selected key: its directories, then its file (run on a worker).
  auto download = [&](const std::string& key) -> Error {
    const std::string src = kDefaultCliScheme + std::string(srcbucket) + "/" + key;
    const std::string target = abspath + "/" + key;
    auto pass_over = [&](const Error& why) {
      ++not_copied;
      const std::string line = CopyFailureText(src, target, why);
      auditlog.Error(line);
      if (report) {
        report(CopySkip{true, line});
      }
      return Error();
    };
    // A key ending in "/" is a folder marker: it makes its directory only.
    const bool folder = key.back() == '/';
    const std::string_view rel =
        folder ? std::string_view(key).substr(0, key.size() - 1) : std::string_view(key);
    if (!MapsToLocalPath(rel)) {
      return pass_over(Error::New("the key does not map to a local path of its own (not copied)"));
    }
    if (Error made = MakeDirsBelow(abspath, rel, !folder, 0755)) {
      return IsPathOfKeyRefused(made) ? pass_over(made) : made;
    }
    if (folder) {
      return Error();
    }
    const std::string file = JoinPath(abspath, rel);
    if (Error special = RefuseSpecialTarget(file)) {
      return pass_over(special);
    }
    Error failed = DownloadObject(pool.client(), srcbucket, key, file, auditlog, concurrent,
                                  std::nullopt, pool.jobs());
    if (failed && concurrent && report) {
      report(CopySkip{false, CopyFailureText(src, file, failed)});
    }
    return failed;
  };
  Error err =
      ForEachSelectedKey(pool.client(), srcbucket, filter, auditlog, [&](const std::string& key) {
        return pool.Submit([&download, key] { return download(key); });
      });
  Error downloaded = pool.Finish();
  if (!err) err = downloaded;
  if (!err && not_copied > 0) {
    err = NotCopiedError(not_copied, "object");
  }
  if (err && !root_existed) {
    rmdir(abspath.c_str());  // fails, as it should, when anything was written
  }
  return err;
}

}  // namespace lumo
