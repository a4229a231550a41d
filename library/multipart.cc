// Multipart uploads of files.
#include "library/multipart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "library/transfer_pool.h"
#include "platform/interrupt.h"
#include "platform/s3/crypto.h"
#include "platform/s3/http.h"
#include "platform/s3/replies.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace lumo {
namespace {

// Moves large files to and from the service in pieces, run side by side on a TransferPool. An
// upload is created, its parts are sent and it is completed; a failure after creation goes through
// Abort. A download starts as a plain request whose sink decides from the reply's headers whether
// to cut it off after one part; the rest is then fetched in ranges, each written at its own
// offset. PartSize sets the piece size both ways. The pool is finished before the results of its
// tasks are used.
constexpr int64_t kMiB = int64_t{1} << 20;

// Either sign is enough, since a service may send the status without the code or the code without
// the status.
bool IsNotImplemented(const Error& err) {
  return err.code() == "NotImplemented" || err.status() == 501;
}

// Aborts the upload after err, even while interrupted; returns err, with the
// abort's own failure added when it failed too (the parts may then stay
// stored until the service's own clean-up).
Error Abort(s3::Api& client, const FileUpload& file, const std::string& upload_id,
            const Error& err) {
  FinishDespiteInterrupt finishing;
  s3::AbortMultipartUploadOutput aborted;
  Error abort = client.AbortMultipartUpload(
      {.Bucket = file.bucket, .Key = file.key, .UploadId = upload_id}, &aborted);
  if (!abort) return err;
  // The code and status stay those of the first failure, so callers still judge the cause and not
  // the failed abort.
  return Error::WithCode(fmt::format("{} (and the upload {} could not be aborted: {})",
                                     err.message(), upload_id, abort.message()),
                         err.code(), err.status());
}

// The fallback for services without multipart uploads: one request whose body is read from the
// file's descriptor.
Result<s3::PutObjectOutput> PutWhole(s3::Api& client, const FileUpload& file) {
  s3::FileBody body(file.fd);
  s3::PutObjectInput in{.Bucket = file.bucket, .Key = file.key, .Body = &body};
  in.ContentType = file.content_type;
  s3::PutObjectOutput out;
  if (Error err = client.PutObject(in, &out)) return err;
  return out;
}

}  // namespace

// Rounds up twice: to the bytes per part that keep the count within kMaxParts, then to a whole
// MiB. A need of 5 MiB and 1 byte gives 6 MiB, unless kMinPartSize is larger. Size 0 gives
// kMinPartSize.
int64_t PartSize(int64_t size) {
  const int64_t needed = (size + kMaxParts - 1) / kMaxParts;
  return std::max(kMinPartSize, (needed + kMiB - 1) / kMiB * kMiB);
}

