// Removing keys of one bucket in batches for a command, each key's outcome
// on the console and in the audit trail.
#ifndef LUMO_LIBRARY_COMMANDS_KEY_REMOVAL_H_
#define LUMO_LIBRARY_COMMANDS_KEY_REMOVAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "library/transfer/batch_delete.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/error.h"

namespace lumo {

// The keys a removal removed and those it could not.
struct RemovalCount {
  int64_t removed = 0;
  int64_t refused = 0;
};

// Removes the keys added from bucket on run's connections (BatchDelete: up
// to 1,000 keys a request, two requests in flight while the next is gathered), then writes
// for each key, in the order added, "remove(lumo://bucket/key): OK!" to
// run.audit and run.notes at info, or the line with the refusal's message at
// error. run must outlive the removal.
class ShownRemoval {
 public:
  ShownRemoval(const Run& run, std::string bucket);
  ShownRemoval(const ShownRemoval&) = delete;
  ShownRemoval& operator=(const ShownRemoval&) = delete;

  void Add(std::string key) { removal_.Add(std::move(key)); }
  // The client for the caller's own requests (the listing of the keys): one
  // of the removal's connections, never one a request of it is on.
  s3::Api& client() { return pool_.client(); }
  // Waits for every key and gives the count.
  RemovalCount Finish();

 private:
  const Run& run_;
  const std::string bucket_;
  TransferPool pool_;
  BatchDelete removal_;
};

// "1 object was not removed", "3 objects were not removed".
Error NotRemovedError(int64_t count);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_KEY_REMOVAL_H_
