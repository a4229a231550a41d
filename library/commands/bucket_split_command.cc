// The bucket split action: one listing of a location (or of one range of it),
// then the keys that cut it into ranges of about equal count or size, one a
// line on standard output, or the ranges themselves, for --from and --to of
// the runs a job runner spreads.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/key_range.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "library/transfer/split_points.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo::commands {

namespace {

// Turns one listing of a location into cut points or range lines for dividing work among runs. The
// action first refuses bad arguments, then pages through the keys in order, feeding each key
// inside the range to a SplitPoints sample with its weight. When the listing ends or passes the
// range's end, the sample yields the boundary keys. Output is built whole and written last, so a
// listing that fails part way prints no keys.
constexpr int64_t kMostParts = 100000;

const Error ErrPartsRequired =
    Error::New(fmt::format("--parts is required: a whole number from 1 to {}", kMostParts));
const Error ErrBadBy = Error::New("--by is count or size");
const Error ErrControlInBound =
    Error::New("--from and --to of bucket split hold no control character (a tab, a line break)");

// Asks ControlCharacterAt at every byte offset and stops at the first positive answer; empty text
// holds none.
bool HoldsControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned code = 0;
    if (ControlCharacterAt(text.substr(i), &code) > 0) return true;
  }
  return false;
}

// The ranges the boundaries cut [range.from, range.to) into, one a line:
// from, a tab, to; an empty bound is an open end.
std::string RangeLines(const KeyRange& range, const std::vector<std::string>& bounds) {
  std::string out;
  // Points at the lower bound of the next line and moves to each boundary in turn, so neighbouring
  // ranges share a key with no gap. From "a" to "z" with boundaries "g" and "p" gives a-g, g-p and
  // p-z; with no boundaries the whole range is one line.
  const std::string* from = &range.from;
  for (const std::string& key : bounds) {
    out += *from + "\t" + key + "\n";
    from = &key;
  }
  out += *from + "\t" + range.to + "\n";
  return out;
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
    if (!ctx.IsSet("parts")) return RefuseUsage(ctx, logger, ErrPartsRequired);
    if (parts < 1 || parts > kMostParts) {
      return RefuseUsage(ctx, logger,
                         Error::New(fmt::format("--parts {} is out of range: a whole number from 1 "
                                                "to {}",
                                                parts, kMostParts)));
    }
    const std::string by = ctx.IsSet("by") ? ctx.String("by") : "count";
    if (by != "count" && by != "size") return RefuseUsage(ctx, logger, ErrBadBy);
    const bool by_size = by == "size";
    const Result<KeyRange> range = RangeFromFlags(ctx);
    if (!range.ok()) return RefuseUsage(ctx, logger, range.error);
    // With --ranges both bounds are printed between a tab and a line break, so a control character
    // in one would break the line format.
    if (HoldsControl(range.value.from) || HoldsControl(range.value.to)) {
      return RefuseUsage(ctx, logger, ErrControlInBound);
    }

    const std::string where =
        prefix.empty() ? LocationText(bucket) : LocationText(bucket, EscapeControls(prefix));
    SplitPoints points(SplitSampleCapacity(parts, by_size));
    s3::ListObjectsInput list;
    list.Bucket = bucket;
    // A listing starts after its marker, not at it, while from belongs to the range; the marker
    // therefore lies before prefix + from, and Contains drops what comes too early.
    list.Marker = range.value.from.empty() ? "" : MarkerBefore(prefix + range.value.from);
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
      bool past_end = false;
      for (const s3::Object& object : page.Contents) {
        // Skips an object whose key is the prefix itself, since its name below the prefix would be
        // empty and could not serve as a boundary.
        if (!object.Key || object.Key->size() <= prefix.size() ||
            object.Key->compare(0, prefix.size(), prefix) != 0) {
          continue;
        }
        const std::string_view name = std::string_view(*object.Key).substr(prefix.size());
        // Keys arrive in ascending order, so the first one past the end proves that no later one
        // belongs. The flag carries this out of the inner loop and saves the requests for the
        // remaining pages.
        if (range.value.PastEnd(name)) {
          past_end = true;
          break;
        }
        if (!range.value.Contains(name)) continue;
        const int64_t size = object.Size.value_or(0);
        bytes += size;
        // By count each key weighs 1; by size it weighs its bytes, 0 when the listing gives no
        // size. The byte total is kept either way for the closing log line.
        points.Add(name, by_size ? size : 1);
      }
      if (past_end) break;
    }

    const std::vector<std::string> bounds = points.Boundaries(static_cast<int>(parts));
    std::string out;
    if (ctx.Bool("ranges")) {
      out = RangeLines(range.value, bounds);
    } else {
      for (const std::string& key : bounds) out += key + "\n";
    }
    if (Error err = WriteStdout(out)) {
      logger.Errorf("bucket split({}): {}", where, err.message());
      return err;
    }
    logger.Infof("bucket split({}): {} objects, {} bytes, {} ranges by {}", where, points.keys(),
                 bytes, bounds.size() + 1, by);
    // N boundaries make N + 1 ranges: 2 boundaries for --parts 5 give 3 ranges and this warning.
    // The command still succeeds, so a job runner must count the lines it gets.
    if (static_cast<int64_t>(bounds.size()) + 1 < parts) {
      logger.Warnf("bucket split({}): only {} ranges of the {} asked for: too few {} to cut finer",
                   where, bounds.size() + 1, parts, by_size ? "bytes or keys" : "keys");
    }
    return Error();
  };
}

}  // namespace lumo::commands
