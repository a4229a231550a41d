// The action of object remove: one object as before, several named ones, or
// everything selected under a prefix, in batches.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/commands/key_removal.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/progress/progress_display.h"
#include "platform/s3/client.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo::commands {

namespace {

// Keys a removal listing asks for per page: what one deletion request takes.
constexpr int64_t kRemovalPageKeys = 1000;

const Error ErrSelectionWithoutRecursive = Error::New(
    "--include, --exclude, --from, --to and --max-delete select the keys of object remove "
    "--recursive");
const Error ErrRecursiveTakesOne = Error::New("object remove --recursive takes one location");
const Error ErrNegativeMaxDelete = Error::New("--max-delete takes a count of 0 or more");

// A progress that shows nothing: the counting pass of --max-delete.
class NoProgress : public EntryProgress {
 public:
  void Planned(int64_t, int64_t) override {}
  void PlanEnded() override {}
  void Finished(int64_t) override {}
};

// Every flag of object remove, read once, in one place.
struct RemoveFlags {
  bool recursive = false;
  bool dry_run = false;
  bool json = false;
  std::optional<int64_t> max_delete;
  std::vector<std::string> include, exclude;
  Result<KeyRange> range;
};

RemoveFlags RemoveFlagsFrom(const cli::Context& ctx) {
  RemoveFlags flags{.recursive = ctx.Bool("recursive"),
                    .dry_run = ctx.Bool("dry-run"),
                    .json = ctx.Bool("json"),
                    .max_delete = std::nullopt,
                    .include = ctx.StringList("include"),
                    .exclude = ctx.StringList("exclude"),
                    .range = RangeFromFlags(ctx)};
  if (ctx.IsSet("max-delete")) flags.max_delete = ctx.Int("max-delete");
  return flags;
}

// What a removal ended with: its error, and the keys removed and not.
struct RemoveOutcome {
  Error error{};
  RemovalCount count{};
};

// The outcome's error, after its --json record when asked for (the output's
// write error when that alone failed).
Error Summarized(log::Logger& logger, const RemoveFlags& flags, const RemoveOutcome& outcome) {
  if (!flags.json) return outcome.error;
  Error written = WriteResult(logger, RemoveSummaryRecord(flags.dry_run, outcome.count.removed,
                                                          outcome.count.refused, !outcome.error));
  return outcome.error ? outcome.error : written;
}

bool SelectsKeys(const RemoveFlags& flags) {
  return !flags.include.empty() || !flags.exclude.empty() || flags.max_delete ||
         (flags.range.ok() && !flags.range.value.whole());
}

// The single-object form: the request and lines of old, and a warning when
// there was no such object (naming the objects below it, if any, which
// --recursive removes).
RemoveOutcome RemoveOne(s3::Api& client, log::Logger& logger, const Location& target) {
  logger.Info("Removing object lumo://" + target.bucket + "/" + target.key);
  s3::HeadObjectOutput head;
  Error missing = client.HeadObject({.Bucket = target.bucket, .Key = target.key}, &head);
  if (missing && s3::IsNotFound(missing)) {
    s3::ListObjectsInput below{.Bucket = target.bucket};
    below.Prefix = target.key;
    below.MaxKeys = 1;
    s3::ListObjectsOutput page;
    const bool holds = !client.ListObjects(below, &page) && !page.Contents.empty();
    logger.Warn(fmt::format("there is no object {}{}",
                            EscapeControls(LocationText(target.bucket, target.key)),
                            holds ? ": objects lie below it, which --recursive removes" : ""));
  }
  s3::DeleteObjectOutput out;
  if (Error err = client.DeleteObject({.Bucket = target.bucket, .Key = target.key}, &out)) {
    logger.Errorf("s3client.DeleteObject(lumo://{}/{}): {}", target.bucket, target.key,
                  err.message());
    return {.error = err, .count = {.refused = 1}};
  }
  logger.Info("OK\n" + s3::ToString(out));
  // A key that was not there was not removed, though the service said OK.
  const bool was_there = !(missing && s3::IsNotFound(missing));
  return {.count = {.removed = was_there ? 1 : 0}};
}

// The named objects, bucket by bucket in the order the buckets first appear.
RemoveOutcome RemoveNamed(const Run& run, log::Logger& logger, const std::vector<Location>& targets,
                          bool dry_run) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> keys;
  for (const Location& t : targets) {
    auto [at, added] = keys.try_emplace(t.bucket);
    if (added) order.push_back(t.bucket);
    at->second.push_back(t.key);
  }
  RemovalCount count;
  for (const std::string& bucket : order) {
    if (dry_run) {
      for (const std::string& key : keys[bucket]) {
        run.notes.Info("(dry run) remove(" + LocationText(bucket, key) + ")");
        ++count.removed;
      }
      continue;
    }
    ShownRemoval removal(run, bucket);
    for (std::string& key : keys[bucket]) {
      run.progress.Planned(1, 0);
      removal.Add(std::move(key));
    }
    const RemovalCount got = removal.Finish();
    count.removed += got.removed;
    count.refused += got.refused;
  }
  run.progress.PlanEnded();
  if (dry_run) {
    logger.Infof("remove (dry run): {} to remove", count.removed);
    return {.count = count};
  }
  logger.Infof("remove: {} removed, {} not removed", count.removed, count.refused);
  return {.error = count.refused > 0 ? NotRemovedError(count.refused) : Error(), .count = count};
}

