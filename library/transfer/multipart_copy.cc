// Copies on the service in ranges, as a multipart upload.
#include "library/transfer/multipart_copy.h"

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
#include "library/transfer/multipart_upload.h"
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

// Copies an object on the service as a multipart upload whose parts are ranges of the source, and
// can take up an upload that an earlier run left unfinished. CopyObjectInParts reads the source's
// size, ETag and headers, merges the tags, and then either resumes a recorded upload or creates a
// new one. Part 1 is settled alone, because its outcome decides whether the other parts carry a
// condition on the source's ETag; SendParts then gets the rest. The upload's record is kept or
// dropped together with the upload itself.
Result<std::string> CopiedTagging(s3::Api& client, const Location& from,
                                  const ObjectHeaders* headers) {
  s3::GetObjectTaggingOutput source;
  Error err = client.GetObjectTagging({.Bucket = from.bucket, .Key = from.key}, &source);
  // A service without tagging does not fail the copy, which goes on with the tags from headers.
  if (err && !s3::IsNotImplemented(err)) return err;
  std::vector<std::pair<std::string, std::string>> tags;
  for (const s3::Tag& tag : source.TagSet) {
    if (tag.Key) tags.emplace_back(*tag.Key, tag.Value.value_or(""));
  }
  if (headers != nullptr) {
    // A given tag replaces the source's tag of the same name, and the others stay: source a=1, b=2
    // with given b=3, c=4 becomes a=1, b=3, c=4.
    for (const auto& given : headers->tags) {
      auto same = std::find_if(tags.begin(), tags.end(),
                               [&](const auto& t) { return t.first == given.first; });
      if (same != tags.end()) {
        same->second = given.second;
      } else {
        tags.push_back(given);
      }
    }
  }
  return TaggingText(tags);
}

namespace {

// The ETag without its quotes, as a record holds it; "" when it holds other
// characters than a digest's (hex digits and "-"), so the copy has no record.
std::string BareSourceEtag(std::string_view etag) {
  // The length test keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around. A weak ETag such as W/"ab" is not stripped here and gives "" below.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  if (etag.find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos) return "";
  return std::string(etag);
}

}  // namespace

