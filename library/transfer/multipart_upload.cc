// Multipart uploads of files, and PutFile.
#include "library/transfer/multipart_upload.h"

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
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/location.h"
#include "library/transfer/notes.h"
#include "library/transfer/part_digests.h"
#include "library/transfer/transfer_pool.h"
#include "library/transfer/transfer_sizes.h"
#include "library/transfer/upload_resume.h"
#include "platform/interrupt.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/http.h"
#include "platform/s3/replies.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace lumo {

namespace {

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

// Sets on a request that writes the object of file its headers and the file's
// time.
template <typename In>
void SetFileHeaders(const FileUpload& file, In* in) {
  in->ContentType = file.content_type;
  if (file.headers != nullptr) SetObjectHeaders(*file.headers, in);
  if (file.stamp) MergeMetadata({{kMtimeMetadata, MtimeText(file.stamp->mtime_ns)}}, &in->Metadata);
}

Result<s3::PutObjectOutput> PutWhole(s3::Api& client, const FileUpload& file) {
  s3::FileBody body(file.fd);
  s3::PutObjectInput in{.Bucket = file.bucket, .Key = file.key, .Body = &body};
  SetFileHeaders(file, &in);
  s3::PutObjectOutput out;
  if (Error err = client.PutObject(in, &out)) return err;
  return out;
}

}  // namespace

// Aborts the upload after err, even while interrupted; returns err, with the
// abort's own failure added when it failed too (the parts may then stay
// stored until the service's own clean-up).
Error AbortUpload(s3::Api& client, const std::string& bucket, const std::string& key,
                  const std::string& upload_id, const Error& err) {
  FinishDespiteInterrupt finishing;
  s3::AbortMultipartUploadOutput aborted;
  Error abort =
      client.AbortMultipartUpload({.Bucket = bucket, .Key = key, .UploadId = upload_id}, &aborted);
  if (!abort) return err;
  return err.WithMessage(fmt::format("{} (and the upload {} could not be aborted: {})",
                                     err.message(), upload_id, abort.message()));
}

