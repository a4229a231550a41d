// Action of sync, which is declared but not implemented.
#include "library/service.h"

namespace lumo {

cli::Action Service::Sync(s3::Api&, log::Logger& logger) {
  return [&logger](cli::Context&) -> Error {
    logger.Warn("Not Implemented!");
    return Error();
  };
}

}  // namespace lumo
