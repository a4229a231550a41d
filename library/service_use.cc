// The config use command: makes a bucket the default, with its region.
#include <string>

#include "library/helpers.h"
#include "library/init.h"
#include "library/service.h"
#include "platform/text.h"

namespace lumo {

// Builds the action that takes a bucket name from the first argument, finds its region and saves
// bucket, region and endpoint as the new defaults. The region comes from the service or, when that
// lookup fails, from a fixed default, and either must be in the catalogue. The action keeps
// references to all four parameters, so they must outlive it.
cli::Action Service::Use(s3::Api& client, log::Logger& logger, S3Config& config,
                         const LumoConfig& catalogue) {
  return [&client, &logger, &config, &catalogue](cli::Context& ctx) -> Error {
    const std::string bucket =
        ctx.Args().empty() ? std::string() : std::string(TrimSpace(ctx.Args().front()));
    if (bucket.empty()) {
      logger.Warn(ErrEmptyBucketName.message());
      ctx.ShowCommandHelp();
      return ErrEmptyBucketName;
    }
    Result<std::string> region = Helpers::ResolveRegionOfBucket(client, bucket);
    if (!region.ok()) {
      // An unreachable or missing bucket still becomes the default one.
      logger.Errorf("Helpers.ResolveRegionOfBucket(?, {}): {}", bucket, region.error.message());
      logger.Infof("Use default bucket region of {}", kDefaultRegion);
      region.value = kDefaultRegion;
    }
    // Checked before the first write to config, so an unknown region leaves the settings as they
    // were; the fallback region has to pass too.
    if (!catalogue.HasRegion(region.value)) return ErrInvalidRegion;
    config.Endpoint = catalogue.HostByRegion(region.value).host;
    config.Region = region.value;
    config.Bucket = bucket;
    if (Error err = config.Flush()) {
      logger.Errorf("s3config.Flush(): {}", err.message());
      return err;
    }
    logger.Info("OK");
    return Error();
  };
}

}  // namespace lumo
