// Helpers: the shared operations of the commands — locations, existence
// checks, content types, the four copy engines, the credentials check and the
// region names.
#ifndef LUMO_LIBRARY_HELPERS_H_
#define LUMO_LIBRARY_HELPERS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/config/client_config.h"
#include "platform/error.h"

namespace lumo {

namespace s3 {
class Api;
}
namespace log {
class Logger;
}
class FilterFunc;

// A parsed location: bucket and key as plain texts; an empty key names the
// whole bucket.
struct Location {
  std::string bucket;
  std::string key;
};

// An entry that a recursive copy did not copy: a failed copy (an error) or an
// entry passed over on purpose (a warning, such as a key that names no local
// path of its own). text is the console line that says which and why.
struct CopySkip {
  bool warning = false;
  std::string text;
};
// Told of each CopySkip as it happens; may be empty. The copy goes on after
// it and ends with an error that counts the entries not copied.
using SkipReporter = std::function<void(const CopySkip&)>;

// The error that ends a copy which did not copy count entries (count > 0):
// "1 file was not copied", "3 objects were not copied"; noun is singular.
Error NotCopiedError(int64_t count, std::string_view noun);

// "copy(src, dst): <message>", the line that names a failed copy of an entry.
std::string CopyFailureText(std::string_view src, std::string_view dst, const Error& err);

// Writes the audit line of one entry copied from src to dst: "copy(src,
// dst): OK!" at INFO, or with the error's message at ERROR. Every engine ends
// each entry with it, so it also counts the entry as finished on the active
// transfer meter.
void AuditCopy(log::Logger& auditlog, std::string_view src, std::string_view dst, const Error& err);

// Stateless group of shared operations. Operations that talk to the service
// do so through the borrowed client; none of the location and existence
// operations logs anything.
struct Helpers {
  // --- Locations (helpers_location.cc) ---

  // Parses "scheme://bucket/key": the authority is the bucket, the path
  // (percent-decoded, one leading "/" removed) the key; the scheme is not
  // checked. A "?" or "#" after "://", or a "%" that starts no escape, is
  // refused with an error that says how to write the key ("%3F", "%23",
  // "%25"), since read as a URL the text would name another object. A
  // rejected text gives an empty location and the error.
  static Result<Location> ParseLumoUri(std::string_view uri);
  // HeadBucket (empty key) or HeadObject (non-empty key): no error when the
  // location exists; ErrMissingBucket / ErrMissingObject when absent; the
  // request's error when the check itself failed.
  static Error CheckLocationExists(s3::Api& client, const Location& location);
  // ParseLumoUri, then CheckLocationExists: the location when it exists,
  // otherwise the parse or existence error.
  static Result<Location> ParseAndCheckExistLumoUri(s3::Api& client, std::string_view uri);
  // The bucket named by command-line text: trimmed; the authority of a
  // "lumo://" location; otherwise the text itself. Empty means none given.
  // A location refused as ParseLumoUri refuses it is an error.
  static Result<std::string> ResolveBucket(std::string_view s);
  // Bucket and key named by command-line text: a "lumo://" location gives
  // both; other text is a key (cleaned as a "/" path) without a bucket. A
  // location refused as ParseLumoUri refuses it is an error.
  static Result<Location> ResolveObjectWithBucket(std::string_view s);
  // The explicit type when not empty, else the type of the key's extension
  // (cut at ";"), else "application/octet-stream".
  static std::string GuessMIMETypeByKeyWithDefault(std::string_view key, std::string_view dfault);

  // --- Existence (helpers_location.cc) ---
  // Only a not-found answer (status 404, or the code NotFound, NoSuchBucket or
  // NoSuchKey) means absent and only a success means present: the value is
  // false or true. Any other failure (403, 5xx, no connection) is returned as
  // the error, with the value false.

