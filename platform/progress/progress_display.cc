// A command's progress drawn as the console's status line by one thread.
#include "platform/progress/progress_display.h"

#include "platform/terminal.h"

namespace lumo {

// Draws a command's progress from a thread of its own, which the constructor starts only if the
// console allows a status line. On each interval Draw reads the meter, has ProgressFrames::At add
// the reading to the rate and format it, and gives the text to the console. Stop sets stopping_
// under mu_, wakes the thread and joins it.
ProgressFrames::ProgressFrames(Clock::time_point start, ProgressOptions options)
    : start_(start), options_(options), rate_(kRateSpan) {}

std::string ProgressFrames::At(const TransferMeter::Reading& reading, Clock::time_point now,
                               int width) {
  // Added before the delay check, so that the first line shown already has a rate from the samples
  // taken during the silent time.
  rate_.Add(now, options_.count_bytes ? reading.bytes_done : reading.objects_done);
  if (now - start_ < kDelay) return "";
  return ProgressLine({.count_bytes = options_.count_bytes,
                       .bytes_done = reading.bytes_done,
                       .bytes_total = reading.bytes_total,
                       .objects_done = reading.objects_done,
                       .objects_total = reading.objects_total,
                       .totals_final = reading.totals_final,
                       .rate = rate_.PerSecond(),
                       .limit_up = reading.limit_up,
                       .limit_down = reading.limit_down},
                      width);
}

ProgressDisplay::ProgressDisplay(log::Logger& console, const TransferMeter* meter,
                                 ProgressOptions options)
    : console_(console),
      meter_(meter != nullptr ? meter : &none_),
      frames_(ProgressFrames::Clock::now(), options) {
  if (!console_.StatusLineAllowed()) return;
  WatchTerminalResize();
  thread_ = std::thread([this] { Draw(); });
}

ProgressDisplay::~ProgressDisplay() { Stop(); }

void ProgressDisplay::Stop() {
  // Not joinable when no thread was started or an earlier Stop joined it, as when the destructor
  // follows an explicit Stop.
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
  // Only after the join, or a last draw could put the line back.
  console_.SetStatusLine("");
}

int ProgressDisplay::Columns() const {
  const int columns = TerminalColumns(console_.fd());
  return columns > 0 ? columns : kDefaultColumns;
}

void ProgressDisplay::Draw() {
  int columns = Columns();
  MutexLock lock(mu_);
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + kInterval;
    // A wakeup without stopping_ set goes back to waiting for the same deadline, so it never draws
    // early.
    while (!stopping_ && wake_.WaitUntil(mu_, next)) {
    }
    if (stopping_) return;
    if (TakeTerminalResize()) columns = Columns();
    console_.SetStatusLine(frames_.At(meter_->Read(), ProgressFrames::Clock::now(), columns));
  }
}

}  // namespace lumo
