// Copying a local file or directory tree to the service.
#ifndef LUMO_LIBRARY_COPY_UPLOAD_H_
#define LUMO_LIBRARY_COPY_UPLOAD_H_

#include "library/copy/copy_request.h"
#include "platform/error.h"

namespace lumo {

struct Run;

// Sends request.source_path (a file, or with recursive a directory tree) to
// request.destination. Audit lines go to run.audit; entries of a recursive
// copy that were not copied go to run.notes. A recursive copy keeps up to
// run.budget's jobs transfers in flight (TransferPool); one job is a plain
// loop. With more than one, the failure that ends the run may come from any
// of the transfers in flight, so each failed transfer is also audited and
// noted with its object. Entries are planned and ended on run.progress.
// A tree upload passes over the temporary files of downloads and, with an
// error audit line and a warning note each, special files (fifos,
// sockets, devices) and names that are not valid UTF-8, then ends with an
// error counting them; a single file with such a name is refused. Each
// object's content type is CopyContentType(key, request.mime).
Error Upload(const Run& run, const CopyRequest& request);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_UPLOAD_H_
