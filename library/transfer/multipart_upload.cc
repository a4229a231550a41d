// Multipart uploads of files.
#include "library/transfer/multipart_upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/transfer/part_digests.h"
#include "library/transfer/transfer_pool.h"
#include "platform/interrupt.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/http.h"
#include "platform/s3/replies.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace lumo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Aborts the upload after err, even while interrupted; returns err, with the
// abort's own failure added when it failed too (the parts may then stay
// stored until the service's own clean-up).
Error Abort(s3::Api& client, const std::string& bucket, const std::string& key,
            const std::string& upload_id, const Error& err) {
  FinishDespiteInterrupt finishing;
  s3::AbortMultipartUploadOutput aborted;
  Error abort =
      client.AbortMultipartUpload({.Bucket = bucket, .Key = key, .UploadId = upload_id}, &aborted);
  if (!abort) return err;
  return Error::WithCode(fmt::format("{} (and the upload {} could not be aborted: {})",
                                     err.message(), upload_id, abort.message()),
                         err.code(), err.status());
}

// The ETag S3 gives an object completed from these parts: the MD5 of their
// MD5s, "-", their count, quoted; none when a part's ETag is not a plain MD5.
std::optional<std::string> MultipartEtag(const std::vector<s3::CompletedPart>& parts) {
  s3::Md5Stream md5;
  for (const s3::CompletedPart& part : parts) {
    std::string_view hex = part.ETag;
    if (hex.size() == 34 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, 32);
    if (hex.size() != 32) return std::nullopt;
    std::string digest(16, '\0');
    for (size_t i = 0; i < 16; ++i) {
      unsigned value = 0;
      const auto [at, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
      if (ec != std::errc() || at != hex.data() + 2 * i + 2) return std::nullopt;
      digest[i] = static_cast<char>(value);
    }
    md5.Update(digest);
  }
  return fmt::format("\"{}-{}\"", md5.FinishHex(), parts.size());
}

// Sends parts 1 to parts of the upload with send_part (which gives the ETag
// the service gave the part), up to jobs at a time on connections made from
// client, then (after before_complete, when given, found nothing wrong)
// completes the upload with them in order. Any failure, a part without an
// ETag included, aborts it. An empty ETag in the completion's reply is taken
// from the object's HeadObject.
Result<s3::CompleteMultipartUploadOutput> SendParts(
    s3::Api& client, const std::string& bucket, const std::string& key,
    const std::string& upload_id, int parts, int jobs,
    const std::function<Result<std::optional<std::string>>(s3::Api&, int)>& send_part,
    const std::function<Error()>& before_complete = {}) {
  std::vector<s3::CompletedPart> done(static_cast<size_t>(parts));
  Error err;
  {
    TransferPool pool(client, std::min(jobs, parts));
    for (int number = 1; number <= parts && !err; ++number) {
      err = pool.Submit([&, number]() -> Error {
        Result<std::optional<std::string>> etag = send_part(pool.client(), number);
        if (!etag.ok()) return etag.error;
        if (!etag.value) {
          return Error::New(
              fmt::format("{}/{}: the service gave part {} no ETag", bucket, key, number));
        }
        done[static_cast<size_t>(number - 1)] = {.PartNumber = number, .ETag = *etag.value};
        return Error();
      });
    }
    if (Error finished = pool.Finish(); finished && !err) err = finished;
  }
  if (!err && before_complete) err = before_complete();
  if (err) return Abort(client, bucket, key, upload_id, err);
  const std::optional<std::string> etag = MultipartEtag(done);
  s3::CompleteMultipartUploadOutput completed;
  err = client.CompleteMultipartUpload(
      {.Bucket = bucket, .Key = key, .UploadId = upload_id, .Parts = std::move(done)}, &completed);
  if (s3::IsNoSuchUpload(err) && etag) {
    // A completion retried after its reply was lost finds the upload gone
    // because the first attempt completed it: the object tells.
    s3::HeadObjectOutput head;
    if (!client.HeadObject({.Bucket = bucket, .Key = key}, &head) && head.ETag == etag) {
      completed.Bucket = bucket;
      completed.Key = key;
      completed.ETag = head.ETag;
      completed.VersionId = head.VersionId;
      completed.meta = std::move(head.meta);
      return completed;
    }
  }
  if (err) return Abort(client, bucket, key, upload_id, err);
  if (!completed.ETag) {
    // Some services complete the upload with an empty ETag; the object has it.
    s3::HeadObjectOutput head;
    if (!client.HeadObject({.Bucket = bucket, .Key = key}, &head)) completed.ETag = head.ETag;
  }
  return completed;
}

// The number of parts of PartSize(size) that hold size bytes (one for none).
int PartCount(int64_t size) {
  const int64_t part_size = PartSize(size);
  return static_cast<int>(std::max<int64_t>(1, (size + part_size - 1) / part_size));
}

Result<s3::PutObjectOutput> PutWhole(s3::Api& client, const FileUpload& file) {
  s3::FileBody body(file.fd);
  s3::PutObjectInput in{.Bucket = file.bucket, .Key = file.key, .Body = &body};
  in.ContentType = file.content_type;
  s3::PutObjectOutput out;
  if (Error err = client.PutObject(in, &out)) return err;
  return out;
}

// Written once by LoadTransferSizes before any thread starts; read after.
TransferSizes sizes;
// Set once at start-up by SetDebugNotes; empty when debug output is off.
std::function<void(std::string_view)> debug_notes;

void DebugNote(const std::string& text) {
  if (debug_notes) debug_notes(text);
}

// The MiB of the variable name within [low, high], or an error.
Result<std::optional<int64_t>> MiBSetting(const s3::EnvGetter& getenv, const char* name,
                                          int64_t low, int64_t high) {
  const std::optional<std::string> text = getenv(name);
  if (!text) return std::optional<int64_t>();
  int64_t mib = -1;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, mib);
  if (text->empty() || ec != std::errc() || at != end || mib < low || mib > high) {
    return Error::New(fmt::format("{}: \"{}\" is not a whole number of MiB from {} to {}", name,
                                  EscapeControls(*text), low, high));
  }
  return std::optional<int64_t>(mib * kMiB);
}
}  // namespace

