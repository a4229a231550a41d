// The config use command: makes a bucket the default, with its region.
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/errors.h"
#include "library/location.h"
#include "platform/text.h"

namespace lumo::commands {

cli::Action ConfigUse(s3::Api& client, log::Logger& logger, ClientConfig& config,
                      const RegionCatalogue& catalogue) {
  return [&client, &logger, &config, &catalogue](cli::Context& ctx) -> Error {
    const std::string bucket = FirstArgTrimmed(ctx);
    if (bucket.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    Result<std::string> region = RegionOfBucket(client, bucket);
    if (!region.ok()) {
      // Without the bucket's region the endpoint stays as it is: guessing one
      // would send every later request to another service.
      logger.Errorf("Helpers.ResolveRegionOfBucket(?, {}): {}", bucket, region.error.message());
      return region.error;
    }
    if (!catalogue.HasRegion(region.value)) return ErrInvalidRegion;
    config.Endpoint = catalogue.HostByRegion(region.value).host;
    config.Region = region.value;
    config.Bucket = bucket;
    return SaveConfig(config, logger);
  };
}

}  // namespace lumo::commands
