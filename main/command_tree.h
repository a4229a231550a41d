// The application record and the whole command tree of lumocli.
#ifndef LUMO_MAIN_COMMAND_TREE_H_
#define LUMO_MAIN_COMMAND_TREE_H_

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/transfer/transfer_sizes.h"
#include "platform/cli/cli.h"
#include "platform/log/logger.h"

namespace lumo {

namespace s3 {
class Api;
}

// Builds the application record with every command, alias, flag and usage
// text, each action bound to the given objects (borrowed for the whole run);
// the actions that move bytes cut their transfers by sizes (copied).
cli::App BuildApp(s3::Api& client, log::Logger& logger, ClientConfig& client_config,
                  RegionCatalogue& region_catalogue, const TransferSizes& sizes);

}  // namespace lumo

#endif  // LUMO_MAIN_COMMAND_TREE_H_
