// The service-to-service copy engine: objects copied within the service.
#include <fmt/format.h>

#include "library/errors.h"
#include "library/filter.h"
#include "library/helpers.h"
#include "library/transfer/listing.h"
#include "library/transfer/multipart_upload.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace lumo {

Error CopyObjectOnService(s3::Api& client, std::string_view srcbucket, std::string_view srckey,
                          std::string_view dstbucket, std::string_view dstkey,
                          log::Logger& auditlog, int jobs, const CopyWarner& warn) {
  s3::CopyObjectInput in;
  in.Bucket = std::string(dstbucket);
  in.Key = std::string(dstkey);
  in.CopySource = fmt::format("/{}/{}", srcbucket, srckey);
  in.ContentType = Helpers::GuessMIMETypeByKeyWithDefault(in.Key, "application/octet-stream");
  s3::CopyObjectOutput out;
  Error err = client.CopyObject(in, &out);
  if (err && IsCopyTooLarge(err)) {
    // Too large for one request (above 5 GiB on S3): copied in ranges.
    err = CopyObjectInParts(client,
                            {.src_bucket = std::string(srcbucket),
                             .src_key = std::string(srckey),
                             .dst_bucket = in.Bucket,
                             .dst_key = in.Key,
                             .warn = warn},
                            jobs)
              .error;
  }
  const std::string src = kDefaultCliScheme + std::string(srcbucket) + "/" + std::string(srckey);
  const std::string dst = kDefaultCliScheme + in.Bucket + "/" + in.Key;
  AuditCopy(auditlog, src, dst, err);
  return err;
}

Result<int64_t> Helpers::Lumo2lumoCopy(s3::Api& client, std::string_view srcbucket,
                                       std::string_view srckey, std::string_view dstbucket,
                                       std::string_view dstkey, const FilterFunc& filter,
                                       log::Logger& auditlog, const SkipReporter& report,
                                       int jobs) {
  const CopyWarner warn = [&report](const std::string& text) {
    if (report) report(CopySkip{true, text});
  };
  if (!srckey.empty()) {
    return CopyObjectOnService(client, srcbucket, srckey, dstbucket,
                               dstkey.empty() ? srckey : dstkey, auditlog, jobs, warn);
  }
  if (!dstkey.empty()) {
    return Error::New(kDefaultCliScheme + std::string(srcbucket) + " is a bucket and " +
                      kDefaultCliScheme + std::string(dstbucket) + "/" + std::string(dstkey) +
                      " is an object (not copied).");
  }

  TransferPool pool(client, jobs);
  Error listed =
      ForEachSelectedKey(pool.client(), srcbucket, filter, auditlog, [&](const std::string& key) {
        return pool.Submit([&, key] {
          Error err = CopyObjectOnService(pool.client(), srcbucket, key, dstbucket, key, auditlog,
                                          pool.jobs(), warn);
          if (err && pool.jobs() > 1 && report) {
            const std::string from = kDefaultCliScheme + std::string(srcbucket) + "/" + key;
            const std::string to = kDefaultCliScheme + std::string(dstbucket) + "/" + key;
            report(CopySkip{false, CopyFailureText(from, to, err)});
          }
          return err;
        });
      });
  Error copied = pool.Finish();
  return listed ? listed : copied;
}

}  // namespace lumo
