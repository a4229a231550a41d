// Tests of the bandwidth limit and the flag values that set it.
#include "platform/s3/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lumo::s3 {
namespace {

TEST(ParseRatesTest, ValuesAndUnits) {
  struct Case {
    const char* text;
    bool ok;
    Rates want;
  } cases[] = {
      {"4M", true, {4 << 20, 4 << 20}},
      {"512K", true, {512 << 10, 512 << 10}},
      {"10MiB", true, {10 << 20, 10 << 20}},
      {"10mb", true, {10 << 20, 10 << 20}},
      {"1.5m", true, {3 << 19, 3 << 19}},
      {"1G", true, {1 << 30, 1 << 30}},
      {"1000", true, {1000, 1000}},
      {"1000B", true, {1000, 1000}},
      {"2M:1M", true, {2 << 20, 1 << 20}},
      {"2M:", true, {2 << 20, 0}},
      {":1M", true, {0, 1 << 20}},
      {"0", true, {0, 0}},
      {"", true, {0, 0}},
      {"fast", false, {}},
      {"4X", false, {}},
      {"-1M", false, {}},
      {"1M:2Q", false, {}},
      {"1M:2M:3M", false, {}},
      {"0.0001", false, {}},  // less than a byte a second
      {"1e30", false, {}},
      {"99999999G", false, {}},
  };
  for (const auto& c : cases) {
    Result<Rates> got = ParseRates(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.value, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error.message().rfind(std::string("invalid rate \"") + c.text + "\"", 0), 0u)
          << got.error.message();
    }
  }
}

// A clock that only moves when the limit sleeps.
struct FakeClock {
  RateLimit::Clock::time_point now{std::chrono::seconds(1000)};
  std::vector<RateLimit::Clock::duration> sleeps;
};

TEST(RateLimitTest, BytesBeyondTheBurstWaitTheirTurn) {
  FakeClock clock;
  RateLimit limit(
      1 << 20, [&clock] { return clock.now; },
      [&clock](RateLimit::Clock::duration d) {
        clock.sleeps.push_back(d);
        clock.now += d;
      });
  // A sixteenth of a second's worth goes at once.
  limit.Take(1 << 16);
  EXPECT_TRUE(clock.sleeps.empty());
  const auto start = clock.now;
  int64_t taken = 0;
  for (int i = 0; i < 64; ++i) {
    limit.Take(1 << 16);
    taken += 1 << 16;
  }
  // 4 MiB more at 1 MiB/s: four seconds, within a microsecond per piece.
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(clock.now - start);
  EXPECT_NEAR(static_cast<double>(spent.count()), 4e6, 64.0);
  EXPECT_EQ(taken, 4 << 20);
}

TEST(RateLimitTest, AnIdleLimitKeepsOnlyTheBurst) {
  FakeClock clock;
  RateLimit limit(
      1 << 20, [&clock] { return clock.now; },
      [&clock](RateLimit::Clock::duration d) {
        clock.sleeps.push_back(d);
        clock.now += d;
      });
  clock.now += std::chrono::seconds(60);  // a minute of nothing earns no minute of credit
  limit.Take(1 << 20);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  const auto slept = std::chrono::duration_cast<std::chrono::microseconds>(clock.sleeps[0]);
  EXPECT_EQ(slept.count(), 1000000 - 62500);
}

TEST(RateLimitTest, ReceiveWindowFollowsTheRateWithinBounds) {
  const struct {
    int64_t rate;
    int64_t window;
  } cases[] = {
      {1000, 16 << 10},             // a slow limit still gets a usable buffer
      {4 << 20, 16 << 10},          // 4 MiB/s: a 256th is 16 KiB
      {64 << 20, 256 << 10},        // a 256th of a second
      {int64_t{1} << 30, 1 << 20},  // a fast one no more than a MiB
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateLimit(c.rate).ReceiveWindow(), c.window) << c.rate;
  }
}

// Sixteen connections open to receive at 4 MiB/s: what their buffers may
// hold arrives ahead of the limit, so the first body waits for it too, and
// the bytes of any window (buffers and bodies) stay within the burst. The
// connections themselves open at once.
TEST(RateLimitTest, OpenedReceiversCountWhatTheirBuffersHold) {
  FakeClock clock;
  RateLimit limit(
      4 << 20, [&clock] { return clock.now; },
      [&clock](RateLimit::Clock::duration d) {
        clock.sleeps.push_back(d);
        clock.now += d;
      });
  const auto start = clock.now;
  for (int i = 0; i < 16; ++i) limit.OpenReceiver();
  EXPECT_TRUE(clock.sleeps.empty());
  // 16 x 32 KiB and 1 MiB at 4 MiB/s: 375 ms, of which the burst lets 62.5 ms go at once.
  limit.Take(1 << 20);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(clock.now - start).count(),
            375000 - 62500);
}

TEST(RateLimitTest, ThreadsShareOneRate) {
  RateLimit limit(8 << 20);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&limit] {
      for (int i = 0; i < 16; ++i) limit.Take(1 << 14);
    });
  }
  for (std::thread& t : threads) t.join();
  // 2 MiB at 8 MiB/s less the burst of half a MiB: at least 0.18 s.
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(180));
}

}  // namespace
}  // namespace lumo::s3
