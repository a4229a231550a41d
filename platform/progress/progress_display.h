// A command's progress, drawn as the console logger's status line while the
// command's transfers run.
#ifndef LUMO_PLATFORM_PROGRESS_PROGRESS_DISPLAY_H_
#define LUMO_PLATFORM_PROGRESS_PROGRESS_DISPLAY_H_

#include <chrono>
#include <string>
#include <thread>

#include "platform/log/logger.h"
#include "platform/progress/progress_line.h"
#include "platform/thread_annotations.h"
#include "platform/transfer_meter.h"

namespace lumo {

struct ProgressOptions {
  // false when the work moves no bytes through this process (copies on the
  // service, deletions): the line counts objects.
  bool count_bytes = true;
};

// The lines of one display over time.
class ProgressFrames {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing is shown before the work has run this long, so that short
  // commands never flash a line.
  static constexpr Clock::duration kDelay = std::chrono::milliseconds(500);
  // The span the rate is measured over.
  static constexpr Clock::duration kRateSpan = std::chrono::seconds(5);

  ProgressFrames(Clock::time_point start, ProgressOptions options);
  // Takes the reading at now into the rate and returns the line for it at
  // width columns: empty until kDelay has passed since start.
  std::string At(const TransferMeter::Reading& reading, Clock::time_point now, int width);

 private:
  Clock::time_point start_;
  ProgressOptions options_;
  RateWindow rate_;
};

// While it lives and the console logger allows a status line, one thread
// draws the line from the run's meter: first after ProgressFrames::kDelay,
// then at most every kInterval, fitted to the terminal's width (read again
// after each resize). When the console allows none it does nothing at all:
// no thread runs.
class ProgressDisplay {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  // The columns assumed of a terminal that reports none.
  static constexpr int kDefaultColumns = 80;

  // console and meter are borrowed and must outlive the display; without a
  // meter (a run that counts nothing) the line shows none of its own.
  ProgressDisplay(log::Logger& console, const TransferMeter* meter, ProgressOptions options = {});
  // Stop().
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;  // owns a thread
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Ends the drawing thread, erases the line (leaving the cursor at the start
  // of the empty line). Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  void Draw() EXCLUDES(mu_);
  int Columns() const;

  log::Logger& console_;
  const TransferMeter* meter_;
  const TransferMeter none_;  // the meter of a run that counts nothing
  ProgressFrames frames_;
  Mutex mu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_PROGRESS_PROGRESS_DISPLAY_H_
