// Action of copy: checks both sides, then runs the engine for the pair of kinds.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/commands/move.h"
#include "library/commands/object_header_flags.h"
#include "library/config/client_config.h"
#include "library/copy/copy_on_service.h"
#include "library/copy/download.h"
#include "library/copy/local_copy.h"
#include "library/copy/upload.h"
#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/sync/sync.h"
#include "library/transfer/audit.h"
#include "library/transfer/listing.h"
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

// A move of an object onto itself would copy it in place and then remove
// it: the object would be lost.
const Error ErrMoveOntoItself =
    Error::New("the source and the destination are the same object: nothing would be left");

// True when a copy of the object source to destination writes source itself
// (an empty destination key keeps the source's key, as CopyOnService does).
bool SameObject(const Location& source, const Location& destination) {
  if (source.key.empty() || source.bucket != destination.bucket) return false;
  return (destination.key.empty() ? source.key : destination.key) == source.key;
}

// Validates a copy and hands it to one of four engines, chosen by whether each side is a lumo
// location or a local path. The action goes from cheap checks to costly ones: arguments and flags,
// overlap and key range, then the existence of source and destination, then the filter patterns.
// Only when all pass does an engine run, sharing the filter, the audit log and a reporter for
// skipped entries. Each engine's result is logged and its error becomes the action's.
const Error ErrRangeWithoutKeys = Error::New(
    "--from and --to select the keys of a copy of a bucket, or of a directory to lumo with "
    "--recursive");

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false, the same as a plain file.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "lumo://" + bucket and key joined and cleaned, for console lines.
std::string CleanLocationText(const Location& loc) {
  // For display only: the engines get the bucket and key as parsed, since cleaning the text could
  // turn it into a different key.
  return LocationText(JoinPath(loc.bucket, loc.key));
}

// The progress of a copy passed on to the meter and counted for its --json
// summary: entries ended and bytes planned.
class CountingProgress : public EntryProgress {
 public:
  explicit CountingProgress(EntryProgress& next) : next_(next) {}
  void Planned(int64_t entries, int64_t bytes) override {
    bytes_ += bytes;
    next_.Planned(entries, bytes);
  }
  void PlanEnded() override { next_.PlanEnded(); }
  void Finished(int64_t entries) override {
    ended_ += entries;
    next_.Finished(entries);
  }
  int64_t ended() const { return ended_.load(); }
  int64_t bytes() const { return bytes_.load(); }

 private:
  EntryProgress& next_;
  std::atomic<int64_t> ended_{0}, bytes_{0};
};

// Every flag of copy, read once, in one place.
struct CopyFlags {
  int64_t jobs = 0;
  Result<KeyRange> range;
  bool recursive = false;
  bool force = false;
  std::string prefix;
  std::vector<std::string> include, exclude;
  std::string mime;
  bool no_resume = false;
  bool resume = false;
  bool json = false;
  Result<ObjectHeaders> headers;
};

CopyFlags CopyFlagsFrom(const cli::Context& ctx, std::string_view endpoint) {
  return {.jobs = ctx.Int("jobs"),
          .range = RangeFromFlags(ctx),
          .recursive = ctx.Bool("recursive"),
          .force = ctx.Bool("force"),
          .prefix = ctx.String("prefix"),
          .include = ctx.StringList("include"),
          .exclude = ctx.StringList("exclude"),
          .mime = ctx.String("mime"),
          .no_resume = ctx.Bool("no-resume"),
          .resume = ctx.Bool("resume"),
          .json = ctx.Bool("json"),

          .headers = ObjectHeadersFromFlags(ctx, /*copies_on_service=*/true, endpoint)};
}