Result<s3::PutObjectOutput> PutFileInParts(s3::Api& client, const FileUpload& file, int jobs) {
  // An interrupt stops the parts in flight; the upload is then aborted before
  // the process ends by the signal.
  InterruptDeferral deferral;
  s3::CreateMultipartUploadOutput created;
  Error err = client.CreateMultipartUpload(
      {.Bucket = file.bucket, .Key = file.key, .ContentType = file.content_type}, &created);
  // No upload exists yet on this path, so there is nothing to abort, and a file small enough for
  // one request can still be sent whole.
  if (err && IsNotImplemented(err)) {
    if (file.size <= kMaxSingleObject) return PutWhole(client, file);
    return Error::WithCode(
        fmt::format("{}/{}: the file of {} bytes is larger than one request may carry (5 GiB), "
                    "and the service does not take uploads in parts: {}",
                    file.bucket, file.key, file.size, err.message()),
        err.code(), err.status());
  }
  if (err) return err;
  const std::string& upload_id = *created.UploadId;

  const int64_t part_size = PartSize(file.size);
  // Rounds up, with at least one part, so an empty file is sent as a single empty part. With parts
  // of 8 MiB, a file of 20 MiB gives three: 8, 8 and 4 MiB.
  const int parts = static_cast<int>(std::max<int64_t>(1, (file.size + part_size - 1) / part_size));
  // Sized before the tasks start, so each task writes only its own slot and needs no lock. The
  // list is in part order whatever order the parts finish in.
  std::vector<s3::CompletedPart> done(static_cast<size_t>(parts));
  TransferPool pool(client, std::min(jobs, parts));
  for (int i = 0; i < parts && !err; ++i) {
    // The index is captured by value because the loop changes it while tasks run; the rest is
    // shared by reference and must outlive them.
    err = pool.Submit([&, i]() -> Error {
      const int64_t offset = part_size * i;
      // The last part takes what is left: in the 20 MiB example, part 3 starts at 16 MiB and
      // min(8, 4) gives 4 MiB.
      s3::FileBody body(file.fd, offset, std::min(part_size, file.size - offset));
      s3::UploadPartOutput out;
      if (Error failed = pool.client().UploadPart({.Bucket = file.bucket,
                                                   .Key = file.key,
                                                   .UploadId = upload_id,
                                                   .PartNumber = i + 1,
                                                   .Body = &body},
                                                  &out)) {
        return failed;
      }
      // Completing the upload lists each part with its ETag, so a part without one cannot be used.
      if (!out.ETag) {
        return Error::New(
            fmt::format("{}/{}: the service gave part {} no ETag", file.bucket, file.key, i + 1));
      }
      done[static_cast<size_t>(i)] = {.PartNumber = i + 1, .ETag = *out.ETag};
      return Error();
    });
  }
  // Finish is called even when Submit failed, because tasks already handed out still use the
  // locals above. An error from Submit is kept over one from Finish.
  if (Error finished = pool.Finish(); finished && !err) err = finished;
  if (err) return Abort(client, file, upload_id, err);

  s3::CompleteMultipartUploadOutput completed;
  err = client.CompleteMultipartUpload(
      {.Bucket = file.bucket, .Key = file.key, .UploadId = upload_id, .Parts = std::move(done)},
      &completed);
  if (err) return Abort(client, file, upload_id, err);
  // The result takes the form of a plain PutObject reply, so callers need not know which way the
  // file was sent.
  s3::PutObjectOutput out;
  out.ETag = completed.ETag;
  out.VersionId = completed.VersionId;
  out.meta = std::move(completed.meta);
  return out;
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
// with Enough().
class FirstPartSink : public s3::BodySink {
 public:
  explicit FirstPartSink(AtomicFile& file) : file_(file) {}
  // A marker, not a failure: returning it from Write stops the transfer, and GetObjectToFile
  // compares the request's error with it.
  static const Error& Enough() {
    static const Error enough = Error::New("first part received");
    return enough;
  }

  Error Begin(const s3::HttpHeaders& headers) override {
    const std::string length = HeaderValue(headers, "Content-Length");
    int64_t size = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    // A missing or unreadable length is no error. The limit stays 0 and the whole body is taken
    // from this reply.
    if (ec != std::errc() || end != length.data() + length.size()) return Error();
    etag_ = HeaderValue(headers, "ETag");
    // Ranges need an ETag to tie them to the same object, and a temporary file that can be read
    // back for the MD5 check.
    if (size > kMultipartThreshold && !etag_.empty() && !file_.temp_path().empty()) {
      size_ = size;
      limit_ = PartSize(size);
    }
    return Error();
  }

  Error Write(std::string_view chunk) override {
    // With a limit of 8 MiB and 1000 bytes still to go, a chunk of 4096 is cut to 1000, written,
    // and answered with Enough().
    const bool last = limit_ > 0 && written_ + static_cast<int64_t>(chunk.size()) >= limit_;
    if (last) chunk = chunk.substr(0, static_cast<size_t>(limit_ - written_));
    // Kept apart from the returned error, so the caller can tell a local write failure from a
    // failed request.
    write_error_ = file_.Write(chunk);
    if (write_error_) return write_error_;
    written_ += static_cast<int64_t>(chunk.size());
    return last ? Enough() : Error();
  }

  // The object's size and ETag when it is fetched in ranges; size 0 otherwise.
  int64_t size() const { return size_; }
  int64_t part_size() const { return limit_; }
  const std::string& etag() const { return etag_; }
  const Error& write_error() const { return write_error_; }

 private:
  AtomicFile& file_;
  std::string etag_;
  int64_t size_ = 0;
  int64_t limit_ = 0;  // bytes taken from this reply; 0 for all
  int64_t written_ = 0;
  Error write_error_;
};

// Writes one range's body at its offset, after checking that the reply is
// that range of that object.
class RangeSink : public s3::BodySink {
 public:
  RangeSink(AtomicFile& file, int64_t first, int64_t last, int64_t size)
      : file_(file), first_(first), last_(last), size_(size) {}

  Error Begin(const s3::HttpHeaders& headers) override {
    // Both ends are inclusive. A reply that ignores the range, or an object of another size, does
    // not match and is refused before any byte is written.
    const std::string want = fmt::format("bytes {}-{}/{}", first_, last_, size_);
    const std::string got = HeaderValue(headers, "Content-Range");
    if (got != want) {
      return Error::New(
          fmt::format("the service answered the range {}-{} with \"{}\"", first_, last_, got));
    }
    return Error();
  }

  Error Write(std::string_view chunk) override {
    // Checked before writing, so an overlong body cannot spill into the bytes of the next range.
    if (written_ + static_cast<int64_t>(chunk.size()) > last_ - first_ + 1) {
      return Error::New(
          fmt::format("the range {}-{} brought more bytes than it holds", first_, last_));
    }
    write_error_ = file_.WriteAt(first_ + written_, chunk);
    written_ += static_cast<int64_t>(chunk.size());
    return write_error_;
  }

  int64_t written() const { return written_; }
  const Error& write_error() const { return write_error_; }

 private:
  AtomicFile& file_;
  const int64_t first_, last_, size_;
  int64_t written_ = 0;
  Error write_error_;
};

// The MD5 of the file's first size bytes, read back from its temporary file.
Result<std::string> FileMd5(const std::string& path, int64_t size) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  s3::Md5Stream md5;
  std::vector<char> buf(size_t{1} << 20);
  // A read may return less than asked, so the offset moves by the bytes received. An interrupted
  // read is repeated at the same place.
  for (int64_t offset = 0; offset < size;) {
    const ssize_t n = pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    // Without this check a file shorter than size would keep the loop running forever.
    if (n == 0) return Error::New(fmt::format("read {}: the file ended at {} bytes", path, offset));
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
  }
  return md5.FinishHex();
}

}  // namespace

