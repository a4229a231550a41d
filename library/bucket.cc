// The bucket new, info and remove commands.
#include "library/bucket.h"

#include <string>

#include "library/action_support.h"
#include "library/helpers.h"
#include "library/init.h"
#include "platform/http_reason.h"
#include "platform/s3/client.h"
#include "platform/text.h"

namespace lumo {
namespace {

// Builds the command line actions that create, inspect and delete one bucket. Each builder only
// returns a lambda holding references to its arguments; the request goes out when the lambda runs.
// A run resolves the bucket name, refuses an empty one, logs what it is about to do, makes a
// single client call and turns a failure into a logged line plus the returned error. The storage
// class header links two of the actions: creation sends it and inspection reads it from the reply.
constexpr const char kStorageClassHeader[] = "X-Amz-Storage-Class";

}  // namespace

cli::Action Bucket::Create(s3::Api& client, log::Logger& logger) {
  return [&client, &logger](cli::Context& ctx) -> Error {
    // No configuration is passed here, so there is no configured default bucket to create by
    // accident.
    const std::string bucket = BucketArgOrDefault(ctx, nullptr);
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    logger.Info(std::string("Creating new bucket ") + kDefaultCliScheme + bucket);
    s3::CreateBucketInput in;
    in.Bucket = bucket;
    // Any word but "line" (in any letter case) asks for the standard class.
    const char* storage = AsciiLower(ctx.String("storage")) == "line" ? "line" : "standard";
    s3::RequestOptions options;
    // The header goes out with every creation, so the service is told a class even when the user
    // named none.
    options.extra_headers.emplace_back(kStorageClassHeader, storage);
    s3::CreateBucketOutput out;
    if (Error err = client.CreateBucket(in, options, &out)) {
      logger.Errorf("s3client.CreateBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    logger.Info("OK");
    return Error();
  };
}

cli::Action Bucket::Explore(s3::Api& client, log::Logger& logger, const S3Config& config,
                            const LumoConfig& catalogue) {
  return [&client, &logger, &config, &catalogue](cli::Context& ctx) -> Error {
    const std::string bucket = BucketArgOrDefault(ctx, &config);
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    logger.Info(std::string("Exploring bucket ") + kDefaultCliScheme + bucket);
    s3::HeadBucketInput in;
    in.Bucket = bucket;
    s3::HeadBucketOutput out;
    if (Error err = client.HeadBucket(in, &out)) {
      logger.Errorf("s3client.HeadBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    const std::string region = out.meta.Header("X-Amz-Region");
    const std::string storage = out.meta.Header(kStorageClassHeader);
    // The host is looked up in the catalogue by the region the reply named, so the lookup has to
    // follow the request.
    const std::string endpoint = catalogue.HostByRegion(region).host;
    // The values go in as they are: the block only looks like JSON.
    logger.Infof(
        "OK\n{{\n\t\"endpoint\": \"{}\",\n\t\"region\": \"{}\",\n\t\"storage\": \"{}\"\n}}",
        endpoint, region, storage);
    return Error();
  };
}

cli::Action Bucket::Destroy(s3::Api& client, log::Logger& logger, const S3Config& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const std::string bucket = BucketArgOrDefault(ctx, &config);
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    logger.Info(std::string("Removing bucket ") + kDefaultCliScheme + bucket);
    s3::DeleteBucketInput in;
    in.Bucket = bucket;
    s3::DeleteBucketOutput out;
    if (Error err = client.DeleteBucket(in, &out)) {
      logger.Errorf("s3client.DeleteBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    // A reply without an error can still carry another status, such as 204; its reason phrase is
    // then shown as a warning and the action ends without an error.
    if (out.meta.status_code == 200) {
      logger.Info("OK");
    } else {
      logger.Warn(HttpReasonPhrase(out.meta.status_code));
    }
    return Error();
  };
}

}  // namespace lumo
