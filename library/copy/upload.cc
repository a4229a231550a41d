// The upload engine: a local file or directory tree to objects of a bucket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/errors.h"
#include "library/filter.h"
#include "library/helpers.h"
#include "library/transfer/multipart_upload.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/transfer_pool.h"
#include "platform/atomic_file.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/transfer_meter.h"
#include "platform/unique_fd.h"

namespace lumo {

namespace {

// The length of the valid UTF-8 sequence at the start of s (shortest form, no
// surrogates, at most U+10FFFF); 0 when there is none.
size_t Utf8SequenceAt(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, code = c & 0x1fU;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, code = c & 0x0fU;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, code = c & 0x07U;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0U) != 0x80) return 0;
    code = (code << 6) | (b(i) & 0x3fU);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string EscapeBadUtf8(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (!name.empty()) {
    const size_t n = Utf8SequenceAt(name);
    if (n > 0) {
      out.append(name.substr(0, n));
      name.remove_prefix(n);
      continue;
    }
    const auto c = static_cast<unsigned char>(name.front());
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xfU]);
    name.remove_prefix(1);
  }
  return out;
}

std::string UnsendableReason(std::string_view rel, mode_t mode) {
  for (std::string_view rest = rel; !rest.empty();) {
    const size_t n = Utf8SequenceAt(rest);
    if (n == 0) return "the name is not valid UTF-8, so no key can hold it";
    rest.remove_prefix(n);
  }
  if (S_ISREG(mode)) return "";
  if (S_ISFIFO(mode)) return "a named pipe, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  return "not a regular file";
}

Error UploadFile(s3::Api& client, const std::string& absfile, std::string_view bucket,
                 const std::string& key, log::Logger& auditlog, bool audit_open_failure, int jobs) {
  const std::string dst = kDefaultCliScheme + std::string(bucket) + "/" + key;
  // O_NONBLOCK: opening a named pipe must not wait for a writer; the client
  // then refuses it as a body that is not a regular file.
  UniqueFd fd(open(absfile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    Error err = Error::FromErrno("open", absfile, errno);
    if (audit_open_failure) AuditCopy(auditlog, absfile, dst, err);
    return err;
  }
  const std::string content_type =
      Helpers::GuessMIMETypeByKeyWithDefault(key, "application/octet-stream");
  Result<s3::PutObjectOutput> put = UploadOpenFile(
      client,
      {.bucket = std::string(bucket), .key = key, .content_type = content_type, .fd = fd.get()},
      absfile, jobs);
  AuditCopy(auditlog, absfile, dst, put.error);
  return put.error;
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
    std::string key;
    if (!dstkey.empty()) {
      key = dstkey;
    } else if (!srcname.empty()) {
      key = srcname;
    } else {
      key = BasePath(absfile);
    }
    if (const std::string why = UnsendableReason(key, S_IFREG); !why.empty()) {
      return Error::New(EscapeBadUtf8(absfile) + ": " + why + " (not copied)");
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
  int64_t passed_over = 0;  // counted on the walking thread only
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
        const std::string rel = JoinPath(srcname, rel_walked);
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
          const std::string line =
              CopyFailureText(EscapeBadUtf8(JoinPath(abspath, rel)),
                              EscapeBadUtf8(kDefaultCliScheme + std::string(dstbucket) + "/" + rel),
                              Error::New(why + " (not copied)"));
          auditlog.Error(line);
          if (report) report(CopySkip{true, line});
          return Error();
        }
        PlanTransfers(1, entry.st_size);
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
  if (!walked) EndTransferPlan();
  Error sent = pool.Finish();
  if (walked) return walked;
  if (sent) return sent;
  if (passed_over > 0) return NotCopiedError(passed_over, "file");
  return Error();
}

}  // namespace lumo
