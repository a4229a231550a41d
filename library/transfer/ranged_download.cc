// Downloads of large objects in ranges.
#include "library/transfer/ranged_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/location.h"
#include "library/transfer/kept_download.h"
#include "library/transfer/part_digests.h"
#include "library/transfer/stream_gate.h"
#include "library/transfer/stream_governor.h"
#include "library/transfer/transfer_pool.h"
#include "library/transfer/transfer_sizes.h"
#include "library/transfer/write_batch.h"
#include "platform/interrupt.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/http.h"
#include "platform/s3/replies.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"
#include "platform/transfer_meter.h"
#include "platform/unique_fd.h"

namespace lumo {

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
  // on_ranged, when set, is called from Begin once the object is known to
  // come in ranges (size, ETag and part size are set by then); it must not
  // block, since the reply waits for Begin.
  // kept, when set, holds what an earlier run kept of file (see FileReply).
  FirstPartSink(AtomicFile& file, const s3::GetObjectInput& in, const TransferSizes& sizes,
                std::function<void()> on_ranged, KeptRanges* kept)
      : file_(file),
        in_(in),
        sizes_(sizes),
        on_ranged_(std::move(on_ranged)),
        kept_(kept),
        batch_(file, false) {}
  static const Error& Enough() {
    static const Error enough = Error::WithCode("first part received", "FirstPartReceived", 0);
    return enough;
  }

  Error Begin(const s3::HttpHeaders& headers) override {
    if (size_ > 0) {
      // The ranges asked for already hold this reply's ETag and part size.
      return Error::New(fmt::format("{}/{}: the first reply began again", in_.Bucket, in_.Key));
    }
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
    // With a KMS or customer key, the ETag is no digest of the bytes.
    const bool encrypted =
        HeaderValue(headers, "x-amz-server-side-encryption").starts_with("aws:kms") ||
        !HeaderValue(headers, "x-amz-server-side-encryption-customer-algorithm").empty();
    if (tag_ && encrypted) {
      unchecked_ = fmt::format(
          "{}/{}: encrypted with a KMS or customer key, so its ETag {} is no digest of its bytes; "
          "only its size is checked",
          in_.Bucket, in_.Key, etag_);
      tag_.reset();
    }
    if (tag_) {
      candidates_ = CandidatePartSizes(sizes_, size, tag_->parts);
      if (candidates_.empty()) {
        unchecked_ = fmt::format(
            "{}/{}: no part size of whole MiB cuts {} bytes into {} parts; the "
            "bytes received cannot be checked against the ETag {}",
            in_.Bucket, in_.Key, size, tag_->parts, etag_);
        tag_.reset();
      } else {
        digests_ = std::make_unique<PartDigests>(size, candidates_.front());
      }
    }
    if (size > sizes_.threshold && !etag_.empty() && !file_.temp_path().empty()) {
      size_ = size;
      limit_ = digests_ != nullptr ? digests_->part_size() : sizes_.PartSize(size);
    }
    // Kept bytes of another object, or of one that comes whole, are emptied
    // before this one's are written.
    if (kept_ != nullptr && (size_ == 0 || !kept_->Matches(etag_, size_, limit_))) {
      if (Error err = file_.Restart()) return err;
    }
    if (size_ > 0 && on_ranged_) on_ranged_();
    return Error();
  }

  // Empties the file for the whole body to arrive again: the client's next
  // fetch of a small object whose MD5 disagreed with its ETag. Begin starts
  // the digests over.
  Error Restart() override {
    if (size_ > 0) return Error::New("a download in ranges cannot start over from its first reply");
    batch_.Drop();
    if (Error err = file_.Restart()) return err;
    written_ = 0;
    write_error_ = Error();
    return Error();
  }

  // Only the first part of an object that comes in ranges.
  bool TakesWholeBody() const override { return size_ == 0; }

