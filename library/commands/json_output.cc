// The --json records of the commands.
#include "library/commands/json_output.h"

#include "platform/json_lines.h"

namespace lumo::commands {

namespace {

// An ETag without the quotes the service puts around it.
std::string_view Unquoted(std::string_view etag) {
  // The length test comes first: front() and back() are undefined on an empty string, and a lone
  // quote would pass both comparisons and make size() - 2 wrap around.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    // The seven characters "abc-3" with their quotes give substr(1, 5), which is abc-3. The result
    // views the caller's characters, so it must be used while they live.
    return etag.substr(1, etag.size() - 2);
  }
  // A value with a quote at one end only, or with a prefix before the quote, comes back whole.
  return etag;
}

// A time of config.json in UTC; null for the zero time (never set).
void AddTime(JsonRecord& r, std::string_view name, const Timestamp& t) {
  if (t.IsZero()) {
    r.Null(name);
  } else {
    // Rebuilt from the same seconds and nanoseconds with offset 0, so the instant stays the same
    // while the text no longer depends on the offset it was loaded with.
    r.String(name, Timestamp(t.unix_seconds(), t.nanos(), 0).FormatRfc3339Nano());
  }
}

}  // namespace

// List reads the flag with ctx.Bool("json"), so the name here and the name there must change
// together.
cli::Flag JsonFlag() {
  return {"json", cli::FlagKind::kBool,
          "write the results to standard output as JSON Lines, one record a line; log lines "
          "stay on standard error"};
}

// Line() ends the record with a line feed, which lets List append records to one string without a
// separator.
std::string BucketRecord(const s3::BucketEntry& bucket) {
  JsonRecord r;
  if (bucket.Name) r.String("name", *bucket.Name);
  if (bucket.CreationDate) r.String("creation_date", s3::FormatTime(*bucket.CreationDate));
  return r.Line();
}

// Members appear in the order of the calls, which the tests compare as exact text. The conditions
// ask whether a value is present, not whether it is zero: an object of 0 bytes still gets
// "size":0.
std::string ObjectRecord(const s3::Object& object) {
  JsonRecord r;
  if (object.Key) r.String("key", *object.Key);
  if (object.Size) r.Int("size", *object.Size);
  if (object.ETag) r.String("etag", Unquoted(*object.ETag));
  if (object.LastModified) r.String("last_modified", s3::FormatTime(*object.LastModified));
  if (object.StorageClass) r.String("storage_class", *object.StorageClass);
  return r.Line();
}

std::string PrefixRecord(std::string_view prefix) {
  return JsonRecord().String("prefix", prefix).Line();
}

std::string NextMarkerRecord(std::string_view marker) {
  return JsonRecord().String("next_marker", marker).Line();
}

std::string UsageRecord(std::string_view bucket, const PrefixUsage& usage, bool total) {
  return JsonRecord()
      .String("bucket", bucket)
      .String("prefix", usage.prefix)
      .Int("objects", usage.objects)
      .Int("size_bytes", usage.bytes)
      .Bool("total", total)
      .Line();
}

// The key and the upload ID are written even when the reply lacks them, as empty strings, and a
// missing time becomes null, so these three members are in every record.
std::string UploadRecord(const s3::MultipartUpload& upload, std::optional<bool> aborted) {
  JsonRecord r;
  r.String("key", upload.Key.value_or(""));
  r.String("upload_id", upload.UploadId.value_or(""));
  if (upload.Initiated) {
    r.String("initiated", s3::FormatTime(*upload.Initiated));
  } else {
    r.Null("initiated");
  }
  // Three states: nullopt leaves the member out, while true and false are both written. Testing
  // *aborted alone would lose the false.
  if (aborted) r.Bool("aborted", *aborted);
  return r.Line();
}

