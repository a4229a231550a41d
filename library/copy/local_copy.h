// Copying between local paths, without the service.
#ifndef LUMO_LIBRARY_COPY_LOCAL_COPY_H_
#define LUMO_LIBRARY_COPY_LOCAL_COPY_H_

#include <cstdint>
#include <string_view>

#include "library/transfer/audit.h"
#include "library/transfer/progress.h"
#include "platform/error.h"

namespace lumo {

namespace log {
class Logger;
}
class FilterFunc;

// A file is copied through a temporary file beside dst that replaces dst
// only when complete; the result is the bytes copied. A directory (with
// recursive) is copied to the new directory dst, the directories of each
// selected file made as needed; a file that cannot be copied gets an error
// audit line and an error to report, the walk goes on, and the copy ends with
// an error counting them. Entries are planned and ended on progress.
Result<int64_t> CopyLocal(std::string_view src, std::string_view dst, bool recursive,
                          const FilterFunc& filter, log::Logger& auditlog,
                          const SkipReporter& report = SkipReporter(),
                          EntryProgress& progress = MeterProgress());

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_LOCAL_COPY_H_
