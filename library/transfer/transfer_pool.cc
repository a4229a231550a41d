// Running the transfers of a command at the same time.
#include "library/transfer/transfer_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/interrupt.h"

namespace lumo {
bool Budget::TakeThread(int pool_jobs) {
  int live = live_.load();
  while (live < kThreadsPerJob * pool_jobs) {
    if (live_.compare_exchange_weak(live, live + 1)) return true;
  }
  return false;
}

Result<int> JobsFromFlag(int64_t asked) {
  if (asked < 0 || asked > kMaxJobs) {
    return Error::New(
        fmt::format("invalid value {} for flag -jobs: the transfers in flight must "
                    "be 0 (the default, {}) to {}",
                    asked, kDefaultJobs, kMaxJobs));
  }
  return asked == 0 ? kDefaultJobs : static_cast<int>(asked);
}

ConnectionPool::ConnectionPool(s3::Api& first, int size)
    : first_(first), size_(std::max(size, 1)), free_{&first} {}

s3::Api* ConnectionPool::Acquire(bool urgent) {
  MutexLock lock(mu_);
  for (;;) {
    if (!free_.empty() && (urgent || urgent_waiting_ == 0)) {
      s3::Api* client = free_.back();
      free_.pop_back();
      // Several may have been released for one wake-up: pass the rest on.
      if (!free_.empty()) (urgent_waiting_ > 0 ? freed_urgent_ : freed_).Signal();
      return client;
    }
    if (count_ < size_) {
      // Making a client opens no connection yet; it connects at its first
      // request, on the thread that sends it.
      std::unique_ptr<s3::Api> made = first_.NewConnection();
      if (made != nullptr) {
        ++count_;
        made_.push_back(std::move(made));
        return made_.back().get();
      }
      size_ = count_;  // this client cannot make others: share what there is
    }
    if (urgent) {
      ++urgent_waiting_;
      freed_urgent_.Wait(mu_);
      --urgent_waiting_;
    } else {
      ++plain_waiting_;
      freed_.Wait(mu_);
      --plain_waiting_;
    }
  }
}

void ConnectionPool::Release(s3::Api* client) {
  bool urgent = false;
  {
    MutexLock lock(mu_);
    free_.push_back(client);
    urgent = urgent_waiting_ > 0;
  }
  if (urgent) {
    freed_urgent_.Signal();
  } else {
    freed_.Signal();
  }
}

void ConnectionPool::Adopt(std::unique_ptr<s3::Api> client) {
  if (client == nullptr) return;
  {
    MutexLock lock(mu_);
    if (count_ >= size_) return;
    ++count_;
    free_.push_back(client.get());
    made_.push_back(std::move(client));
  }
  freed_.Signal();
}

int ConnectionPool::Waiting() {
  MutexLock lock(mu_);
  return urgent_waiting_ + plain_waiting_;
}

Error PooledApi::SendOnPool(const Send& send, bool urgent) {
  s3::Api* client = pool_.Acquire(urgent);
  Error err = send(*client);
  pool_.Release(client);
  return err;
}

Error PooledApi::ListObjects(const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) {
  return SendOnPool([&](s3::Api& c) { return c.ListObjects(in, out); }, /*urgent=*/true);
}

Error PooledApi::Forward(const Send& send) { return SendOnPool(send, /*urgent=*/false); }

TransferPool::TransferPool(s3::Api& client, Budget& budget, int max_tasks)
    : client_(client),
      budget_(budget),
      jobs_(std::max(std::min(budget.jobs(), max_tasks), 1)),
      connections_(client, jobs_),
      pooled_(connections_),
      // Room for a listing page of tasks beside what the workers hold, so
      // the next page is asked for while this one's objects move.
      capacity_(static_cast<size_t>(2 * jobs_ + 100)) {}

TransferPool::~TransferPool() { (void)Finish(); }

Error TransferPool::RunHere(std::function<Error()>& task) {
  {
    MutexLock lock(mu_);
    if (first_error_) return first_error_;
  }
  Error err = task();
  MutexLock lock(mu_);
  if (err && !first_error_) first_error_ = err;
  return err;
}

bool TransferPool::GrowLocked(Error* failure) {
  const bool all_busy = idle_workers_ <= static_cast<int>(queue_.size());
  if (!all_busy || static_cast<int>(workers_.size()) >= jobs_) return true;
  if (!budget_.TakeThread(jobs_)) return !workers_.empty();
  try {
    workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error& e) {
    budget_.ReturnThread();
    if (!workers_.empty()) return true;  // carry on with the workers there are
    *failure = Error::New(fmt::format("cannot start a transfer thread: {}", e.what()));
    return false;
  }
  ++idle_workers_;  // it counts as waiting until it takes a task
  return true;
}

Error TransferPool::Submit(std::function<Error()> task) {
  if (jobs_ == 1) return RunHere(task);
  Error failure;
  bool grown = false;
  {
    MutexLock lock(mu_);
    grown = GrowLocked(&failure);
    if (failure) {
      if (!first_error_) first_error_ = failure;
      return first_error_;
    }
    if (grown) {
      // A full queue is refilled once it is half empty, not task by task, so
      // that handing work over costs no wake-up per task.
      while (!first_error_ && queue_.size() >= capacity_) {
        caller_waits_ = true;
        room_.Wait(mu_);
      }
      caller_waits_ = false;
      if (first_error_) return first_error_;
      queue_.push_back(std::move(task));
    }
  }
  if (!grown) return RunHere(task);
  work_.Signal();
  return Error();
}

void TransferPool::Work() {
  // Signals reach the process through the caller's thread; the steps of the
  // tasks here then need no block of their own (AtomicFile::Create).
  const InterruptsBlockedOnThread blocked;
  mu_.Lock();
  for (;;) {
    while (!closing_ && queue_.empty()) work_.Wait(mu_);
    if (queue_.empty()) break;  // closing, nothing left
    std::function<Error()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_workers_;
    ++running_;
    const bool room = caller_waits_ && queue_.size() <= capacity_ / 2;
    if (room) caller_waits_ = false;
    mu_.Unlock();
    if (room) room_.Signal();
    Error err = task();
    mu_.Lock();
    --running_;
    ++idle_workers_;
    if (err && !first_error_) {
      first_error_ = err;
      queue_.clear();  // tasks not started are dropped
      room_.SignalAll();
    }
    if (running_ == 0 && queue_.empty()) idle_.SignalAll();
  }
  mu_.Unlock();
}

Error TransferPool::Wait() {
  MutexLock lock(mu_);
  while (running_ != 0 || !queue_.empty()) idle_.Wait(mu_);
  return first_error_;
}

Error TransferPool::Finish() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    closing_ = true;
    workers.swap(workers_);
  }
  work_.SignalAll();
  for (std::thread& t : workers) t.join();
  for (size_t i = 0; i < workers.size(); ++i) budget_.ReturnThread();
  MutexLock lock(mu_);
  idle_workers_ = 0;
  return first_error_;
}

}  // namespace lumo
