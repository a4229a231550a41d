// Tests of the levelled logger: line layout, thresholds and targets.
#include "platform/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
namespace lumo::log {
namespace {

using std::chrono::system_clock;

// A point in time given as local wall-clock fields.
system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                   int micros = 0) {
  // tm counts years from 1900 and months from 0, so 2016 and 10 are stored as 116 and 9.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date. The 0
  // left by the zero initialisation would claim standard time and could move a summer date by an
  // hour.
  t.tm_isdst = -1;
  // mktime yields whole seconds only, so the microseconds are added to the time point afterwards.
  return system_clock::from_time_t(mktime(&t)) + std::chrono::microseconds(micros);
}

// Reads in binary mode so that the bytes compare exactly. A file that can't be opened yields an
// empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Built from local wall-clock fields because headers are written in the local zone; the expected
// strings therefore hold in whatever zone the tests run.
const system_clock::time_point kWhen = LocalTime(2016, 10, 21, 9, 5, 33, 123456);

// The last case shows that kMicroseconds alone brings the time with it: flags 4 gives the same
// header as flags 6. With flags 0 the " - " that closes the header is gone too.
TEST(FormatLineTest, HeaderPerFlags) {
  struct Case {
    int flags;
    const char* want;
  } cases[] = {
      {0, "[INFO] - hello\n"},
      {kDate, "2016/10/21 - [INFO] - hello\n"},
      {kTime, "09:05:33 - [INFO] - hello\n"},
      {kDate | kTime, "2016/10/21 09:05:33 - [INFO] - hello\n"},
      {kDate | kTime | kMicroseconds, "2016/10/21 09:05:33.123456 - [INFO] - hello\n"},
      {kTime | kMicroseconds, "09:05:33.123456 - [INFO] - hello\n"},
      {kMicroseconds, "09:05:33.123456 - [INFO] - hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(Level::kInfo, c.flags, false, "hello", kWhen), c.want) << c.flags;
  }
}

// The reset sequence comes after the line feed, so a coloured line's last byte is the "m" of the
// reset and not "\n".
TEST(FormatLineTest, ConsoleLineIsWrappedInColourAfterTheLineBreak) {
  EXPECT_EQ(FormatLine(Level::kInfo, kDate | kTime, true, "Listing objects of lumo://b",
                       LocalTime(2016, 10, 21, 9, 5, 33)),
            "\x1b[0;36m2016/10/21 09:05:33 - [INFO] - Listing objects of lumo://b\n\x1b[0m");
}

// Flags 0 keep the header out, so kWhen has no effect on these strings. FATAL and PANIC share code
// 31, and only "Stack" is not written in capitals.
TEST(FormatLineTest, LevelNamesAndColours) {
  struct Case {
    Level level;
    const char* want;
  } cases[] = {
      {Level::kDebug, "\x1b[0;37m[DEBUG] - m\n\x1b[0m"},
      {Level::kInfo, "\x1b[0;36m[INFO] - m\n\x1b[0m"},
      {Level::kWarn, "\x1b[0;33m[WARN] - m\n\x1b[0m"},
      {Level::kError, "\x1b[0;35m[ERROR] - m\n\x1b[0m"},
      {Level::kFatal, "\x1b[0;31m[FATAL] - m\n\x1b[0m"},
      {Level::kPanic, "\x1b[0;31m[PANIC] - m\n\x1b[0m"},
      {Level::kStack, "\x1b[0;32m[Stack] - m\n\x1b[0m"},
      {Level::kLog, "\x1b[0;30m[LOG] - m\n\x1b[0m"},
  };
  for (const auto& c : cases) {
    // The cast is for the failure message, since a scoped enum has no stream output of its own.
    EXPECT_EQ(FormatLine(c.level, 0, true, "m", kWhen), c.want) << static_cast<int>(c.level);
  }
}

// A message of "\n" gets no second line break and an empty one gets none at all, while a line
// break in the middle doesn't stop one from being added at the end. Percent sequences come out as
// they went in, because the message is not treated as a format string.
TEST(FormatLineTest, MessageEndings) {
  struct Case {
    const char* msg;
    const char* want;
  } cases[] = {
      {"done\n", "\x1b[0;33m[WARN] - done\n\x1b[0m"},
      {"", "\x1b[0;33m[WARN] - \x1b[0m"},
      {"OK\n<reply>", "\x1b[0;33m[WARN] - OK\n<reply>\n\x1b[0m"},
      {"a%20b %s %d 100%", "\x1b[0;33m[WARN] - a%20b %s %d 100%\n\x1b[0m"},
      {"\n", "\x1b[0;33m[WARN] - \n\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(Level::kWarn, 0, true, c.msg, kWhen), c.want) << c.msg;
  }
}

// Only emptiness counts, not the meaning of the value: "0" and a single blank turn colours off
// just as "1" does.
TEST(ConsoleColorWantedTest, OnlyANonEmptyNoColorTurnsColoursOff) {
  struct Case {
    std::optional<std::string> no_color;
    bool want;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}, {" ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleColorWanted(c.no_color), c.want) << c.no_color.value_or("(unset)");
  }
}

// A file logger with no header, for checking which lines get through.
std::unique_ptr<Logger> OpenFile(const std::string& path) {
  // A failed open is recorded with EXPECT because ASSERT can't be used in a function that returns
  // a value. The caller must therefore check the returned pointer before using it.
  auto opened = Logger::Open(path);
  EXPECT_TRUE(opened.ok()) << opened.error.message();
  return std::move(opened.value);
}

TEST(LoggerTest, ThresholdByNameKeepsThatLevelAndAbove) {
  struct Case {
    const char* name;
    const char* want;  // lines written when one line of each level is logged
  } cases[] = {
      {"debug",
       "[DEBUG] - x\n[INFO] - x\n[WARN] - x\n[ERROR] - x\n[FATAL] - x\n[PANIC] - x\n"
       "[Stack] - x\n[LOG] - x\n"},
      {"Info",
       "[INFO] - x\n[WARN] - x\n[ERROR] - x\n[FATAL] - x\n[PANIC] - x\n[Stack] - x\n"
       "[LOG] - x\n"},
      {"WARN", "[WARN] - x\n[ERROR] - x\n[FATAL] - x\n[PANIC] - x\n[Stack] - x\n[LOG] - x\n"},
      {"error", "[ERROR] - x\n[FATAL] - x\n[PANIC] - x\n[Stack] - x\n[LOG] - x\n"},
      {"fatal", "[FATAL] - x\n[PANIC] - x\n[Stack] - x\n[LOG] - x\n"},
      {"panic", "[PANIC] - x\n[Stack] - x\n[LOG] - x\n"},
      {"Panic", "[PANIC] - x\n[Stack] - x\n[LOG] - x\n"},
      {"PANIC", "[PANIC] - x\n[Stack] - x\n[LOG] - x\n"},
      {"stack", "[Stack] - x\n[LOG] - x\n"},
      {"Log", "[LOG] - x\n"},
  };
  TempDir dir("lumo_log");
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a file of its own: loggers append, and the whole file is compared, so a
    // shared one would carry over the lines of earlier cases.
    const std::string path = dir.Path(std::to_string(n++) + ".log");
    auto logger = OpenFile(path);
    ASSERT_TRUE(logger);
    // SetLevel returns an error object that tests true on failure, so EXPECT_FALSE here means that
    // the name was accepted.
    EXPECT_FALSE(logger->SetLevel(c.name)) << c.name;
    // The enum runs from kDebug = 1 to kLog = 8, so the loop logs each level once in rising order.
    // Log with kFatal only writes a line; it is Fatal that ends the process.
    for (int level = 1; level <= 8; ++level) logger->Log(static_cast<Level>(level), "x");
    EXPECT_EQ(ReadFile(path), c.want) << c.name;
  }
}

TEST(LoggerTest, UnknownLevelNameIsRefusedAndKeepsThreshold) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("a.log");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  ASSERT_FALSE(logger->SetLevel("warn"));
  // Names must match in full: "warning" is not taken for "warn", and the trailing blank of "PANIC
  // " is not trimmed.
  for (const char* name : {"verbose", "", "warning", "PANIC "}) {
    lumo::Error err = logger->SetLevel(name);
    EXPECT_EQ(err.message(), "Invalid level") << name;
  }
  // Had one of the refused names cleared the threshold, this line would show up in the file; had
  // "PANIC " been accepted, the next one would be missing.
  logger->Info("dropped");
  logger->Warn("kept");
  EXPECT_EQ(ReadFile(path), "[WARN] - kept\n");
}

TEST(LoggerTest, NewLoggerWritesEveryLevelWithoutHeaderOrColour) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("a.log");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  logger->Log(Level::kDebug, "d");
  logger->Error("e");
  EXPECT_EQ(ReadFile(path), "[DEBUG] - d\n[ERROR] - e\n");
}

