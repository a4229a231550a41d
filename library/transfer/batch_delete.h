// Removing many keys of one bucket: DeleteObjects requests of up to 1,000
// keys, several in flight, and single DeleteObjects where the service has no
// batches.
#ifndef LUMO_LIBRARY_TRANSFER_BATCH_DELETE_H_
#define LUMO_LIBRARY_TRANSFER_BATCH_DELETE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace lumo {

class Notes;
class TransferPool;

// The outcome of one key: removed when error is empty.
struct KeyRemoval {
  std::string key;
  Error error;
};

// Removes the keys given to Add from one bucket. Keys are cut into
// DeleteObjects requests of up to batch_keys keys, sent on the pool's
// connections, as many at a time as the pool has jobs; every key's outcome is
// given to on_outcome on the caller's thread, in the order the keys were
// added, however the requests finish. A key the reply refuses carries the
// reply's code and message; every key of a request that failed as a whole
// (after the client's retries) carries that request's error, and so does a
// key the reply leaves out: no key is reported removed unless the service said
// so. The first request answered NotImplemented, 501 or 405 gives one warning
// on notes and turns this and every later key into a DeleteObject of its own;
// so does a key that XML cannot carry. A request is sent only once the keys
// of those before it still waiting or in flight are at most held_keys: the
// default of one full request keeps two in flight while the next one is
// gathered (a service that takes its time over each batch is kept busy), and
// 0 keeps one; memory does not grow with the number of keys.
// pool and notes are borrowed and must outlive the removal.
class BatchDelete {
 public:
  struct Options {
    std::string bucket;
    size_t batch_keys = 1000;
    size_t held_keys = 1000;
  };
  BatchDelete(TransferPool& pool, const Notes& notes, Options options,
              std::function<void(const KeyRemoval&)> on_outcome);
  ~BatchDelete();
  BatchDelete(const BatchDelete&) = delete;
  BatchDelete& operator=(const BatchDelete&) = delete;

  // Queues key for removal; may wait for requests in flight to end first,
  // and gives the outcomes finished so far to on_outcome.
  void Add(std::string key);
  // Sends what is queued, waits for every request, and gives the remaining
  // outcomes. Add may not be called after it.
  void Finish();

  // Keys removed and keys not removed so far (outcomes given).
  int64_t removed() const { return removed_; }
  int64_t refused() const { return refused_; }

 private:
  struct Batch;
  // Submits the keys gathered so far as one request.
  void Flush();
  void Send(Batch& batch);
  void SendOneByOne(Batch& batch);
  // Gives the outcomes of the finished batches at the head, waiting for the
  // head while more than keep keys are held.
  void ShowFinished(size_t keep);

  TransferPool& pool_;
  const Notes& notes_;
  const Options options_;
  std::function<void(const KeyRemoval&)> on_outcome_;
  std::vector<std::string> gathering_;  // only touched by the caller's thread
  int64_t removed_ = 0;                 // only touched by the caller's thread
  int64_t refused_ = 0;                 // only touched by the caller's thread
  bool finished_ = false;

  Mutex mu_;
  CondVar changed_;
  std::deque<std::shared_ptr<Batch>> pending_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;
  bool one_by_one_ GUARDED_BY(mu_) = false;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_BATCH_DELETE_H_