Error GetObjectToFile(s3::Api& client, const s3::GetObjectInput& in, AtomicFile& file, int jobs,
                      s3::GetObjectOutput* out, Error* write_error) {
  FirstPartSink first(file);
  Error err = client.GetObject(in, &first, out);
  *write_error = first.write_error();
  // Also the normal exit for an object taken whole: success is returned here just as a real
  // failure is.
  if (err != FirstPartSink::Enough()) return err;
  err = Error();
  s3::DecodeHeaders(out);

  const int64_t size = first.size();
  const int64_t part_size = first.part_size();
  // Counts the bytes after the first part, rounded up. For 20 MiB in parts of 8, the remaining 12
  // MiB make two ranges.
  const int ranges = static_cast<int>((size - part_size + part_size - 1) / part_size);
  std::mutex mu;  // guards the first write failure
  TransferPool pool(client, std::min(jobs, ranges));
  for (int i = 0; i < ranges && !err; ++i) {
    err = pool.Submit([&, i]() -> Error {
      // The first part is already in the file, so range 0 starts one part in. In the same example,
      // range 1 runs from 16 MiB to the last byte, 20 MiB - 1.
      const int64_t from = part_size * (i + 1);
      const int64_t to = std::min(size, from + part_size) - 1;
      RangeSink sink(file, from, to, size);
      // Each task changes its own copy, which keeps the caller's other request fields.
      s3::GetObjectInput range = in;
      range.Range = fmt::format("bytes={}-{}", from, to);
      // If the object is replaced midway, the service answers 412 instead of sending bytes of the
      // new one, so two versions are never mixed.
      range.IfMatch = first.etag();
      s3::GetObjectOutput got;
      Error failed = pool.client().GetObject(range, &sink, &got);
      if (failed && failed.status() == 412) {
        failed = Error::WithCode(
            fmt::format("{}: the object changed during the download (its ETag is no longer {})",
                        failed.message(), first.etag()),
            failed.code(), failed.status());
      }
      // The sink refuses surplus bytes and this check catches missing ones, so a range succeeds
      // only at its exact length.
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

  // Not every ETag is an MD5; without a value the check is skipped. The digest is taken from the
  // finished file, since ranges arrive in no fixed order and MD5 needs the bytes in sequence.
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
