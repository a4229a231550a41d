// The per-object steps of the copy engines, shared with sync: one upload,
// one download, one service-side copy, and the rules that map keys to local
// paths.
#include "library/transfer/object_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/audit.h"
#include "library/transfer/download_sink.h"
#include "library/transfer/kept_download.h"
#include "library/transfer/listing.h"
#include "library/transfer/multipart_copy.h"
#include "library/transfer/multipart_upload.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/ranged_download.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/atomic_file.h"
#include "platform/dir_walk.h"
#include "platform/log/logger.h"
#include "platform/make_dirs.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/s3/error_kinds.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace lumo {
namespace {

// The length of the valid UTF-8 sequence at the start of s (shortest form, no
// surrogates, at most U+10FFFF); 0 when there is none.
size_t Utf8SequenceAt(std::string_view s) {
  // Reads bytes as unsigned, so that a byte of 0x80 or more compares as such where plain char is
  // signed. b(0) is read without a check: s must not be empty, which both callers ensure through
  // their loop conditions.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned min = 0;
  unsigned code = 0;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII, and lead
  // bytes above 0xf4 because they would pass U+10FFFF. min is the smallest code point that needs n
  // bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, code = c & 0x1fU;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, code = c & 0x0fU;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, code = c & 0x07U;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid; this also keeps b(i) below inside s.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0U) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    code = (code << 6) | (b(i) & 0x3fU);
  }
  // The lead byte alone does not rule these out: e0 80 80 decodes to 0, below the 0x800 that three
  // bytes need, and ed a0 80 decodes to the surrogate 0xd800.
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
    // Just one byte is escaped before decoding starts again, since the byte after a bad one may
    // begin a valid sequence: the bytes 61 ff 62 come out as a\xffb.
    const auto c = static_cast<unsigned char>(name.front());
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xfU]);
    name.remove_prefix(1);
  }
  return out;
}

std::string UnsendableReason(std::string_view rel, mode_t mode) {
  // The name is judged before the mode, so a fifo with a bad name is reported for its name.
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

Error UploadFile(const Run& run, const FileToObject& step) {
  const std::string& absfile = step.file;
  const std::string dst = LocationText(step.to);
  // O_NONBLOCK: opening a named pipe must not wait for a writer; the client
  // then refuses it as a body that is not a regular file.
  UniqueFd fd(open(absfile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Unless audit_open_failure is set, this failure leaves no audit line and does not end the entry
  // on the progress; the returned error is then the caller's only sign of it.
  if (!fd.valid()) {
    Error err = Error::FromErrno("open", absfile, errno);
    if (step.audit_open_failure) {
      AuditCopy(run.audit, absfile, dst, err);
      run.progress.Finished(1);
    }
    return err;
  }
  const std::string content_type = CopyContentType(step.to.key, step.mime);
  // fd.get() only lends the descriptor: the UniqueFd above keeps it open for the whole of PutFile
  // and closes it on return.
  Result<s3::PutObjectOutput> put = PutFile(run.client, run.budget,
                                            {.bucket = step.to.bucket,
                                             .key = step.to.key,
                                             .content_type = content_type,
                                             .fd = fd.get(),
                                             .resume = step.resume,
                                             .headers = step.headers},
                                            absfile);
  AuditCopy(run.audit, absfile, dst, put.error);
  run.progress.Finished(1);
  return put.error;
}

Error MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::FromErrno("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.rfind('/');
  // The recursion stops at the first ancestor that exists, or where no parent is left to name: for
  // "/a/b/c" with "/a" present it makes "/a/b" and then "/a/b/c". A slash at position 0 is the
  // root, which is not made.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirAll(path.substr(0, slash), mode)) {
      return err;
    }
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    // EEXIST is success when a directory is there by now: another thread or process may have made
    // it since the first stat, or path ends in "/" and the recursion has just made it.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error();
    }
    return Error::FromErrno("mkdir", path, err);
  }
  return Error();
}

bool KnownDirs::Has(std::string_view dir) const {
  MutexLock lock(mu_);
  return dirs_.contains(std::string(dir));
}

void KnownDirs::Add(std::string_view dir) {
  MutexLock lock(mu_);
  dirs_.emplace(dir);
}

