// The stats command: the line statistics of the account.
#include <fmt/format.h>

#include "library/commands/commands.h"
#include "library/subresources/stats_request.h"
#include "platform/s3/client.h"

namespace lumo::commands {

// Requests the account's line statistics for the period given by the start and end flags, and logs
// the reply after an OK line. A failed request is logged with its input and returned. The client
// and logger are captured by reference, so both must outlive the action.
cli::Action Stats(s3::Api& client, log::Logger& logger) {
  return [&client, &logger](cli::Context& ctx) -> lumo::Error {
    StatsInput in;
    in.Stats = true;
    in.Line = true;
    in.Start = ctx.String("start");
    in.End = ctx.String("end");
    StatsResult result;
    if (lumo::Error err = client.GetServiceSubresource(QueryOf(in), &result, nullptr)) {
      logger.Errorf("s3client.GetServiceSubresource({}): {}", GoString(in), err.message());
      return err;
    }
    logger.Info("OK\n" + result.String());
    return lumo::Error();
  };
}

}  // namespace lumo::commands
