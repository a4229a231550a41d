// The command actions: one builder per command, named after it. Each returns
// an action bound to the given objects, which are borrowed and must outlive
// the action (they are made once at start-up and live for the whole run). The
// client configuration gives the default bucket; the catalogue the endpoint of
// a region.
#ifndef LUMO_LIBRARY_COMMANDS_COMMANDS_H_
#define LUMO_LIBRARY_COMMANDS_COMMANDS_H_

#include <cstdint>

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/transfer/transfer_sizes.h"
#include "platform/cli/cli.h"
#include "platform/log/logger.h"

namespace lumo {

namespace s3 {
class Api;
}

namespace commands {

// list: every bucket of the account.
cli::Action List(s3::Api& client, log::Logger& logger);
// config current: shows config.json as stored.
cli::Action ConfigCurrent(log::Logger& logger, const ClientConfig& config);
// config switch <region>: writes the region and its host into config.json.
cli::Action ConfigSwitch(log::Logger& logger, ClientConfig& config,
                         const RegionCatalogue& catalogue);
// config use <bucket>: makes the bucket the default, with its region.
cli::Action ConfigUse(s3::Api& client, log::Logger& logger, ClientConfig& config,
                      const RegionCatalogue& catalogue);
// config update: refreshes global.json from the service's catalogue.
cli::Action ConfigUpdate(s3::Api& client, log::Logger& logger, RegionCatalogue& catalogue);
// copy <src> <dst>: the four copy directions.
// The actions that move bytes take the sizes their transfers are cut by.
cli::Action Copy(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                 const TransferSizes& sizes);
// move <src> <dst> (mv): copy's four directions, each source removed once
// its copy is complete and checked.
cli::Action Move(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                 const TransferSizes& sizes);
// sync <src> <dst>: a directory and a bucket prefix, either way, or two
// prefixes; transfers what changed, optionally deletes what the source lacks.
cli::Action Sync(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                 const TransferSizes& sizes);
// stats: usage statistics of the line storage class.
cli::Action Stats(s3::Api& client, log::Logger& logger);

// bucket list, new, info, remove, clean.
cli::Action BucketList(s3::Api& client, log::Logger& logger, const ClientConfig& config);
cli::Action BucketNew(s3::Api& client, log::Logger& logger);
cli::Action BucketInfo(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                       const RegionCatalogue& catalogue);
cli::Action BucketRemove(s3::Api& client, log::Logger& logger, const ClientConfig& config);
cli::Action BucketClean(s3::Api& client, log::Logger& logger, const ClientConfig& config);
// bucket uploads: lists the unfinished multipart uploads under the location
// (key, upload id, start time, one a line on the output); with --abort
// aborts each, and with --older-than only those started longer ago than that.
cli::Action BucketUploads(s3::Api& client, log::Logger& logger, const ClientConfig& config);
// bucket du: the number and total size of the objects under the location,
// one line on the output (objects, bytes, binary units, location,
// tab-separated), after a line for each common prefix with --delimiter; one
// listing of every page, memory flat in the number of keys.
cli::Action BucketDu(s3::Api& client, log::Logger& logger, const ClientConfig& config);
// bucket split --parts N [--by count|size]: lists the location once and
// writes the N - 1 keys (below its prefix) that cut it into N ranges of about
// the same number of objects or bytes, one a line on standard output.
cli::Action BucketSplit(s3::Api& client, log::Logger& logger, const ClientConfig& config);

// object put, get, info, remove. put reads standard input to its end for
// the input kStdinInput.
inline constexpr char kStdinInput[] = "-";
cli::Action ObjectPut(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                      const TransferSizes& sizes);
cli::Action ObjectGet(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                      const TransferSizes& sizes);
cli::Action ObjectInfo(s3::Api& client, log::Logger& logger, const ClientConfig& config);
cli::Action ObjectRemove(s3::Api& client, log::Logger& logger, const ClientConfig& config);
// object presign: prints a query-signed GET URL of the object, valid for
// --expires seconds (kDefaultPresignExpiresS when not given), alone on the
// output; no request is sent.
inline constexpr int64_t kDefaultPresignExpiresS = 3600;
cli::Action ObjectPresign(s3::Api& client, log::Logger& logger, const ClientConfig& config);

}  // namespace commands
}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_COMMANDS_H_