Error MakeDirsOfKey(KnownDirs& known, const std::string& root, std::string_view rel,
                    bool last_is_file, bool* file_absent) {
  // For "d/new" as a file, dir is "d" and the name is "new". When the last element is itself a
  // directory, dir stays empty, so such a key takes the full check and adds nothing to known.
  const size_t slash = last_is_file ? rel.rfind('/') : std::string_view::npos;
  const std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  // A non-empty dir implies last_is_file, hence the fixed true below. The walk starts at root/dir
  // and so checks just the last name, which must still be checked for each key as it may be a link
  // or a directory.
  if (!dir.empty() && known.Has(dir)) {
    return MakeDirsBelow(JoinPath(root, dir), rel.substr(slash + 1), true, 0755, file_absent);
  }
  Error made = MakeDirsBelow(root, rel, last_is_file, 0755, file_absent);
  // Added only after full success: for "d/link/x" with a symbolic link at d/link the call fails,
  // and d/link must not be taken for a known directory by the next key.
  if (!made && !dir.empty()) known.Add(dir);
  return made;
}

bool MapsToLocalPath(std::string_view key) {
  if (key.empty()) return false;
  for (size_t start = 0;;) {
    const size_t slash = key.find('/', start);
    // On the last element slash is npos and the count is huge; substr cuts it to the end of key. A
    // key ending in "/" leaves an empty last element and is refused.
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
  // A failed stat is no refusal: the target is usually just missing, and other causes are left to
  // the later steps. A directory passes here too. Since stat follows links, a link to a fifo is
  // refused like the fifo.
  if (stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    return Error();
  }
  return Error::New("open " + target +
                    ": not a regular file (a fifo, socket or device); a download is never "
                    "written into one (not copied)");
}

void CleanStaleTemporaryFiles(const std::string& target) {
  // The directories cleaned so far in this process.
  struct Cleaned {
    Mutex mu;
    std::set<std::string> dirs GUARDED_BY(mu);
  };
  static Cleaned cleaned;
  const size_t slash = target.rfind('/');
  // The slash stays on the directory, so that "/f" gives "/" and not an empty path.
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  {
    MutexLock lock(cleaned.mu);
    // The insert claims the directory for the first caller. The lock ends before the removal, so
    // other threads do not wait for a slow directory; they may go on while it is still being
    // cleaned.
    if (!cleaned.dirs.insert(dir).second) return;
  }
  RemoveStaleTemporaryFiles(dir);
}

Error DownloadObject(const Run& run, const ObjectToFile& step) {
  const std::string src = LocationText(step.from);
  const std::string& target = step.target;
  // A failure the run audits and ends on its progress.
  auto audited = [&](const Error& err) {
    AuditCopy(run.audit, src, target, err);
    run.progress.Finished(1);
    return err;
  };
  if (!step.target_absent) {
    if (Error special = RefuseSpecialTarget(target)) {
      return step.audit_every_failure ? audited(special) : special;
    }
  }
  CleanStaleTemporaryFiles(target);
  AtomicFileHints hints = run.budget.file_hints();
  hints.target_absent = step.target_absent;
  Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(target, hints);
  if (file.error) {
    return step.audit_every_failure ? audited(file.error) : file.error;
  }
  if (step.mtime) file.value->SetModifiedTime(*step.mtime);
  s3::GetObjectInput in;
  in.Bucket = step.from.bucket;
  in.Key = step.from.key;
  SetCustomerKey(step.customer_key, &in);
  std::optional<KeptRanges> kept;
  if (step.resume) {
    kept.emplace(KeptPathsOf(target));
    // Without the link the download goes on; only a later run loses.
    if (Result<bool> linked = file.value->KeepAlsoAt(kept->paths().bytes); linked.error) {
      run.notes.Debug(linked.error.message());
      // Must come before reply is built: reply then gets a null kept, and GetObjectToFile is told
      // of no ranges to keep.
      kept.reset();
    }
  }
  FileReply reply{.kept = kept ? &*kept : nullptr, .notes = &run.notes};
  Error err = GetObjectToFile(run.client, run.budget, in, *file.value, &reply);
  // A failure that kept no bytes leaves nothing for a later run to take up, so its files go now.
  // This stands before the early return below, which would otherwise skip it.
  if (err && kept && kept->Empty()) kept->Drop();
  // The time of the file the object came from, where it was stored with it.
  const std::optional<int64_t> stored_ns = MtimeOfMetadata(reply.out.Metadata);
  if (stored_ns) file.value->SetModifiedTimeNs(*stored_ns);
  if (!reply.unchecked.empty()) run.notes.Debug(reply.unchecked);
  // A 2xx status means the service accepted the request, so a later error belongs to the copy. A
  // 404, or no reply at all, is the request's own failure and returns below without audit or
  // progress.
  const bool body_started = reply.out.meta.status_code >= 200 && reply.out.meta.status_code < 300;
  if (err && !body_started && !step.audit_every_failure) {
    return err;
  }
  if (!err) {
    // Without a time of its own or of its file the file gets the object's,
    // as a sync download does, so that a sync after a copy finds it unchanged.
    if (!step.mtime && !stored_ns && reply.out.LastModified) {
      file.value->SetModifiedTime(reply.out.LastModified->unix_seconds);
    }
    // Commit comes last, after the times are set, and only for a whole body. If it fails, its
    // error is what gets audited, and the kept ranges stay for a later run.
    err = file.value->Commit();
  }
  // Whole, or nothing kept worth a later run: no record stays.
  if (kept && !err) kept->Drop();
  return audited(err);
}

Error CopyObjectOnService(const Run& run, const ObjectOnService& step) {
  s3::Api& client = run.client;
  const std::string_view mime = step.mime;
  s3::CopyObjectInput in;
  in.Bucket = step.to.bucket;
  in.Key = step.to.key;
  // The source is named as one string, "/bucket/key", as CopyObject expects it.
  in.CopySource = fmt::format("/{}/{}", step.from.bucket, step.from.key);
  in.ContentType = CopyContentType(step.to.key, mime);
  const ObjectHeaders none;
  // A null step.headers is read as an empty set, so the code below needs no null checks; none must
  // live as long as this reference.
  const ObjectHeaders& headers = step.headers != nullptr ? *step.headers : none;
  Error err;
  if (!mime.empty() || headers.ReplacesMetadata()) {
    // A new type or header needs the directive REPLACE, which also drops what
    // it is not given: the source's other headers and metadata are sent again.
    s3::HeadObjectInput head_in{.Bucket = step.from.bucket, .Key = step.from.key};
    SetCustomerKey(headers.source_customer_key, &head_in);
    s3::HeadObjectOutput head;
    // If this fails, the fields below are still filled in, but err keeps every later request from
    // being sent.
    err = client.HeadObject(head_in, &head);
    in.MetadataDirective = "REPLACE";
    // With only headers to replace, the source's type is kept instead of the one CopyContentType
    // chose from the key.
    if (mime.empty()) in.ContentType = head.ContentType;
    in.CacheControl = head.CacheControl;
    in.ContentDisposition = head.ContentDisposition;
    in.ContentEncoding = head.ContentEncoding;
    in.ContentLanguage = head.ContentLanguage;
    in.Metadata = std::move(head.Metadata);
  }
  // Runs after the source's headers are copied in, so that what step.headers gives wins over them.
  SetObjectHeaders(headers, &in);
  SetSourceCustomerKey(headers.source_customer_key, &in);
  // Tags have a directive of their own, so they can be replaced while the other metadata is still
  // copied as it is.
  if (!err && headers.ReplacesTags()) {
    Result<std::string> tagging = CopiedTagging(client, step.from, &headers);
    err = tagging.error;
    in.TaggingDirective = "REPLACE";
    in.Tagging = tagging.value;
  }
  s3::CopyObjectOutput out;
  if (!err) err = client.CopyObject(in, &out);
  if (s3::IsCopyTooLarge(err)) {
    // Too large for one request (above 5 GiB on S3): copied in ranges.
    const Notes& notes = run.notes;
    // The ranged copy gets the step's choices and not in. Without mime it is given no type, since
    // in.ContentType may then be a mere guess from the key.
    err = CopyObjectInParts(client, run.budget,
                            {.from = step.from,
                             .to = step.to,
                             .content_type = mime.empty() ? std::nullopt : in.ContentType,
                             .headers = step.headers,
                             .warn = [&notes](const std::string& text) { notes.Warn(text); },
                             .resume = step.resume})
              .error;
  }
  // Failures of the head, tag and copy requests all reach this one exit, so each call is audited
  // and ends its entry exactly once.
  AuditCopy(run.audit, LocationText(step.from), LocationText(step.to), err);
  run.progress.Finished(1);
  return err;
}

}  // namespace lumo
