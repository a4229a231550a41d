// The config update command: refreshes global.json from the service's catalogue.
#include "library/commands/commands.h"
#include "library/subresources/catalogue_request.h"
#include "platform/s3/client.h"

namespace lumo::commands {

// Fetches the catalogue with one service request, puts its regions into the shared RegionCatalogue
// and writes that to disk. The order matters: memory changes only after a good reply, and the file
// only after memory.
cli::Action ConfigUpdate(s3::Api& client, log::Logger& logger, RegionCatalogue& catalogue) {
  return [&client, &logger, &catalogue](cli::Context&) -> Error {
    GlobalConfigInput in;
    in.GlobalConfig = "";
    CatalogueResult reply;
    if (Error err = client.GetServiceSubresource(QueryOf(in), &reply, nullptr)) {
      logger.Errorf("s3client.GetServiceSubresource({}): {}", "config", err.message());
      return err;
    }
    // The list is replaced, not merged: a region absent from the reply is gone afterwards.
    catalogue.Regions = std::move(reply.Regions);
    if (Error err = catalogue.Flush()) {
      logger.Errorf("LumoConfig.Flush(): {}", err.message());
      return err;
    }
    logger.Info("OK (" + catalogue.filename() + ")");
    return Error();
  };
}

}  // namespace lumo::commands
