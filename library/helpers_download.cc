// The download engine: one object or the selected objects of a bucket to
// local files, each written whole or not at all.
#include <sys/stat.h>

#include <cerrno>

#include "library/download_sink.h"
#include "library/filter.h"
#include "library/helpers.h"
#include "library/init.h"
#include "library/listing.h"
#include "platform/atomic_file.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/s3/client.h"

namespace lumo {

namespace {

// Creates the directory and its missing parents with mode (less the umask).
// An existing directory is fine; an existing non-directory is ENOTDIR.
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

// True when the cleaned path lies below dir (dir itself excluded).
bool IsBelow(const std::string& path, const std::string& dir) {
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0;
}

}  // namespace

Result<int64_t> Helpers::Lumo2localCopy(s3::Api& client, std::string_view srcbucket,
                                        std::string_view srckey, std::string_view dstpath,
                                        std::string_view dstname, const FilterFunc& filter,
                                        log::Logger& auditlog) {
  Result<std::string> abs = AbsolutePath(dstpath);
  if (abs.error) {
    return {0, abs.error};
  }
  const std::string& abspath = abs.value;

  if (!srckey.empty()) {
    const size_t slash = dstname.rfind('/');
    if (slash != std::string_view::npos) {
      if (Error err = MakeDirAll(JoinPath(abspath, dstname.substr(0, slash)), 0755)) {
        return {0, err};
      }
    }
    const std::string target = dstname.empty() ? abspath : JoinPath(abspath, dstname);
    Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(target);
    if (file.error) {
      return {0, file.error};
    }

    s3::GetObjectInput in;
    in.Bucket = std::string(srcbucket);
    in.Key = std::string(srckey);
    s3::GetObjectOutput out;
    DownloadSink sink(*file.value);
    Error err = client.GetObject(in, &sink, &out);
    // A failure before any of the body arrived is the request's own and
    // leaves no audit line; one while the body was coming is the copy's.
    const bool body_started =
        sink.bytes() > 0 || (out.meta.status_code >= 200 && out.meta.status_code < 300);
    if (err && !body_started) {
      return {0, err};
    }
    if (!err) {
      err = file.value->Commit();
    }
    const std::string src = kDefaultCliScheme + in.Bucket + "/" + in.Key;
    if (err) {
      auditlog.Errorf("copy({}, {}): {}", src, target, err.message());
    } else {
      auditlog.Infof("copy({}, {}): OK!", src, target);
    }
    return {0, err};
  }

  if (Error err = MakeDirAll(abspath, 0755)) {
    return {0, err};
  }
  Error err = ForEachSelectedKey(client, srcbucket, filter, auditlog, [&](const std::string& key) {
    // Keys that would climb out of the destination are passed over.
    if (!IsBelow(JoinPath(abspath, key), abspath)) {
      return Error();
    }
    return Lumo2localCopy(client, srcbucket, key, dstpath, key, filter, auditlog).error;
  });
  return {0, err};
}

}  // namespace lumo
