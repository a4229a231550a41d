// Copying objects from one location of the service to another, on the
// service.
#ifndef LUMO_LIBRARY_COPY_COPY_ON_SERVICE_H_
#define LUMO_LIBRARY_COPY_COPY_ON_SERVICE_H_

#include "library/copy/copy_request.h"
#include "platform/error.h"

namespace lumo {

struct Run;

// Copies request.source to request.destination (the source's key when the
// destination has none), or with an empty source key every selected key of
// the bucket to the same key in the destination bucket. Audit lines go to
// run.audit; entries of a recursive copy that were not copied go to
// run.notes. A recursive copy keeps up to run.budget's jobs transfers in
// flight (TransferPool); one job is a plain loop. With more than one, the
// failure that ends the run may come from any of the transfers in flight, so
// each failed transfer is also audited and noted with its object. Entries are
// planned and ended on run.progress. Each copy's content type is chosen by
// request.mime as CopyObjectOnService chooses it.
Error CopyOnService(const Run& run, const CopyRequest& request);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_COPY_ON_SERVICE_H_
