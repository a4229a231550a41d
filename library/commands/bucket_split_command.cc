// The bucket split action: one listing of a location, then the keys that cut
// it into ranges of about equal count or size, one a line on standard
// output, for --from and --to of the runs a job runner spreads.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "library/transfer/split_points.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo::commands {

namespace {

constexpr int kMostParts = 1000;
// Samples kept per part: a boundary then lies within about 1/128 of a part's
// share of its ideal place.
constexpr size_t kSamplesPerPart = 64;
constexpr size_t kLeastSamples = 4096;

const Error ErrPartsRequired =
    Error::New(fmt::format("--parts is required: a whole number from 1 to {}", kMostParts));
const Error ErrBadBy = Error::New("--by is count or size");

// Writes text to standard output whole.
Error WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", "/dev/stdout", errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

cli::Action BucketSplit(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<Location> named = BucketAndPrefixArg(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value.bucket;
    std::string prefix = named.value.key;
    // The prefix is a directory, as sync takes it: "pre" and "pre/" alike.
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    const int64_t parts = ctx.Int("parts");
    if (!ctx.IsSet("parts") || parts < 1 || parts > kMostParts) {
      return RefuseUsage(ctx, logger, ErrPartsRequired);
    }
    const std::string by = ctx.IsSet("by") ? ctx.String("by") : "count";
    if (by != "count" && by != "size") return RefuseUsage(ctx, logger, ErrBadBy);
    const bool by_size = by == "size";

    const std::string where =
        prefix.empty() ? LocationText(bucket) : LocationText(bucket, EscapeControls(prefix));
    SplitPoints points(std::max(kLeastSamples, kSamplesPerPart * static_cast<size_t>(parts)));
    s3::ListObjectsInput list;
    list.Bucket = bucket;
    list.Marker = "";
    list.MaxKeys = 1000;
    if (!prefix.empty()) list.Prefix = prefix;
    ListingPages pages(client, std::move(list));
    s3::ListObjectsOutput page;
    int64_t bytes = 0;
    for (;;) {
      Result<bool> got = pages.Next(&page);
      if (got.error) {
        logger.Errorf("s3client.ListObjects({}): {}", where, EscapeControls(got.error.message()));
        return got.error;
      }
      if (!got.value) break;
      for (const s3::Object& object : page.Contents) {
        if (!object.Key || object.Key->size() <= prefix.size() ||
            object.Key->compare(0, prefix.size(), prefix) != 0) {
          continue;
        }
        const int64_t size = object.Size.value_or(0);
        bytes += size;
        points.Add(std::string_view(*object.Key).substr(prefix.size()), by_size ? size : 1);
      }
    }

    const std::vector<std::string> bounds = points.Boundaries(static_cast<int>(parts));
    std::string out;
    for (const std::string& key : bounds) out += key + "\n";
    if (Error err = WriteStdout(out)) {
      logger.Errorf("bucket split({}): {}", where, err.message());
      return err;
    }
    logger.Infof("bucket split({}): {} objects, {} bytes, {} ranges by {}", where, points.keys(),
                 bytes, bounds.size() + 1, by);
    if (static_cast<int64_t>(bounds.size()) + 1 < parts) {
      logger.Warnf("bucket split({}): only {} ranges of the {} asked for: too few {} to cut finer",
                   where, bounds.size() + 1, parts, by_size ? "bytes or keys" : "keys");
    }
    return Error();
  };
}

}  // namespace lumo::commands
