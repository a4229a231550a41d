// Tests of the progress display: when it draws, what it draws from, and what
// it leaves behind.
#include "platform/progress/progress_display.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

using std::chrono::milliseconds;

TEST(ProgressFramesTest, NothingBeforeTheDelayThenTheRateOfWhatCameBefore) {
  const auto t0 = ProgressFrames::Clock::now();
  ProgressFrames frames(t0, {});
  TransferMeter::Reading reading{.bytes_total = 100 << 20, .totals_final = true};
  // 1 MiB every 100 ms: 10 MiB/s.
  for (int tick = 1; tick <= 4; ++tick) {
    reading.bytes_done = int64_t{tick} << 20;
    EXPECT_EQ(frames.At(reading, t0 + milliseconds(100 * tick), 80), "") << tick;
  }
  reading.bytes_done = int64_t{5} << 20;
  EXPECT_EQ(frames.At(reading, t0 + milliseconds(499), 80), "");
  reading.bytes_done = int64_t{6} << 20;
  EXPECT_EQ(frames.At(reading, t0 + milliseconds(600), 80),
            "6.0 MiB / 100.0 MiB  10.0 MiB/s  10s left");
  // The width given is kept to.
  EXPECT_EQ(frames.At(reading, t0 + milliseconds(700), 25), "6.0 MiB / 100.0 MiB");
}

TEST(ProgressFramesTest, ObjectsOnlyRateIsInObjects) {
  const auto t0 = ProgressFrames::Clock::now();
  ProgressFrames frames(t0, {.count_bytes = false});
  TransferMeter::Reading reading{.objects_total = 40, .totals_final = false};
  reading.objects_done = 0;
  EXPECT_EQ(frames.At(reading, t0, 80), "");
  reading.objects_done = 20;
  EXPECT_EQ(frames.At(reading, t0 + milliseconds(1000), 80), "20/40+ objects  20.0 objects/s");
}

// A logger on a file, as a terminal would see the bytes.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    auto opened = log::Logger::Open(dir_ + "/console");
    ASSERT_FALSE(opened.error) << opened.error.message();
    console_ = std::move(opened.value);
  }
  std::string Written() const {
    std::ifstream in(dir_ + "/console", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir temp_{"lumo_progress"};
  std::string dir_;
  std::unique_ptr<log::Logger> console_;
};

TEST_F(DisplayTest, WithoutAStatusLineNothingIsWritten) {
  {
    TransferMeter meter;
    ProgressDisplay display(*console_, &meter);
    meter.Plan(1, 1 << 20);
    meter.AddBytes(1 << 19);
    std::this_thread::sleep_for(milliseconds(700));
  }
  EXPECT_EQ(Written(), "");
}

TEST_F(DisplayTest, ShortWorkNeverShowsALine) {
  console_->AllowStatusLine(true);
  {
    TransferMeter meter;
    ProgressDisplay display(*console_, &meter);
    meter.Plan(1, 1000);
    meter.AddBytes(1000);
  }
  EXPECT_EQ(Written(), "");
}

TEST_F(DisplayTest, LongWorkIsDrawnAboutTenTimesASecondAndErasedAtTheEnd) {
  console_->AllowStatusLine(true);
  const auto start = std::chrono::steady_clock::now();
  TransferMeter meter;
  ProgressDisplay display(*console_, &meter);
  meter.Plan(3, 3 << 20);
  meter.EndPlan();
  for (int i = 0; i < 12; ++i) {
    meter.AddBytes(64 << 10);
    if (i == 9) meter.AddObjectsDone(1);
    std::this_thread::sleep_for(milliseconds(100));
  }
  console_->Info("a line meanwhile");
  display.Stop();
  const auto ticks = (std::chrono::steady_clock::now() - start) / ProgressDisplay::kInterval;
  const std::string out = Written();
  // Each draw is "\r", the line, erase to the end of the line.
  size_t draws = 0;
  for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    if (out.compare(at, 4, "\r\x1b[K") != 0) ++draws;
  }
  EXPECT_GE(draws, 3u) << out;
  // At most one a tick from the fifth on (half a second), and one below the log line.
  EXPECT_LE(static_cast<int64_t>(draws), ticks - 4 + 1) << out;
  EXPECT_NE(out.find("/ 3.0 MiB  1/3 objects  "), std::string::npos) << out;
  EXPECT_NE(out.find("\r\x1b[K[INFO] - a line meanwhile\n\r"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out;
}

}  // namespace
}  // namespace lumo
