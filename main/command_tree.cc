// The application record and the whole command tree of lumocli.
#include "main/command_tree.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/commands/object_header_flags.h"
#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/config/run_aim.h"
#include "library/transfer/stream_upload.h"
#include "library/transfer/transfer_sizes.h"
#include "main/version.h"

namespace lumo {

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagKind;

// Builds one cli::App value that describes the program: the names, help texts, flags, argument
// limits and actions of its commands. Flags that several commands share take their text from the
// constants here, while texts that depend on the run (regions, part sizes, commit) are put
// together by the helpers. BuildApp fills each command as a local, its action being what a
// commands:: function returns for the client, logger and settings handed to it. Flags made by
// other functions are appended with AddFlags, and this must happen before the locals are moved
// into app.commands at the end.
constexpr const char kIncludeUsage[] =
    "Don't exclude files or objects in the command that match the specified pattern.";
// Shared, like the text of --include, by copy, move, sync and object remove, so a change of
// wording here must hold for removing objects as well as for transferring them.
constexpr const char kExcludeUsage[] =
    "Exclude all files or objects from the command that matches the specified pattern.";
// For copy, move and sync, which may send many objects in one run; object put has its own text for
// --mime, because it names a single object.
constexpr const char kCopyMimeUsage[] =
    "content type of the objects uploaded or copied on the service: auto guesses it from each "
    "key's extension, any other value is sent for every object; application/octet-stream when "
    "empty";

// The lower bound is inclusive and the upper one (kToUsage) exclusive, so neighbouring ranges can
// share a key: with the cut at m, a run with --to m stops before m and a run with --from m starts
// with it, and no key is taken twice or left out. Comparing bytes puts Z (0x5A) before a (0x61),
// and 10 before 9.
constexpr const char kFromUsage[] =
    "only keys at or after this one, compared as bytes below the prefix (a local tree: its "
    "relative paths); empty means from the first";
// The tail of both bounds of bucket split. It opens with a bracket, so the text put before it must
// end in a space. Where it is used it is wrapped in std::string, because two plain character
// arrays cannot be joined with +.
constexpr const char kSplitBoundUsage[] =
    "(compared as bytes below the prefix), so that the ranges cut that range alone";
// The key itself is outside the range, which is what lets the same key serve as --from of the next
// range.
constexpr const char kToUsage[] =
    "only keys before this one, compared as bytes below the prefix (a local tree: its relative "
    "paths); empty means to the last";
// Used by the five commands that move object bytes: copy, move, sync, object put and object get.
// With one rate it limits the run as a whole and not each connection, so raising --jobs does not
// raise it; 4M:1M would hold uploads to 4M and downloads to 1M.
constexpr const char kBwlimitUsage[] =
    "hold the bytes a second of the whole run, over every connection, to this rate, such as "
    "512K, 4M or 10MiB; UP:DOWN limits each way";
// Resuming is asked for with a flag for downloads but is the default for uploads, which have
// --no-resume instead. Copy, move and sync can go either way and carry both flags; object get has
// only this one and object put only the other.
constexpr const char kResumeUsage[] =
    "a download in ranges that fails or is killed keeps what it wrote beside the file, and the "
    "next run with --resume fetches only the rest while the object's ETag and size are the same";
// Only uploads recorded on this machine are aborted; those another client started under the same
// keys are left alone, as TakeUpUpload does.
constexpr const char kNoResumeUsage[] =
    "start uploads in parts afresh, aborting this machine's unfinished uploads of the same keys "
    "instead of sending only their missing parts";

// "switch to a new region, available regions are " followed by the catalogue's
// region names joined with " | ".
std::string SwitchUsage(const RegionCatalogue& catalogue) {
  std::string usage = "switch to a new region, available regions are ";
  // Read while the tree is built, so the help shows the regions the catalogue holds at that
  // moment; a catalogue changed later in the run does not alter the text.
  std::vector<std::string> names = AvailableRegions(catalogue);
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, so a and b give "a | b", one name stands
    // alone, and an empty catalogue leaves the sentence ending after "are".
    if (i > 0) {
      usage += " | ";
    }
    usage += names[i];
  }
  return usage;
}