Result<s3::CompleteMultipartUploadOutput> SendParts(
    s3::Api& client, Budget& budget, const PartedUpload& upload,
    const std::function<Result<std::optional<std::string>>(s3::Api&, int)>& send_part,
    const std::function<Error()>& before_complete) {
  const std::string& bucket = upload.bucket;
  const std::string& key = upload.key;
  const std::string& upload_id = upload.upload_id;
  const int parts = upload.parts;
  std::vector<s3::CompletedPart> done(static_cast<size_t>(parts));
  Error err;
  {
    TransferPool pool(client, budget, parts);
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
  if (err && upload.keep_when_failed && KeepsUnfinishedUpload(err)) return err;
  if (err) return AbortUpload(client, bucket, key, upload_id, err);
  return CompleteUpload(client, upload, std::move(done));
}

Result<s3::CompleteMultipartUploadOutput> CompleteUpload(s3::Api& client,
                                                         const PartedUpload& upload,
                                                         std::vector<s3::CompletedPart> done) {
  const std::string& bucket = upload.bucket;
  const std::string& key = upload.key;
  const std::string& upload_id = upload.upload_id;
  s3::HeadObjectInput head_in{.Bucket = bucket, .Key = key};
  SetCustomerKey(upload.customer_key, &head_in);
  const std::optional<std::string> etag = MultipartEtag(done);
  s3::CompleteMultipartUploadOutput completed;
  Error err = client.CompleteMultipartUpload(
      {.Bucket = bucket, .Key = key, .UploadId = upload_id, .Parts = std::move(done)}, &completed);
  if (s3::IsNoSuchUpload(err) && etag) {
    // A completion retried after its reply was lost finds the upload gone
    // because the first attempt completed it: the object tells.
    s3::HeadObjectOutput head;
    if (!client.HeadObject(head_in, &head) && head.ETag == etag) {
      completed.Bucket = bucket;
      completed.Key = key;
      completed.ETag = head.ETag;
      completed.VersionId = head.VersionId;
      completed.meta = std::move(head.meta);
      return completed;
    }
  }
  if (err && upload.keep_when_failed && KeepsUnfinishedUpload(err)) return err;
  if (err) return AbortUpload(client, bucket, key, upload_id, err);
  if (!completed.ETag) {
    // Some services complete the upload with an empty ETag; the object has it.
    s3::HeadObjectOutput head;
    if (!client.HeadObject(head_in, &head)) completed.ETag = head.ETag;
  }
  return completed;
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

// One attempt of PutFile.
Result<s3::PutObjectOutput> UploadOnce(s3::Api& client, Budget& budget, const FileUpload& given,
                                       std::string_view path, bool* stored) {
  *stored = false;
  Result<FileStamp> before = StampOf(given.fd);
  if (before.error) return before.error;
  FileUpload file = given;
  file.size = before.value.size;
  file.stamp = before.value;
  Result<s3::PutObjectOutput> put;
  if (file.size > budget.sizes().threshold) {
    put = PutFileInParts(client, budget, file);
  } else {
    s3::FileBody body(file.fd);
    s3::PutObjectInput in{.Bucket = file.bucket, .Key = file.key, .Body = &body};
    SetFileHeaders(file, &in);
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

Result<s3::PutObjectOutput> PutFile(s3::Api& client, Budget& budget, const FileUpload& file,
                                    std::string_view path) {
  bool stored = false;
  Result<s3::PutObjectOutput> put = UploadOnce(client, budget, file, path, &stored);
  if (!put.error || !StoredNoCopy(put.error)) return put;
  std::this_thread::sleep_for(kChangedPause);
  put = UploadOnce(client, budget, file, path, &stored);
  if (!put.error || !StoredNoCopy(put.error) || !stored) return put;
  // What the service holds is no copy of the file: it must not pass for one
  // (a later sync would find it up to date).
  FinishDespiteInterrupt finishing;
  s3::DeleteObjectOutput deleted;
  Error removed = client.DeleteObject({.Bucket = file.bucket, .Key = file.key}, &deleted);
  return put.error.WithMessage(
      removed ? fmt::format("{} (and the object stored could not be removed: {})",
                            put.error.message(), removed.message())
              : fmt::format("{} (the object stored was removed)", put.error.message()));
}

Result<s3::PutObjectOutput> PutFileInParts(s3::Api& client, Budget& budget,
                                           const FileUpload& file) {
  // An interrupt stops the parts in flight; the upload is then aborted before
  // the process ends by the signal.
  InterruptDeferral deferral;
  const int64_t part_size = budget.sizes().PartSize(file.size);
  const int parts = budget.sizes().PartCount(file.size);
  s3::CreateMultipartUploadInput create{.Bucket = file.bucket, .Key = file.key};
  SetFileHeaders(file, &create);
  const std::optional<CustomerKey> customer_key =
      file.headers != nullptr ? file.headers->customer_key : std::nullopt;
  const UploadRecord record{.size = file.size,
                            .mtime_ns = file.stamp ? file.stamp->mtime_ns : 0,
                            .part_size = part_size,
                            .headers = HeadersDigest(create)};
  // Only a file whose stamp was taken can be told unchanged by a later run,
  // and only parts whose ETags are MD5s checked against it: those encrypted
  // with a customer or KMS key have others. The record counts in the
  // metadata an object may carry and the user's metadata comes first: an
  // upload it does not fit beside cannot resume.
  const bool md5_etags = !customer_key && create.ServerSideEncryption != "aws:kms";
  const UploadResume* resume =
      file.stamp && md5_etags && RecordFits(create.Metadata, record) ? file.resume : nullptr;
  std::optional<ResumedUpload> resumed;
  if (resume != nullptr) {
    Result<std::optional<ResumedUpload>> found = TakeUpUpload(client, *resume, file, record, parts);
    if (found.error) return found.error;
    resumed = std::move(found.value);
  }
  std::string upload_id;
  if (resumed) {
    upload_id = resumed->upload_id;
    if (resume->notes != nullptr) {
      resume->notes->Info(fmt::format("resumed {}: {} of {} parts already stored",
                                      LocationText(file.bucket, file.key), resumed->StoredCount(),
                                      parts));
    }
  } else {
    if (resume != nullptr)
      create.Metadata.emplace_back(kUploadRecordName, FormatUploadRecord(record));
    s3::CreateMultipartUploadOutput created;
    Error err = client.CreateMultipartUpload(create, &created);
    if (s3::IsNotImplemented(err)) {
      if (file.size <= kMaxSingleObject) return PutWhole(client, file);
      return err.WithMessage(
          fmt::format("{}/{}: the file of {} bytes is larger than one request may carry (5 GiB), "
                      "and the service does not take uploads in parts: {}",
                      file.bucket, file.key, file.size, err.message()));
    }
    if (err) return err;
    upload_id = *created.UploadId;
    // Without its record the upload still goes on; a later run starts over.
    if (resume != nullptr) (void)KeepUploadRecord(*resume, file, upload_id, record);
  }

  std::atomic<int> stored{resumed ? resumed->StoredCount() : 0};
  Result<s3::CompleteMultipartUploadOutput> completed = SendParts(
      client, budget,
      {.bucket = file.bucket,
       .key = file.key,
       .upload_id = upload_id,
       .parts = parts,
       .customer_key = customer_key,
       .keep_when_failed = resume != nullptr && !resume->fresh},
      [&](s3::Api& conn, int number) -> Result<std::optional<std::string>> {
        if (resumed && !resumed->stored[static_cast<size_t>(number - 1)].empty()) {
          return std::optional<std::string>(resumed->stored[static_cast<size_t>(number - 1)]);
        }
        const int64_t offset = part_size * (number - 1);
        s3::FileBody body(file.fd, offset, std::min(part_size, file.size - offset));
        s3::UploadPartInput part{.Bucket = file.bucket,
                                 .Key = file.key,
                                 .UploadId = upload_id,
                                 .PartNumber = number,
                                 .Body = &body};
        SetCustomerKey(customer_key, &part);
        s3::UploadPartOutput out;
        if (Error failed = conn.UploadPart(part, &out)) return failed;
        if (file.stamp) {
          if (Error changed = CheckUnchanged(file.fd, *file.stamp, file.key)) {
            return changed;
          }
        }
        ++stored;
        return out.ETag;
      });
  if (resume != nullptr && !resume->fresh && KeepsUnfinishedUpload(completed.error)) {
    if (resume->notes != nullptr) {
      resume->notes->Warn(KeptUploadText({file.bucket, file.key}, upload_id, stored.load(), parts));
    }
    return completed.error;
  }
  // Completed or aborted: the upload is gone either way.
  if (resume != nullptr) DropUploadRecord(*resume, file, upload_id);
  if (!completed.ok()) return completed.error;
  return PutOutputOf(std::move(completed.value));
}

s3::PutObjectOutput PutOutputOf(s3::CompleteMultipartUploadOutput completed) {
  s3::PutObjectOutput out;
  out.ETag = std::move(completed.ETag);
  out.VersionId = std::move(completed.VersionId);
  out.meta = std::move(completed.meta);
  return out;
}

}  // namespace lumo
