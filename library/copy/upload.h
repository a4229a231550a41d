// Copying a local file or directory tree to the service.
#ifndef LUMO_LIBRARY_COPY_UPLOAD_H_
#define LUMO_LIBRARY_COPY_UPLOAD_H_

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

// Sends srcpath (a file, or with recursive a directory tree) to
// dstbucket/dstkey. Audit lines go to auditlog;
// entries of a recursive copy that were not copied go to report. A recursive
// copy keeps up to jobs transfers in flight (TransferPool); one job is a
// plain loop. With more than one, the failure that ends the run may come from
// any of the transfers in flight, so each failed transfer is also audited and
// reported with its object. Entries are planned and ended on progress. The
// count result is always 0.
// A tree upload passes over the temporary files of downloads and, with an
// error audit line and a warning to report each, special files (fifos,
// sockets, devices) and names that are not valid UTF-8, then ends with an
// error counting them; a single file with such a name is refused. Each
// object's content type is CopyContentType(key, mime).
Result<int64_t> Upload(s3::Api& client, std::string_view srcpath, std::string_view dstbucket,
                       std::string_view dstkey, bool recursive, const FilterFunc& filter,
                       log::Logger& auditlog, const SkipReporter& report = SkipReporter(),
                       int jobs = 1, EntryProgress& progress = MeterProgress(),
                       std::string_view mime = {});

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_UPLOAD_H_