  static Result<bool> IsBucketExist(s3::Api& client, std::string_view bucket);
  static Result<bool> IsObjectExist(s3::Api& client, std::string_view bucket, std::string_view key);
  static Result<bool> IsLumoUriExist(s3::Api& client, std::string_view uri);
  // True only when a one-key listing succeeds and lists nothing.
  static bool IsEmptyBucket(s3::Api& client, std::string_view name);
  // True when the path can be examined (links followed), or the failure
  // reports that it exists; a dangling link is false.
  static bool IsLocalPathExist(std::string_view filename);
  // The "X-Amz-Region" header of the bucket's HeadBucket reply; when the
  // reply has none, the bucket's GetBucketLocation ("us-east-1" when that is
  // empty). The error of either request when it failed.
  static Result<std::string> ResolveRegionOfBucket(s3::Api& client, std::string_view name);
  // The bucket's GetBucketLocation: its region, "us-east-1" when empty (as S3
  // states it), or the request's error. S3 services other than lumo name the
  // region only there.
  static Result<std::string> BucketLocation(s3::Api& client, std::string_view name);

  // --- Copy engines (one file each); the count result is always 0 except
  // LocalCopy of a single file (bytes copied). Audit lines go to auditlog;
  // entries of a recursive copy that were not copied go to report. A
  // recursive copy that talks to the service keeps up to jobs transfers in
  // flight (TransferPool); one job is a plain loop. With more than one, the
  // failure that ends the run may come from any of the transfers in flight,
  // so each failed transfer is also audited and reported with its object. ---

  // A tree upload passes over the temporary files of downloads and, with an
  // error audit line and a warning to report each, special files (fifos,
  // sockets, devices) and names that are not valid UTF-8, then ends with an
  // error counting them; a single file with such a name is refused.
  static Result<int64_t> Local2lumoCopy(s3::Api& client, std::string_view srcpath,
                                        std::string_view srcname, std::string_view dstbucket,
                                        std::string_view dstkey, bool recursive,
                                        const FilterFunc& filter, log::Logger& auditlog,
                                        const SkipReporter& report = SkipReporter(), int jobs = 1);
  // A bucket download (empty srckey) writes each selected key to the file of
  // the same relative path below dstpath. Keys that cannot map one-to-one to
  // a local path (".", ".." or empty elements, a leading "/", too long for the
  // file system) or whose path meets a symbolic link inside dstpath are not
  // written: each gets an error audit line and a warning to report, and the
  // download ends with an error counting them. A key ending in "/" only makes
  // its directory.
  static Result<int64_t> Lumo2localCopy(s3::Api& client, std::string_view srcbucket,
                                        std::string_view srckey, std::string_view dstpath,
                                        std::string_view dstname, const FilterFunc& filter,
                                        log::Logger& auditlog,
                                        const SkipReporter& report = SkipReporter(), int jobs = 1);
  static Result<int64_t> Lumo2lumoCopy(s3::Api& client, std::string_view srcbucket,
                                       std::string_view srckey, std::string_view dstbucket,
                                       std::string_view dstkey, const FilterFunc& filter,
                                       log::Logger& auditlog,
                                       const SkipReporter& report = SkipReporter(), int jobs = 1);
  // A file is copied through a temporary file beside dst that replaces dst
  // only when complete. A directory (with recursive) is copied to the new
  // directory dst, the directories of each selected file made as needed;
  // a file that cannot be copied gets an error audit line and an error to
  // report, the walk goes on, and the copy ends with an error counting them.
  static Result<int64_t> LocalCopy(std::string_view src, std::string_view dst, bool recursive,
                                   const FilterFunc& filter, log::Logger& auditlog,
                                   const SkipReporter& report = SkipReporter());

  // --- Start-up (config.cc) ---

  // No error when the shared credentials file exists; guidance text when it
  // is missing; any other failure as it is.
  static Error EnsureS3Credentions(std::string_view credentials_path) {
    return ::lumo::EnsureS3Credentions(credentials_path);
  }
  // Region names of the catalogue in order; entries without a name skipped.
  static std::vector<std::string> AvailableRegions(const LumoConfig& catalogue) {
    return ::lumo::AvailableRegions(catalogue);
  }
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_HELPERS_H_
