// Service locations ("lumo://bucket/key"): reading them from command-line
// text, writing them for messages, and asking the service whether the bucket
// or object they name exists and where.
#ifndef LUMO_LIBRARY_LOCATION_H_
#define LUMO_LIBRARY_LOCATION_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

namespace s3 {
class Api;
}
struct CustomerKey;

// Scheme prefix of service locations.
inline constexpr const char kLocationScheme[] = "lumo://";

// A parsed location: bucket and key as plain texts; an empty key names the
// whole bucket.
struct Location {
  std::string bucket;
  std::string key;
};

// True when the text is written as a location (starts with the scheme).
bool IsLocationText(std::string_view text);
// "lumo://bucket/key" as messages and audit lines name an object (the key as
// it is, no escaping); LocationText(bucket) is "lumo://bucket".
std::string LocationText(std::string_view bucket);
std::string LocationText(std::string_view bucket, std::string_view key);
// LocationText(loc.bucket, loc.key): "lumo://bucket/" for a whole bucket.
std::string LocationText(const Location& loc);

// Parses "scheme://bucket/key": the authority is the bucket, the path
// (percent-decoded, one leading "/" removed) the key; the scheme is not
// checked. A "?" or "#" after "://", or a "%" that starts no escape, is
// refused with an error that says how to write the key ("%3F", "%23",
// "%25"), since read as a URL the text would name another object. A
// rejected text gives an empty location and the error.
Result<Location> ParseLocation(std::string_view text);
// HeadBucket (empty key) or HeadObject (non-empty key): no error when the
// location exists; ErrMissingBucket / ErrMissingObject when absent; the
// request's error when the check itself failed.
// An object encrypted with a customer's key is asked about with key.
Error CheckLocationExists(s3::Api& client, const Location& location,
                          const CustomerKey* key = nullptr);
// ParseLocation, then CheckLocationExists: the location when it exists,
// otherwise the parse or existence error.
Result<Location> ParseExistingLocation(s3::Api& client, std::string_view text,
                                       const CustomerKey* key = nullptr);
// The bucket named by command-line text: trimmed; the authority of a
// location; otherwise the text itself. Empty means none given. A location
// refused as ParseLocation refuses it is an error.
Result<std::string> ResolveBucket(std::string_view text);
// Bucket and key named by command-line text: a location gives both; other
// text is a key (cleaned as a "/" path) without a bucket. A location refused
// as ParseLocation refuses it is an error.
Result<Location> ResolveObject(std::string_view text);

// The content type of bytes of no known kind.
inline constexpr const char kOctetStream[] = "application/octet-stream";

// The content type an object stored under key gets: explicit_type when not
// empty, else the type of the key's extension (cut at ";"), else
// "application/octet-stream".
std::string ContentTypeOf(std::string_view key, std::string_view explicit_type = {});

// The value of --mime that asks for the type of each key's extension.
inline constexpr const char kMimeAuto[] = "auto";
// The content type copy and sync send for key under --mime: an empty mime
// gives "application/octet-stream", "auto" the type of the key's extension
// (ContentTypeOf), any other value is sent as it is.
std::string CopyContentType(std::string_view key, std::string_view mime);

// Existence: only a not-found answer (status 404, or the code NotFound,
// NoSuchBucket or NoSuchKey) means absent and only a success means present:
// the value is false or true. Any other failure (403, 5xx, no connection) is
// returned as the error, with the value false.
Result<bool> BucketExists(s3::Api& client, std::string_view bucket);
Result<bool> ObjectExists(s3::Api& client, std::string_view bucket, std::string_view key,
                          const CustomerKey* customer_key = nullptr);
Result<bool> LocationExists(s3::Api& client, std::string_view text);
// True only when a one-key listing succeeds and lists nothing.
bool BucketIsEmpty(s3::Api& client, std::string_view bucket);
// True when the path can be examined (links followed), or the failure
// reports that it exists; a dangling link is false.
bool LocalPathExists(std::string_view path);

// The "X-Amz-Region" header of the bucket's HeadBucket reply; when the reply
// has none, the bucket's BucketLocation. The error of either request when it
// failed.
Result<std::string> RegionOfBucket(s3::Api& client, std::string_view bucket);
// The bucket's GetBucketLocation: its region, "us-east-1" when empty (as S3
// states it), or the request's error. S3 services other than lumo name the
// region only there.
Result<std::string> BucketLocation(s3::Api& client, std::string_view bucket);

}  // namespace lumo

#endif  // LUMO_LIBRARY_LOCATION_H_