Result<s3::CompleteMultipartUploadOutput> CopyObjectInParts(s3::Api& client, Budget& budget,
                                                            const ObjectCopy& copy) {
  InterruptDeferral deferral;
  // A named object, so that the references below stay valid for the whole function when there are
  // no headers.
  const std::optional<CustomerKey> no_key;
  const std::optional<CustomerKey>& source_key =
      copy.headers != nullptr ? copy.headers->source_customer_key : no_key;
  const std::optional<CustomerKey>& target_key =
      copy.headers != nullptr ? copy.headers->customer_key : no_key;
  s3::HeadObjectInput head_source{.Bucket = copy.from.bucket, .Key = copy.from.key};
  SetCustomerKey(source_key, &head_source);
  s3::HeadObjectOutput source;
  if (Error err = client.HeadObject(head_source, &source)) return err;
  // The size is needed to cut the ranges, the ETag to notice a source that changes meanwhile.
  if (!source.ContentLength || !source.ETag) {
    return Error::New(fmt::format("{}/{}: the service gave the object no size or no ETag",
                                  copy.from.bucket, copy.from.key));
  }
  const int64_t size = *source.ContentLength;
  // A multipart upload does not inherit the source's headers, so they are read from the HEAD reply
  // and sent again. A content type given with the copy goes before the source's.
  s3::CreateMultipartUploadInput create{
      .Bucket = copy.to.bucket,
      .Key = copy.to.key,
      .ContentType = copy.content_type ? copy.content_type : source.ContentType,
      .CacheControl = source.CacheControl,
      .ContentDisposition = source.ContentDisposition,
      .ContentEncoding = source.ContentEncoding,
      .ContentLanguage = source.ContentLanguage,
      .Metadata = source.Metadata};
  if (copy.headers != nullptr) SetObjectHeaders(*copy.headers, &create);
  Result<std::string> tagging = CopiedTagging(client, copy.from, copy.headers);
  if (tagging.error) return tagging.error;
  if (!tagging.value.empty()) create.Tagging = tagging.value;
  const int64_t part_size = budget.sizes().PartSize(size);
  const int parts = budget.sizes().PartCount(size);
  // The source's own record (it was uploaded in parts) tells nothing of this
  // copy: the copy's takes its place.
  std::erase_if(create.Metadata,
                [](const auto& entry) { return entry.first == kUploadRecordName; });
  // The digest is taken once headers and tags are in the request and before the record joins its
  // metadata, so it never depends on the record itself.
  const UploadRecord record{.size = size,
                            .part_size = part_size,
                            .source_etag = BareSourceEtag(*source.ETag),
                            .headers = HeadersDigest(create)};
  // From here on a null resume means that no record is read, written or dropped. That is also the
  // case when the ETag cannot be recorded or the metadata has no room for the record.
  const UploadResume* resume =
      copy.resume != nullptr && !record.source_etag.empty() && RecordFits(create.Metadata, record)
          ? copy.resume
          : nullptr;
  std::optional<ResumedUpload> resumed;
  if (resume != nullptr) {
    Result<std::optional<ResumedUpload>> found =
        TakeUpCopy(client, *resume, copy.to, record, parts);
    // Finding no upload to resume is not an error: resumed stays empty and a new upload is created
    // below.
    if (found.error) return found.error;
    resumed = std::move(found.value);
  }
  s3::CreateMultipartUploadOutput created;
  if (resumed) {
    created.UploadId = resumed->upload_id;
    if (resume->notes != nullptr) {
      resume->notes->Info(fmt::format("resumed {}: {} of {} parts already stored",
                                      LocationText(copy.to), resumed->StoredCount(), parts));
    }
  } else {
    if (resume != nullptr) {
      create.Metadata.emplace_back(kUploadRecordName, FormatUploadRecord(record));
    }
    if (Error err = client.CreateMultipartUpload(create, &created)) return err;
    if (!created.UploadId) {
      return Error::New(
          fmt::format("{}/{}: the service gave the upload no id", copy.to.bucket, copy.to.key));
    }
    // Without its record the copy still goes on; a later run starts over.
    if (resume != nullptr) (void)KeepUploadRecord(*resume, copy.to, *created.UploadId, record);
  }
  // The ETag an earlier run stored for a part, numbered from 1; an empty entry means the part has
  // still to be copied.
  const auto stored_etag = [&](int number) -> std::optional<std::string> {
    if (!resumed || resumed->stored[static_cast<size_t>(number - 1)].empty()) return std::nullopt;
    return resumed->stored[static_cast<size_t>(number - 1)];
  };
  // Atomic because SendParts may run copies on several threads. It starts with the parts of the
  // earlier run, so the kept-upload message counts both.
  std::atomic<int> stored{resumed ? resumed->StoredCount() : 0};

  const std::string copy_source = fmt::format("/{}/{}", copy.from.bucket, copy.from.key);
  const auto copy_part = [&](s3::Api& conn, int number,
                             bool conditional) -> Result<std::optional<std::string>> {
    const int64_t first = part_size * (number - 1);
    // The range includes its last byte, and the final part may be short: with size 12 and part
    // size 5, part 3 is bytes=10-11.
    const int64_t last = std::min(first + part_size, size) - 1;
    s3::UploadPartCopyInput in{.Bucket = copy.to.bucket,
                               .Key = copy.to.key,
                               .UploadId = *created.UploadId,
                               .PartNumber = number,
                               .CopySource = copy_source};
    // Makes the service refuse the part once the source has another ETag, so that parts of two
    // versions are not joined.
    if (conditional) in.CopySourceIfMatch = source.ETag;
    SetCustomerKey(target_key, &in);
    SetSourceCustomerKey(source_key, &in);
    // An empty source has no byte to name: its one part copies it whole.
    if (size > 0) in.CopySourceRange = fmt::format("bytes={}-{}", first, last);
    s3::UploadPartCopyOutput out;
    if (Error failed = conn.UploadPartCopy(in, &out)) return failed;
    // Only a part copied on condition of the source's ETag is known, by a
    // later run, to hold that source's bytes.
    if (resume != nullptr && conditional && out.ETag) {
      KeepCopiedPart(*resume, copy.to, *created.UploadId, number, *out.ETag);
    }
    ++stored;
    return out.ETag;
  };

  // The first part goes alone: a service that refuses the condition although
  // the source is unchanged (it compares another ETag than the one it shows)
  // refuses it there, and the copy then goes on without it, checking the
  // source after the last part instead.
  // A part 1 stored by an earlier run was copied on the condition already.
  bool conditional = true;
  // The stored ETag stands in for the request when an earlier run already copied part 1.
  Result<std::optional<std::string>> first =
      stored_etag(1) ? Result<std::optional<std::string>>(stored_etag(1))
                     : copy_part(client, 1, true);
  if (s3::IsPreconditionFailed(first.error)) {
    s3::HeadObjectOutput now;
    Error head = client.HeadObject(head_source, &now);
    // When this HEAD fails or shows another ETag or size, first keeps the refusal and the copy
    // ends with it below.
    if (!head && now.ETag == source.ETag && now.ContentLength == source.ContentLength) {
      conditional = false;
      if (copy.warn) {
        copy.warn(fmt::format(
            "{}/{}: the service refused the copy on condition of the source's ETag {} although "
            "the source still has it; copying the parts without the condition and checking the "
            "source's ETag and size after the last part",
            copy.from.bucket, copy.from.key, *source.ETag));
      }
      // Copied again without the condition. Such a part is not recorded, so a later run does not
      // take it as stored.
      first = copy_part(client, 1, false);
    }
  }
  // Settles the record once the upload's fate is known. It stays only when resume is not fresh and
  // the error is one that keeps the upload; otherwise it is dropped.
  const auto ended = [&](const Error& err) {
    if (resume == nullptr) return;
    if (!resume->fresh && KeepsUnfinishedUpload(err)) {
      if (resume->notes != nullptr) {
        resume->notes->Warn(KeptUploadText(copy.to, *created.UploadId, stored.load(), parts));
      }
      return;
    }
    // Completed or aborted: the upload is gone either way.
    DropUploadRecord(*resume, copy.to, *created.UploadId);
  };
  const bool keep_when_failed = resume != nullptr && !resume->fresh;
  if (!first.ok()) {
    ended(first.error);
    // The same test as in ended, so that the record and the upload are kept or given up together.
    if (keep_when_failed && KeepsUnfinishedUpload(first.error)) return first.error;
    return AbortUpload(client, copy.to.bucket, copy.to.key, *created.UploadId, first.error);
  }
  // Parts copied without the condition could come from different versions of the source, so its
  // ETag and size are compared with those of the first HEAD. With the condition no request is
  // needed, and a failed HEAD fails the copy.
  const auto unchanged = [&]() -> Error {
    if (conditional) return Error();
    s3::HeadObjectOutput now;
    if (Error err = client.HeadObject(head_source, &now)) return err;
    if (now.ETag != source.ETag || now.ContentLength != source.ContentLength) {
      return Error::New(fmt::format(
          "{}/{}: the source changed during the copy (ETag {} and {} bytes, now {} and {})",
          copy.from.bucket, copy.from.key, *source.ETag, size, now.ETag.value_or("none"),
          now.ContentLength.value_or(-1)));
    }
    return Error();
  };
  Result<s3::CompleteMultipartUploadOutput> completed = SendParts(
      client, budget,
      {.bucket = copy.to.bucket,
       .key = copy.to.key,
       .upload_id = *created.UploadId,
       .parts = parts,
       .customer_key = target_key,
       .keep_when_failed = keep_when_failed},
      [&](s3::Api& conn, int number) -> Result<std::optional<std::string>> {
        // Part 1 was settled above, so its result is handed over without another request.
        if (number == 1) return first;
        if (std::optional<std::string> etag = stored_etag(number)) return etag;
        // Uses the connection SendParts passes in, not client. Nothing changes conditional after
        // part 1, so the copies can read it without a lock.
        return copy_part(conn, number, conditional);
      },
      unchanged);
  // Runs after success as well, since a completed upload's record has to go too.
  ended(completed.error);
  return completed;
}

}  // namespace lumo
