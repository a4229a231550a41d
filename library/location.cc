// Locations: reading and writing them, content types of keys, and the
// existence and region checks.
#include "library/location.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "library/errors.h"
#include "library/object_headers.h"
#include "platform/mime_types.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/s3/error_kinds.h"
#include "platform/text.h"
#include "platform/url.h"

namespace lumo {
namespace {

// The region of a bucket whose location S3 states as empty.
constexpr const char kS3DefaultRegion[] = "us-east-1";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Refuses a location that a URL parser would read as something else than
// bucket and key: "?" and "#" would end the key there, and a "%" that starts
// no escape would be taken for one. Either way another object would be named.
Error CheckLocationText(std::string_view text) {
  const size_t start = text.find("://");
  const std::string_view rest = start == std::string_view::npos ? text : text.substr(start + 3);
  if (const size_t at = rest.find_first_of("?#"); at != std::string_view::npos) {
    return Error::New(fmt::format(
        "the location \"{}\" holds \"{}\", which would end the key there: write \"?\" in a key as "
        "%3F and \"#\" as %23 (or give the key with --key where the command has it)",
        EscapeControls(text), rest[at]));
  }
  for (size_t i = rest.find('%'); i != std::string_view::npos; i = rest.find('%', i + 1)) {
    if (i + 2 < rest.size() && IsHex(rest[i + 1]) && IsHex(rest[i + 2])) continue;
    return Error::New(fmt::format(
        "the location \"{}\" holds \"{}\", which is no escape: write \"%\" in a key as %25",
        EscapeControls(text), EscapeControls(rest.substr(i, 3))));
  }
  return Error();
}

// The location of a parsed URL: its host and its path without one leading "/".
Location LocationOf(const Url& url) {
  std::string_view key = url.path;
  if (key.starts_with('/')) key.remove_prefix(1);
  return Location{url.host, std::string(key)};
}

// The outcome of an existence request: present on success, absent on a
// not-found answer, the failure otherwise.
Result<bool> Existence(const Error& err) {
  if (err.ok()) return true;
  if (s3::IsNotFound(err)) return false;
  return err;
}

}  // namespace

bool IsLocationText(std::string_view text) { return text.starts_with(kLocationScheme); }

std::string LocationText(std::string_view bucket) { return kLocationScheme + std::string(bucket); }

std::string LocationText(std::string_view bucket, std::string_view key) {
  std::string text = LocationText(bucket);
  text += '/';
  text += key;
  return text;
}

std::string LocationText(const Location& loc) { return LocationText(loc.bucket, loc.key); }

Result<Location> ParseLocation(std::string_view text) {
  if (Error err = CheckLocationText(text)) return err;
  Result<Url> url = ParseUrl(text);
  if (!url.ok()) return url.error;
  return LocationOf(url.value);
}

Error CheckLocationExists(s3::Api& client, const Location& location, const CustomerKey* key) {
  const bool bucket_only = location.key.empty();
  Result<bool> exists = bucket_only ? BucketExists(client, location.bucket)
                                    : ObjectExists(client, location.bucket, location.key, key);
  if (exists.error) return exists.error;
  if (!exists.value) return bucket_only ? ErrMissingBucket : ErrMissingObject;
  return Error();
}

Result<Location> ParseExistingLocation(s3::Api& client, std::string_view text,
                                       const CustomerKey* key) {
  Result<Location> loc = ParseLocation(text);
  if (!loc.ok()) return loc;
  if (Error err = CheckLocationExists(client, loc.value, key)) return err;
  return loc;
}

Result<std::string> ResolveBucket(std::string_view text) {
  text = TrimSpace(text);
  if (IsLocationText(text)) {
    Result<Location> loc = ParseLocation(text);
    if (!loc.ok()) return loc.error;
    return std::move(loc.value.bucket);
  }
  return std::string(text);
}

// Text that is not a location is a key: cleaned as a "/" path, where "."
// (what "./", "a/.." and the like clean to) names no object and so gives an
// empty key; keys climbing with ".." and names of dot-files are kept as
// cleaned, since the service takes any key as it is.
Result<Location> ResolveObject(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Location();
  if (IsLocationText(text)) {
    return ParseLocation(text);
  }
  std::string key = CleanPath(text);
  if (key == ".") key.clear();
  return Location{"", std::move(key)};
}

std::string ContentTypeOf(std::string_view key, std::string_view explicit_type) {
  if (!explicit_type.empty()) return std::string(explicit_type);
  const size_t slash = key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  std::optional<std::string> type = MimeTypeByExtension(last.substr(dot));
  if (!type) return kOctetStream;
  return type->substr(0, type->find(';'));
}

std::string CopyContentType(std::string_view key, std::string_view mime) {
  if (mime.empty()) return kOctetStream;
  if (mime == kMimeAuto) return ContentTypeOf(key);
  return std::string(mime);
}

Result<bool> BucketExists(s3::Api& client, std::string_view bucket) {
  s3::HeadBucketInput in;
  in.Bucket = std::string(bucket);
  s3::HeadBucketOutput out;
  return Existence(client.HeadBucket(in, &out));
}

Result<bool> ObjectExists(s3::Api& client, std::string_view bucket, std::string_view key,
                          const CustomerKey* customer_key) {
  s3::HeadObjectInput in;
  in.Bucket = std::string(bucket);
  in.Key = std::string(key);
  if (customer_key != nullptr) SetCustomerKey(std::optional<CustomerKey>(*customer_key), &in);
  s3::HeadObjectOutput out;
  return Existence(client.HeadObject(in, &out));
}

Result<bool> LocationExists(s3::Api& client, std::string_view text) {
  Result<Location> loc = ParseLocation(text);
  if (!loc.ok()) return loc.error;
  if (loc.value.key.empty()) return BucketExists(client, loc.value.bucket);
  return ObjectExists(client, loc.value.bucket, loc.value.key);
}

bool BucketIsEmpty(s3::Api& client, std::string_view bucket) {
  s3::ListObjectsInput in;
  in.Bucket = std::string(bucket);
  in.MaxKeys = 1;
  s3::ListObjectsOutput out;
  return client.ListObjects(in, &out).ok() && out.Contents.empty();
}

bool LocalPathExists(std::string_view path) {
  struct stat st;
  if (stat(std::string(path).c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

Result<std::string> RegionOfBucket(s3::Api& client, std::string_view bucket) {
  s3::HeadBucketInput in;
  in.Bucket = std::string(bucket);
  s3::HeadBucketOutput out;
  if (Error err = client.HeadBucket(in, &out)) return err;
  std::string region = out.meta.Header("X-Amz-Region");
  if (!region.empty()) return region;
  return BucketLocation(client, bucket);
}

Result<std::string> BucketLocation(s3::Api& client, std::string_view bucket) {
  s3::GetBucketLocationOutput location;
  if (Error err = client.GetBucketLocation({.Bucket = std::string(bucket)}, &location)) return err;
  std::string region = location.LocationConstraint.value_or("");
  return region.empty() ? std::string(kS3DefaultRegion) : region;
}

}  // namespace lumo
