// The bucket list and bucket clean actions: one listing page shown (with
// --all every page, one at a time), or every object under a prefix deleted
// page by page, in batches.
#include <string>
#include <utility>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/transfer/batch_delete.h"
#include "library/transfer/listing.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/transfer_pool.h"
#include "platform/error.h"
#include "platform/progress/progress_display.h"
#include "platform/s3/client.h"
#include "platform/s3/records.h"
#include "platform/text.h"
#include "platform/transfer_meter.h"

namespace lumo::commands {

namespace {

// Keys listed per page by bucket clean.
constexpr int64_t kCleanPageSize = 100;

// Shows one page of bucket list: the page's markers on the log, then its
// common prefixes and objects, as log lines or as --json records on the
// output; the output's write error.
Error ShowListingPage(log::Logger& logger, const s3::ListObjectsOutput& out, bool json,
                      bool with_detail) {
  // A reply without NextMarker (S3 leaves it out when no delimiter is given)
  // shows it empty; one without IsTruncated shows false.
  logger.Infof("OK!\n{{\n\tNextMarker: {},\n\tIsTruncated: {}\n}}",
               EscapeControls(out.NextMarker.value_or("")), out.IsTruncated.value_or(false));
  if (json) {
    std::string records;
    for (const s3::CommonPrefix& prefix : out.CommonPrefixes) {
      if (prefix.Prefix) records += PrefixRecord(*prefix.Prefix);
    }
    for (const s3::Object& object : out.Contents) {
      if (object.Key) records += ObjectRecord(object);
    }
    return WriteResult(logger, records);
  }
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
}
}  // namespace

cli::Action BucketList(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<std::string> named = BucketArgOrDefault(ctx, &config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value;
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
    const bool all = ctx.Bool("all");
    const bool json = ctx.Bool("json");
    const bool with_detail = ctx.Bool("with-detail");
    // One page at a time: with --all each page is shown before the next is
    // asked for, so memory stays that of one page however long the listing.
    ListingPages pages(client, in);
    s3::ListObjectsOutput out;
    for (;;) {
      Result<bool> got = pages.Next(&out);
      if (got.error) {
        logger.Errorf("s3client.ListObjects({}): {}", s3::GoString(pages.request()),
                      got.error.message());
        return got.error;
      }
      if (!got.value) break;
      if (Error err = ShowListingPage(logger, out, json, with_detail)) return err;
      if (!all) break;
    }
    if (json && !all && out.IsTruncated.value_or(false) && pages.has_next()) {
      return WriteResult(logger, NextMarkerRecord(pages.next_marker()));
    }
    return Error();
  };
}

cli::Action BucketClean(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<std::string> named = BucketArgOrDefault(ctx, &config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value;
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
    ProgressDisplay progress(logger, client.Meter(), {.count_bytes = false});
    MeterProgress meter(client.Meter());
    Budget budget(kDefaultJobs, {}, client.Meter());
    TransferPool pool(client, budget);
    ListingPages pages(pool.client(), std::move(first));
    // The deletions go in batches; each key keeps its own lines, in listing
    // order: "Removing object", then the reply a DeleteObject of it would
    // have had, or its refusal.
    const Notes notes = ConsoleNotes(logger, config.Debug);
    BatchDelete deletions(pool, notes, {.bucket = bucket}, [&](const KeyRemoval& r) {
      meter.Finished(1);
      logger.Info("Removing object lumo://" + bucket + "/" + EscapeControls(r.key));
      if (r.error) {
        s3::DeleteObjectInput del{.Bucket = bucket, .Key = r.key};
        logger.Errorf("s3client.DeleteObject({}): {}", s3::GoString(del),
                      EscapeControls(r.error.message()));
        return;
      }
      logger.Info("OK\n" + s3::ToString(s3::DeleteObjectOutput()));
    });
    s3::ListObjectsOutput page;
    Error listed;
    for (;;) {
      Result<bool> got = pages.Next(&page);
      if (got.error) {
        listed = got.error;
        break;
      }
      if (!got.value) {
        meter.PlanEnded();
        break;
      }
      for (const s3::Object& object : page.Contents) {
        if (!object.Key) {
          continue;
        }
        meter.Planned(1, 0);
        deletions.Add(*object.Key);
      }
    }
    deletions.Finish();
    (void)pool.Finish();
    progress.Stop();
    if (listed) {
      logger.Errorf("s3client.ListObjects({}): {}", s3::GoString(pages.request()),
                    listed.message());
      return listed;
    }
    const int64_t not_deleted = deletions.refused();
    if (not_deleted > 0) {
      return Error::New(std::to_string(not_deleted) +
                        (not_deleted == 1 ? " object was" : " objects were") + " not deleted");
    }
    return Error();
  };
}

}  // namespace lumo::commands