const TransferSizes& CurrentTransferSizes() { return sizes; }

Result<long> StallTimeoutFromEnv(const s3::EnvGetter& getenv) {
  constexpr std::string_view kName = "LUMOCLI_STALL_TIMEOUT_S";
  const std::optional<std::string> text = getenv(kName.data());
  if (!text) return kDefaultStallTimeoutS;
  long seconds = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, seconds);
  if (text->empty() || ec != std::errc() || at != end || seconds < 1 || seconds > 3600) {
    return Error::New(fmt::format("{}: \"{}\" is not a whole number of seconds from 1 to 3600",
                                  kName, EscapeControls(*text)));
  }
  return seconds;
}

Error LoadTransferSizes(const s3::EnvGetter& getenv) {
  Result<std::optional<int64_t>> threshold =
      MiBSetting(getenv, "LUMOCLI_MULTIPART_THRESHOLD_MIB", 0, kMaxSingleObject / kMiB);
  if (!threshold.ok()) return threshold.error;
  Result<std::optional<int64_t>> part = MiBSetting(getenv, "LUMOCLI_PART_SIZE_MIB", 5, 5120);
  if (!part.ok()) return part.error;
  sizes = TransferSizes{threshold.value.value_or(kMultipartThreshold),
                        part.value.value_or(kMinPartSize)};
  return Error();
}

int64_t PartSize(int64_t size) {
  const int64_t needed = (size + kMaxParts - 1) / kMaxParts;
  return std::max(sizes.min_part, (needed + kMiB - 1) / kMiB * kMiB);
}

Result<FileStamp> StampOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::FromErrno("fstat", "", errno);
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Error CheckUnchanged(int fd, const FileStamp& before, std::string_view name) {
  Result<FileStamp> after = StampOf(fd);
  if (after.error) return after.error;
  if (after.value == before) return Error();
  return Error::WithCode(
      fmt::format("FileChanged: {} changed while it was read (size {} to {}, modified {} to {} ns "
                  "after the epoch); it was not copied",
                  name, before.size, after.value.size, before.mtime_ns, after.value.mtime_ns),
      ErrFileChanged.code(), 0);
}

