// Actions of list and the config commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/errors.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace lumo::commands {

namespace {}  // namespace

// Shows the stored configuration or points it at another region. Showing reads the file first even
// for JSON, so an unreadable file fails both forms, though the JSON record is built from the
// configuration in memory. Switching changes that same shared configuration and then saves it.
cli::Action ConfigCurrent(log::Logger& logger, const ClientConfig& config) {
  return [&logger, &config](cli::Context& ctx) -> Error {
    auto file = ReadWholeFile(config.filename());
    if (!file.ok()) {
      logger.Errorf("ioutil.ReadFile({}): {}", config.filename(), file.error.message());
      return file.error;
    }
    // The record holds the configuration as loaded at start-up from that file.
    if (ctx.Bool("json")) {
      logger.Info("OK (" + config.filename() + ")");
      return WriteResult(logger, ConfigRecord(config));
    }
    logger.Info("OK (" + config.filename() + ")\n" + file.value);
    return Error();
  };
}

cli::Action ConfigSwitch(log::Logger& logger, ClientConfig& config,
                         const RegionCatalogue& catalogue) {
  return [&logger, &config, &catalogue](cli::Context& ctx) -> Error {
    std::string region = FirstArgTrimmed(ctx);
    if (region.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyRegionName, "switch");
    }
    // Checked before the configuration is touched, so an unknown region leaves both memory and
    // file as they were, and the host lookup below is made only for a region the catalogue has.
    if (!catalogue.HasRegion(region)) {
      (void)ctx.ShowCommandHelp("switch");  // a command of this level: cannot fail
      return ErrInvalidRegion;
    }
    // Endpoint and region change together, since requests go to the one and name the other.
    config.Endpoint = catalogue.HostByRegion(region).host;
    config.Region = region;
    return SaveConfig(config, logger);
  };
}

}  // namespace lumo::commands