TEST(LoggerTest, FileTargetAppendsWithHeaderFromClock) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("2016-10-21T09-05-33.log");
  // The temporary stream is closed at the end of this statement, so its text is in the file before
  // the first logger opens it.
  std::ofstream(path) << "earlier run\n";
  for (const char* msg : {"first", "second"}) {
    // The logger is destroyed at the end of each pass, so "second" goes through a fresh open and
    // shows that reopening neither truncates the file nor overwrites "first".
    auto logger = OpenFile(path);
    ASSERT_TRUE(logger);
    logger->SetFlags(kDate | kTime);
    logger->SetClock([] { return LocalTime(2016, 10, 21, 9, 5, 33); });
    logger->Info(msg);
  }
  EXPECT_EQ(ReadFile(path),
            "earlier run\n"
            "2016/10/21 09:05:33 - [INFO] - first\n"
            "2016/10/21 09:05:33 - [INFO] - second\n");
}

TEST(LoggerTest, FileIsCreatedWithMode0666LessUmask) {
  TempDir dir("lumo_log");
  for (mode_t mask : {0000, 0022, 0077}) {
    const std::string path = dir.Path("m" + std::to_string(mask) + ".log");
    // The umask belongs to the whole process, so it is put back right after the open and before an
    // assertion can leave the test.
    const mode_t old = umask(mask);
    auto opened = Logger::Open(path);
    umask(old);
    ASSERT_TRUE(opened.ok()) << opened.error.message();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask 0777 drops the file type bits from st_mode. With umask 0022 the expected mode is
    // 0644, with 0077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mask;
  }
}

