// What the command actions share: reading the bucket or object a command
// names, refusing bad usage, saving the configuration.
#ifndef LUMO_LIBRARY_COMMANDS_COMMAND_SUPPORT_H_
#define LUMO_LIBRARY_COMMANDS_COMMAND_SUPPORT_H_

#include <string>
#include <string_view>

#include "library/config/client_config.h"
#include "library/key_range.h"
#include "library/location.h"
#include "library/transfer/notes.h"
#include "platform/cli/cli.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace lumo {

namespace s3 {
class Api;
}

// The first positional argument without surrounding white space; "" when
// there is none.
std::string FirstArgTrimmed(const cli::Context& ctx);

// The bucket named by the first positional argument; when it names none, the
// default bucket of fallback (when given). "" when neither gives one; the
// location's error when the argument is a location that cannot be read.
Result<std::string> BucketArgOrDefault(const cli::Context& ctx, const ClientConfig* fallback);

// The object location of the first positional argument, its bucket taken
// from the default bucket of config when the argument names none; the
// location's error when the argument is a location that cannot be read.
Result<Location> ObjectArgOrDefaultBucket(const cli::Context& ctx, const ClientConfig& config);

// The bucket and key prefix named by the first positional argument: a
// lumo:// location gives both; a bucket name, or none (the default bucket of
// config), gives the bucket with an empty prefix. The location's error when
// the argument is a location that cannot be read.
Result<Location> BucketAndPrefixArg(const cli::Context& ctx, const ClientConfig& config);

// Writes text whole to standard output (the bytes a command gives as its
// result, apart from the log lines); the write's error.
Error WriteStdout(std::string_view text);

// WriteStdout, with a failure logged at error level and returned.
Error WriteResult(log::Logger& logger, std::string_view text);

// Refuses a location that cannot be read: err's message as a warning, then err
// to end the command with, before any request.
Error RefuseLocation(log::Logger& logger, const Error& err);

// Refuses the command's arguments: err's message as a warning, the running
// command's help, then err to end the command with.
Error RefuseUsage(cli::Context& ctx, log::Logger& logger, const Error& err);
// The same for a command action registered at the running level, whose help
// is shown by name (command is always one of that level).
Error RefuseUsage(cli::Context& ctx, log::Logger& logger, const Error& err,
                  std::string_view command);

// The notes of a copy or sync run shown on the console, each at its level
// (info, warning, error), with the control characters of keys and names
// escaped; debug notes as raw "DEBUG <text>" lines when debug is set, else
// not at all. logger is borrowed and must outlive the notes.
Notes ConsoleNotes(log::Logger& logger, bool debug);

// The range of the --from and --to flags (either may be empty), or the
// error of CheckKeyRange.
Result<KeyRange> RangeFromFlags(const cli::Context& ctx);

// Writes config to its file and says "OK"; a failure is logged and returned.
Error SaveConfig(ClientConfig& config, log::Logger& logger);

// Where the uploads in parts of this machine keep their records: the
// directory "uploads" beside config.json.
std::string UploadRecordsDir(const ClientConfig& config);

// Holds the client (and every connection made from it) to the --bwlimit
// rate of the command (command: its name at the running level, empty for a
// subcommand); the usage error of a malformed value, with nothing
// changed.
Error LimitBandwidthFromFlag(cli::Context& ctx, log::Logger& logger, s3::Api& client,
                             std::string_view command);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_COMMAND_SUPPORT_H_
