// The levelled line logger.
#include "platform/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/interrupt.h"
#include "platform/text.h"

namespace lumo::log {
namespace {

constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr std::string_view kEraseRest = "\x1b[K";
constexpr std::string_view kColorReset = "\x1b[0m";

// The status line as the interrupt hook sees it: the descriptor it is shown
// on (-1 while none is), and whether a write that draws or erases it is
// under way.
enum StatusWrite : int { kIdle, kWriting, kClosed };
std::atomic<int> g_status_fd{-1};
std::atomic<int> g_status_write{kIdle};
static_assert(std::atomic<int>::is_always_lock_free);

// The interrupt hook: closes the status line for good and erases it. A write
// under way on another thread is waited for first (up to about 100 ms, in
// case it is this thread's own), so that it cannot draw the line again after
// the erase. Async-signal-safe: atomics, nanosleep and write only.
void EraseStatusLineOnSignal() {
  for (int i = 0; i < 100; ++i) {
    int seen = kIdle;
    if (g_status_write.compare_exchange_strong(seen, kClosed) || seen == kClosed) break;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  g_status_write.store(kClosed);
  if (const int fd = g_status_fd.exchange(-1); fd >= 0) {
    (void)!write(fd, kEraseLine.data(), kEraseLine.size());
  }
}

// True when text leaves the cursor at the start of a line: it ends with a
// line break, before the colour reset of a coloured line.
bool EndsLine(std::string_view text) {
  if (text.ends_with(kColorReset)) text.remove_suffix(kColorReset.size());
  return !text.empty() && text.back() == '\n';
}

// One write(2) for the whole text; it is repeated only for the rest of a
// short write or after an interrupted one. Failures are dropped.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct LevelInfo {
  Level level;
  const char* name;
  const char* upper;  // the name SetLevel matches, in capitals
  int color;
};

constexpr LevelInfo kLevels[] = {
    {Level::kDebug, "DEBUG", "DEBUG", 37}, {Level::kInfo, "INFO", "INFO", 36},
    {Level::kWarn, "WARN", "WARN", 33},    {Level::kError, "ERROR", "ERROR", 35},
    {Level::kFatal, "FATAL", "FATAL", 31}, {Level::kPanic, "PANIC", "PANIC", 31},
    {Level::kStack, "Stack", "STACK", 32}, {Level::kLog, "LOG", "LOG", 30},
};

const LevelInfo& Lookup(Level level) {
  const int i = static_cast<int>(level) - 1;
  return kLevels[i >= 0 && i < static_cast<int>(std::size(kLevels)) ? i : 0];
}

}  // namespace

std::string_view LevelName(Level level) { return Lookup(level).name; }
int LevelColor(Level level) { return Lookup(level).color; }

bool ConsoleColorWanted(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty();
}

std::string FormatLine(Level level, int flags, bool color, std::string_view msg,
                       std::chrono::system_clock::time_point when) {
  std::string line;
  if (color) line += fmt::format("\x1b[0;{}m", LevelColor(level));
  if (flags & (kDate | kTime | kMicroseconds)) {
    using std::chrono::duration_cast;
    const auto since_epoch = when.time_since_epoch();
    auto secs = duration_cast<std::chrono::seconds>(since_epoch);
    if (secs > since_epoch) secs -= std::chrono::seconds(1);  // floor for times before 1970
    const time_t t = static_cast<time_t>(secs.count());
    tm local{};
    localtime_r(&t, &local);
    if (flags & kDate) {
      line +=
          fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
      if (flags & (kTime | kMicroseconds)) line += ' ';
    }
    if (flags & (kTime | kMicroseconds)) {
      line += fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
      if (flags & kMicroseconds) {
        line += fmt::format(".{:06}",
                            duration_cast<std::chrono::microseconds>(since_epoch - secs).count());
      }
    }
    line += " - ";
  }
  line += '[';
  line += LevelName(level);
  line += "] - ";
  line += msg;
  if (!msg.empty() && msg.back() != '\n') line += '\n';
  if (color) line += "\x1b[0m";
  return line;
}

Result<std::unique_ptr<Logger>> Logger::Open(std::string_view target) {
  if (target == "stderr") return std::unique_ptr<Logger>(new Logger(STDERR_FILENO, UniqueFd()));
  if (target == "stdout") return std::unique_ptr<Logger>(new Logger(STDOUT_FILENO, UniqueFd()));
  std::string path(target);
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (target == "null" || target == "nil") {
    path = "/dev/null";
    flags = O_WRONLY | O_CLOEXEC;
  }
  UniqueFd fd(open(path.c_str(), flags, 0666));
  if (!fd.valid()) {
    const int err = errno;
    const char* code = strerrorname_np(err);
    return lumo::Error::WithCode(
        fmt::format("Failed to open log file {}: {}", path, std::strerror(err)),
        code != nullptr ? code : "", 0);
  }
  const int raw = fd.get();
  return std::unique_ptr<Logger>(new Logger(raw, std::move(fd)));
}

Logger::~Logger() = default;

void Logger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  flags_ = flags;
}

