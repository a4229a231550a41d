// The list command: every bucket of the account.
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "platform/s3/client.h"

namespace lumo::commands {

cli::Action List(s3::Api& client, log::Logger& logger) {
  return [&client, &logger](cli::Context& ctx) -> Error {
    const bool json = ctx.Bool("json");
    s3::ListBucketsInput in;
    s3::ListBucketsOutput out;
    if (Error err = client.ListBuckets(in, &out)) {
      logger.Errorf("s3client.ListBuckets({}): {}", s3::GoString(in), err.message());
      return err;
    }
    logger.Info("OK");
    if (json) {
      std::string records;
      for (const s3::BucketEntry& bucket : out.Buckets) records += BucketRecord(bucket);
      return WriteResult(logger, records);
    }
    // The entries go straight to the log's stream, without header or colour.
    for (const s3::BucketEntry& bucket : out.Buckets) {
      logger.WriteRaw("{\n  Name:\"" + bucket.Name.value_or("") + "\"\n}\n");
    }
    return Error();
  };
}

}  // namespace lumo::commands
