// Holds the streams of one large transfer to the count its governor wants.
#ifndef LUMO_LIBRARY_TRANSFER_STREAM_GATE_H_
#define LUMO_LIBRARY_TRANSFER_STREAM_GATE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "library/transfer/notes.h"
#include "library/transfer/stream_governor.h"
#include "platform/thread_annotations.h"
#include "platform/transfer_meter.h"

namespace lumo {

// How often the gate measures the rate.
inline constexpr auto kStreamInterval = std::chrono::milliseconds(250);

// Lets a stream (a part or a range in flight) start only while fewer than the
// governor's count run, and feeds the governor the bytes the run's meter
// counted in each interval. meter and notes are borrowed and must outlive the
// gate; notes (may be null) get a debug line, naming the transfer by what,
// at each change of the count. Called from any thread.
class StreamGate {
 public:
  StreamGate(const TransferMeter& meter, int max_streams, const Notes* notes, std::string what);
  StreamGate(const StreamGate&) = delete;
  StreamGate& operator=(const StreamGate&) = delete;

  // Waits until fewer streams than wanted run, then counts one more.
  void Enter() EXCLUDES(mu_);
  // Counts one stream ended.
  void Leave() EXCLUDES(mu_);
  // The streams wanted now, and the last rate measured (bytes per second).
  int streams() EXCLUDES(mu_);
  double rate() EXCLUDES(mu_);

 private:
  void SampleLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const TransferMeter& meter_;
  const Notes* const notes_;
  const std::string what_;
  Mutex mu_;
  CondVar changed_;
  StreamGovernor governor_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point sampled_ GUARDED_BY(mu_);
};

// One stream's place in gate (may be null: no gate, no wait): entered when
// made, left at Leave or, at the latest, when destroyed, so that a task
// dropped unrun gives its place back too.
class StreamSlot {
 public:
  explicit StreamSlot(StreamGate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->Enter();
  }
  ~StreamSlot() { Leave(); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  void Leave() {
    if (gate_ != nullptr) gate_->Leave();
    gate_ = nullptr;
  }

 private:
  StreamGate* gate_;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_STREAM_GATE_H_