// The help of object put --input, with the sizes of the run: a stream is sent
// in parts above the threshold and held in a bounded set of part buffers.
std::string InputUsage(const TransferSizes& sizes) {
  // Sizes are kept in bytes and shown in whole units. The divisions drop any remainder, so a size
  // that is not a multiple of its unit is shown rounded down.
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kGiB = int64_t{1} << 30;
  // The arguments fill the eight {} in order, so a change to the sentence needs the same change in
  // the list below it. The memory figure multiplies before it divides to lose less: three buffers
  // of 5.5 MiB give 16 MiB, where dividing first would give 15.
  return fmt::format(
      "creates a new object from file of local path; - reads standard input to its end, sent "
      "in parts of {} MiB when longer than {} MiB, holding at most {} parts ({} MiB) in memory; "
      "the parts double in size after each {} parts (up to {} GiB; {} parts hold {} GiB), and "
      "the memory held with them; ./- is a file named -",
      sizes.min_part / kMiB, sizes.threshold / kMiB, StreamBuffers(sizes),
      StreamBuffers(sizes) * sizes.min_part / kMiB, kStreamPartsPerSize, kMaxStreamPartSize / kGiB,
      kMaxParts, StreamCapacity(sizes) / kGiB);
}

// The version text: the project version, then the commit when built from a
// git checkout, "1.0.0 (commit abc1234)".
std::string VersionText() {
  std::string text = kVersion;
  // An empty commit means the build did not come from a git checkout; the version then stands
  // alone instead of being followed by empty brackets.
  if (std::string_view(kCommit).empty()) return text;
  return text + " (commit " + kCommit + ")";
}

// Appends flags to the command's own.
void AddFlags(Command* command, std::vector<Flag> flags) {
  // The flags are copied in behind those already there, so the order of calls is the order of the
  // flags. It is needed because a vector returned by a function cannot be spliced into the braced
  // list a command is written with.
  command->flags.insert(command->flags.end(), flags.begin(), flags.end());
}

}  // namespace

