// The service-to-service copy engine: objects copied within the service.
#include "library/copy/copy_on_service.h"

#include <fmt/format.h>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/audit.h"
#include "library/transfer/listing.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace lumo {

Result<int64_t> CopyOnService(s3::Api& client, std::string_view srcbucket, std::string_view srckey,
                              std::string_view dstbucket, std::string_view dstkey,
                              const FilterFunc& filter, log::Logger& auditlog,
                              const SkipReporter& report, int jobs, EntryProgress& progress,
                              std::string_view mime) {
  // Holds report by reference and is itself used by the jobs, which Finish ends before this
  // function returns.
  const CopyWarner warn = [&report](const std::string& text) {
    if (report) report(CopySkip{true, text});
  };
  // A named object does not go through filter, and an empty dstkey takes over the source key.
  if (!srckey.empty()) {
    return CopyObjectOnService(client, srcbucket, srckey, dstbucket,
                               dstkey.empty() ? srckey : dstkey, auditlog, progress, jobs, warn,
                               mime);
  }
  // Many keys cannot share one destination key, so this is refused before any request.
  if (!dstkey.empty()) {
    return Error::New(LocationText(srcbucket) + " is a bucket and " +
                      LocationText(dstbucket, dstkey) + " is an object (not copied).");
  }

  TransferPool pool(client, jobs);
  Error listed = ForEachSelectedKey(
      pool.client(), srcbucket, filter, auditlog, progress, [&](const std::string& key) {
        // The key is captured by value because a job may run after the listing has moved on to the
        // next key.
        return pool.Submit([&, key] {
          Error err = CopyObjectOnService(pool.client(), srcbucket, key, dstbucket, key, auditlog,
                                          progress, pool.jobs(), warn, mime);
          // With one job the returned error already belongs to this object, so a report would
          // repeat it.
          if (err && pool.jobs() > 1 && report) {
            const std::string from = LocationText(srcbucket, key);
            const std::string to = LocationText(dstbucket, key);
            report(CopySkip{false, CopyFailureText(from, to, err)});
          }
          return err;
        });
      });
  // Called even after a failed listing, since running jobs still refer to locals of this function.
  // The listing's error comes first.
  Error copied = pool.Finish();
  return listed ? listed : copied;
}

}  // namespace lumo