  Error Write(std::string_view chunk) override {
    const bool last = limit_ > 0 && written_ + static_cast<int64_t>(chunk.size()) >= limit_;
    if (last) chunk = chunk.substr(0, static_cast<size_t>(limit_ - written_));
    write_error_ = batch_.Add(written_, chunk);
    if (!write_error_ && last) write_error_ = batch_.Flush();
    if (write_error_) return write_error_;
    if (digests_ != nullptr) digests_->Add(written_, chunk);
    written_ += static_cast<int64_t>(chunk.size());
    return last ? Enough() : Error();
  }

  // Writes the bytes still held once the reply has ended; the failure of
  // the write is kept as write_error.
  Error Flush() {
    if (Error err = batch_.Flush(); err && !write_error_) write_error_ = err;
    return write_error_;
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
  // Why the bytes cannot be checked against the ETag; empty when they can.
  const std::string& unchecked() const { return unchecked_; }

 private:
  AtomicFile& file_;
  const s3::GetObjectInput& in_;
  const TransferSizes& sizes_;
  std::function<void()> on_ranged_;
  KeptRanges* kept_;
  std::string unchecked_;
  std::string etag_;
  std::optional<MultipartTag> tag_;
  std::vector<int64_t> candidates_;
  std::unique_ptr<PartDigests> digests_;
  int64_t total_ = 0;
  int64_t size_ = 0;
  int64_t limit_ = 0;  // bytes taken from this reply; 0 for all
  int64_t written_ = 0;
  WriteBatch batch_;
  Error write_error_;
};

// Writes one range's body at its offset, after checking that the reply is
// that range of that object.
class RangeSink : public s3::BodySink {
 public:
  RangeSink(AtomicFile& file, int64_t first, int64_t last, int64_t size, PartDigests* digests)
      : first_(first), last_(last), size_(size), digests_(digests), batch_(file, true) {}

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
    write_error_ = batch_.Add(first_ + written_, chunk);
    if (!write_error_ && digests_ != nullptr) digests_->Add(first_ + written_, chunk);
    written_ += static_cast<int64_t>(chunk.size());
    return write_error_;
  }

  // Writes the bytes still held once the reply has ended; the failure of
  // the write is kept as write_error.
  Error Flush() {
    if (Error err = batch_.Flush(); err && !write_error_) write_error_ = err;
    return write_error_;
  }

  int64_t written() const { return written_; }
  const Error& write_error() const { return write_error_; }

