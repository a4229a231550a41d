// Action of sync: checks both sides, then brings the destination in step
// with the source.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/commands/object_header_flags.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/sync/sync.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "library/transfer/upload_resume.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/progress/progress_display.h"
#include "platform/text.h"

namespace lumo::commands {

namespace {

// Turns a sync command line into two sides, hands them to RunSync and logs the resulting counts.
// Checks of the arguments, flags and local paths come first and are answered as usage errors;
// parsing the sides, checking that they are apart, building the filter and opening the audit
// logger follow. The client is used only by RunSync, so a refusal at an earlier step costs no
// request.
const Error ErrInvalidSyncArgs = Error::New("A source and a destination are required of sync!");
const Error ErrLocalSync = Error::New("One side of sync must be a lumo:// location!");
const Error ErrSyncSourceNotDirectory = Error::New("The source of sync must be a directory!");
const Error ErrSyncDestinationNotDirectory =
    Error::New("The destination of sync must be a directory!");

// The side a command-line text names: a location's bucket and its key as a
// prefix ending in "/", or a local directory made absolute.
Result<SyncSide> SideOf(const std::string& text) {
  SyncSide side;
  if (IsLocationText(text)) {
    Result<Location> loc = ParseLocation(text);
    if (loc.error) return loc.error;
    // The configured default bucket is not consulted here: a location without a bucket is an
    // error.
    if (loc.value.bucket.empty()) return Error::New("no bucket in " + text);
    side.bucket = loc.value.bucket;
    side.prefix = loc.value.key;
    // The closing slash keeps the match to one directory: "photos" becomes "photos/", which does
    // not cover "photos2/a.jpg". An empty prefix stays empty and so stands for the whole bucket,
    // where "/" would match only keys that begin with a slash.
    if (!side.prefix.empty() && side.prefix.back() != '/') side.prefix += '/';
    return side;
  }
  Result<std::string> abs = AbsolutePath(text);
  if (abs.error) return abs.error;
  side.local = true;
  side.dir = abs.value;
  return side;
}

// Every flag of sync, read once, in one place.
struct SyncFlags {
  int64_t jobs = 0;
  Result<KeyRange> range;
  std::vector<std::string> include, exclude;
  SyncOptions options;
  bool no_resume = false;
  bool resume = false;
  bool json = false;
  Result<ObjectHeaders> headers;
};

SyncFlags SyncFlagsFrom(const cli::Context& ctx, std::string_view endpoint) {
  return {.jobs = ctx.Int("jobs"),
          .range = RangeFromFlags(ctx),
          .include = ctx.StringList("include"),
          .exclude = ctx.StringList("exclude"),
          .options = {.delete_extra = ctx.Bool("delete"),
                      .dry_run = ctx.Bool("dry-run"),
                      .checksum = ctx.Bool("checksum"),
                      .mime = ctx.String("mime"),
                      .max_delete = ctx.IsSet("max-delete")
                                        ? std::optional<int64_t>(ctx.Int("max-delete"))
                                        : std::nullopt},
          .no_resume = ctx.Bool("no-resume"),
          .resume = ctx.Bool("resume"),
          .json = ctx.Bool("json"),

          .headers = ObjectHeadersFromFlags(ctx, /*copies_on_service=*/true, endpoint)};
}

}  // namespace

cli::Action Sync(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                 const TransferSizes& sizes) {
  return [&client, &logger, &config, sizes](cli::Context& ctx) -> Error {
    const auto& args = ctx.Args();
    if (args.size() != 2 || args[0].empty() || args[1].empty()) {
      return RefuseUsage(ctx, logger, ErrInvalidSyncArgs, "sync");
    }
    const std::string& src = args[0];
    const std::string& dst = args[1];
    const SyncFlags flags = SyncFlagsFrom(ctx, client.EndpointUrl());
    const Result<int> jobs = JobsFromFlag(flags.jobs);
    if (jobs.error) {
      return RefuseUsage(ctx, logger, jobs.error, "sync");
    }
    const Result<KeyRange>& range = flags.range;
    if (range.error) {
      return RefuseUsage(ctx, logger, range.error, "sync");
    }
    if (Error err = LimitBandwidthFromFlag(ctx, logger, client, "sync")) return err;
    if (!IsLocationText(src) && !IsLocationText(dst)) {
      return RefuseUsage(ctx, logger, ErrLocalSync, "sync");
    }
    if (flags.headers.error) {
      logger.Warn(flags.headers.error.message());
      return flags.headers.error;
    }
    if (!IsLocationText(src)) {
      struct stat st;
      if (stat(src.c_str(), &st) != 0)
        return RefuseUsage(ctx, logger, ErrMissingSyncSource, "sync");
      if (!S_ISDIR(st.st_mode)) return RefuseUsage(ctx, logger, ErrSyncSourceNotDirectory, "sync");
    }
    if (!IsLocationText(dst)) {
      struct stat st;
      if (stat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return RefuseUsage(ctx, logger, ErrSyncDestinationNotDirectory, "sync");
      }
    }
    Result<SyncSide> source = SideOf(src);
    Result<SyncSide> destination = SideOf(dst);
    for (const auto* side : {&source, &destination}) {
      if (side->error) {
        const std::string& text = side == &source ? src : dst;
        logger.Errorf("Helpers.ParseLumoUri({}): {}", EscapeControls(text),
                      EscapeControls(side->error.message()));
        return side->error;
      }
    }

    if (Error err = CheckSidesApart(source.value, destination.value)) {
      logger.Errorf("sync({}, {}): {}", EscapeControls(src), EscapeControls(dst),
                    EscapeControls(err.message()));
      return err;
    }

    FilterBuild built = NewFilterWithPrefix("", flags.include, flags.exclude, range.value);
    if (!built.ok()) {
      logger.Errorf("regexp.Compile({}): {}", built.pattern, built.error.message());
      return built.error;
    }

    auto audit = config.NewAuditLogger();
    if (!audit.ok()) {
      logger.Fatal("Init audit logger with " + audit.error.message());
    }

    const Notes notes = ConsoleNotes(logger, config.Debug);
    const UploadResume resume{
        .records_dir = UploadRecordsDir(config), .fresh = flags.no_resume, .notes = &notes};
    SyncRequest request{.src = source.value,
                        .dst = destination.value,
                        .filter = built.filter.get(),
                        .options = flags.options};
    request.options.headers = flags.headers.value;
    request.options.resume = &resume;
    request.options.resume_downloads = flags.resume;
    const SyncOptions& options = request.options;
    // A dry run only lists; a copy on the service moves no bytes through
    // here, and its line counts objects.
    std::optional<ProgressDisplay> progress;
    if (!options.dry_run) {
      progress.emplace(
          logger, client.Meter(),
          ProgressOptions{.count_bytes = source.value.local || destination.value.local});
    }
    Budget budget(jobs.value, sizes, client.Meter());
    MeterProgress meter(client.Meter());
    SyncCounts counts;
    Error err = RunSync({client, budget, *audit.value, notes, meter}, request, &counts);
    progress.reset();

    const std::string run = fmt::format("sync({}, {})", EscapeControls(src), EscapeControls(dst));
    if (options.dry_run) {
      logger.Infof("{} (dry run): {} to transfer, {} unchanged, {} to delete", run,
                   counts.transferred, counts.unchanged, counts.deleted);
    } else {
      logger.Infof("{}: {} transferred, {} unchanged, {} deleted, {} failed", run,
                   counts.transferred, counts.unchanged, counts.deleted, counts.failed);
    }
    if (err) {
      logger.Errorf("{}: {}", run, EscapeControls(err.message()));
    }
    if (flags.json) {
      Error written =
          WriteResult(logger, SyncSummaryRecord(src, dst, options.dry_run, counts, !err));
      if (!err) return written;
    }
    return err;
  };
}

}  // namespace lumo::commands
