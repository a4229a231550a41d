// The bucket list and bucket clean actions: one listing page shown (with
// --all every page, one at a time), or every object under a prefix deleted
// page by page.
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/transfer/listing.h"
#include "library/transfer/transfer_pool.h"
#include "platform/error.h"
#include "platform/progress/progress_display.h"
#include "platform/s3/client.h"
#include "platform/s3/records.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"
#include "platform/transfer_meter.h"

namespace lumo::commands {

namespace {

// Keys listed per page by bucket clean.
constexpr int64_t kCleanPageSize = 100;

// One deletion of bucket clean: its key, then its outcome.
struct Deletion {
  std::string key;
  bool done = false;
  Error error;
  s3::DeleteObjectOutput reply;
};

// The deletions of a clean in listing order, shown in that order however
// they finish: each object's "Removing" line, then its reply or its refusal.
class OrderedDeletions {
 public:
  OrderedDeletions(log::Logger& logger, std::string bucket)
      : logger_(logger), bucket_(std::move(bucket)) {}

  const std::string& bucket() const { return bucket_; }
  int64_t refused() const { return refused_; }

  std::shared_ptr<Deletion> Add(std::string key) {
    auto d = std::make_shared<Deletion>();
    d->key = std::move(key);
    MutexLock lock(mu_);
    pending_.push_back(d);
    return d;
  }
  // Called by the thread that sent the deletion.
  void Finished(const std::shared_ptr<Deletion>& d, Error err) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      d->error = std::move(err);
      d->done = true;
    }
    changed_.SignalAll();
  }
  // Shows the finished deletions at the head, waiting for the head while
  // more than keep are held.
  void ShowFinished(size_t keep) EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<Deletion> d;
      {
        MutexLock lock(mu_);
        if (pending_.empty()) return;
        if (pending_.size() > keep) {
          while (!pending_.front()->done) changed_.Wait(mu_);
        } else if (!pending_.front()->done) {
          return;
        }
        d = std::move(pending_.front());
        pending_.pop_front();
      }
      Show(*d);
    }
  }

 private:
  void Show(const Deletion& d) {
    logger_.Info("Removing object lumo://" + bucket_ + "/" + EscapeControls(d.key));
    if (d.error) {
      // A refused deletion is reported and counted; the clean goes on.
      s3::DeleteObjectInput del{.Bucket = bucket_, .Key = d.key};
      logger_.Errorf("s3client.DeleteObject({}): {}", s3::GoString(del),
                     EscapeControls(d.error.message()));
      ++refused_;
      return;
    }
    logger_.Info("OK\n" + s3::ToString(d.reply));
  }

  log::Logger& logger_;
  const std::string bucket_;
  // Guards the deletions in pending_ too: their error and done.
  Mutex mu_;
  CondVar changed_;
  std::deque<std::shared_ptr<Deletion>> pending_ GUARDED_BY(mu_);
  int64_t refused_ = 0;  // only touched by the thread that shows
};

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
    ProgressDisplay progress(logger, {.count_bytes = false});
    Budget budget(kDefaultJobs);
    TransferPool pool(client, budget);
    ListingPages pages(pool.client(), std::move(first));
    OrderedDeletions deletions(logger, bucket);
    s3::ListObjectsOutput page;
    Error listed;
    for (;;) {
      Result<bool> got = pages.Next(&page);
      if (got.error) {
        listed = got.error;
        break;
      }
      if (!got.value) {
        EndTransferPlan();
        break;
      }
      for (const s3::Object& object : page.Contents) {
        if (!object.Key) {
          continue;
        }
        // The lines of finished deletions are shown first, which also bounds
        // the deletions held.
        deletions.ShowFinished(static_cast<size_t>(kCleanPageSize) + 2 * size_t{kDefaultJobs});
        std::shared_ptr<Deletion> d = deletions.Add(*object.Key);
        PlanTransfers(1, 0);
        (void)pool.Submit([&pool, &deletions, d] {
          s3::DeleteObjectInput del{.Bucket = deletions.bucket(), .Key = d->key};
          Error err = pool.client().DeleteObject(del, &d->reply);
          CountFinishedTransfers(1);
          deletions.Finished(d, err);
          return Error();  // a refused deletion is counted; the clean goes on
        });
      }
    }
    (void)pool.Finish();
    deletions.ShowFinished(0);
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
