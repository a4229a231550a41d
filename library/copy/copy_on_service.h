// Copying objects from one location of the service to another, on the
// service.
#ifndef LUMO_LIBRARY_COPY_COPY_ON_SERVICE_H_
#define LUMO_LIBRARY_COPY_COPY_ON_SERVICE_H_

#include <cstdint>
#include <string_view>

#include "library/transfer/audit.h"
#include "library/transfer/progress.h"
#include "platform/error.h"

namespace lumo {

namespace s3 {
class Api;
}
namespace log {
class Logger;
}
class FilterFunc;

// Copies srcbucket/srckey to dstbucket/dstkey, or with an empty srckey every
// selected key of the bucket to the same key in dstbucket. Audit lines go to
// auditlog;
// entries of a recursive copy that were not copied go to report. A recursive
// copy keeps up to jobs transfers in flight (TransferPool); one job is a
// plain loop. With more than one, the failure that ends the run may come from
// any of the transfers in flight, so each failed transfer is also audited and
// reported with its object. Entries are planned and ended on progress. The
// count result is always 0. Each copy's content type is chosen by mime as
// CopyObjectOnService chooses it.
Result<int64_t> CopyOnService(s3::Api& client, std::string_view srcbucket, std::string_view srckey,
                              std::string_view dstbucket, std::string_view dstkey,
                              const FilterFunc& filter, log::Logger& auditlog,
                              const SkipReporter& report = SkipReporter(), int jobs = 1,
                              EntryProgress& progress = MeterProgress(),
                              std::string_view mime = {});

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_COPY_ON_SERVICE_H_
