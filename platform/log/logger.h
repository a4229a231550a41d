// A levelled line logger writing to a standard stream, the null device or a
// file, with an optional date/time header and optional ANSI colour.
#ifndef LUMO_PLATFORM_LOG_LOGGER_H_
#define LUMO_PLATFORM_LOG_LOGGER_H_

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace lumo::log {

// Levels, lowest first.
enum class Level { kDebug = 1, kInfo, kWarn, kError, kFatal, kPanic, kStack, kLog };

// Header flags: local date, local time, microseconds after the time.
inline constexpr int kDate = 1, kTime = 2, kMicroseconds = 4;

// The name written between the brackets: "DEBUG" ... "PANIC", "Stack", "LOG".
std::string_view LevelName(Level level);
// The ANSI foreground colour code of the level.
int LevelColor(Level level);

// The variable that turns the colours of console lines off when it holds any
// non-empty value (the convention of no-color.org).
inline constexpr char kNoColorVariable[] = "NO_COLOR";
// True when console lines are coloured: no_color, the value of NO_COLOR
// (nullopt when unset), is absent or empty.
bool ConsoleColorWanted(const std::optional<std::string>& no_color);

// One assembled line: the header that `flags` asks for, taken from `when` in
// the local zone ("2016/10/21 09:05:33" and " - "), "[NAME] - ", the message,
// and "\n" unless the message is empty or already ends with one. With colour
// the whole line, its final line break included, is wrapped in ESC "[0;<code>m"
// and ESC "[0m".
std::string FormatLine(Level level, int flags, bool color, std::string_view msg,
                       std::chrono::system_clock::time_point when);

// A logger on one target. Each line is assembled and written with a single
// write while the logger's lock is held, so lines never interleave; write
// failures are ignored.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens a logger on "stderr", "stdout", "null" or "nil" (the null device),
  // or else on the file at that path, opened for appending and created with
  // mode 0666 (less the umask) when absent. On failure the error text is
  // "Failed to open log file <path>: <system error text>". A new logger has
  // colour off, no threshold and flags 0.
  static Result<std::unique_ptr<Logger>> Open(std::string_view target);

  ~Logger();
  Logger(const Logger&) = delete;  // owns a file descriptor
  Logger& operator=(const Logger&) = delete;

  // Sets the header flags (kDate | kTime | kMicroseconds).
  void SetFlags(int flags);
  // Switches the colour sequences on or off.
  void SetColor(bool on);
  // Sets the threshold by a level name, matched without regard to case
  // ("STACK" for Stack); lines below it are dropped. An unknown name gives the
  // error "Invalid level" and leaves the threshold as it was.
  lumo::Error SetLevel(std::string_view name);
  // Replaces the clock the headers are taken from (for tests).
  void SetClock(Clock clock);

  // True when a line of this level passes the threshold.
  bool Enabled(Level level) const;

  // Writes one line at the level when it passes the threshold. Control
  // characters in msg but line feeds and tabs are written escaped ("\x1b").
  void Log(Level level, std::string_view msg);
  void Info(std::string_view msg) { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) { Log(Level::kWarn, msg); }
  void Error(std::string_view msg) { Log(Level::kError, msg); }
  // Writes the FATAL line, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg);

  // The same with a fmt format string; nothing is formatted for a dropped line.
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(Level::kInfo)) Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(Level::kWarn)) Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(Level::kError)) Error(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

  // Writes the text to the target (no header, no colour, no threshold) in
  // one write under the lock, its control characters but line feeds and tabs
  // escaped as in Log.
  void WriteRaw(std::string_view text);

  // The status line: one line of text kept below the log lines on a
  // terminal, such as the progress of a transfer. Off until allowed, so that
  // a logger writes nothing but its lines.
  void AllowStatusLine(bool on);
  bool StatusLineAllowed() const;
  // Shows text as the status line, drawn in place of the one before
  // ("\r", the text, erase to the end of the line); an empty text erases it,
  // leaving the cursor at the start of the empty line. The text must fit the
  // terminal's width less one column and hold no line break. While it is
  // shown, every line written first erases it and draws it again below
  // itself, in the same write, so the two never mix (a text that ends mid-line
  // keeps it away until a line ends). A FATAL line, or an interrupt that ends
  // the process (SIGINT, SIGTERM, SIGHUP), erases it for good. Does nothing
  // unless allowed. One logger at a time shows a status line.
  void SetStatusLine(std::string_view text);

  // The descriptor the logger writes to.
  int fd() const { return fd_; }

 private:
  // Writes to fd; owned (closed with the logger) when it is a file opened for it.
  Logger(int fd, UniqueFd owned) : fd_(fd), owned_(std::move(owned)) {}
  // Writes text, keeping the status line below it.
  void WriteLocked(std::string_view text);
  // Writes text in one write: after erasing the status line when
  // erase_first, and followed by the status line when draw_status.
  void WriteOut(std::string_view text, bool erase_first, bool draw_status);

  const int fd_;
  UniqueFd owned_;
  mutable std::mutex mu_;
  int flags_ = 0;
  bool color_ = false;
  int threshold_ = 0;  // 0: unset
  bool status_allowed_ = false;
  bool status_closed_ = false;  // erased for good
  bool line_open_ = false;      // the last text written ended mid-line
  std::string status_;          // the status line wanted; empty for none
  bool status_shown_ = false;   // status_ is on the terminal
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace lumo::log

#endif  // LUMO_PLATFORM_LOG_LOGGER_H_
