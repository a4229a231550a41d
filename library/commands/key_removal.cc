// Removing keys of one bucket in batches, shown and audited key by key.
#include "library/commands/key_removal.h"

#include <fmt/format.h>

#include <utility>

#include "library/location.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "platform/log/logger.h"
#include "platform/text.h"

namespace lumo {

ShownRemoval::ShownRemoval(const Run& run, std::string bucket)
    : run_(run),
      bucket_(std::move(bucket)),
      pool_(run.client, run.budget),
      removal_(pool_, run.notes, {.bucket = bucket_}, [this](const KeyRemoval& r) {
        // Escaped as the console shows it: a line feed in a key would start a
        // line of its own.
        const std::string target = EscapeControls(LocationText(bucket_, r.key));
        run_.progress.Finished(1);
        if (r.error) {
          run_.audit.Errorf("remove({}): {}", target, r.error.message());
          run_.notes.Fail(fmt::format("remove({}): {}", target, r.error.message()));
        } else {
          run_.audit.Infof("remove({}): OK!", target);
          run_.notes.Info(fmt::format("remove({}): OK!", target));
        }
      }) {}

RemovalCount ShownRemoval::Finish() {
  removal_.Finish();
  (void)pool_.Finish();
  return {removal_.removed(), removal_.refused()};
}

Error NotRemovedError(int64_t count) {
  return Error::New(
      fmt::format("{} {} not removed", count, count == 1 ? "object was" : "objects were"));
}

}  // namespace lumo