namespace {

constexpr auto kChangedPause = std::chrono::milliseconds(500);

// A failure after which the service may hold an object made of other bytes
// than the file's: the body changed while sent, or the ETag of the stored
// object disagrees with the bytes sent (checked after a 2xx reply).
bool StoredNoCopy(const Error& err) {
  return ErrorIs(err, ErrFileChanged) || s3::IsDigestMismatch(err);
}

// One attempt of UploadOpenFile.
Result<s3::PutObjectOutput> UploadOnce(s3::Api& client, const FileUpload& given,
                                       std::string_view path, int jobs, bool* stored) {
  *stored = false;
  Result<FileStamp> before = StampOf(given.fd);
  if (before.error) return before.error;
  FileUpload file = given;
  file.size = before.value.size;
  file.stamp = before.value;
  Result<s3::PutObjectOutput> put;
  if (file.size > sizes.threshold) {
    put = PutFileInParts(client, file, jobs);
  } else {
    s3::FileBody body(file.fd);
    s3::PutObjectInput in{.Bucket = file.bucket, .Key = file.key, .Body = &body};
    in.ContentType = file.content_type;
    put.error = client.PutObject(in, &put.value);
    // A reply came: the object now holds what was sent, right or wrong.
    *stored = !put.error || StoredNoCopy(put.error);
  }
  // A file that changed explains any failure of the attempt (a refused
  // Content-MD5 included) and fails one that seemed to succeed.
  if (Error changed = CheckUnchanged(file.fd, before.value, path)) {
    if (!put.error) *stored = true;
    return changed;
  }
  return put;
}

}  // namespace

Result<s3::PutObjectOutput> UploadOpenFile(s3::Api& client, const FileUpload& file,
                                           std::string_view path, int jobs) {
  bool stored = false;
  Result<s3::PutObjectOutput> put = UploadOnce(client, file, path, jobs, &stored);
  if (!put.error || !StoredNoCopy(put.error)) return put;
  std::this_thread::sleep_for(kChangedPause);
  put = UploadOnce(client, file, path, jobs, &stored);
  if (!put.error || !StoredNoCopy(put.error) || !stored) return put;
  // What the service holds is no copy of the file: it must not pass for one
  // (a later sync would find it up to date).
  FinishDespiteInterrupt finishing;
  s3::DeleteObjectOutput deleted;
  Error removed = client.DeleteObject({.Bucket = file.bucket, .Key = file.key}, &deleted);
  return Error::WithCode(
      removed ? fmt::format("{} (and the object stored could not be removed: {})",
                            put.error.message(), removed.message())
              : fmt::format("{} (the object stored was removed)", put.error.message()),
      put.error.code(), put.error.status());
}

Result<s3::PutObjectOutput> PutFileInParts(s3::Api& client, const FileUpload& file, int jobs) {
  // An interrupt stops the parts in flight; the upload is then aborted before
  // the process ends by the signal.
  InterruptDeferral deferral;
  s3::CreateMultipartUploadOutput created;
  Error err = client.CreateMultipartUpload(
      {.Bucket = file.bucket, .Key = file.key, .ContentType = file.content_type}, &created);
  if (s3::IsNotImplemented(err)) {
    if (file.size <= kMaxSingleObject) return PutWhole(client, file);
    return Error::WithCode(
        fmt::format("{}/{}: the file of {} bytes is larger than one request may carry (5 GiB), "
                    "and the service does not take uploads in parts: {}",
                    file.bucket, file.key, file.size, err.message()),
        err.code(), err.status());
  }
  if (err) return err;

  const int64_t part_size = PartSize(file.size);
  Result<s3::CompleteMultipartUploadOutput> completed =
      SendParts(client, file.bucket, file.key, *created.UploadId, PartCount(file.size), jobs,
                [&](s3::Api& conn, int number) -> Result<std::optional<std::string>> {
                  const int64_t offset = part_size * (number - 1);
                  s3::FileBody body(file.fd, offset, std::min(part_size, file.size - offset));
                  s3::UploadPartOutput out;
                  if (Error failed = conn.UploadPart({.Bucket = file.bucket,
                                                      .Key = file.key,
                                                      .UploadId = *created.UploadId,
                                                      .PartNumber = number,
                                                      .Body = &body},
                                                     &out)) {
                    return failed;
                  }
                  if (file.stamp) {
                    if (Error changed = CheckUnchanged(file.fd, *file.stamp, file.key)) {
                      return changed;
                    }
                  }
                  return out.ETag;
                });
  if (!completed.ok()) return completed.error;
  s3::PutObjectOutput out;
  out.ETag = completed.value.ETag;
  out.VersionId = completed.value.VersionId;
  out.meta = std::move(completed.value.meta);
  return out;
}

