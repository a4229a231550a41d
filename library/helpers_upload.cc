// The upload engine: a local file or directory tree to objects of a bucket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/filter.h"
#include "library/helpers.h"
#include "library/init.h"
#include "library/transfer_pool.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/unique_fd.h"

namespace lumo {

Result<int64_t> Helpers::Local2lumoCopy(s3::Api& client, std::string_view srcpath,
                                        std::string_view srcname, std::string_view dstbucket,
                                        std::string_view dstkey, bool recursive,
                                        const FilterFunc& filter, log::Logger& auditlog, int jobs) {
  Result<std::string> abs = AbsolutePath(srcpath);
  if (abs.error) {
    return abs.error;
  }
  const std::string& abspath = abs.value;
  const std::string absfile = srcname.empty() ? abspath : JoinPath(abspath, srcname);

  // O_NONBLOCK: opening a named pipe must not wait for a writer; the client
  // then refuses it as a body that is not a regular file.
  const int fd = open(absfile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Error::FromErrno("open", absfile, errno);
  }
  UniqueFd closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return Error::FromErrno("stat", absfile, errno);
  }

  if (S_ISDIR(st.st_mode)) {
    if (!recursive) {
      return Error::New(absfile + " is a directory (not copied). Please using --recursive option.");
    }
    if (!dstkey.empty()) {
      return Error::New(absfile + " is a directory and " + kDefaultCliScheme +
                        std::string(dstbucket) + "/" + std::string(dstkey) +
                        " is an object (not copied).");
    }
    TransferPool pool(client, jobs);
    Error walked_err =
        WalkDir(absfile,
                [&](const std::string&, const std::string& walked, const struct stat& entry,
                    const Error& walk_err) -> Error {
                  if (walk_err) {
                    return walk_err;
                  }
                  if (walked.empty()) {
                    return Error();
                  }
                  const std::string rel = JoinPath(srcname, walked);
                  if (rel.empty() || filter.IsFiltered(rel)) {
                    return Error();
                  }
                  // Links are neither sent nor followed; directories are only passed
                  // through.
                  if (S_ISLNK(entry.st_mode) || S_ISDIR(entry.st_mode)) {
                    return Error();
                  }
                  return pool.Submit([&pool, &abspath, rel, dstbucket, &filter, &auditlog] {
                    return Local2lumoCopy(pool.client(), abspath, rel, dstbucket, "", false, filter,
                                          auditlog)
                        .error;
                  });
                });
    Error sent = pool.Finish();
    return walked_err ? walked_err : sent;
  }

  std::string key;
  if (!dstkey.empty()) {
    key = dstkey;
  } else if (!srcname.empty()) {
    key = srcname;
  } else {
    key = BasePath(absfile);
  }
  s3::FileBody body(fd);
  s3::PutObjectInput in;
  in.Bucket = std::string(dstbucket);
  in.Key = key;
  in.Body = &body;
  in.ContentType = GuessMIMETypeByKeyWithDefault(key, "application/octet-stream");
  s3::PutObjectOutput out;
  Error err = client.PutObject(in, &out);

  const std::string dst = kDefaultCliScheme + in.Bucket + "/" + key;
  if (err) {
    auditlog.Errorf("copy({}, {}): {}", absfile, dst, err.message());
  } else {
    auditlog.Infof("copy({}, {}): OK!", absfile, dst);
  }
  return err;
}

}  // namespace lumo