void Logger::SetColor(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  color_ = on;
}

lumo::Error Logger::SetLevel(std::string_view name) {
  for (const LevelInfo& info : kLevels) {
    if (EqualsIgnoreAsciiCase(name, info.upper)) {
      std::lock_guard<std::mutex> lock(mu_);
      threshold_ = static_cast<int>(info.level);
      return {};
    }
  }
  return lumo::Error::New("Invalid level");
}

void Logger::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

bool Logger::Enabled(Level level) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(level) >= threshold_;
}

// Every line and raw text is escaped here, on its way to the console or the
// audit file, rather than at each call site: keys, paths, texts from the
// service (error messages, header values) and their mixes reach the logger
// through many calls, and a single one missed would let a key clear the
// screen or write to the clipboard of whoever reads the output. Line feeds
// and tabs stay, as the line layout (multi-line blocks, tab-separated
// listings) needs them; a key's own line feed is escaped where the key is
// written. Text escaped before has no control character left, so nothing is
// escaped twice. The colour sequences are added after this, by FormatLine.
void Logger::Log(Level level, std::string_view msg) {
  std::lock_guard<std::mutex> lock(mu_);
  if (static_cast<int>(level) < threshold_) return;
  WriteLocked(FormatLine(level, flags_, color_, EscapeControlsKeepingLayout(msg), clock_()));
}

void Logger::Fatal(std::string_view msg) {
  {
    // The line below erases the status line, which stays away while the
    // process ends.
    std::lock_guard<std::mutex> lock(mu_);
    status_closed_ = true;
    status_.clear();
  }
  Log(Level::kFatal, msg);
  std::exit(1);
}

void Logger::WriteRaw(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  WriteLocked(EscapeControlsKeepingLayout(text));
}

void Logger::AllowStatusLine(bool on) {
  if (!on) SetStatusLine("");
  std::lock_guard<std::mutex> lock(mu_);
  status_allowed_ = on;
}

bool Logger::StatusLineAllowed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_allowed_;
}

void Logger::SetStatusLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_allowed_ || status_closed_ || text == status_) return;
  status_ = text;
  if (line_open_) return;  // drawn once a line ends
  if (status_.empty()) {
    if (status_shown_) WriteOut("", /*erase_first=*/true, /*draw_status=*/false);
    return;
  }
  InstallInterruptHandler(EraseStatusLineOnSignal);
  WriteOut("", /*erase_first=*/false, /*draw_status=*/true);
}

void Logger::WriteLocked(std::string_view text) {
  if (text.empty()) return;
  const bool ends_line = EndsLine(text);
  const bool draw = !status_.empty() && ends_line;
  if (status_shown_ || draw) {
    WriteOut(text, /*erase_first=*/status_shown_, draw);
  } else {
    WriteAll(fd_, text);
  }
  line_open_ = !ends_line;
}

void Logger::WriteOut(std::string_view text, bool erase_first, bool draw_status) {
  int idle = kIdle;
  if (!g_status_write.compare_exchange_strong(idle, kWriting)) {
    // An interrupt has erased the status line for good; the process is ending.
    status_closed_ = true;
    status_.clear();
    status_shown_ = false;
    WriteAll(fd_, text);
    return;
  }
  std::string out;
  if (erase_first) out += kEraseLine;
  out += text;
  if (draw_status) {
    out += '\r';
    out += status_;
    out += kEraseRest;
  }
  WriteAll(fd_, out);
  status_shown_ = draw_status;
  g_status_fd.store(draw_status ? fd_ : -1);
  int writing = kWriting;
  g_status_write.compare_exchange_strong(writing, kIdle);
}

}  // namespace lumo::log
