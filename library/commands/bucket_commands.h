// Builders of the bucket command actions: list, new, info, remove, clean,
// uploads.
#ifndef LUMO_LIBRARY_COMMANDS_BUCKET_COMMANDS_H_
#define LUMO_LIBRARY_COMMANDS_BUCKET_COMMANDS_H_

#include <cstdint>
#include <string_view>

#include "library/config/client_config.h"
#include "platform/cli/cli.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace lumo {

namespace s3 {
class Api;
}

// Stateless group of builders; the borrowed objects must outlive the actions.
// The configuration gives the default bucket; the catalogue the endpoint of a
// bucket's region.
struct Bucket {
  static cli::Action Index(s3::Api& client, log::Logger& logger, const S3Config& config);
  static cli::Action Create(s3::Api& client, log::Logger& logger);
  static cli::Action Explore(s3::Api& client, log::Logger& logger, const S3Config& config,
                             const LumoConfig& catalogue);
  static cli::Action Destroy(s3::Api& client, log::Logger& logger, const S3Config& config);
  static cli::Action Clean(s3::Api& client, log::Logger& logger, const S3Config& config);
  // Lists the unfinished multipart uploads under the location (key, upload
  // id, start time, one a line on the output); with --abort aborts each, and
  // with --older-than only those started longer ago than that.
  static cli::Action Uploads(s3::Api& client, log::Logger& logger, const S3Config& config);
};

// Seconds in a duration such as "90s", "15m", "2h", "1d12h"; an error for
// anything else.
Result<int64_t> ParseDurationSeconds(std::string_view text);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_BUCKET_COMMANDS_H_