Result<s3::CompleteMultipartUploadOutput> CopyObjectInParts(s3::Api& client, const ObjectCopy& copy,
                                                            int jobs) {
  InterruptDeferral deferral;
  s3::HeadObjectOutput source;
  if (Error err = client.HeadObject({.Bucket = copy.src_bucket, .Key = copy.src_key}, &source)) {
    return err;
  }
  if (!source.ContentLength || !source.ETag) {
    return Error::New(fmt::format("{}/{}: the service gave the object no size or no ETag",
                                  copy.src_bucket, copy.src_key));
  }
  const int64_t size = *source.ContentLength;
  s3::CreateMultipartUploadInput create{.Bucket = copy.dst_bucket,
                                        .Key = copy.dst_key,
                                        .ContentType = source.ContentType,
                                        .CacheControl = source.CacheControl,
                                        .ContentDisposition = source.ContentDisposition,
                                        .ContentEncoding = source.ContentEncoding,
                                        .ContentLanguage = source.ContentLanguage,
                                        .Metadata = source.Metadata};
  s3::CreateMultipartUploadOutput created;
  if (Error err = client.CreateMultipartUpload(create, &created)) return err;

  const int64_t part_size = PartSize(size);
  const std::string copy_source = fmt::format("/{}/{}", copy.src_bucket, copy.src_key);
  const auto copy_part = [&](s3::Api& conn, int number,
                             bool conditional) -> Result<std::optional<std::string>> {
    const int64_t first = part_size * (number - 1);
    const int64_t last = std::min(first + part_size, size) - 1;
    s3::UploadPartCopyInput in{.Bucket = copy.dst_bucket,
                               .Key = copy.dst_key,
                               .UploadId = *created.UploadId,
                               .PartNumber = number,
                               .CopySource = copy_source};
    if (conditional) in.CopySourceIfMatch = source.ETag;
    // An empty source has no byte to name: its one part copies it whole.
    if (size > 0) in.CopySourceRange = fmt::format("bytes={}-{}", first, last);
    s3::UploadPartCopyOutput out;
    if (Error failed = conn.UploadPartCopy(in, &out)) return failed;
    return out.ETag;
  };

  // The first part goes alone: a service that refuses the condition although
  // the source is unchanged (it compares another ETag than the one it shows)
  // refuses it there, and the copy then goes on without it, checking the
  // source after the last part instead.
  bool conditional = true;
  Result<std::optional<std::string>> first = copy_part(client, 1, true);
  if (s3::IsPreconditionFailed(first.error)) {
    s3::HeadObjectOutput now;
    Error head = client.HeadObject({.Bucket = copy.src_bucket, .Key = copy.src_key}, &now);
    if (!head && now.ETag == source.ETag && now.ContentLength == source.ContentLength) {
      conditional = false;
      if (copy.warn) {
        copy.warn(fmt::format(
            "{}/{}: the service refused the copy on condition of the source's ETag {} although "
            "the source still has it; copying the parts without the condition and checking the "
            "source's ETag and size after the last part",
            copy.src_bucket, copy.src_key, *source.ETag));
      }
      first = copy_part(client, 1, false);
    }
  }
  if (!first.ok()) {
    return Abort(client, copy.dst_bucket, copy.dst_key, *created.UploadId, first.error);
  }
  const auto unchanged = [&]() -> Error {
    if (conditional) return Error();
    s3::HeadObjectOutput now;
    if (Error err = client.HeadObject({.Bucket = copy.src_bucket, .Key = copy.src_key}, &now)) {
      return err;
    }
    if (now.ETag != source.ETag || now.ContentLength != source.ContentLength) {
      return Error::New(fmt::format(
          "{}/{}: the source changed during the copy (ETag {} and {} bytes, now {} and {})",
          copy.src_bucket, copy.src_key, *source.ETag, size, now.ETag.value_or("none"),
          now.ContentLength.value_or(-1)));
    }
    return Error();
  };
  return SendParts(
      client, copy.dst_bucket, copy.dst_key, *created.UploadId, PartCount(size), jobs,
      [&](s3::Api& conn, int number) -> Result<std::optional<std::string>> {
        if (number == 1) return first;
        return copy_part(conn, number, conditional);
      },
      unchanged);
}

namespace {

// The value of the header, "" when absent.
std::string HeaderValue(const s3::HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return "";
}

// Takes the first reply's body into the file: all of it for a small object;
// for a large one only the first part, after which it stops the transfer
// with Enough(). An object with a multipart ETag gets the MD5 of each of its
// parts taken as they arrive, its ranges then being exactly its parts.
class FirstPartSink : public s3::BodySink {
 public:
  FirstPartSink(AtomicFile& file, const s3::GetObjectInput& in) : file_(file), in_(in) {}
  static const Error& Enough() {
    static const Error enough = Error::New("first part received");
    return enough;
  }

