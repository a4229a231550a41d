// Builders of the object command actions: put, get, info, remove.
#ifndef LUMO_LIBRARY_COMMANDS_OBJECT_COMMANDS_H_
#define LUMO_LIBRARY_COMMANDS_OBJECT_COMMANDS_H_

#include "library/config/client_config.h"
#include "platform/cli/cli.h"
#include "platform/log/logger.h"

namespace lumo {

namespace s3 {
class Api;
}

// Stateless group of builders; the borrowed objects must outlive the actions.
// The configuration gives the default bucket.
struct Object {
  static cli::Action Create(s3::Api& client, log::Logger& logger, const S3Config& config);
  static cli::Action Show(s3::Api& client, log::Logger& logger, const S3Config& config);
  static cli::Action Explore(s3::Api& client, log::Logger& logger, const S3Config& config);
  static cli::Action Destroy(s3::Api& client, log::Logger& logger, const S3Config& config);
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_OBJECT_COMMANDS_H_
