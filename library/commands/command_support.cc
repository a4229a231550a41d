// What the command actions share.
#include "library/commands/command_support.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/s3/rate_limit.h"
#include "platform/text.h"
#include "platform/transfer_meter.h"

namespace lumo {

// Gives the command actions their common steps: turn the first argument into a bucket or location
// with the configured default filled in, report a refusal, and write results. Results go straight
// to standard output while messages go through the logger. The refusal helpers hand back the error
// they were given, so an action can log and return in one statement.
std::string FirstArgTrimmed(const cli::Context& ctx) {
  return ctx.Args().empty() ? std::string() : std::string(TrimSpace(ctx.Args().front()));
}

Result<std::string> BucketArgOrDefault(const cli::Context& ctx, const ClientConfig* fallback) {
  Result<std::string> bucket = ctx.Args().empty() ? std::string() : ResolveBucket(ctx.Args()[0]);
  // The default stands in only for a missing name; an argument that failed to parse keeps its
  // error, so a command never falls back to the default bucket after a mistyped location.
  if (bucket.ok() && bucket.value.empty() && fallback != nullptr) bucket.value = fallback->Bucket;
  return bucket;
}

Notes ConsoleNotes(log::Logger& logger, bool debug) {
  // Captures the logger by reference but debug by value: a later change of the setting does not
  // reach notes already made.
  return Notes([&logger, debug](const Note& note) {
    switch (note.level) {
      case Note::Level::kInfo:
        logger.Info(EscapeControls(note.text));
        break;
      case Note::Level::kWarning:
        logger.Warn(EscapeControls(note.text));
        break;
      case Note::Level::kError:
        logger.Error(EscapeControls(note.text));
        break;
      case Note::Level::kDebug:
        if (debug) logger.WriteRaw("DEBUG " + note.text + "\n");
        break;
    }
  });
}

Result<KeyRange> RangeFromFlags(const cli::Context& ctx) {
  KeyRange range{.from = ctx.String("from"), .to = ctx.String("to")};
  if (Error err = CheckKeyRange(range)) return err;
  return range;
}

Result<Location> ObjectArgOrDefaultBucket(const cli::Context& ctx, const ClientConfig& config) {
  const auto& args = ctx.Args();
  Result<Location> target = ResolveObject(args.empty() ? std::string_view() : args[0]);
  if (target.ok() && target.value.bucket.empty()) target.value.bucket = config.Bucket;
  return target;
}

Result<Location> BucketAndPrefixArg(const cli::Context& ctx, const ClientConfig& config) {
  const std::string first = FirstArgTrimmed(ctx);
  // A location is returned as parsed, without the default bucket filled in, and the default itself
  // may be empty; callers therefore check for an empty bucket themselves.
  if (IsLocationText(first)) return ParseLocation(first);
  Result<std::string> bucket = BucketArgOrDefault(ctx, &config);
  if (bucket.error) return bucket.error;
  return Location{std::move(bucket.value), ""};
}

Error WriteStdout(std::string_view text) {
  // A write may take only part of the text, as with a pipe: if 4 of 10 bytes go out, the next pass
  // sends the other 6. A write interrupted by a signal is repeated with nothing removed.
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", "/dev/stdout", errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error WriteResult(log::Logger& logger, std::string_view text) {
  Error err = WriteStdout(text);
  if (err) logger.Error(err.message());
  return err;
}

Error RefuseLocation(log::Logger& logger, const Error& err) {
  logger.Warn(err.message());
  return err;
}

Error RefuseUsage(cli::Context& ctx, log::Logger& logger, const Error& err) {
  logger.Warn(err.message());
  ctx.ShowCommandHelp();
  return err;
}

Error RefuseUsage(cli::Context& ctx, log::Logger& logger, const Error& err,
                  std::string_view command) {
  logger.Warn(err.message());
  (void)ctx.ShowCommandHelp(command);  // a command of this level: cannot fail
  return err;
}

Error SaveConfig(ClientConfig& config, log::Logger& logger) {
  if (Error err = config.Flush()) {
    logger.Errorf("s3config.Flush(): {}", err.message());
    return err;
  }
  logger.Info("OK");
  return Error();
}

std::string UploadRecordsDir(const ClientConfig& config) {
  const std::string& file = config.filename();
  const size_t slash = file.rfind('/');
  // "/home/u/config.json" gives the directory "/home/u"; a bare file name has no slash and means
  // the current directory.
  return JoinPath(slash == std::string::npos ? "." : file.substr(0, slash), "uploads");
}

Error LimitBandwidthFromFlag(cli::Context& ctx, log::Logger& logger, s3::Api& client,
                             std::string_view command) {
  Result<s3::Rates> rates = s3::ParseRates(ctx.String("bwlimit"));
  if (rates.error) {
    // An empty name selects the help of the running command, any other name the help of that
    // command at this level.
    return command.empty() ? RefuseUsage(ctx, logger, rates.error)
                           : RefuseUsage(ctx, logger, rates.error, command);
  }
  client.LimitBandwidth(rates.value);
  // The meter is optional, and gets the same two rates as the client.
  if (TransferMeter* meter = client.Meter()) meter->SetLimits(rates.value.up, rates.value.down);
  return Error();
}

}  // namespace lumo
