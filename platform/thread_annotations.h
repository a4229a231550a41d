// Clang's thread-safety attributes, and a mutex, lock and condition variable
// that carry them, so that -Wthread-safety checks what each mutex guards.
// The attributes compile to nothing with other compilers.
//
//   class Queue {
//     void Push(int v) EXCLUDES(mu_) { MutexLock lock(mu_); items_.push_back(v); }
//     void PushLocked(int v) REQUIRES(mu_);
//     Mutex mu_;
//     std::vector<int> items_ GUARDED_BY(mu_);
//   };
#ifndef LUMO_PLATFORM_THREAD_ANNOTATIONS_H_
#define LUMO_PLATFORM_THREAD_ANNOTATIONS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LUMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define CAPABILITY(x) LUMO_THREAD_ANNOTATION(capability(x))
// A type whose constructor takes a lock and whose destructor gives it back.
#define SCOPED_CAPABILITY LUMO_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) LUMO_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read and written only with the lock held.
#define PT_GUARDED_BY(x) LUMO_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the locks held, which it leaves held.
#define REQUIRES(...) LUMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks and returns with them held.
#define ACQUIRE(...) LUMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives back locks held when it was called.
#define RELEASE(...) LUMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called without the locks (it takes them itself).
#define EXCLUDES(...) LUMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) LUMO_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis passes over; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS LUMO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace lumo {

// A std::mutex the analysis knows as a lock. Non-copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable for a Mutex. Waits are called with the mutex held,
// which they name so that the analysis can check it; they give it up while
// waiting and hold it again when they return. Test the condition in a loop:
// a wait may end without a signal.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when deadline passed before a signal.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_THREAD_ANNOTATIONS_H_
