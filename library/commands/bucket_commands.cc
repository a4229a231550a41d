// The bucket new, info and remove commands.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/commands/key_removal.h"
#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/http_reason.h"
#include "platform/progress/progress_display.h"
#include "platform/s3/client.h"
#include "platform/s3/error_kinds.h"
#include "platform/text.h"

namespace lumo::commands {
namespace {

constexpr const char kStorageClassHeader[] = "X-Amz-Storage-Class";

// Aborts every unfinished upload of the bucket, a line each; the count of
// those refused, or the listing's error.
Result<int64_t> AbortEveryUpload(s3::Api& client, const Run& run, const std::string& bucket) {
  s3::ListMultipartUploadsInput in{.Bucket = bucket};
  int64_t refused = 0;
  for (;;) {
    s3::ListMultipartUploadsOutput page;
    if (Error err = client.ListMultipartUploads(in, &page)) {
      // A service without multipart uploads has none to abort.
      if (s3::IsNotImplemented(err)) return refused;
      return err;
    }
    for (const s3::MultipartUpload& upload : page.Uploads) {
      if (!upload.Key || !upload.UploadId) continue;
      const std::string target = EscapeControls(LocationText(bucket, *upload.Key)) + ", " +
                                 EscapeControls(*upload.UploadId);
      s3::AbortMultipartUploadOutput out;
      Error err = client.AbortMultipartUpload(
          {.Bucket = bucket, .Key = *upload.Key, .UploadId = *upload.UploadId}, &out);
      if (err && !s3::IsNoSuchUpload(err)) {
        run.audit.Errorf("abort({}): {}", target, err.message());
        run.notes.Fail(fmt::format("abort({}): {}", target, err.message()));
        ++refused;
      } else {
        run.audit.Infof("abort({}): OK!", target);
        run.notes.Info(fmt::format("abort({}): OK!", target));
      }
    }
    if (!page.IsTruncated.value_or(false)) return refused;
    if (!page.NextKeyMarker ||
        (page.NextKeyMarker == in.KeyMarker && page.NextUploadIdMarker == in.UploadIdMarker)) {
      return Error::New("the listing of uploads is truncated without a new marker");
    }
    in.KeyMarker = page.NextKeyMarker;
    in.UploadIdMarker = page.NextUploadIdMarker;
  }
}

// Removes every object of the bucket in batches and aborts every unfinished
// upload, each with its line; an error (logged) when anything is left.
Error EmptyBucket(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                  const std::string& bucket) {
  auto audit = config.NewAuditLogger();
  if (!audit.ok()) logger.Fatal("Init audit logger with " + audit.error.message());
  Budget budget(kDefaultJobs, {}, client.Meter());
  const Notes notes = ConsoleNotes(logger, config.Debug);
  MeterProgress meter(client.Meter());
  const Run run{client, budget, *audit.value, notes, meter};
  FilterBuild every = NewFilterWithPrefix("", {}, {}, KeyRange());
  RemovalCount count;
  Error listed;
  {
    ProgressDisplay progress(logger, client.Meter(), {.count_bytes = false});
    ShownRemoval removal(run, bucket);
    listed = ForEachSelectedKey(run.On(removal.client()), bucket, *every.filter,
                                [&removal](const std::string& key) {
                                  removal.Add(key);
                                  return Error();
                                },
                                {.page_keys = 1000, .ask_ahead = false});
    count = removal.Finish();
    progress.Stop();
  }
  if (listed) {
    logger.Errorf("s3client.ListObjects(lumo://{}): {}", bucket, listed.message());
    return listed;
  }
  Result<int64_t> not_aborted = AbortEveryUpload(client, run, bucket);
  if (not_aborted.error) {
    logger.Errorf("s3client.ListMultipartUploads(lumo://{}): {}", bucket,
                  not_aborted.error.message());
    return not_aborted.error;
  }
  if (count.refused > 0) {
    Error err = NotRemovedError(count.refused);
    logger.Errorf("s3client.DeleteBucket(lumo://{}): {}", bucket, err.message());
    return err;
  }
  if (not_aborted.value > 0) {
    Error err = Error::New(fmt::format("{} {} not aborted", not_aborted.value,
                                       not_aborted.value == 1 ? "upload was" : "uploads were"));
    logger.Errorf("s3client.DeleteBucket(lumo://{}): {}", bucket, err.message());
    return err;
  }
  return Error();
}

}  // namespace

cli::Action BucketNew(s3::Api& client, log::Logger& logger) {
  return [&client, &logger](cli::Context& ctx) -> Error {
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
    options.extra_headers.emplace_back(kStorageClassHeader, storage);
    s3::CreateBucketOutput out;
    Error err = client.CreateBucket(in, options, &out);
    if (err && !ctx.IsSet("storage") && s3::KindOf(err) == s3::ErrorKind::kInvalidArgument) {
      // S3 services other than lumo refuse the class header that nobody asked
      // for; the bucket is theirs to make without it.
      logger.Infof("The service refused the {} header ({}): creating the bucket without it",
                   kStorageClassHeader, err.code());
      out = s3::CreateBucketOutput();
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
    if (ctx.Bool("force")) {
      if (Error err = EmptyBucket(client, logger, config, bucket)) return err;
    }
    s3::DeleteBucketInput in;
    in.Bucket = bucket;
    s3::DeleteBucketOutput out;
    if (Error err = client.DeleteBucket(in, &out)) {
      logger.Errorf("s3client.DeleteBucket({}): {}", s3::GoString(in), err.message());
      return err;
    }
    if (out.meta.status_code == 200) {
      logger.Info("OK");
    } else {
      logger.Warn(HttpReasonPhrase(out.meta.status_code));
    }
    return Error();
  };
}

}  // namespace lumo::commands
