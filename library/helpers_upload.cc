// The upload engine: a local file or directory tree to objects of a bucket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/filter.h"
#include "library/helpers.h"
#include "library/helpers_steps.h"
#include "library/init.h"
#include "library/multipart.h"
#include "library/transfer_pool.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/transfer_meter.h"
#include "platform/unique_fd.h"

namespace lumo {

// Sends one local file, or the files of a directory tree, to a bucket. Local2lumoCopy looks at the
// source: a single file goes straight to UploadFile, while a tree is walked and its files become
// tasks of a TransferPool that call UploadFile. UploadFile then chooses by size between an upload
// in parts and one PutObject. The transfer plan is raised before the uploads it counts and closed
// once the last file is known. Tasks refer to locals of Local2lumoCopy, so the pool has to be
// finished before that function returns.
Error UploadFile(s3::Api& client, const std::string& absfile, std::string_view bucket,
                 const std::string& key, log::Logger& auditlog, bool audit_open_failure, int jobs) {
  const std::string dst = kDefaultCliScheme + std::string(bucket) + "/" + key;
  // O_NONBLOCK: opening a named pipe must not wait for a writer; the client
  // then refuses it as a body that is not a regular file.
  UniqueFd fd(open(absfile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    Error err = Error::FromErrno("open", absfile, errno);
    // The caller decides whether a failed open is logged: Local2lumoCopy asks for it only when
    // more than one job runs. The error is returned either way.
    if (audit_open_failure) AuditCopy(auditlog, absfile, dst, err);
    return err;
  }
  const std::string content_type =
      Helpers::GuessMIMETypeByKeyWithDefault(key, "application/octet-stream");
  // The size is taken from the open descriptor, so it belongs to the file that will be read. The
  // comparison is strict: a file of exactly the threshold size still goes as one PutObject.
  if (struct stat st; fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size > CurrentTransferSizes().threshold) {
    Result<s3::PutObjectOutput> put = PutFileInParts(client,
                                                     {.bucket = std::string(bucket),
                                                      .key = key,
                                                      .content_type = content_type,
                                                      .fd = fd.get(),
                                                      .size = st.st_size},
                                                     jobs);
    AuditCopy(auditlog, absfile, dst, put.error);
    return put.error;
  }
  s3::FileBody body(fd.get());
  s3::PutObjectInput in;
  in.Bucket = std::string(bucket);
  in.Key = key;
  // The request holds only a pointer, so body must outlive the PutObject call.
  in.Body = &body;
  in.ContentType = content_type;
  s3::PutObjectOutput out;
  Error err = client.PutObject(in, &out);
  AuditCopy(auditlog, absfile, dst, err);
  return err;
}

Result<int64_t> Helpers::Local2lumoCopy(s3::Api& client, std::string_view srcpath,
                                        std::string_view srcname, std::string_view dstbucket,
                                        std::string_view dstkey, bool recursive,
                                        const FilterFunc& filter, log::Logger& auditlog,
                                        const SkipReporter& report, int jobs) {
  Result<std::string> abs = AbsolutePath(srcpath);
  if (abs.error) {
    return abs.error;
  }
  const std::string& abspath = abs.value;
  const std::string absfile = srcname.empty() ? abspath : JoinPath(abspath, srcname);

  struct stat st;
  if (stat(absfile.c_str(), &st) != 0) {
    return Error::FromErrno("open", absfile, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // An explicit dstkey wins, then srcname with its directories, then the bare file name:
    // "/data/b.txt" with neither gives "b.txt".
    std::string key;
    if (!dstkey.empty()) {
      key = dstkey;
    } else if (!srcname.empty()) {
      key = srcname;
    } else {
      key = BasePath(absfile);
    }
    PlanTransfers(1, st.st_size);
    EndTransferPlan();
    return UploadFile(client, absfile, dstbucket, key, auditlog, false, jobs);
  }

  if (!recursive) {
    return Error::New(absfile + " is a directory (not copied). Please using --recursive option.");
  }
  if (!dstkey.empty()) {
    return Error::New(absfile + " is a directory and " + kDefaultCliScheme +
                      std::string(dstbucket) + "/" + std::string(dstkey) +
                      " is an object (not copied).");
  }
  TransferPool pool(client, jobs);
  const bool concurrent = pool.jobs() > 1;
  Error walked = WalkDir(
      absfile,
      [&](const std::string&, const std::string& rel_walked, const struct stat& entry,
          const Error& walk_err) -> Error {
        if (walk_err) {
          return walk_err;
        }
        if (rel_walked.empty()) {
          return Error();
        }
        // rel is both the key and the path below abspath: srcname "photos" and a walked "x/a.jpg"
        // give "photos/x/a.jpg". The filter therefore sees srcname too.
        const std::string rel = JoinPath(srcname, rel_walked);
        if (rel.empty() || filter.IsFiltered(rel)) {
          return Error();
        }
        // Links are neither sent nor followed; directories are only passed
        // through.
        if (S_ISLNK(entry.st_mode) || S_ISDIR(entry.st_mode)) {
          return Error();
        }
        PlanTransfers(1, entry.st_size);
        // rel is copied because it ends with this callback, while the task may run later; the
        // other captures live in the enclosing function.
        return pool.Submit([&, rel] {
          const std::string file = JoinPath(abspath, rel);
          Error err =
              UploadFile(pool.client(), file, dstbucket, rel, auditlog, concurrent, pool.jobs());
          if (err && concurrent && report) {
            report(CopySkip{
                false, CopyFailureText(file, kDefaultCliScheme + std::string(dstbucket) + "/" + rel,
                                       err)});
          }
          return err;
        });
      });
  // After a failed walk the total is incomplete, so the plan is left open.
  if (!walked) EndTransferPlan();
  // Called after a failed walk as well, since tasks may already have been submitted; the walk's
  // error then takes precedence over theirs.
  Error sent = pool.Finish();
  return walked ? walked : sent;
}

}  // namespace lumo