std::string BucketInfoRecord(std::string_view bucket, std::string_view endpoint,
                             std::string_view region, std::string_view storage_class) {
  return JsonRecord()
      .String("bucket", bucket)
      .String("endpoint", endpoint)
      .String("region", region)
      .String("storage_class", storage_class)
      .Line();
}

// A null tagging gives no "tags" member, but a tagging with an empty TagSet still gives an empty
// object, so a reader can tell tags not asked for from no tags.
std::string ObjectInfoRecord(const Location& target, const s3::HeadObjectOutput& head,
                             const s3::GetObjectTaggingOutput* tagging) {
  JsonRecord r;
  r.String("bucket", target.bucket).String("key", target.key);
  if (head.ContentLength) r.Int("size", *head.ContentLength);
  if (head.ETag) r.String("etag", Unquoted(*head.ETag));
  if (head.LastModified) r.String("last_modified", s3::FormatTime(*head.LastModified));
  if (head.ContentType) r.String("content_type", *head.ContentType);
  if (head.StorageClass) r.String("storage_class", *head.StorageClass);
  // The representation headers and the encryption, each only when the
  // object has it.
  const std::pair<const char*, const std::optional<std::string>*> headers[] = {
      {"cache_control", &head.CacheControl},
      {"content_disposition", &head.ContentDisposition},
      {"content_encoding", &head.ContentEncoding},
      {"content_language", &head.ContentLanguage},
      {"server_side_encryption", &head.ServerSideEncryption},
      {"sse_kms_key_id", &head.SSEKMSKeyId},
      {"sse_customer_algorithm", &head.SSECustomerAlgorithm},
      {"sse_customer_key_md5", &head.SSECustomerKeyMD5},
  };
  // The table holds pointers into head, so no header is copied: *value is the optional and **value
  // its string. A new header needs only a row, and its place in the table is its place in the
  // record.
  for (const auto& [name, value] : headers) {
    if (*value) r.String(name, **value);
  }
  if (head.PartsCount) r.Int("parts", *head.PartsCount);
  // Metadata goes in an object of its own, so a name such as "size" cannot collide with the
  // record's members.
  JsonRecord metadata;
  for (const auto& [name, value] : head.Metadata) metadata.String(name, value);
  // Raw takes text that is already JSON; String would quote and escape the whole object. Object()
  // is used rather than Line(), whose line feed would split the record.
  r.Raw("metadata", metadata.Object());
  if (tagging != nullptr) {
    JsonRecord tags;
    for (const s3::Tag& tag : tagging->TagSet)
      tags.String(tag.Key.value_or(""), tag.Value.value_or(""));
    r.Raw("tags", tags.Object());
  }
  return r.Line();
}

std::string ConfigRecord(const ClientConfig& config) {
  JsonRecord r;
  r.String("file", config.filename())
      .String("endpoint", config.Endpoint)
      .String("region", config.Region)
      .String("bucket", config.Bucket)
      .String("auditlog", config.Auditlog)
      .Bool("debug", config.Debug);
  AddTime(r, "created_at", config.CreatedAt);
  AddTime(r, "updated_at", config.UpdatedAt);
  return r.Line();
}

std::string CopySummaryRecord(const CopySummary& summary) {
  return JsonRecord()
      .String("source", summary.source)
      .String("destination", summary.destination)
      .Int("objects", summary.objects)
      .Int("size_bytes", summary.bytes)
      .Bool("ok", summary.ok)
      .Line();
}

// ok is the caller's verdict and is not worked out from counts.failed.
std::string SyncSummaryRecord(std::string_view source, std::string_view destination, bool dry_run,
                              const SyncCounts& counts, bool ok) {
  return JsonRecord()
      .String("source", source)
      .String("destination", destination)
      .Bool("dry_run", dry_run)
      .Int("transferred", counts.transferred)
      .Int("unchanged", counts.unchanged)
      .Int("deleted", counts.deleted)
      .Int("failed", counts.failed)
      .Bool("ok", ok)
      .Line();
}

}  // namespace lumo::commands