TEST(LoggerTest, OpenFailureNamesPathAndSystemError) {
  TempDir dir("lumo_log");
  // Opening a file can create its last element but not the directory "missing", hence ENOENT.
  const std::string path = dir.Path("missing/2017-03-05T14-07-09.log");
  auto opened = Logger::Open(path);
  EXPECT_FALSE(opened.value);
  EXPECT_EQ(opened.error.message(),
            "Failed to open log file " + path + ": No such file or directory");
  EXPECT_EQ(opened.error.code(), "ENOENT");
}

TEST(LoggerTest, NullTargetsDiscardAndCreateNoFile) {
  TempDir dir("lumo_log");
  const auto cwd = std::filesystem::current_path();
  // Working in an empty directory exposes a target name taken for a relative path: it would leave
  // a file called "null" or "nil" here.
  std::filesystem::current_path(dir.path());
  for (const char* target : {"null", "nil"}) {
    auto opened = Logger::Open(target);
    ASSERT_TRUE(opened.ok()) << target;
    opened.value->Error("discarded");
    opened.value->WriteRaw("discarded\n");
  }
  // The working directory is shared by the whole process, so it is restored for the tests that
  // follow.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Runs fn with file descriptor fd sent to a file; returns what was written.
template <typename Fn>
std::string CaptureFd(int fd, Fn fn) {
  // Swaps the descriptor itself, not a stdio stream, so direct writes to that number are caught.
  // The duplicate in saved keeps the real stream alive while fd points at the file.
  TempDir dir("lumo_log");
  const std::string path = dir.Path("capture");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = dup(fd);
  dup2(file, fd);
  close(file);
  fn();
  // Putting the saved stream back also closes the last descriptor this function holds on the
  // capture file, as dup2 closes its target first.
  dup2(saved, fd);
  close(saved);
  return ReadFile(path);
}

TEST(LoggerTest, StandardStreamTargets) {
  struct Case {
    const char* target;
    int fd;
  } cases[] = {{"stderr", STDERR_FILENO}, {"stdout", STDOUT_FILENO}};
  for (const auto& c : cases) {
    // A failed ASSERT leaves only this lambda, so CaptureFd still restores the stream; the
    // comparison below then fails on the missing output.
    const std::string got = CaptureFd(c.fd, [&] {
      auto opened = Logger::Open(c.target);
      ASSERT_TRUE(opened.ok());
      opened.value->SetColor(true);
      opened.value->Warn("to " + std::string(c.target));
    });
    EXPECT_EQ(got, "\x1b[0;33m[WARN] - to " + std::string(c.target) + "\n\x1b[0m") << c.target;
  }
}

TEST(LoggerTest, FormattedLoggingKeepsPercentInArguments) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("a.log");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  // Arguments are inserted as they are: the "%20" and "%s" in the second one are not interpreted
  // again. Only braces are special in a fmt string, so a bare "100%" needs no escaping.
  logger->Errorf("s3client.HeadObject(lumo://{}/{}): {}", "b", "a%20b%s", "NotFound");
  logger->Infof("{} of {}", 3, 4);
  logger->Warnf("plain 100%");
  EXPECT_EQ(ReadFile(path),
            "[ERROR] - s3client.HeadObject(lumo://b/a%20b%s): NotFound\n"
            "[INFO] - 3 of 4\n"
            "[WARN] - plain 100%\n");
}