 private:
  const int64_t first_, last_, size_;
  PartDigests* digests_;
  int64_t written_ = 0;
  WriteBatch batch_;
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

// The download the ranges of one object go into: the first reply's request
// and part, the file, and the first failure of a write to it.
struct RangedFile {
  const s3::GetObjectInput& in;
  AtomicFile& file;
  const FirstPartSink& first;
  Mutex& mu;
  Error* write_error PT_GUARDED_BY(mu);
};

// Asks for the bytes from to to of the object the first reply began (after
// its first part), writing them at their offset; *write_error gets the first
// failure of a write to the file.
Error GetRange(s3::Api& client, const RangedFile& into, int64_t from, int64_t to) {
  const s3::GetObjectInput& in = into.in;
  AtomicFile& file = into.file;
  const FirstPartSink& first = into.first;
  const int64_t size = first.size();
  RangeSink sink(file, from, to, size, first.digests());
  s3::GetObjectInput range = in;
  range.Range = fmt::format("bytes={}-{}", from, to);
  range.IfMatch = first.etag();
  s3::GetObjectOutput got;
  Error failed = client.GetObject(range, &sink, &got);
  if (Error unwritten = sink.Flush(); unwritten && !failed) failed = unwritten;
  if (s3::IsPreconditionFailed(failed)) {
    failed = failed.WithMessage(
        fmt::format("{}: the object changed during the download (its ETag is no longer {})",
                    failed.message(), first.etag()));
  }
  if (!failed && sink.written() != to - from + 1) {
    failed = Error::New(fmt::format("the range {}-{} brought {} bytes", from, to, sink.written()));
  }
  if (sink.write_error()) {
    MutexLock lock(into.mu);
    if (!*into.write_error) *into.write_error = sink.write_error();
  }
  return failed;
}

// Takes the digests of the bytes from to to of the object from what an
// earlier run kept of it, read back from the file: they count as if they had
// come now.
Error ReadKeptRange(const RangedFile& into, int64_t from, int64_t to) {
  const FirstPartSink& first = into.first;
  if (first.digests() == nullptr) return Error();  // the whole file is read back at the end
  const std::string path = into.file.temp_path();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  std::vector<char> buf(size_t{1} << 20);
  for (int64_t offset = from; offset <= to;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(to + 1 - offset, buf.size()));
    const ssize_t n = pread(fd.get(), buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) return Error::New(fmt::format("read {}: the file ended at {} bytes", path, offset));
    first.digests()->Add(offset, std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
  }
  return Error();
}

// One download of the object into file, and whether its failure is a
// mismatch that this unit's check of the bytes found (the client already
// fetches a whole object of plain-MD5 ETag again by itself).
struct Fetched {
  Error error;
  bool damaged = false;
  int64_t bytes = 0;  // the bytes the file received, when damaged
};

// The BadDigest of bytes whose MD5 is not the one the object's ETag states.
Fetched Damaged(Error mismatch, int64_t bytes) {
  return Fetched{.error = std::move(mismatch), .damaged = true, .bytes = bytes};
}

Fetched FetchOnce(s3::Api& client, Budget& budget, const s3::GetObjectInput& in, AtomicFile& file,
                  FileReply* reply) {
  KeptRanges* kept = reply->kept;
  s3::GetObjectOutput* out = &reply->out;
  Error* write_error = &reply->write_error;
  const int jobs = budget.jobs();
  // The ranges go on a client of their own, with jobs - 1 connections beside
  // the first reply's, so that they can start while the first part still
  // streams on client. A client that makes no others gets its ranges after
  // the first part, on itself.
  std::unique_ptr<s3::Api> beside = jobs > 1 ? client.NewConnection() : nullptr;
  s3::Api& ranges_client = beside != nullptr ? *beside : client;
  TransferPool pool(ranges_client, budget, beside != nullptr ? jobs - 1 : jobs);
  Mutex mu;  // guards *write_error while the ranges run
  std::atomic<bool> stop{false};
  Error fed;  // the failure that ended the feeding, read after the feeder ended
  std::thread feeder;
  std::unique_ptr<FirstPartSink> first_ptr;
  // The ranges in flight (and the first reply while it streams) follow the
  // link when the run has a meter to measure it by.
  std::optional<StreamGate> gate;
  if (jobs > 1 && budget.meter() != nullptr) {
    gate.emplace(*budget.meter(), jobs, reply->notes, LocationText(in.Bucket, in.Key));
  }
  StreamGate* const streams = gate ? &*gate : nullptr;
  // Submits every range; runs on the feeder thread, or on this one after the
  // first part when no feeder started. A range is one part when the ranges
  // are kept (a later run takes them up part by part), else as many whole
  // parts as the rate of one stream carries (NextRangeSize).
  auto feed = [&]() -> Error {
    const FirstPartSink& first = *first_ptr;
    const int64_t part_size = first.part_size();
    for (int64_t from = part_size; from < first.size() && !stop;) {
      const int64_t remaining = first.size() - from;
      const int64_t length =
          kept != nullptr || streams == nullptr
              ? std::min(part_size, remaining)
              : NextRangeSize(part_size, remaining, streams->streams(), streams->rate());
      const int64_t to = from + length - 1;
      const bool was_kept = kept != nullptr && kept->Has(from);
      // The slot is taken here, so that no more ranges wait in the pool than
      // streams are wanted, and given back as the range ends.
      auto slot = std::make_shared<StreamSlot>(was_kept ? nullptr : streams);
      if (Error err = pool.Submit([&, from, to, was_kept, slot]() -> Error {
            Error got;
            if (stop) {
              // The first reply failed: nothing to add to.
            } else if (was_kept) {
              got = ReadKeptRange(RangedFile{in, file, first, mu, write_error}, from, to);
            } else {
              got = GetRange(pool.client(), RangedFile{in, file, first, mu, write_error}, from, to);
              // Not keeping a range costs a later run its bytes, not this one.
              if (!got && kept != nullptr) (void)kept->Add(file, from, to);
            }
            slot->Leave();
            return got;
          })) {
        return err;
      }
      from = to + 1;
    }
    return Error();
  };
  first_ptr = std::make_unique<FirstPartSink>(
      file, in, budget.sizes(),
      [&] {
        // Called inside the first reply's Begin: a thread of the run's budget
        // feeds the pool, so that Begin returns at once. Without one, the ranges
        // wait for the first part.
        if (beside == nullptr || !budget.TakeThread(jobs)) return;
        try {
          feeder = std::thread([&] {
            fed = feed();
            budget.ReturnThread();
          });
        } catch (const std::system_error&) {
          budget.ReturnThread();
        }
      },
      kept);
  FirstPartSink& first = *first_ptr;
  Error err;
  {
    StreamSlot slot(streams);
    err = client.GetObject(in, &first, out);
  }
  if (Error unwritten = first.Flush(); unwritten && !err) err = unwritten;
  *write_error = first.write_error();
  reply->unchecked = first.unchecked();
  const bool fetched_first_part = err && err.code() == FirstPartSink::Enough().code();
  if (fetched_first_part && kept != nullptr) (void)kept->Add(file, 0, first.part_size() - 1);
  if (!fetched_first_part) stop = true;
  if (feeder.joinable()) {
    feeder.join();
  } else if (fetched_first_part) {
    fed = feed();
  }
  Error ranged = pool.Finish();
  if (!fetched_first_part) {
    if (!err && first.digests() != nullptr) {
      // The whole object came in this reply, cut at its part boundaries.
      if (Error bad = CheckParts(first, in, file, first.total())) {
        return s3::IsDigestMismatch(bad) ? Damaged(bad, first.total()) : Fetched{bad};
      }
    }
    return {err};
  }
  s3::DecodeHeaders(out);
  if (fed) return {fed};
  if (ranged) return {ranged};
  const int64_t size = first.size();

  if (first.digests() != nullptr) {
    Error bad = CheckParts(first, in, file, size);
    return s3::IsDigestMismatch(bad) ? Damaged(bad, size) : Fetched{bad};
  }
  if (std::optional<std::string> want = s3::EtagMd5(out->ETag, out->meta)) {
    Result<std::string> md5 = FileMd5(file.temp_path(), size);
    if (md5.error) return {md5.error};
    if (md5.value != *want) {
      return Damaged(Error::WithCode(fmt::format("BadDigest: the MD5 of the bytes received for "
                                                 "{}/{} is {}, but its ETag says {}",
                                                 in.Bucket, in.Key, md5.value, *want),
                                     "BadDigest", 0),
                     size);
    }
  }
  return {};
}

}  // namespace

Error GetObjectToFile(s3::Api& client, Budget& budget, const s3::GetObjectInput& in,
                      AtomicFile& file, FileReply* reply) {
  // Bytes that disagree with the ETag were damaged on the way: the object is
  // fetched again from its start into the emptied file, until the attempts
  // are spent. No range can be checked on its own (the ETag of an object in
  // parts is a digest of its parts' digests), so a range that came damaged
  // takes the whole object with it.
  for (int fetch = 1;; ++fetch) {
    Fetched got = FetchOnce(client, budget, in, file, reply);
    if (!got.damaged || fetch >= budget.sizes().download_attempts) return got.error;
    if (file.Restart()) return got.error;
    // The bytes of the damaged fetch leave the transfer meter; they are
    // counted again as they arrive again.
    budget.CountBytes(-got.bytes);
    KeptRanges* kept = reply->kept;
    if (kept != nullptr) kept->Forget();
    *reply = FileReply{.kept = kept};
  }
}

}  // namespace lumo
