// Builders of the service-level command actions: list, config, copy, sync, stats.
#ifndef LUMO_LIBRARY_COMMANDS_SERVICE_COMMANDS_H_
#define LUMO_LIBRARY_COMMANDS_SERVICE_COMMANDS_H_

#include "library/config/client_config.h"
#include "platform/cli/cli.h"
#include "platform/log/logger.h"

namespace lumo {

namespace s3 {
class Api;
}

// Stateless group of builders. Each returns an action bound to the given
// objects, which are borrowed and must outlive the action (they are made once
// at start-up and live for the whole run).
struct Service {
  // list: every bucket of the account.
  static cli::Action Index(s3::Api& client, log::Logger& logger);
  // config current: shows config.json as stored.
  static cli::Action Current(log::Logger& logger, const S3Config& config);
  // config switch <region>: writes the region and its host into config.json.
  static cli::Action Switch(log::Logger& logger, S3Config& config, const LumoConfig& catalogue);
  // config use <bucket>: makes the bucket the default, with its region.
  static cli::Action Use(s3::Api& client, log::Logger& logger, S3Config& config,
                         const LumoConfig& catalogue);
  // config update: refreshes global.json from the service's catalogue.
  static cli::Action Update(s3::Api& client, log::Logger& logger, LumoConfig& catalogue);
  // copy <src> <dst>: the four copy directions.
  static cli::Action Copy(s3::Api& client, log::Logger& logger, const S3Config& config);
  // sync <src> <dst>: a directory and a bucket prefix, either way, or two
  // prefixes; transfers what changed, optionally deletes what the source lacks.
  static cli::Action Sync(s3::Api& client, log::Logger& logger, const S3Config& config);
  // stats: usage statistics of the line storage class.
  static cli::Action Stats(s3::Api& client, log::Logger& logger);
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_SERVICE_COMMANDS_H_
