// The gate of the streams of a large transfer.
#include "library/transfer/stream_gate.h"

#include <fmt/format.h>

#include <utility>

namespace lumo {

// Admits streams up to a count that is adjusted from the measured rate, with no thread or timer of
// its own. Enter does the sampling, under the same mutex that guards the open count, and Leave
// only frees a place and wakes the waiters.
StreamGate::StreamGate(const TransferMeter& meter, int max_streams, const Notes* notes,
                       std::string what)
    : meter_(meter),
      notes_(notes),
      what_(std::move(what)),
      governor_(kStartStreams, max_streams),
      bytes_(meter.Read().bytes_done),
      sampled_(std::chrono::steady_clock::now()) {}

void StreamGate::Enter() {
  MutexLock lock(mu_);
  for (;;) {
    SampleLocked(std::chrono::steady_clock::now());
    // A lowered count stops no running stream: with 8 open and 4 wanted, five must leave before
    // one enters.
    if (open_ < governor_.streams()) break;
    // The timeout matters because a new sample can raise the count without any Leave to signal it.
    changed_.WaitUntil(mu_, sampled_ + kStreamInterval);
  }
  ++open_;
}

void StreamGate::Leave() {
  MutexLock lock(mu_);
  --open_;
  changed_.SignalAll();
}

int StreamGate::streams() {
  MutexLock lock(mu_);
  return governor_.streams();
}

double StreamGate::rate() {
  MutexLock lock(mu_);
  return governor_.rate();
}

void StreamGate::SampleLocked(std::chrono::steady_clock::time_point now) {
  if (now < sampled_ + kStreamInterval) return;
  const int64_t bytes = meter_.Read().bytes_done;
  const int before = governor_.streams();
  // The true elapsed time, since with no Enter call an interval can far outlast kStreamInterval.
  const double seconds = std::chrono::duration<double>(now - sampled_).count();
  const int after = governor_.Observe(bytes - bytes_, seconds);
  bytes_ = bytes;
  sampled_ = now;
  if (after != before && notes_ != nullptr) {
    notes_->Debug(fmt::format("{}: {} streams, {} before ({:.1f} MiB/s)", what_, after, before,
                              governor_.rate() / (1 << 20)));
  }
}

}  // namespace lumo