TEST(LoggerTest, WriteRawIgnoresHeaderColourAndThreshold) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("a.log");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  logger->SetFlags(kDate | kTime);
  logger->SetColor(true);
  ASSERT_FALSE(logger->SetLevel("panic"));
  // Two calls build one line, which shows that WriteRaw adds no line break of its own. A header, a
  // colour sequence or the panic threshold would each change the result.
  logger->WriteRaw("bucket-a");
  logger->WriteRaw("\n");
  EXPECT_EQ(ReadFile(path), "bucket-a\n");
}

// Lines and raw text reach the target with every control character escaped
// but the line feeds and tabs of their layout; the colour of a console line
// is the logger's own and stays.
TEST(LoggerTest, ControlCharactersAreEscapedButTheLayoutStays) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("a.log");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  logger->SetColor(true);
  // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
  // and the "c" of "clip" is one.
  logger->Info(
      "copy(e/\x1b]52;c;aGk=\x07"
      "clip, \x1b[2J\x1b[H): OK!");
  // The bytes c2 9b are the UTF-8 form of the single control character U+009B, so they come out as
  // one escape, "\x9b". DEL and the carriage return are escaped as well.
  logger->Error("OK\n{\n\tContentType: \"a\x07\",\n\tkey: \"c1\xc2\x9b\x7f\r\"\n}");
  // Backslashes are not escaped themselves, so this text looks the same in the log as an escaped
  // ESC byte would.
  logger->Info("already escaped \\x1b stays as it is");
  logger->WriteRaw("raw\tlisting\x1b[31m\n");
  // In these strings "\x1b" is a real ESC byte, from the logger's colour, and "\\x1b" is the
  // four-character text that replaces one from the message.
  EXPECT_EQ(ReadFile(path),
            "\x1b[0;36m[INFO] - copy(e/\\x1b]52;c;aGk=\\x07clip, \\x1b[2J\\x1b[H): OK!\n\x1b[0m"
            "\x1b[0;35m[ERROR] - OK\n{\n\tContentType: \"a\\x07\",\n\tkey: "
            "\"c1\\x9b\\x7f\\x0d\"\n}\n\x1b[0m"
            "\x1b[0;36m[INFO] - already escaped \\x1b stays as it is\n\x1b[0m"
            "raw\tlisting\\x1b[31m\n");
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("a.log");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  logger->SetFlags(kDate | kTime | kMicroseconds);
  constexpr int kThreads = 4, kLines = 200;
  const std::string body(300, 'x');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; what is captured
    // by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger->Info(std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const size_t at = line.find(" - [INFO] - ");
    // The date, time and microseconds take 10 + 1 + 15 = 26 characters, so the separator must
    // start at 26. A line broken into by another would put it elsewhere.
    ASSERT_EQ(at, std::string("2016/10/21 09:05:33.123456").size()) << line;
    // Skips the 12 characters of " - [INFO] - " and the one digit of the thread number, 13 in all.
    // Ten or more threads would also need two-digit numbers handled here once t reaches 10.
    EXPECT_EQ(line.substr(at + 13), body) << line;
  }
  // Catches lost lines, which the checks inside the loop can't see: 4 threads of 200 lines make
  // 800.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerDeathTest, FatalWritesTheLineThenExitsWithStatus1) {
  // The block runs in a child process, so its exit doesn't end the tests. The pattern is matched
  // against the child's stderr, which is why the logger opens that target; the anchors admit
  // nothing around the line.
  EXPECT_EXIT(
      {
        auto opened = Logger::Open("stderr");
        opened.value->Fatalf("Refresh {}: {}", "config.json", "bad 100%");
      },
      testing::ExitedWithCode(1), "^\\[FATAL\\] - Refresh config.json: bad 100%\n$");
}