  Error Begin(const s3::HttpHeaders& headers) override {
    const std::string length = HeaderValue(headers, "Content-Length");
    int64_t size = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (ec != std::errc() || end != length.data() + length.size()) return Error();
    etag_ = HeaderValue(headers, "ETag");
    total_ = size;
    written_ = 0;
    digests_.reset();
    candidates_.clear();
    tag_ = ParseMultipartTag(etag_);
    if (tag_) {
      candidates_ = CandidatePartSizes(size, tag_->parts);
      if (candidates_.empty()) {
        DebugNote(
            fmt::format("{}/{}: no part size of whole MiB cuts {} bytes into {} parts; the "
                        "bytes received cannot be checked against the ETag {}",
                        in_.Bucket, in_.Key, size, tag_->parts, etag_));
        tag_.reset();
      } else {
        digests_ = std::make_unique<PartDigests>(size, candidates_.front());
      }
    }
    if (size > sizes.threshold && !etag_.empty() && !file_.temp_path().empty()) {
      size_ = size;
      limit_ = digests_ != nullptr ? digests_->part_size() : PartSize(size);
    }
    return Error();
  }

  Error Write(std::string_view chunk) override {
    const bool last = limit_ > 0 && written_ + static_cast<int64_t>(chunk.size()) >= limit_;
    if (last) chunk = chunk.substr(0, static_cast<size_t>(limit_ - written_));
    write_error_ = file_.Write(chunk);
    if (write_error_) return write_error_;
    if (digests_ != nullptr) digests_->Add(written_, chunk);
    written_ += static_cast<int64_t>(chunk.size());
    return last ? Enough() : Error();
  }

  // The object's size as the reply gave it.
  int64_t total() const { return total_; }
  // The part digests of an object with a multipart ETag; nullptr for others.
  PartDigests* digests() const { return digests_.get(); }
  const std::optional<MultipartTag>& tag() const { return tag_; }
  const std::vector<int64_t>& candidates() const { return candidates_; }

  // The object's size and ETag when it is fetched in ranges; size 0 otherwise.
  int64_t size() const { return size_; }
  int64_t part_size() const { return limit_; }
  const std::string& etag() const { return etag_; }
  const Error& write_error() const { return write_error_; }

 private:
  AtomicFile& file_;
  const s3::GetObjectInput& in_;
  std::string etag_;
  std::optional<MultipartTag> tag_;
  std::vector<int64_t> candidates_;
  std::unique_ptr<PartDigests> digests_;
  int64_t total_ = 0;
  int64_t size_ = 0;
  int64_t limit_ = 0;  // bytes taken from this reply; 0 for all
  int64_t written_ = 0;
  Error write_error_;
};

// Writes one range's body at its offset, after checking that the reply is
// that range of that object.
class RangeSink : public s3::BodySink {
 public:
  RangeSink(AtomicFile& file, int64_t first, int64_t last, int64_t size, PartDigests* digests)
      : file_(file), first_(first), last_(last), size_(size), digests_(digests) {}

  Error Begin(const s3::HttpHeaders& headers) override {
    const std::string want = fmt::format("bytes {}-{}/{}", first_, last_, size_);
    const std::string got = HeaderValue(headers, "Content-Range");
    if (got != want) {
      return Error::New(
          fmt::format("the service answered the range {}-{} with \"{}\"", first_, last_, got));
    }
    return Error();
  }

  Error Write(std::string_view chunk) override {
    if (written_ + static_cast<int64_t>(chunk.size()) > last_ - first_ + 1) {
      return Error::New(
          fmt::format("the range {}-{} brought more bytes than it holds", first_, last_));
    }
    write_error_ = file_.WriteAt(first_ + written_, chunk);
    if (!write_error_ && digests_ != nullptr) digests_->Add(first_ + written_, chunk);
    written_ += static_cast<int64_t>(chunk.size());
    return write_error_;
  }

  int64_t written() const { return written_; }
  const Error& write_error() const { return write_error_; }

 private:
  AtomicFile& file_;
  const int64_t first_, last_, size_;
  PartDigests* digests_;
  int64_t written_ = 0;
  Error write_error_;
};

// The MD5 of the file's first size bytes, read back from its temporary file.
Result<std::string> FileMd5(const std::string& path, int64_t size) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  s3::Md5Stream md5;
  std::vector<char> buf(size_t{1} << 20);
  for (int64_t offset = 0; offset < size;) {
    const ssize_t n = pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) return Error::New(fmt::format("read {}: the file ended at {} bytes", path, offset));
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
  }
  return md5.FinishHex();
}

