// Running the transfers of a command at the same time: a pool of
// connections, and worker threads fed through a bounded queue.
#ifndef LUMO_LIBRARY_TRANSFER_TRANSFER_POOL_H_
#define LUMO_LIBRARY_TRANSFER_TRANSFER_POOL_H_

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "library/transfer/transfer_sizes.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/s3/client.h"
#include "platform/s3/forwarding_api.h"
#include "platform/thread_annotations.h"
#include "platform/transfer_meter.h"

namespace lumo {

// Transfers in flight at once when the user leaves the choice to the program:
// enough to hide a long round trip behind the others, few enough that a
// service does not see a burst of connections from one command.
inline constexpr int kDefaultJobs = 32;
// The most a user may ask for. Each in-flight download holds a temporary
// file, and the interrupt handler keeps a fixed table of them.
inline constexpr int kMaxJobs = 1024;
static_assert(kMaxJobs <= kMaxLiveAtomicFiles,
              "every download in flight needs a temporary-file slot of the signal handler");

// The budget of one run (a command's copy or sync): the transfers in flight
// it asked for (jobs) and its worker threads. A pool of jobs J starts a worker
// only while fewer than 2 x J workers of its run are alive, so a run of J jobs
// never has more than 2 x J worker threads (at most 2 x kMaxJobs), whatever
// nests in it: J for its transfers, J more shared by the pools of parts and
// ranges inside them and the threads that feed ranged downloads (TakeThread).
// More would only wait, since the requests in flight are bounded by the J
// connections: nested pools send on the connections of the outermost one
// (PooledApi::NewConnection). A pool that gets no worker runs its tasks on
// the caller's thread, one after the other. The budget also holds the sizes
// the run's transfers are cut by. Made by the command and lent to every pool
// of the run; called from any thread.
inline constexpr int kThreadsPerJob = 2;
class Budget {
 public:
  // jobs below 1 count as 1.
  // meter (borrowed, may be null) counts the bytes the run moves outside the
  // client: local copies, and the bytes of a damaged fetch taken back.
  explicit Budget(int jobs, const TransferSizes& sizes = {}, TransferMeter* meter = nullptr)
      : jobs_(jobs < 1 ? 1 : jobs),
        sizes_(sizes),
        file_hints_(AtomicFileHints::OfProcess()),
        meter_(meter) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  int jobs() const { return jobs_; }
  const TransferSizes& sizes() const { return sizes_; }
  // The process's facts that every file the run writes is made with, read
  // once for the run instead of once per file.
  const AtomicFileHints& file_hints() const { return file_hints_; }
  // The run's meter, on which the client counts the bytes of bodies; null
  // when the run has none.
  const TransferMeter* meter() const { return meter_; }
  // Counts n bytes moved (negative: taken back) on the run's meter, if any.
  void CountBytes(int64_t n) const {
    if (meter_ != nullptr) meter_->AddBytes(n);
  }
  // Takes one worker thread for a pool of pool_jobs (or for work outside a
  // pool, such as the thread that feeds a ranged download its ranges); false
  // when the run has 2 x pool_jobs alive already. Give it back with
  // ReturnThread once the thread has ended.
  bool TakeThread(int pool_jobs);
  void ReturnThread() { live_.fetch_sub(1); }
  // Worker threads of the run alive now.
  int LiveThreads() const { return live_.load(); }

 private:
  const int jobs_;
  const TransferSizes sizes_;
  const AtomicFileHints file_hints_;
  TransferMeter* const meter_;
  std::atomic<int> live_{0};
};

// The transfers in flight that a --jobs value asks for: 0 gives kDefaultJobs;
// a value below 0 or above kMaxJobs is refused with the error to show.
Result<int> JobsFromFlag(int64_t asked);

// At most `size` clients, one connection each: the caller's own client first,
// then others made from it (s3::Api::NewConnection) as demand grows. Each
// client is used by one thread at a time.
class ConnectionPool {
 public:
  ConnectionPool(s3::Api& first, int size);

  // A client for one request: a free one, a new one while fewer than size
  // exist, otherwise the first to be released. An urgent request (a listing
  // page that the transfers wait for) is served before the others waiting.
  s3::Api* Acquire(bool urgent = false) EXCLUDES(mu_);
  void Release(s3::Api* client) EXCLUDES(mu_);
  // Takes over a client made from first elsewhere (a connection already
  // open) as one of the pool's, while fewer than size exist; otherwise it is
  // closed. Nothing for nullptr.
  void Adopt(std::unique_ptr<s3::Api> client) EXCLUDES(mu_);
  // Requests waiting for a client now, urgent ones included.
  int Waiting() EXCLUDES(mu_);

