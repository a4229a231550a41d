// Action of copy: checks both sides, then runs the engine for the pair of kinds.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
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
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/progress/progress_display.h"
#include "platform/text.h"

namespace lumo::commands {

namespace {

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

// Shows each entry a recursive copy did not copy on the console, with the
// control characters of keys and names escaped.
SkipReporter ConsoleReporter(log::Logger& logger) {
  // The reporter keeps a reference to the logger, which must outlive it.
  return [&logger](const CopySkip& skip) {
    if (skip.warning) {
      logger.Warn(EscapeControls(skip.text));
    } else {
      logger.Error(EscapeControls(skip.text));
    }
  };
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

}  // namespace

cli::Action Copy(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const auto& args = ctx.Args();
    // A missing argument becomes an empty string, so one test refuses both missing and empty ones.
    std::string src = args.size() > 0 ? args[0] : "";
    std::string dst = args.size() > 1 ? args[1] : "";
    if (src.empty() || dst.empty()) {
      return RefuseUsage(ctx, logger, ErrInvalidCopyArgs, "copy");
    }
    const Result<int> asked_jobs = JobsFromFlag(ctx.Int("jobs"));
    if (asked_jobs.error) {
      return RefuseUsage(ctx, logger, asked_jobs.error, "copy");
    }
    const int jobs = asked_jobs.value;
    const Result<KeyRange> range = RangeFromFlags(ctx);
    if (range.error) {
      return RefuseUsage(ctx, logger, range.error, "copy");
    }

    // Made before anything else is checked, so a refused run has its file too.
    auto audit = config.NewAuditLogger();
    if (!audit.ok()) {
      logger.Fatal("Init audit logger with " + audit.error.message());
    }
    // Borrowed from audit, which has to stay in scope until the engine returns.
    log::Logger& auditlog = *audit.value;

    // The kind of each side is settled here from its text alone; the checks and the choice of
    // engine below all rely on these two flags.
    const bool src_remote = IsLocationText(src);
    const bool dst_remote = IsLocationText(dst);
    if (Error err = CheckCopyApart(src, dst, src_remote, dst_remote, ctx.Bool("recursive"))) {
      logger.Errorf("copy({}, {}): {}", EscapeControls(src), EscapeControls(dst),
                    EscapeControls(err.message()));
      return err;
    }

    // Only a copy that walks keys, or files that become keys, has a range to
    // select from.
    if (!range.value.whole() &&
        (src_remote ? !ParseLocation(src).value.key.empty()
                    : !dst_remote || !ctx.Bool("recursive") || !IsDirectory(src))) {
      return RefuseUsage(ctx, logger, ErrRangeWithoutKeys, "copy");
    }

    Location source;
    if (src_remote) {
      auto checked = ParseExistingLocation(client, src);
      if (!checked.ok()) {
        logger.Errorf("Helpers.ParseAndCheckLumoUri(?, {}): {}", src, checked.error.message());
        return checked.error;
      }
      source = checked.value;
    } else if (!LocalPathExists(src)) {
      // Unlike the lumo case above, this returns without a log line of its own.
      return ErrMissingCopySource;
    }

    const bool force = ctx.Bool("force");
    Location destination;
    if (dst_remote) {
      Result<Location> parsed = ParseLocation(dst);
      // The existence check runs only on a location that parsed; otherwise the parse error takes
      // its place.
      Error checked = parsed.error ? parsed.error : CheckLocationExists(client, parsed.value);
      // Kept before the outcome is examined, because a destination that does not exist yet still
      // supplies the bucket and key to write to.
      destination = parsed.value;
      if (ErrorIs(checked, ErrMissingBucket) || ErrorIs(checked, ErrMissingObject)) {
        // Not there yet: nothing to replace.
      } else if (checked) {
        logger.Errorf("Helpers.ParseAndCheckLumoUri(?, {}): {}", dst, checked.message());
        // Any other failure leaves it unknown whether something would be replaced, so the copy
        // stops, even with --force.
        return checked;
      } else if (!force && !destination.key.empty()) {
        // Reached only when the destination exists. A bare bucket has an empty key and passes
        // without --force, since it names no single object to replace.
        logger.Warn("The destination of lumo://" + destination.bucket + "/" + destination.key +
                    " has been existed!");
        return ErrDuplicatedCopyDestination;
      }
    } else if (!force && LocalPathExists(dst)) {
      logger.Warn("The destination of " + dst + " has been existed!");
      return ErrDuplicatedCopyDestination;
    }

    const bool recursive = ctx.Bool("recursive");
    // Patterns are compiled before an engine starts, so a bad one ends the command with nothing
    // copied.
    FilterBuild built = NewFilterWithPrefix(ctx.String("prefix"), ctx.StringList("include"),
                                            ctx.StringList("exclude"), range.value);
    if (!built.ok()) {
      logger.Errorf("regexp.Compile({}): {}", built.pattern, built.error.message());
      return built.error;
    }
    // The filter belongs to built, which must outlive the engine call.
    const Filter& filter = *built.filter;

    // A copy on the service moves no bytes through here: its line counts objects.
    ProgressDisplay progress(logger, {.count_bytes = !(src_remote && dst_remote)});
    // The case with both sides remote has to come first; the next two branches test one flag each
    // and take the other side to be local.
    if (src_remote && dst_remote) {
      std::string from = CleanLocationText(source), to = CleanLocationText(destination);
      auto r = CopyOnService(client, source.bucket, source.key, destination.bucket, destination.key,
                             filter, auditlog, ConsoleReporter(logger), jobs, MeterProgress(),
                             ctx.String("mime"));
      // Every branch stops the progress display before logging its result, on success and failure
      // alike.
      progress.Stop();
      if (!r.ok()) {
        // Engine errors can carry key or file names, so their control characters are escaped
        // before they reach the console.
        logger.Errorf("Helpers.Lumo2lumoCopy({}, {}): {}", from, to,
                      EscapeControls(r.error.message()));
        return r.error;
      }
      logger.Infof("Helpers.Lumo2lumoCopy({}, {}): OK!", from, to);
    } else if (src_remote) {
      std::string from = CleanLocationText(source);
      // Download is given neither --recursive nor --mime; those flags do not reach it.
      auto r = Download(client, source.bucket, source.key, dst, filter, auditlog,
                        ConsoleReporter(logger), jobs);
      progress.Stop();
      if (!r.ok()) {
        logger.Errorf("Helpers.Lumo2localCopy({}, {}): {}", from, dst,
                      EscapeControls(r.error.message()));
        return r.error;
      }
      logger.Infof("Helpers.Lumo2localCopy({}, {}): OK!", from, dst);
    } else if (dst_remote) {
      std::string to = CleanLocationText(destination);
      auto r = Upload(client, src, destination.bucket, destination.key, recursive, filter, auditlog,
                      ConsoleReporter(logger), jobs, MeterProgress(), ctx.String("mime"));
      progress.Stop();
      if (!r.ok()) {
        logger.Errorf("Helpers.Local2lumoCopy({}, {}): {}", src, to,
                      EscapeControls(r.error.message()));
        return r.error;
      }
      logger.Infof("Helpers.Local2lumoCopy({}, {}): OK!", src, to);
    } else {
      // A local copy gets no job count: --jobs is still validated above but has no effect here.
      auto r = CopyLocal(src, dst, recursive, filter, auditlog, ConsoleReporter(logger));
      progress.Stop();
      if (!r.ok()) {
        logger.Errorf("Helpers.LocalCopy({}, {}, {}, ?): {}", src, dst, recursive,
                      EscapeControls(r.error.message()));
        return r.error;
      }
      logger.Infof("Helpers.LocalCopy({}, {}, {}, ?): OK!", src, dst, recursive);
    }
    return Error();
  };
}

}  // namespace lumo::commands
