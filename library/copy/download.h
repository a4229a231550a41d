// Copying an object or a whole bucket from the service to local files.
#ifndef LUMO_LIBRARY_COPY_DOWNLOAD_H_
#define LUMO_LIBRARY_COPY_DOWNLOAD_H_

#include "library/copy/copy_request.h"
#include "platform/error.h"

namespace lumo {

struct Run;

// Writes request.source to the file request.destination_path, or with an
// empty key every selected key of the bucket to the file of the same relative
// path below that directory. Audit lines go to run.audit; entries of a
// recursive copy that were not copied go to run.notes. A recursive copy keeps
// up to run.budget's jobs transfers in flight (TransferPool); one job is a
// plain loop. With more than one, the failure that ends the run may come from
// any of the transfers in flight, so each failed transfer is also audited and
// noted with its object. Entries are planned and ended on run.progress.
// Keys that cannot map one-to-one to a local path (".", ".." or empty
// elements, a leading "/", too long for the file system) or whose path meets
// a symbolic link inside the destination are not written: each gets an error
// audit line and a warning note, and the download ends with an error counting
// them. A key ending in "/" only makes its directory.
Error Download(const Run& run, const CopyRequest& request);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_DOWNLOAD_H_
