// The list command: every bucket of the account.
#include <string>

#include "library/commands/commands.h"
#include "platform/s3/client.h"

namespace lumo::commands {

cli::Action List(s3::Api& client, log::Logger& logger) {
  return [&client, &logger](cli::Context&) -> Error {
    s3::ListBucketsInput in;
    s3::ListBucketsOutput out;
    if (Error err = client.ListBuckets(in, &out)) {
      logger.Errorf("s3client.ListBuckets({}): {}", s3::GoString(in), err.message());
      return err;
    }
    logger.Info("OK");
    // The entries go straight to the log's stream, without header or colour.
    for (const s3::BucketEntry& bucket : out.Buckets) {
      logger.WriteRaw("{\n  Name:\"" + bucket.Name.value_or("") + "\"\n}\n");
    }
    return Error();
  };
}

}  // namespace lumo::commands