 private:
  s3::Api& first_;
  Mutex mu_;
  int size_ GUARDED_BY(mu_);
  CondVar freed_;         // plain requests wait here
  CondVar freed_urgent_;  // urgent ones here
  std::vector<std::unique_ptr<s3::Api>> made_ GUARDED_BY(mu_);
  std::vector<s3::Api*> free_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 1;
  int urgent_waiting_ GUARDED_BY(mu_) = 0;
  int plain_waiting_ GUARDED_BY(mu_) = 0;
};

// An s3::Api that sends each request on a client of the pool, taken for the
// request and given back after it: threads share the pool's connections and
// no more than the pool's size are ever open.
class PooledApi : public s3::ForwardingApi {
 public:
  explicit PooledApi(ConnectionPool& pool) : pool_(pool) {}
  // Listing pages are urgent: the next page is asked for while the
  // transfers of this one hold the connections, so that the queue of
  // transfers never runs dry.
  Error ListObjects(const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) override;
  // Another handle on the same pool: a pool of parts inside a transfer shares
  // the connections of the transfers', and never opens more.
  std::unique_ptr<s3::Api> NewConnection() override { return std::make_unique<PooledApi>(pool_); }

 protected:
  Error Forward(const Send& send) override;

 private:
  // Sends on a client of the pool, taken for the call.
  Error SendOnPool(const Send& send, bool urgent);
  ConnectionPool& pool_;
};

// Runs tasks of one run. Its jobs are the run's, or max_tasks when fewer are
// of use (the parts of one object). With one job every task runs at once on
// the caller's thread with the caller's client, so the requests are exactly
// those of a plain loop, in the same order. With more, tasks wait in a
// bounded queue (the caller blocks while it is full, so memory does not grow
// with the number of tasks) for up to `jobs` worker threads, started as the
// tasks need them and the run's budget allows, and every request, the
// caller's too, goes through a pool of `jobs` connections. A thread that
// cannot be started is an error only when the pool has no worker at all.
//
// The first task to fail stops the run: tasks not yet started are dropped,
// Submit refuses new ones, and those already running finish.
class TransferPool {
 public:
  // client and budget are borrowed and must outlive the pool.
  TransferPool(s3::Api& client, Budget& budget, int max_tasks = INT_MAX);
  // Waits for the workers (see Finish).
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // The client for requests of the caller and of the tasks.
  s3::Api& client() { return jobs_ > 1 ? static_cast<s3::Api&>(pooled_) : client_; }
  int jobs() const { return jobs_; }
  // Makes client one of the pool's connections (ConnectionPool::Adopt); with
  // one job the caller's client is the only one, and client is closed.
  void AdoptConnection(std::unique_ptr<s3::Api> client) {
    if (jobs_ > 1) connections_.Adopt(std::move(client));
  }

  // Runs the task now (one job) or queues it. The first failure of any task
  // so far, in which case the task was not taken and the caller stops.
  Error Submit(std::function<Error()> task) EXCLUDES(mu_);
  // Waits until every task taken so far has ended; the workers stay for
  // more. The first failure of any task so far.
  Error Wait() EXCLUDES(mu_);
  // Waits until every task taken has ended and stops the workers; the first
  // failure of any task. Submit may not be called after it.
  Error Finish() EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  // Starts one more worker when every worker is busy and the budget allows;
  // false, with the error to return, when the pool has no worker and none can
  // be started.
  bool GrowLocked(Error* failure) REQUIRES(mu_);
  // Runs the task on the caller's thread (a pool without workers).
  Error RunHere(std::function<Error()>& task) EXCLUDES(mu_);

  s3::Api& client_;
  Budget& budget_;
  const int jobs_;
  ConnectionPool connections_;
  PooledApi pooled_;
  const size_t capacity_;
  Mutex mu_;
  CondVar work_;  // workers wait for a task or the end
  CondVar room_;  // the caller waits for room or a failure
  CondVar idle_;  // Wait waits for no task queued or running
  std::deque<std::function<Error()>> queue_ GUARDED_BY(mu_);
  Error first_error_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;       // tasks taken by a worker and not yet ended
  int idle_workers_ GUARDED_BY(mu_) = 0;  // workers waiting for a task
  bool closing_ GUARDED_BY(mu_) = false;
  bool caller_waits_ GUARDED_BY(mu_) = false;  // Submit waits for room
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_TRANSFER_POOL_H_
