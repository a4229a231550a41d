// Copying between local paths, without the service.
#ifndef LUMO_LIBRARY_COPY_LOCAL_COPY_H_
#define LUMO_LIBRARY_COPY_LOCAL_COPY_H_

#include <cstdint>

#include "library/copy/copy_request.h"
#include "platform/error.h"

namespace lumo {

struct Run;

// Copies request.source_path to request.destination_path; the run's client
// and budget are not used. A file is copied through a temporary file beside
// the destination that replaces it only when complete; the result is the
// bytes copied. A directory (with recursive) is copied to the new directory
// at the destination, the directories of each selected file made as needed;
// a file that cannot be copied gets an error audit line (run.audit) and an
// error note (run.notes), the walk goes on, and the copy ends with an error
// counting them. Entries are planned and ended on run.progress.
Result<int64_t> CopyLocal(const Run& run, const CopyRequest& request);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_LOCAL_COPY_H_
