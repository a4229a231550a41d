// The service-to-service copy engine: objects copied within the service.
#include "library/copy/copy_on_service.h"

#include <fmt/format.h>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/audit.h"
#include "library/transfer/listing.h"
#include "library/transfer/notes.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace lumo {

// A source key selects a single copy, which does not consult the filter. Without one, the bucket
// is listed and each selected key becomes a job in a TransferPool, copied under the same key.
Error CopyOnService(const Run& run, const CopyRequest& request) {
  const Location& from = request.source;
  const Location& to = request.destination;
  if (!from.key.empty()) {
    Error err = CopyObjectOnService(run, {.from = from,
                                          .to = {to.bucket, to.key.empty() ? from.key : to.key},
                                          .mime = request.mime,
                                          .headers = &request.headers,
                                          .resume = request.resume});
    if (!err && request.copied) request.copied({.object = from});
    return err;
  }
  // This is refused before the pool exists or anything is listed, so no request is sent.
  if (!to.key.empty()) {
    return Error::New(LocationText(from.bucket) + " is a bucket and " + LocationText(to) +
                      " is an object (not copied).");
  }

  // The listing and the copies both run on on_pool, which carries the pool's client in place of
  // the caller's.
  TransferPool pool(run.client, run.budget);
  const Run on_pool = run.On(pool.client());
  Error listed =
      ForEachSelectedKey(on_pool, from.bucket, *request.filter, [&](const std::string& key) {
        // The key is captured by value because the job may run after the listing has moved on. The
        // rest is captured by reference and must outlive the job, which is why Finish is called
        // before this function returns.
        return pool.Submit([&, key] {
          const Location source{from.bucket, key};
          const Location destination{to.bucket, key};
          Error err = CopyObjectOnService(on_pool, {.from = source,
                                                    .to = destination,
                                                    .mime = request.mime,
                                                    .headers = &request.headers,
                                                    .resume = request.resume});
          // With several jobs only one error can be returned, so each failure is noted with its
          // own locations. With one job the returned error already tells it.
          if (err && pool.jobs() > 1) {
            run.notes.Fail(CopyFailureText(LocationText(source), LocationText(destination), err));
          }
          // This runs inside the job, so with several jobs the calls may overlap and need not
          // follow the listing order.
          if (!err && request.copied) request.copied({.object = source});
          return err;
        });
      });
  // Finish is called even when the listing failed, since jobs already submitted may still be using
  // the locals above. The listing's error takes precedence over the pool's.
  Error copied = pool.Finish();
  return listed ? listed : copied;
}

}  // namespace lumo
