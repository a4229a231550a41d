// The bucket list and bucket clean actions: one listing page shown, or every
// object under a prefix deleted page by page.
#include <string>
#include <utility>

#include "library/bucket.h"
#include "library/helpers.h"
#include "library/init.h"
#include "library/listing.h"
#include "platform/error.h"
#include "platform/s3/client.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo {

namespace {

// Keys listed per page by bucket clean.
constexpr int64_t kCleanPageSize = 100;

// The bucket named by the first positional argument, else the default bucket;
// empty when neither gives one.
std::string TargetBucket(const cli::Context& ctx, const S3Config& config) {
  const auto& args = ctx.Args();
  std::string bucket = Helpers::ResolveBucket(args.empty() ? std::string_view() : args[0]);
  if (bucket.empty()) {
    bucket = config.Bucket;
  }
  return bucket;
}

}  // namespace

cli::Action Bucket::Index(s3::Api& client, log::Logger& logger, const S3Config& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const std::string bucket = TargetBucket(ctx, config);
    if (bucket.empty()) {
      logger.Warn(ErrEmptyBucketName.message());
      ctx.ShowCommandHelp();
      return ErrEmptyBucketName;
    }
    logger.Info("Listing objects of lumo://" + bucket);

    s3::ListObjectsInput in;
    in.Bucket = bucket;
    in.Delimiter = ctx.String("delimiter");
    in.Prefix = ctx.String("prefix");
    in.Marker = ctx.String("marker");
    // Without the flag the service chooses the page size; max-keys=0 would
    // ask for an empty page.
    if (ctx.IsSet("max-keys")) {
      in.MaxKeys = ctx.Int("max-keys");
    }
    s3::ListObjectsOutput out;
    if (Error err = client.ListObjects(in, &out)) {
      logger.Errorf("s3client.ListObjects({}): {}", s3::GoString(in), err.message());
      return err;
    }

    // A reply without NextMarker (S3 leaves it out when no delimiter is given)
    // shows it empty; one without IsTruncated shows false.
    logger.Infof("OK!\n{{\n\tNextMarker: {},\n\tIsTruncated: {}\n}}",
                 EscapeControls(out.NextMarker.value_or("")), out.IsTruncated.value_or(false));

    const bool with_detail = ctx.Bool("with-detail");
    for (const s3::CommonPrefix& prefix : out.CommonPrefixes) {
      if (prefix.Prefix) {
        logger.WriteRaw(s3::ToString(prefix) + "\n");
      }
    }
    for (const s3::Object& object : out.Contents) {
      if (!object.Key) {
        continue;
      }
      if (with_detail) {
        logger.WriteRaw(s3::ToString(object) + "\n");
      } else {
        logger.WriteRaw(EscapeControls(*object.Key + " (" + object.ETag.value_or("") + ")") + "\n");
      }
    }
    return Error();
  };
}

cli::Action Bucket::Clean(s3::Api& client, log::Logger& logger, const S3Config& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const std::string bucket = TargetBucket(ctx, config);
    if (bucket.empty()) {
      logger.Warn(ErrEmptyBucketName.message());
      ctx.ShowCommandHelp();
      return ErrEmptyBucketName;
    }
    const std::string prefix = ctx.String("prefix");
    if (prefix.empty()) {
      logger.Warn(ErrEmptyObjectPrefix.message());
      ctx.ShowCommandHelp();
      return ErrEmptyObjectPrefix;
    }
    logger.Info("Cleaning objects of bucket lumo://" + bucket + " with prefix " + prefix);

    std::string marker;
    int64_t not_deleted = 0;
    while (true) {
      s3::ListObjectsInput in;
      in.Bucket = bucket;
      in.Prefix = prefix;
      in.Marker = marker;
      in.MaxKeys = kCleanPageSize;
      s3::ListObjectsOutput page;
      if (Error err = client.ListObjects(in, &page)) {
        logger.Errorf("s3client.ListObjects({}): {}", s3::GoString(in), err.message());
        return err;
      }

      for (const s3::Object& object : page.Contents) {
        if (!object.Key) {
          continue;
        }
        logger.Info("Removing object lumo://" + bucket + "/" + EscapeControls(*object.Key));
        s3::DeleteObjectInput del{.Bucket = bucket, .Key = *object.Key};
        s3::DeleteObjectOutput reply;
        if (Error err = client.DeleteObject(del, &reply)) {
          // A refused deletion is reported and counted; the clean goes on.
          logger.Errorf("s3client.DeleteObject({}): {}", s3::GoString(del),
                        EscapeControls(err.message()));
          ++not_deleted;
          continue;
        }
        logger.Info("OK\n" + s3::ToString(reply));
      }

      if (!page.IsTruncated.value_or(false)) {
        if (not_deleted > 0) {
          return Error::New(std::to_string(not_deleted) +
                            (not_deleted == 1 ? " object was" : " objects were") + " not deleted");
        }
        return Error();
      }
      // Without NextMarker the page's last key continues the listing; a
      // marker that would not advance ends the clean instead of looping.
      Result<std::string> next = NextListingMarker(page, marker);
      if (!next.ok()) {
        logger.Errorf("s3client.ListObjects({}): {}", s3::GoString(in), next.error.message());
        return next.error;
      }
      marker = std::move(next.value);
    }
  };
}

}  // namespace lumo