// The region catalogue must be loaded and the transfer sizes settled before this call, since the
// help of config switch and of object put --input is written from them here.
cli::App BuildApp(s3::Api& client, log::Logger& logger, ClientConfig& client_config,
                  RegionCatalogue& region_catalogue, const TransferSizes& sizes) {
  cli::App app;
  app.name = "lumocli";
  app.usage = "a new vessa cloud storage commandline utils";
  app.version = VersionText();
  // The single author entry: the team that maintains the program.
  app.authors = {{"lumocli maintainers", "lumocli@vessacloud.com"}};
  // These belong to the program itself and not to one command, so they are not repeated in the
  // flag lists below.
  app.flags = RunAimFlags();

  // A group: it has a name and a help text but no action of its own, and the work is done by its
  // subcommands. The same holds for bucket and object.
  Command config{.name = "config", .usage = "opertations of configuring, see lumocli config"};
  // What each action is handed shows what it works with: current and switch get no client, while
  // update and use do. The limits differ too: current and update take no argument, switch and use
  // at most one.
  config.subcommands = {
      {.name = "current",
       .usage = "show current default configurations of lumocli.",
       .flags = {commands::JsonFlag()},
       .action = commands::ConfigCurrent(logger, client_config),
       .max_args = 0},
      {.name = "update",
       .usage = "update local cached configurations from vessa storage service.",
       .action = commands::ConfigUpdate(client, logger, region_catalogue),
       .max_args = 0},
      {.name = "switch",
       .usage = SwitchUsage(region_catalogue),
       .action = commands::ConfigSwitch(logger, client_config, region_catalogue),
       .max_args = 1},
      {.name = "use",
       .usage = "set default bucket of sub operations",
       .action = commands::ConfigUse(client, logger, client_config, region_catalogue),
       .max_args = 1},
  };

  // Takes neither an argument nor the client configuration, unlike the commands on one bucket,
  // because it lists all of them.
  Command list{.name = "list",
               .aliases = {"ls"},
               .usage = "list all buckets, including line storage class buckets.",
               .flags = {commands::JsonFlag()},
               .action = commands::List(client, logger),
               .max_args = 0};

  // The order of the two arguments gives the direction, which is why the flags for uploads,
  // downloads and copies on the service all sit on one command. max_args is an upper limit only;
  // the parser's limit does not say that both must be there.
  Command copy{
      .name = "copy",
      .aliases = {"cp"},
      .usage =
          "copy an object from source to destination, uses as <LocalPath> <LumoUri> or "
          "<LumoUri> <LocalPath> or <LumoUri> <LumoUri>",
      .flags = {{"prefix", FlagKind::kString, "assign search prefix of object name"},
                {"include", FlagKind::kStringList, kIncludeUsage},
                {"exclude", FlagKind::kStringList, kExcludeUsage},
                {"recursive", FlagKind::kBool, "copy source recursive if it is a directory."},
                {"force", FlagKind::kBool, "overwrite destination if exists"},
                {"jobs", FlagKind::kInt,
                 "transfers in flight at once in a recursive copy to, from or within lumo; "
                 "0 means the default of 32, 1 copies one object at a time"},
                {"mime", FlagKind::kString, kCopyMimeUsage},
                {"from", FlagKind::kString, kFromUsage},
                {"to", FlagKind::kString, kToUsage},
                {"bwlimit", FlagKind::kString, kBwlimitUsage},
                {"no-resume", FlagKind::kBool, kNoResumeUsage},
                {"resume", FlagKind::kBool, kResumeUsage},
                commands::JsonFlag()},
      .action = commands::Copy(client, logger, client_config, sizes),
      .max_args = 2};
  // True for copy, move and sync, which can also copy from one location on the service to another;
  // object put only uploads and passes false.
  AddFlags(&copy, ObjectHeaderFlags(/*copies_on_service=*/true));

  // Has all of copy's flags and --dry-run besides. The list is written out again because some
  // texts differ, so a flag added to copy does not reach move by itself and has to be added here
  // too.
  Command move{
      .name = "move",
      .aliases = {"mv"},
      .usage =
          "move an object or a tree: copy as copy does, then remove each source whose copy is "
          "complete and checked",
      .flags = {{"prefix", FlagKind::kString, "assign search prefix of object name"},
                {"include", FlagKind::kStringList, kIncludeUsage},
                {"exclude", FlagKind::kStringList, kExcludeUsage},
                {"recursive", FlagKind::kBool, "move source recursive if it is a directory."},
                {"force", FlagKind::kBool, "overwrite destination if exists"},
                {"jobs", FlagKind::kInt,
                 "transfers in flight at once in a recursive move to, from or within lumo; "
                 "0 means the default of 32, 1 moves one object at a time"},
                {"mime", FlagKind::kString, kCopyMimeUsage},
                {"from", FlagKind::kString, kFromUsage},
                {"to", FlagKind::kString, kToUsage},
                {"dry-run", FlagKind::kBool, "show what would be moved, change nothing"},
                {"bwlimit", FlagKind::kString, kBwlimitUsage},
                {"no-resume", FlagKind::kBool, kNoResumeUsage},
                {"resume", FlagKind::kBool, kResumeUsage},
                commands::JsonFlag()},
      .action = commands::Move(client, logger, client_config, sizes),
      .max_args = 2};
  AddFlags(&move, ObjectHeaderFlags(/*copies_on_service=*/true));

  // Has no --recursive, --force or --prefix, unlike copy. The flags of its own deal with choosing
  // what differs (--checksum) and with removing what the source lacks (--delete, bounded by
  // --max-delete); --dry-run it shares with move.
  Command sync{.name = "sync",
               .usage = "sync all files to remote bucket",
               .flags = {{"include", FlagKind::kStringList, kIncludeUsage},
                         {"exclude", FlagKind::kStringList, kExcludeUsage},
                         {"delete", FlagKind::kBool,
                          "remove destination files or objects that the source does not have, "
                          "once every transfer succeeded"},
                         {"dry-run", FlagKind::kBool,
                          "show what would be transferred and removed, change nothing"},
                         {"checksum", FlagKind::kBool,
                          "compare size and MD5 instead of size and time; an object whose ETag "
                          "is not a plain MD5 (multipart upload) is compared by size alone"},
                         {"jobs", FlagKind::kInt,
                          "transfers in flight at once; 0 means the default of 32, 1 moves one "
                          "at a time"},
                         {"mime", FlagKind::kString, kCopyMimeUsage},
                         {"from", FlagKind::kString, kFromUsage},
                         {"to", FlagKind::kString, kToUsage},
                         {"max-delete", FlagKind::kInt,
                          "with --delete, refuse, deleting nothing, when more than this many "
                          "entries would be deleted"},
                         {"bwlimit", FlagKind::kString, kBwlimitUsage},
                         {"no-resume", FlagKind::kBool, kNoResumeUsage},
                         {"resume", FlagKind::kBool, kResumeUsage},
                         commands::JsonFlag()},
               .action = commands::Sync(client, logger, client_config, sizes),
               .max_args = 2};
  AddFlags(&sync, ObjectHeaderFlags(/*copies_on_service=*/true));

  Command bucket{.name = "bucket", .usage = "operations of bucket, see lumocli bucket"};
  // Each subcommand takes at most one argument. All but new are also handed the client
  // configuration. In split, the cut keys are meant to be passed on as --from and --to of other
  // runs: four ranges need three keys, and --ranges prints the pairs with the open ends left
  // empty. It is the one command here that sets usage_errors_on_err.
  bucket.subcommands = {
      {.name = "list",
       .aliases = {"ls"},
       .usage = "list objects within the bucket",
       .flags = {{"delimiter", FlagKind::kString, "a character use to group object keys"},
                 {"prefix", FlagKind::kString,
                  "limits the response to keys that begin with the specified prefix"},
                 {"marker", FlagKind::kString, "the name of the object"},
                 {"max-keys", FlagKind::kInt,
                  "maximum number of keys returned in the response body"},
                 {"with-detail", FlagKind::kBool, "display object details if it is true"},
                 {"all", FlagKind::kBool,
                  "follow the markers to the end of the listing, one page at a time; "
                  "--max-keys sets the page size"},
                 commands::JsonFlag()},
       .action = commands::BucketList(client, logger, client_config),
       .max_args = 1},
      {.name = "new",
       .aliases = {"n"},
       .usage = "create a new bucket, assigning storage class with --storage option",
       .flags = {{"storage", FlagKind::kString,
                  "assign storage class for new bucket, available values are standard | line"}},
       .action = commands::BucketNew(client, logger),
       .max_args = 1},
      {.name = "info",
       .usage = "show details of the bucket",
       .flags = {commands::JsonFlag()},
       .action = commands::BucketInfo(client, logger, client_config, region_catalogue),
       .max_args = 1},
      {.name = "remove",
       .aliases = {"rm"},
       .usage = "remove the bucket",
       .flags = {{"force", FlagKind::kBool,
                  "first remove every object and abort every unfinished upload of the bucket"}},
       .action = commands::BucketRemove(client, logger, client_config),
       .max_args = 1},
      {.name = "clean",
       .usage = "clean up objects with supplied prefix in the bucket",
       .flags = {{"prefix", FlagKind::kString, "filter objects by prefix"}},
       .action = commands::BucketClean(client, logger, client_config),
       .max_args = 1},
      {.name = "uploads",
       .usage = "list unfinished multipart uploads under a location; --abort aborts them",
       .flags = {{"abort", FlagKind::kBool, "abort the uploads listed, dropping their parts"},
                 {"older-than", FlagKind::kString,
                  "only uploads started longer ago than this, such as 30m, 12h or 7d"},
                 commands::JsonFlag()},
       .action = commands::BucketUploads(client, logger, client_config),
       .max_args = 1},
      {.name = "du",
       .usage = "count the objects under a location and sum their sizes",
       .flags = {{"delimiter", FlagKind::kString,
                  "also sum by the common prefixes this string ends, such as /"},
                 commands::JsonFlag()},
       .action = commands::BucketDu(client, logger, client_config),
       .max_args = 1},
      {.name = "split",
       .usage = "print the keys that cut a location into --parts ranges for --from and --to",
       .flags = {{"parts", FlagKind::kInt, "the number of ranges, from 1 to 100000"},
                 {"by", FlagKind::kString,
                  "what the ranges hold about equally: count (objects, the default) or size "
                  "(bytes)"},
                 {"ranges", FlagKind::kBool,
                  "print the ranges, one a line: from, a tab, to (empty: an open end)"},
                 {"from", FlagKind::kString,
                  "cut only the keys at or after this one " + std::string(kSplitBoundUsage)},
                 {"to", FlagKind::kString,
                  "cut only the keys before this one " + std::string(kSplitBoundUsage)}},
       .action = commands::BucketSplit(client, logger, client_config),
       .max_args = 1,
       .usage_errors_on_err = true},
  };

  Command object{.name = "object", .usage = "operations of object, see lumocli object"};
  // Only put and get are handed the transfer sizes, as they alone move an object's bytes. Remove
  // accepts any number of arguments where the others stop at one. In presign, the fourth value of
  // --expires is its default; the upper limit in its text is seven days of 86400 seconds, 604800.
  object.subcommands = {
      {.name = "put",
       .usage = "upload a new object to the bucket",
       .flags = {{"input", FlagKind::kString, InputUsage(sizes)},
                 {"content", FlagKind::kString, "creates a new object from raw string content"},
                 {"key", FlagKind::kString,
                  "assigns the name of the object, file basename will be used if empty"},
                 {"mime", FlagKind::kString,
                  "assigns MIME type for the object instead of guessing from object key "
                  "extension auto."},
                 {"force", FlagKind::kBool, "overwrite object if has existed"},
                 {"bwlimit", FlagKind::kString, kBwlimitUsage},
                 {"no-resume", FlagKind::kBool, kNoResumeUsage}},
       .action = commands::ObjectPut(client, logger, client_config, sizes),
       .max_args = 1},
      {.name = "get",
       .usage = "download an object from the bucket",
       .flags = {{"output", FlagKind::kString,
                  "local file path of requested object, it outputs to stdout if empty"},
                 {"range", FlagKind::kString,
                  "content range of the requested object, formated in 1,10"},
                 {"force", FlagKind::kBool, "overwrite object if has been existed"},
                 {"bwlimit", FlagKind::kString, kBwlimitUsage},
                 {"resume", FlagKind::kBool, kResumeUsage}},
       .action = commands::ObjectGet(client, logger, client_config, sizes),
       .max_args = 1},
      {.name = "info",
       .usage = "show metadata of the object",
       .flags = {commands::JsonFlag()},
       .action = commands::ObjectInfo(client, logger, client_config),
       .max_args = 1},
      {.name = "remove",
       .aliases = {"rm"},
       .usage = "remove object from the bucket",
       .flags = {{"recursive", FlagKind::kBool,
                  "remove every object under the location (a prefix is taken as a directory)"},
                 {"include", FlagKind::kStringList, kIncludeUsage},
                 {"exclude", FlagKind::kStringList, kExcludeUsage},
                 {"from", FlagKind::kString, kFromUsage},
                 {"to", FlagKind::kString, kToUsage},
                 {"dry-run", FlagKind::kBool, "show what would be removed, remove nothing"},
                 {"max-delete", FlagKind::kInt,
                  "refuse, removing nothing, when more than this many objects would be removed"},
                 commands::JsonFlag()},
       .action = commands::ObjectRemove(client, logger, client_config),
       .max_args = cli::kAnyArgs},
      {.name = "presign",
       .usage = "print a URL that downloads the object without credentials until it expires",
       .flags = {{"expires", FlagKind::kInt,
                  "seconds the URL stays valid, 1 to 604800 (seven days)",
                  commands::kDefaultPresignExpiresS}},
       .action = commands::ObjectPresign(client, logger, client_config),
       .max_args = 1},
  };

  Command stats{.name = "stats",
                .usage = "show usage stats of Vessa Line Storage",
                .flags = {{"start", FlagKind::kString,
                           "assign stats started time, formated in 20060102 or YYYYmmdd."},
                          {"end", FlagKind::kString,
                           "assign stats ended time, formated in 20060102 or YYYYmmdd."}},
                .action = commands::Stats(client, logger),
                .max_args = 0};

  // What objects carry: flags of the commands that write them, and the
  // customer key of those that read them.
  for (Command& sub : object.subcommands) {
    // Subcommands are found by name, so these strings must match the names in the list above:
    // after a rename the command would still build, but without these flags and with no error.
    if (sub.name == "put") AddFlags(&sub, ObjectHeaderFlags(/*copies_on_service=*/false));
    // An object encrypted with a customer's key can be read only by a request that brings the same
    // key, so get needs it as much as the upload did.
    if (sub.name == "get") AddFlags(&sub, {CustomerKeyFlag()});
    if (sub.name == "info") {
      // Asking for the metadata of such an object needs the key as well. Tags are a flag of their
      // own because they are not part of the answer to a metadata request and take a further call.
      AddFlags(&sub, {CustomerKeyFlag(),
                      {"tags", FlagKind::kBool, "also show the object's tags (GetObjectTagging)"}});
    }
  }

  // The locals are moved from here and must not be used afterwards, so a new flag or subcommand
  // has to be added above this line. A new top-level command must also be put in this list, or it
  // is built and never reaches the program.
  app.commands = {std::move(config), std::move(list),   std::move(copy),   std::move(move),
                  std::move(sync),   std::move(bucket), std::move(object), std::move(stats)};
  return app;
}

}  // namespace lumo
