// Copying an object or a whole bucket from the service to local files.
#ifndef LUMO_LIBRARY_COPY_DOWNLOAD_H_
#define LUMO_LIBRARY_COPY_DOWNLOAD_H_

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

// Writes srcbucket/srckey to the file dstpath, or with an empty srckey every
// selected key of the bucket to the file of the same relative path below the
// directory dstpath. Audit lines go to auditlog;
// entries of a recursive copy that were not copied go to report. A recursive
// copy keeps up to jobs transfers in flight (TransferPool); one job is a
// plain loop. With more than one, the failure that ends the run may come from
// any of the transfers in flight, so each failed transfer is also audited and
// reported with its object. Entries are planned and ended on progress. The
// count result is always 0.
// Keys that cannot map one-to-one to a local path (".", ".." or empty
// elements, a leading "/", too long for the file system) or whose path meets
// a symbolic link inside dstpath are not written: each gets an error audit
// line and a warning to report, and the download ends with an error counting
// them. A key ending in "/" only makes its directory.
Result<int64_t> Download(s3::Api& client, std::string_view srcbucket, std::string_view srckey,
                         std::string_view dstpath, const FilterFunc& filter, log::Logger& auditlog,
                         const SkipReporter& report = SkipReporter(), int jobs = 1,
                         EntryProgress& progress = MeterProgress());

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_DOWNLOAD_H_
