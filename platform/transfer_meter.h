// Counters of the transfers of one run, kept by the threads that move the
// bytes and read by whatever shows the progress. The run owns its meter and
// lends it to the client that counts on it; nothing is process-wide.
#ifndef LUMO_PLATFORM_TRANSFER_METER_H_
#define LUMO_PLATFORM_TRANSFER_METER_H_

#include <atomic>
#include <cstdint>

namespace lumo {

// Bytes and objects planned and done. Every member may be called from any
// thread; an update is one relaxed atomic operation, so counting costs no
// lock and no system call.
class TransferMeter {
 public:
  // The counters at one moment (each read on its own).
  struct Reading {
    int64_t bytes_done = 0;
    int64_t bytes_total = 0;
    int64_t objects_done = 0;
    int64_t objects_total = 0;
    bool totals_final = false;  // the enumeration is over: the totals no longer grow
    // The bandwidth the run is held to, bytes a second each way; 0: none.
    int64_t limit_up = 0;
    int64_t limit_down = 0;
  };

  // Counts n bytes moved; a negative n takes back bytes that are sent again.
  void AddBytes(int64_t n) { bytes_done_.fetch_add(n, std::memory_order_relaxed); }
  // Adds objects and their bytes to the totals as the enumeration finds them
  // (negative bytes: planned bytes that turned out not to need moving).
  void Plan(int64_t objects, int64_t bytes) {
    objects_total_.fetch_add(objects, std::memory_order_relaxed);
    bytes_total_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // The enumeration is over: the totals are final.
  void EndPlan() { final_.store(true, std::memory_order_relaxed); }
  // Counts objects finished, whether moved, failed or deleted.
  void AddObjectsDone(int64_t n) { objects_done_.fetch_add(n, std::memory_order_relaxed); }
  // Records the bandwidth the run is held to, for the progress line to show.
  void SetLimits(int64_t up, int64_t down) {
    limit_up_.store(up, std::memory_order_relaxed);
    limit_down_.store(down, std::memory_order_relaxed);
  }

  Reading Read() const {
    return {bytes_done_.load(std::memory_order_relaxed),
            bytes_total_.load(std::memory_order_relaxed),
            objects_done_.load(std::memory_order_relaxed),
            objects_total_.load(std::memory_order_relaxed),
            final_.load(std::memory_order_relaxed),
            limit_up_.load(std::memory_order_relaxed),
            limit_down_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<int64_t> bytes_done_{0};
  std::atomic<int64_t> bytes_total_{0};
  std::atomic<int64_t> objects_done_{0};
  std::atomic<int64_t> objects_total_{0};
  std::atomic<bool> final_{false};
  std::atomic<int64_t> limit_up_{0};
  std::atomic<int64_t> limit_down_{0};
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_TRANSFER_METER_H_