// Everything the filter selects below the prefix of where.
RemoveOutcome RemoveBelow(const Run& run, log::Logger& logger, const Location& where,
                          const FilterFunc& filter, const RemoveFlags& flags) {
  const std::string text = EscapeControls(LocationText(where));
  logger.Info("Removing objects under " + text);
  NoProgress quiet;
  if (flags.max_delete) {
    // Counted whole first, so that a refusal removes nothing.
    int64_t would = 0;
    const Run counting{run.client, run.budget, run.audit, run.notes, quiet};
    if (Error err = ForEachSelectedKey(counting, where.bucket, filter,
                                       [&would](const std::string&) {
                                         ++would;
                                         return Error();
                                       },
                                       {.page_keys = kRemovalPageKeys, .ask_ahead = false})) {
      logger.Errorf("s3client.ListObjects(lumo://{}): {}", where.bucket, err.message());
      return {.error = err};
    }
    if (would > *flags.max_delete) {
      Error err = Error::New(
          fmt::format("{} objects would be removed, more than --max-delete {}: nothing was removed",
                      would, *flags.max_delete));
      logger.Errorf("remove({}): {}", text, err.message());
      return {.error = err};
    }
  }
  if (flags.dry_run) {
    int64_t would = 0;
    Error listed = ForEachSelectedKey(
        run, where.bucket, filter,
        [&](const std::string& key) {
          run.notes.Info("(dry run) remove(" + LocationText(where.bucket, key) + ")");
          ++would;
          return Error();
        },
        {.page_keys = kRemovalPageKeys, .ask_ahead = false});
    if (listed) {
      logger.Errorf("s3client.ListObjects(lumo://{}): {}", where.bucket, listed.message());
      return {.error = listed};
    }
    logger.Infof("remove({}) (dry run): {} to remove", text, would);
    return {.count = {.removed = would}};
  }
  ShownRemoval removal(run, where.bucket);
  Error listed = ForEachSelectedKey(run.On(removal.client()), where.bucket, filter,
                                    [&removal](const std::string& key) {
                                      removal.Add(key);
                                      return Error();
                                    },
                                    {.page_keys = kRemovalPageKeys, .ask_ahead = false});
  const RemovalCount count = removal.Finish();
  if (listed) {
    logger.Errorf("s3client.ListObjects(lumo://{}): {}", where.bucket, listed.message());
    return {.error = listed, .count = count};
  }
  if (count.removed + count.refused == 0) {
    logger.Infof("remove({}): there is no object to remove", text);
    return {};
  }
  logger.Infof("remove({}): {} removed, {} not removed", text, count.removed, count.refused);
  return {.error = count.refused > 0 ? NotRemovedError(count.refused) : Error(), .count = count};
}

}  // namespace

cli::Action ObjectRemove(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const RemoveFlags flags = RemoveFlagsFrom(ctx);
    if (flags.range.error) return RefuseUsage(ctx, logger, flags.range.error);
    if (flags.max_delete && *flags.max_delete < 0) {
      return RefuseUsage(ctx, logger, ErrNegativeMaxDelete);
    }
    if (!flags.recursive && SelectsKeys(flags)) {
      return RefuseUsage(ctx, logger, ErrSelectionWithoutRecursive);
    }
    const std::vector<std::string> args = ctx.Args();
    if (flags.recursive && args.size() > 1) return RefuseUsage(ctx, logger, ErrRecursiveTakesOne);
    // Every location is read before anything is sent.
    std::vector<Location> targets;
    for (size_t i = 0; i < std::max<size_t>(args.size(), 1); ++i) {
      Result<Location> named = ResolveObject(i < args.size() ? args[i] : std::string());
      if (!named.ok()) return RefuseLocation(logger, named.error);
      if (named.value.bucket.empty()) named.value.bucket = config.Bucket;
      if (named.value.bucket.empty() || (!flags.recursive && named.value.key.empty())) {
        return RefuseUsage(ctx, logger, ErrEmptyBucketName);
      }
      targets.push_back(std::move(named.value));
    }
    if (!flags.recursive && targets.size() == 1 && !flags.dry_run) {
      return Summarized(logger, flags, RemoveOne(client, logger, targets[0]));
    }

    auto audit = config.NewAuditLogger();
    if (!audit.ok()) logger.Fatal("Init audit logger with " + audit.error.message());
    Budget budget(kDefaultJobs, {}, client.Meter());
    const Notes notes = ConsoleNotes(logger, config.Debug);
    MeterProgress meter(client.Meter());
    const Run run{client, budget, *audit.value, notes, meter};
    ProgressDisplay progress(logger, client.Meter(), {.count_bytes = false});
    if (!flags.recursive) {
      RemoveOutcome outcome = RemoveNamed(run, logger, targets, flags.dry_run);
      progress.Stop();
      return Summarized(logger, flags, outcome);
    }
    // A prefix is taken as a directory, as sync takes it: lumo://b/logs
    // removes logs/a, never logs-old/a.
    Location where = targets[0];
    if (!where.key.empty() && where.key.back() != '/') where.key += '/';
    FilterBuild built =
        NewFilterWithPrefix(where.key, flags.include, flags.exclude, flags.range.value);
    if (!built.ok()) {
      logger.Errorf("regexp.Compile({}): {}", built.pattern, built.error.message());
      return built.error;
    }
    RemoveOutcome outcome = RemoveBelow(run, logger, where, *built.filter, flags);
    progress.Stop();
    return Summarized(logger, flags, outcome);
  };
}

}  // namespace lumo::commands
