// Multipart uploads of files.
#include "library/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "library/transfer_pool.h"
#include "platform/interrupt.h"
#include "platform/s3/http.h"

namespace lumo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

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
  return Error::WithCode(fmt::format("{} (and the upload {} could not be aborted: {})",
                                     err.message(), upload_id, abort.message()),
                         err.code(), err.status());
}

Result<s3::PutObjectOutput> PutWhole(s3::Api& client, const FileUpload& file) {
  s3::FileBody body(file.fd);
  s3::PutObjectInput in{.Bucket = file.bucket, .Key = file.key, .Body = &body};
  in.ContentType = file.content_type;
  s3::PutObjectOutput out;
  if (Error err = client.PutObject(in, &out)) return err;
  return out;
}

}  // namespace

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
  const int parts = static_cast<int>(std::max<int64_t>(1, (file.size + part_size - 1) / part_size));
  std::vector<s3::CompletedPart> done(static_cast<size_t>(parts));
  TransferPool pool(client, std::min(jobs, parts));
  for (int i = 0; i < parts && !err; ++i) {
    err = pool.Submit([&, i]() -> Error {
      const int64_t offset = part_size * i;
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
      if (!out.ETag) {
        return Error::New(
            fmt::format("{}/{}: the service gave part {} no ETag", file.bucket, file.key, i + 1));
      }
      done[static_cast<size_t>(i)] = {.PartNumber = i + 1, .ETag = *out.ETag};
      return Error();
    });
  }
  if (Error finished = pool.Finish(); finished && !err) err = finished;
  if (err) return Abort(client, file, upload_id, err);

  s3::CompleteMultipartUploadOutput completed;
  err = client.CompleteMultipartUpload(
      {.Bucket = file.bucket, .Key = file.key, .UploadId = upload_id, .Parts = std::move(done)},
      &completed);
  if (err) return Abort(client, file, upload_id, err);
  s3::PutObjectOutput out;
  out.ETag = completed.ETag;
  out.VersionId = completed.VersionId;
  out.meta = std::move(completed.meta);
  return out;
}

}  // namespace lumo