// Refuses, before any request, a copy of a whole bucket into itself and a
// recursive copy of a directory into itself or into one it lies in.
Error CheckCopyApart(const std::string& src, const std::string& dst, bool src_remote,
                     bool dst_remote, bool recursive) {
  // A local side and a lumo side cannot overlap.
  if (src_remote != dst_remote) return Error();
  SyncSide a, b;
  if (src_remote) {
    // A location that does not parse passes this check; the action parses both sides again later
    // and deals with the error there.
    Result<Location> from = ParseLocation(src);
    Result<Location> to = ParseLocation(dst);
    // Only a copy of a whole bucket walks keys; others copy one object.
    if (from.error || to.error || !from.value.key.empty()) return Error();
    a.bucket = from.value.bucket;
    b.bucket = to.value.bucket;
    b.prefix = to.value.key;
  } else {
    struct stat st;
    // Without --recursive, or when the source is no directory, no tree is walked and there is
    // nothing to compare.
    if (!recursive || stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();
    // Both paths are made absolute first, so that a relative source such as data can be compared
    // with a destination spelled from the root.
    Result<std::string> from = AbsolutePath(src);
    Result<std::string> to = AbsolutePath(dst);
    if (from.error || to.error) return Error();
    a = {.local = true, .dir = from.value};
    b = {.local = true, .dir = to.value};
  }
  return CheckSidesApart(a, b);
}

// What copy and move are bound to; borrowed for the whole run.
struct CopyParts {
  s3::Api& client;
  log::Logger& logger;
  const ClientConfig& config;
  const TransferSizes sizes;
};

// The action of copy, and of move ("move" as command), which copies the same
// way and then removes each source copied.
Error CopyOrMove(cli::Context& ctx, const CopyParts& parts, const char* command) {
  s3::Api& client = parts.client;
  log::Logger& logger = parts.logger;
  const ClientConfig& config = parts.config;
  const TransferSizes& sizes = parts.sizes;
  const bool move = std::string_view(command) == "move";
  {
    const auto& args = ctx.Args();
    std::string src = args.size() > 0 ? args[0] : "";
    std::string dst = args.size() > 1 ? args[1] : "";
    if (src.empty() || dst.empty()) {
      return RefuseUsage(ctx, logger, ErrInvalidCopyArgs, command);
    }
    const CopyFlags flags = CopyFlagsFrom(ctx, client.EndpointUrl());
    const Result<int> jobs = JobsFromFlag(flags.jobs);
    if (jobs.error) {
      return RefuseUsage(ctx, logger, jobs.error, command);
    }
    const Result<KeyRange>& range = flags.range;
    if (range.error) {
      return RefuseUsage(ctx, logger, range.error, command);
    }
    if (flags.headers.error) {
      logger.Warn(flags.headers.error.message());
      return flags.headers.error;
    }
    if (Error err = LimitBandwidthFromFlag(ctx, logger, client, command)) return err;

    // Made before anything else is checked, so a refused run has its file too.
    auto audit = config.NewAuditLogger();
    if (!audit.ok()) {
      logger.Fatal("Init audit logger with " + audit.error.message());
    }

    const bool src_remote = IsLocationText(src);
    const bool dst_remote = IsLocationText(dst);
    if (Error err = CheckCopyApart(src, dst, src_remote, dst_remote, flags.recursive)) {
      logger.Errorf("copy({}, {}): {}", EscapeControls(src), EscapeControls(dst),
                    EscapeControls(err.message()));
      return err;
    }

    // Only a copy that walks keys, or files that become keys, has a range to
    // select from.
    if (!range.value.whole() &&
        (src_remote ? !ParseLocation(src).value.key.empty()
                    : !dst_remote || !flags.recursive || !IsDirectory(src))) {
      return RefuseUsage(ctx, logger, ErrRangeWithoutKeys, command);
    }

    CopyRequest request{.source_path = src,
                        .destination_path = dst,
                        .recursive = flags.recursive,
                        .mime = flags.mime,
                        .headers = flags.headers.value};
    // The source is read with its key: the source's on the service, else the
    // key of the objects read.
    const std::optional<CustomerKey>& src_key =
        dst_remote ? request.headers.source_customer_key : request.headers.customer_key;
    Budget budget(jobs.value, sizes, client.Meter());
    FilterBuild built =
        NewFilterWithPrefix(flags.prefix, flags.include, flags.exclude, range.value);
    // A bucket download asks for its first listing page at once, beside the
    // checks below, so its first transfer starts a round trip sooner.
    std::optional<ListingHeadStart> head_start;
    if (src_remote && !dst_remote && built.ok() && budget.jobs() > 1) {
      const Result<Location> from = ParseLocation(src);
      if (from.ok() && from.value.key.empty()) {
        head_start.emplace(client, budget, SelectedKeysListing(from.value.bucket, *built.filter));
        request.listing_head = &*head_start;
      }
    }
    if (src_remote) {
      auto checked = ParseExistingLocation(client, src, src_key ? &*src_key : nullptr);
      if (!checked.ok()) {
        logger.Errorf("Helpers.ParseAndCheckLumoUri(?, {}): {}", src, checked.error.message());
        return checked.error;
      }
      request.source = checked.value;
    } else if (!LocalPathExists(src)) {
      return ErrMissingCopySource;
    }

    if (dst_remote) {
      Result<Location> parsed = ParseLocation(dst);
      const std::optional<CustomerKey>& dst_key = request.headers.customer_key;
      Error checked =
          parsed.error ? parsed.error
                       : CheckLocationExists(client, parsed.value, dst_key ? &*dst_key : nullptr);
      request.destination = parsed.value;
      const Location& destination = request.destination;
      if (ErrorIs(checked, ErrMissingBucket) || ErrorIs(checked, ErrMissingObject)) {
        // Not there yet: nothing to replace.
      } else if (checked) {
        logger.Errorf("Helpers.ParseAndCheckLumoUri(?, {}): {}", dst, checked.message());
        return checked;
      } else if (!flags.force && !destination.key.empty()) {
        logger.Warn("The destination of lumo://" + destination.bucket + "/" + destination.key +
                    " has been existed!");
        return ErrDuplicatedCopyDestination;
      }
    } else if (!flags.force && LocalPathExists(dst)) {
      logger.Warn("The destination of " + dst + " has been existed!");
      return ErrDuplicatedCopyDestination;
    }
    if (move && src_remote && dst_remote && SameObject(request.source, request.destination)) {
      logger.Errorf("move({}, {}): {}", EscapeControls(src), EscapeControls(dst),
                    ErrMoveOntoItself.message());
      return ErrMoveOntoItself;
    }

    if (!built.ok()) {
      logger.Errorf("regexp.Compile({}): {}", built.pattern, built.error.message());
      return built.error;
    }
    request.filter = built.filter.get();

    const Notes notes = ConsoleNotes(logger, config.Debug);
    const UploadResume resume{
        .records_dir = UploadRecordsDir(config), .fresh = flags.no_resume, .notes = &notes};
    request.resume = &resume;
    request.resume_downloads = flags.resume;
    MeterProgress meter(client.Meter());
    CountingProgress counted(meter);
    const Run run{client, budget, *audit.value, notes, counted};
    if (move) {
      const bool dry_run = ctx.Bool("dry-run");
      MoveCounts counts;
      Error err = MoveWith(run, request, {.logger = logger, .dry_run = dry_run, .counts = &counts});
      if (!flags.json) return err;
      Error written = WriteResult(logger, MoveSummaryRecord({.source = src,
                                                             .destination = dst,
                                                             .dry_run = dry_run,
                                                             .moved = counts.moved,
                                                             .not_removed = counts.not_removed,
                                                             .ok = !err}));
      return err ? err : written;
    }
    const auto summary = [&](const Error& err) -> Error {
      if (!flags.json) return err;
      Error written = WriteResult(logger, CopySummaryRecord({.source = src,
                                                             .destination = dst,
                                                             .objects = counted.ended(),
                                                             .bytes = counted.bytes(),
                                                             .ok = !err}));
      return err ? err : written;
    };
    // A copy on the service moves no bytes through here: its line counts objects.
    ProgressDisplay progress(logger, client.Meter(), {.count_bytes = !(src_remote && dst_remote)});
    if (src_remote && dst_remote) {
      std::string from = CleanLocationText(request.source),
                  to = CleanLocationText(request.destination);
      Error err = CopyOnService(run, request);
      progress.Stop();
      if (err) {
        logger.Errorf("Helpers.Lumo2lumoCopy({}, {}): {}", from, to, EscapeControls(err.message()));
        return summary(err);
      }
      logger.Infof("Helpers.Lumo2lumoCopy({}, {}): OK!", from, to);
    } else if (src_remote) {
      std::string from = CleanLocationText(request.source);
      Error err = Download(run, request);
      progress.Stop();
      if (err) {
        logger.Errorf("Helpers.Lumo2localCopy({}, {}): {}", from, dst,
                      EscapeControls(err.message()));
        return summary(err);
      }
      logger.Infof("Helpers.Lumo2localCopy({}, {}): OK!", from, dst);
    } else if (dst_remote) {
      std::string to = CleanLocationText(request.destination);
      Error err = Upload(run, request);
      progress.Stop();
      if (err) {
        logger.Errorf("Helpers.Local2lumoCopy({}, {}): {}", src, to, EscapeControls(err.message()));
        return summary(err);
      }
      logger.Infof("Helpers.Local2lumoCopy({}, {}): OK!", src, to);
    } else {
      auto r = CopyLocal(run, request);
      progress.Stop();
      if (!r.ok()) {
        logger.Errorf("Helpers.LocalCopy({}, {}, {}, ?): {}", src, dst, request.recursive,
                      EscapeControls(r.error.message()));
        return summary(r.error);
      }
      logger.Infof("Helpers.LocalCopy({}, {}, {}, ?): OK!", src, dst, request.recursive);
    }
    return summary(Error());
  }
}

}  // namespace

cli::Action Copy(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                 const TransferSizes& sizes) {
  return [parts = CopyParts{client, logger, config, sizes}](cli::Context& ctx) -> Error {
    return CopyOrMove(ctx, parts, "copy");
  };
}

cli::Action Move(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                 const TransferSizes& sizes) {
  return [parts = CopyParts{client, logger, config, sizes}](cli::Context& ctx) -> Error {
    return CopyOrMove(ctx, parts, "move");
  };
}

}  // namespace lumo::commands