// Success when the bytes received match the object's multipart ETag: by the
// digests taken as they came with the likeliest part size, or else by reading
// the temporary file back once per other candidate; otherwise BadDigest.
Error CheckParts(const FirstPartSink& first, const s3::GetObjectInput& in, AtomicFile& file,
                 int64_t size) {
  const MultipartTag& tag = *first.tag();
  const std::string got = first.digests()->Tag();
  if (got == fmt::format("{}-{}", tag.md5_hex, tag.parts)) return Error();
  const std::vector<int64_t> others(first.candidates().begin() + 1, first.candidates().end());
  if (!others.empty() && !file.temp_path().empty()) {
    UniqueFd fd(open(file.temp_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::FromErrno("open", file.temp_path(), errno);
    Result<bool> matched = MatchesMultipartTag(
        size, tag, others, [&](int64_t offset, char* buf, size_t n) -> Result<size_t> {
          for (;;) {
            const ssize_t r = pread(fd.get(), buf, n, static_cast<off_t>(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Error::FromErrno("read", file.temp_path(), errno);
            return static_cast<size_t>(r);
          }
        });
    if (matched.error) return matched.error;
    if (matched.value) return Error();
  }
  return Error::WithCode(
      fmt::format("BadDigest: the MD5s of the parts received for {}/{} give the ETag {}, but "
                  "its ETag is {}-{}",
                  in.Bucket, in.Key, got, tag.md5_hex, tag.parts),
      "BadDigest", 0);
}

}  // namespace

void SetDebugNotes(std::function<void(std::string_view)> note) { debug_notes = std::move(note); }

Error GetObjectToFile(s3::Api& client, const s3::GetObjectInput& in, AtomicFile& file, int jobs,
                      s3::GetObjectOutput* out, Error* write_error) {
  FirstPartSink first(file, in);
  Error err = client.GetObject(in, &first, out);
  *write_error = first.write_error();
  if (!err && first.digests() != nullptr) {
    // The whole object came in this reply, cut at its part boundaries.
    return CheckParts(first, in, file, first.total());
  }
  if (err != FirstPartSink::Enough()) return err;
  err = Error();
  s3::DecodeHeaders(out);

  const int64_t size = first.size();
  const int64_t part_size = first.part_size();
  const int ranges = static_cast<int>((size - part_size + part_size - 1) / part_size);
  std::mutex mu;  // guards the first write failure
  TransferPool pool(client, std::min(jobs, ranges));
  for (int i = 0; i < ranges && !err; ++i) {
    err = pool.Submit([&, i]() -> Error {
      const int64_t from = part_size * (i + 1);
      const int64_t to = std::min(size, from + part_size) - 1;
      RangeSink sink(file, from, to, size, first.digests());
      s3::GetObjectInput range = in;
      range.Range = fmt::format("bytes={}-{}", from, to);
      range.IfMatch = first.etag();
      s3::GetObjectOutput got;
      Error failed = pool.client().GetObject(range, &sink, &got);
      if (s3::IsPreconditionFailed(failed)) {
        failed = Error::WithCode(
            fmt::format("{}: the object changed during the download (its ETag is no longer {})",
                        failed.message(), first.etag()),
            failed.code(), failed.status());
      }
      if (!failed && sink.written() != to - from + 1) {
        failed =
            Error::New(fmt::format("the range {}-{} brought {} bytes", from, to, sink.written()));
      }
      if (sink.write_error()) {
        std::lock_guard<std::mutex> lock(mu);
        if (!*write_error) *write_error = sink.write_error();
      }
      return failed;
    });
  }
  if (Error finished = pool.Finish(); finished && !err) err = finished;
  if (err) return err;

  if (first.digests() != nullptr) return CheckParts(first, in, file, size);
  if (std::optional<std::string> want = s3::EtagMd5(out->ETag, out->meta)) {
    Result<std::string> md5 = FileMd5(file.temp_path(), size);
    if (md5.error) return md5.error;
    if (md5.value != *want) {
      return Error::WithCode(
          fmt::format("BadDigest: the MD5 of the bytes received for {}/{} is {}, but its ETag "
                      "says {}",
                      in.Bucket, in.Key, md5.value, *want),
          "BadDigest", 0);
    }
  }
  return Error();
}

}  // namespace lumo
