// The bucket new, info and remove commands.
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/errors.h"
#include "library/location.h"
#include "platform/http_reason.h"
#include "platform/s3/client.h"
#include "platform/s3/error_kinds.h"
#include "platform/text.h"

namespace lumo::commands {
namespace {

// Each builder returns an action that settles the bucket name first, so a malformed or empty one
// is refused before any request goes out; it then makes its S3 calls and returns the error that
// stopped it, if there was one. The actions hold the client, logger, configuration and catalogue
// by reference, so those objects must outlive them. Creation sends the header named here with its
// request, and info reads the same header back from the HeadBucket reply.
constexpr const char kStorageClassHeader[] = "X-Amz-Storage-Class";

}  // namespace

cli::Action BucketNew(s3::Api& client, log::Logger& logger) {
  return [&client, &logger](cli::Context& ctx) -> Error {
    // With no configuration passed, a configured default bucket cannot stand in for a missing
    // argument, as it can for info and remove.
    const Result<std::string> named = BucketArgOrDefault(ctx, nullptr);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value;
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    logger.Info("Creating new bucket " + LocationText(bucket));
    s3::CreateBucketInput in;
    in.Bucket = bucket;
    // Any word but "line" (in any letter case) asks for the standard class.
    const char* storage = AsciiLower(ctx.String("storage")) == "line" ? "line" : "standard";
    s3::RequestOptions options;
    // The class travels as an extra header rather than as a field of the input, so the input
    // logged on failure does not show it.
    options.extra_headers.emplace_back(kStorageClassHeader, storage);
    s3::CreateBucketOutput out;
    Error err = client.CreateBucket(in, options, &out);
    // All three conditions must hold for a second attempt. With --storage given, the refusal is
    // returned as it is, so a user who asked for a class never gets a bucket made without it; any
    // other kind of error is not retried either.
    if (err && !ctx.IsSet("storage") && s3::KindOf(err) == s3::ErrorKind::kInvalidArgument) {
      // S3 services other than lumo refuse the class header that nobody asked
      // for; the bucket is theirs to make without it.
      logger.Infof("The service refused the {} header ({}): creating the bucket without it",
                   kStorageClassHeader, err.code());
      // Clears whatever the refused attempt left in the output before it is used again.
      out = s3::CreateBucketOutput();
      // Fresh options carry no extra header, and assigning to the same error lets the check below
      // judge the last attempt made, whether first or second.
      err = client.CreateBucket(in, s3::RequestOptions(), &out);
    }
    if (err) {
      logger.Errorf("s3client.CreateBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    logger.Info("OK");
    return Error();
  };
}

cli::Action BucketInfo(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                       const RegionCatalogue& catalogue) {
  return [&client, &logger, &config, &catalogue](cli::Context& ctx) -> Error {
    const Result<std::string> named = BucketArgOrDefault(ctx, &config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value;
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    logger.Info("Exploring bucket " + LocationText(bucket));
    s3::HeadBucketInput in;
    in.Bucket = bucket;
    s3::HeadBucketOutput out;
    if (Error err = client.HeadBucket(in, &out)) {
      logger.Errorf("s3client.HeadBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    const std::string storage = out.meta.Header(kStorageClassHeader);
    std::string region = out.meta.Header("X-Amz-Region");
    // The extra location request is made only when the HeadBucket reply names no region. If that
    // request fails the whole command fails, even though the bucket was found.
    if (region.empty()) {
      Result<std::string> resolved = BucketLocation(client, bucket);
      if (!resolved.ok()) {
        logger.Errorf("Helpers.BucketLocation(?, {}): {}", bucket, resolved.error.message());
        return resolved.error;
      }
      region = std::move(resolved.value);
    }
    // A region outside the catalogue is served where the client is pointed,
    // never at the catalogue's first host.
    const std::string endpoint =
        catalogue.HasRegion(region) ? catalogue.HostByRegion(region).host : config.Endpoint;
    // The JSON form leaves the building of the record to BucketInfoRecord, and a failure to write
    // it becomes the result of the command.
    if (ctx.Bool("json")) {
      logger.Info("OK");
      return WriteResult(logger, BucketInfoRecord(bucket, endpoint, region, storage));
    }
    // The values go in as they are: the block only looks like JSON.
    logger.Infof(
        "OK\n{{\n\t\"endpoint\": \"{}\",\n\t\"region\": \"{}\",\n\t\"storage\": \"{}\"\n}}",
        endpoint, region, storage);
    return Error();
  };
}

cli::Action BucketRemove(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<std::string> named = BucketArgOrDefault(ctx, &config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value;
    if (bucket.empty()) return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    logger.Info("Removing bucket " + LocationText(bucket));
    s3::DeleteBucketInput in;
    in.Bucket = bucket;
    s3::DeleteBucketOutput out;
    if (Error err = client.DeleteBucket(in, &out)) {
      logger.Errorf("s3client.DeleteBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    // A status other than 200 that the client did not report as an error, such as 204, is logged
    // as a warning with its reason phrase; the command still succeeds.
    if (out.meta.status_code == 200) {
      logger.Info("OK");
    } else {
      logger.Warn(HttpReasonPhrase(out.meta.status_code));
    }
    return Error();
  };
}

}  // namespace lumo::commands
