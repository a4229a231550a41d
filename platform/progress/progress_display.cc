// A command's progress drawn as the console's status line by one thread.
#include "platform/progress/progress_display.h"

#include "platform/terminal.h"

namespace lumo {

// Samples a transfer meter from a background thread and turns the readings into a status line.
// When the console allows one, the constructor activates the meter and starts Draw, which passes a
// reading through ProgressFrames::At on each timeout. The mutex guards the stop flag shared by
// Draw and Stop.
ProgressFrames::ProgressFrames(Clock::time_point start, ProgressOptions options)
    : start_(start), options_(options), rate_(kRateSpan) {}

std::string ProgressFrames::At(const TransferMeter::Reading& reading, Clock::time_point now,
                               int width) {
  // Sampled even while the line is held back, so the first line shown already has a rate.
  rate_.Add(now, options_.count_bytes ? reading.bytes_done : reading.objects_done);
  if (now - start_ < kDelay) return "";
  return ProgressLine({.count_bytes = options_.count_bytes,
                       .bytes_done = reading.bytes_done,
                       .bytes_total = reading.bytes_total,
                       .objects_done = reading.objects_done,
                       .objects_total = reading.objects_total,
                       .totals_final = reading.totals_final,
                       .rate = rate_.PerSecond()},
                      width);
}

ProgressDisplay::ProgressDisplay(log::Logger& console, ProgressOptions options)
    : console_(console), frames_(ProgressFrames::Clock::now(), options) {
  if (!console_.StatusLineAllowed()) return;
  SetActiveTransferMeter(&meter_);
  WatchTerminalResize();
  thread_ = std::thread([this] { Draw(); });
}

ProgressDisplay::~ProgressDisplay() { Stop(); }

void ProgressDisplay::Stop() {
  // Not joinable means that no thread was started or that an earlier call joined it.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Cleared only after the join; a draw still under way could otherwise put the line back.
  console_.SetStatusLine("");
  SetActiveTransferMeter(nullptr);
}

int ProgressDisplay::Columns() const {
  const int columns = TerminalColumns(console_.fd());
  return columns > 0 ? columns : kDefaultColumns;
}

void ProgressDisplay::Draw() {
  int columns = Columns();
  std::unique_lock<std::mutex> lock(mu_);
  // A timeout yields false and draws; a stop request yields true and ends the loop. The predicate
  // is tested before waiting, so an early stop is not missed.
  while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; })) {
    if (TakeTerminalResize()) columns = Columns();
    console_.SetStatusLine(frames_.At(meter_.Read(), ProgressFrames::Clock::now(), columns));
  }
}

}  // namespace lumo
