// The bucket du action: the number and total size of the objects under a
// prefix, with --delimiter also by common prefix, from one streamed listing.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "platform/log/logger.h"
#include "platform/progress/progress_line.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo::commands {
namespace {

// One output line: objects, bytes, the size in binary units and the
// location, tab-separated.
std::string UsageLine(std::string_view bucket, const PrefixUsage& usage) {
  // The prefix is escaped because an object key may hold a tab or newline, which would break the
  // one-line, tab-separated layout.
  return fmt::format("{}\t{}\t{}\tlumo://{}/{}\n", usage.objects, usage.bytes,
                     BinarySize(usage.bytes), bucket, EscapeControls(usage.prefix));
}

}  // namespace

// Lines for common prefixes are written while the listing is still running, and the total comes
// last, once SumListing has returned.
cli::Action BucketDu(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<Location> named = BucketAndPrefixArg(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value.bucket;
    const std::string& prefix = named.value.key;
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    const std::string delimiter = ctx.String("delimiter");
    const bool json = ctx.Bool("json");
    // Only the JSON record is told whether it is the total; in the text form the total has the
    // same layout as the other lines and is known by coming last.
    const auto line = [&](const PrefixUsage& usage, bool total) {
      return json ? UsageRecord(bucket, usage, total) : UsageLine(bucket, usage);
    };
    logger.Infof("Measuring objects of lumo://{}/{}", bucket, EscapeControls(prefix));

    s3::ListObjectsInput list{.Bucket = bucket};
    // An empty prefix is left unset, so the whole bucket is measured.
    if (!prefix.empty()) list.Prefix = prefix;
    // Keeps the first write error. Later calls then write nothing, but the callback returns no
    // value, so it cannot tell SumListing to stop.
    Error written;
    Result<PrefixUsage> total = SumListing(client, list, delimiter, [&](const PrefixUsage& usage) {
      if (!written) written = WriteStdout(line(usage, false));
    });
    // A listing error takes precedence over a write error. Prefix lines already written stay on
    // the output, with no total after them.
    if (total.error) {
      logger.Errorf("s3client.ListObjects(lumo://{}/{}): {}", bucket, EscapeControls(prefix),
                    total.error.message());
      return total.error;
    }
    // Skipped after a failed write, so a total never follows missing prefix lines.
    if (!written) written = WriteStdout(line(total.value, true));
    if (written) {
      logger.Error(written.message());
      return written;
    }
    return Error();
  };
}

}  // namespace lumo::commands
