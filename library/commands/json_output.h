// The records that commands write with --json: JSON Lines on standard
// output, one record a line, one function per kind of record. Names are
// lower case with their unit where one matters; times are RFC 3339 in UTC;
// ETags come without their quotes; strings are escaped by JsonLineString.
#ifndef LUMO_LIBRARY_COMMANDS_JSON_OUTPUT_H_
#define LUMO_LIBRARY_COMMANDS_JSON_OUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/config/client_config.h"
#include "library/location.h"
#include "library/sync/sync.h"
#include "library/transfer/listing.h"
#include "platform/cli/cli.h"
#include "platform/s3/records.h"

namespace lumo::commands {

// The --json flag of a command that shows things.
cli::Flag JsonFlag();

// list: {"name", "creation_date"}; a member the reply lacks is left out.
std::string BucketRecord(const s3::BucketEntry& bucket);
// bucket list: {"key", "size", "etag", "last_modified", "storage_class"};
// a member the reply lacks is left out.
std::string ObjectRecord(const s3::Object& object);
// bucket list: {"prefix"}, a common prefix.
std::string PrefixRecord(std::string_view prefix);
// bucket list of one page that is truncated: {"next_marker"}, the --marker
// of the page after it.
std::string NextMarkerRecord(std::string_view marker);
// bucket du: {"bucket", "prefix", "objects", "size_bytes", "total"}; total
// is true on the last record, the sum under the location.
std::string UsageRecord(std::string_view bucket, const PrefixUsage& usage, bool total);
// bucket uploads: {"key", "upload_id", "initiated"} and, with --abort,
// {"aborted"}.
std::string UploadRecord(const s3::MultipartUpload& upload, std::optional<bool> aborted);
// bucket info: {"bucket", "endpoint", "region", "storage_class"}.
std::string BucketInfoRecord(std::string_view bucket, std::string_view endpoint,
                             std::string_view region, std::string_view storage_class);
// object info: {"bucket", "key", "size", "etag", "last_modified",
// "content_type", "storage_class", "cache_control", "content_disposition",
// "content_encoding", "content_language", "server_side_encryption",
// "sse_kms_key_id", "sse_customer_algorithm", "sse_customer_key_md5", "parts",
// "metadata": {name: value}, "tags": {key: value}}; a member the reply lacks
// is left out, metadata is always there, tags only when they were asked for
// (tagging given).
std::string ObjectInfoRecord(const Location& target, const s3::HeadObjectOutput& head,
                             const s3::GetObjectTaggingOutput* tagging = nullptr);
// config current: {"file", "endpoint", "region", "bucket", "auditlog",
// "debug", "created_at", "updated_at"}, the configuration as loaded.
std::string ConfigRecord(const ClientConfig& config);

// The summary of one copy: what it ended and moved.
struct CopySummary {
  std::string source, destination;
  int64_t objects = 0;  // entries (files or objects) the copy ended, copied or not
  int64_t bytes = 0;    // the sizes of the entries it planned to move
  bool ok = true;       // the copy as a whole succeeded
};
// copy: {"source", "destination", "objects", "size_bytes", "ok"}.
std::string CopySummaryRecord(const CopySummary& summary);
// sync: {"source", "destination", "dry_run", "transferred", "unchanged",
// "deleted", "failed", "ok"}.
std::string SyncSummaryRecord(std::string_view source, std::string_view destination, bool dry_run,
                              const SyncCounts& counts, bool ok);

}  // namespace lumo::commands

#endif  // LUMO_LIBRARY_COMMANDS_JSON_OUTPUT_H_