// The bytes a terminal receives while a status line is kept below the lines.
TEST(LoggerStatusLineTest, LinesEraseTheStatusAndDrawItBelowThemselves) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("console");
  auto logger = OpenFile(path);
  ASSERT_TRUE(logger);
  logger->SetColor(true);
  size_t seen = 0;
  // Returns only the bytes added since the last call by remembering how much was read. It must run
  // after every step, or the next one would be compared with the output of two.
  auto written = [&] {
    const std::string all = ReadFile(path);
    std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh;
  };
  // The steps share one logger and depend on their order. After "abc" the status is off the
  // screen, so "3 MiB" is only remembered, and "def\n" is written with no erase before it, which
  // would have wiped "abc". Once that line ends, the remembered text is drawn.
  struct Step {
    const char* label;
    std::function<void()> act;
    std::string want;
  } steps[] = {
      {"not allowed: nothing", [&] { logger->SetStatusLine("1 MiB"); }, ""},
      {"allowed", [&] { logger->AllowStatusLine(true); }, ""},
      {"drawn in place", [&] { logger->SetStatusLine("1 MiB"); }, "\r1 MiB\x1b[K"},
      {"the same text is not drawn again", [&] { logger->SetStatusLine("1 MiB"); }, ""},
      {"replaced", [&] { logger->SetStatusLine("2 MiB"); }, "\r2 MiB\x1b[K"},
      {"a line", [&] { logger->Info("hello"); },
       "\r\x1b[K\x1b[0;36m[INFO] - hello\n\x1b[0m\r2 MiB\x1b[K"},
      {"raw text", [&] { logger->WriteRaw("entry\n"); }, "\r\x1b[Kentry\n\r2 MiB\x1b[K"},
      {"text ending mid-line keeps it away", [&] { logger->WriteRaw("abc"); }, "\r\x1b[Kabc"},
      {"and it is not drawn over that text", [&] { logger->SetStatusLine("3 MiB"); }, ""},
      {"until a line ends", [&] { logger->WriteRaw("def\n"); }, "def\n\r3 MiB\x1b[K"},
      {"erased", [&] { logger->SetStatusLine(""); }, "\r\x1b[K"},
      {"erasing twice writes nothing", [&] { logger->SetStatusLine(""); }, ""},
      {"lines alone once erased", [&] { logger->Warn("w"); }, "\x1b[0;33m[WARN] - w\n\x1b[0m"},
      {"shown again", [&] { logger->SetStatusLine("4 MiB"); }, "\r4 MiB\x1b[K"},
      {"disallowed: erased", [&] { logger->AllowStatusLine(false); }, "\r\x1b[K"},
      {"and no more drawn", [&] { logger->SetStatusLine("5 MiB"); }, ""},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(written(), step.want) << step.label;
  }
}

TEST(LoggerStatusLineDeathTest, FatalAndInterruptsEraseItForGood) {
  TempDir dir("lumo_log");
  const std::string path = dir.Path("console");
  // The child writes to a file whose path the parent knows, so the bytes can be read after it has
  // ended. The empty pattern accepts whatever is on stderr.
  EXPECT_EXIT(
      {
        auto logger = OpenFile(path);
        logger->AllowStatusLine(true);
        logger->SetStatusLine("1 MiB");
        logger->Fatal("bye");
      },
      testing::ExitedWithCode(1), "");
  // In order: the status is drawn, erased, and followed by the FATAL line, with nothing drawn
  // after it.
  EXPECT_EQ(ReadFile(path), "\r1 MiB\x1b[K\r\x1b[K[FATAL] - bye\n");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string signalled = dir.Path("signalled-" + std::to_string(sig));
    // KilledBySignal demands that the process really dies of the signal and doesn't exit with a
    // status instead. If raise returned, the "after" line and the exit with 0 would make both
    // checks fail.
    EXPECT_EXIT(
        {
          auto logger = OpenFile(signalled);
          logger->AllowStatusLine(true);
          logger->SetStatusLine("1 MiB");
          raise(sig);
          logger->Info("after");
          std::exit(0);
        },
        testing::KilledBySignal(sig), "");
    // The erase is the last thing written, with no line break after it.
    EXPECT_EQ(ReadFile(signalled), "\r1 MiB\x1b[K\r\x1b[K") << sig;
  }
}

}  // namespace
}  // namespace lumo::log
