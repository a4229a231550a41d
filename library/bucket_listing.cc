// The bucket list and bucket clean actions: one listing page shown, or every
// object under a prefix deleted page by page.
#include <string>
#include <utility>

#include "library/action_support.h"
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

}  // namespace

cli::Action Bucket::Index(s3::Api& client, log::Logger& logger, const S3Config& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const std::string bucket = BucketArgOrDefault(ctx, &config);
    if (bucket.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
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
    const std::string bucket = BucketArgOrDefault(ctx, &config);
    if (bucket.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    const std::string prefix = ctx.String("prefix");
    if (prefix.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyObjectPrefix);
    }
    logger.Info("Cleaning objects of bucket lumo://" + bucket + " with prefix " + prefix);

    s3::ListObjectsInput first;
    first.Bucket = bucket;
    first.Prefix = prefix;
    first.Marker = "";
    first.MaxKeys = kCleanPageSize;
    ListingPages pages(client, std::move(first));
    s3::ListObjectsOutput page;
    int64_t not_deleted = 0;
    for (;;) {
      Result<bool> got = pages.Next(&page);
      if (got.error) {
        logger.Errorf("s3client.ListObjects({}): {}", s3::GoString(pages.request()),
                      got.error.message());
        return got.error;
      }
      if (!got.value) break;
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
    }
    if (not_deleted > 0) {
      return Error::New(std::to_string(not_deleted) +
                        (not_deleted == 1 ? " object was" : " objects were") + " not deleted");
    }
    return Error();
  };
}

}  // namespace lumo
