// Tests of the stream governor on synthetic links: the rate a count of
// streams gets, interval by interval, with noise where a real link has it.
#include "library/transfer/stream_governor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace lumo {
namespace {

constexpr double kMiB = 1 << 20;
constexpr int64_t kMiBytes = int64_t{1} << 20;
constexpr double kInterval = 0.25;

// A link: the aggregate rate (MiB/s) that streams streams get at interval t.
using Link = std::function<double(int streams, int t)>;

// What the governor did over a run.
struct Trace {
  std::vector<int> streams;  // the count during each interval
  int changes = 0;
  int changes_late = 0;  // in the second half of the run
  int most = 0;
};

Trace Drive(const Link& link, int max, int intervals, double noise, uint64_t seed = 7) {
  StreamGovernor governor(kStartStreams, max);
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> jitter(1 - noise, 1 + noise);
  Trace trace;
  int now = governor.streams();
  for (int t = 0; t < intervals; ++t) {
    trace.streams.push_back(now);
    trace.most = std::max(trace.most, now);
    const double bytes = link(now, t) * kMiB * kInterval * (noise > 0 ? jitter(random) : 1);
    const int next = governor.Observe(static_cast<int64_t>(bytes), kInterval);
    EXPECT_GE(next, 1);
    EXPECT_LE(next, max);
    if (next != now) {
      ++trace.changes;
      if (t >= intervals / 2) ++trace.changes_late;
    }
    now = next;
  }
  return trace;
}

// A link whose total is the limit: one stream carries it, more share it and
// lose a little to each other (as 188 MiB/s on one stream and 142 on 32).
double TotalLimited(int streams, int) { return 190 - 1.5 * streams; }
// A link that caps each connection: streams add up, far below the total.
double PerConnection(int streams, int) { return std::min(16.0 * streams, 2000.0); }

struct Case {
  const char* name;
  Link link;
  int max;
  double noise;
  int intervals;
  int final_low, final_high;  // the count at the end
  int most_allowed;           // the highest count ever tried
  int late_changes_allowed;   // changes in the second half
};

class StreamGovernorTest : public ::testing::TestWithParam<Case> {};

TEST_P(StreamGovernorTest, FollowsTheLink) {
  const Case& c = GetParam();
  const Trace trace = Drive(c.link, c.max, c.intervals, c.noise);
  const int last = trace.streams.back();
  EXPECT_GE(last, c.final_low) << c.name;
  EXPECT_LE(last, c.final_high) << c.name;
  EXPECT_LE(trace.most, c.most_allowed) << c.name;
  EXPECT_LE(trace.changes_late, c.late_changes_allowed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Links, StreamGovernorTest,
    ::testing::Values(
        // A probe to 4 gains nothing: back to 2, and probes grow rare.
        Case{"total_limited", TotalLimited, 32, 0, 400, 2, 2, 4, 2},
        Case{"total_limited_noisy", TotalLimited, 32, 0.2, 400, 1, 4, 8, 4},
        // Doubling pays every time: up to the cap in a few decisions.
        Case{"per_connection", PerConnection, 32, 0, 40, 32, 32, 32, 0},
        Case{"per_connection_noisy", PerConnection, 32, 0.2, 60, 32, 32, 32, 0},
        Case{"per_connection_jobs_cap", PerConnection, 10, 0.1, 60, 10, 10, 10, 0},
        Case{"one_job", PerConnection, 1, 0, 40, 1, 1, 1, 0},
        // Streams help up to 8, then crowd each other out.
        Case{"peak_at_eight", [](int n, int) { return n <= 8 ? 20.0 * n : 160.0 - 4.0 * (n - 8); },
             32, 0.1, 400, 8, 8, 16, 4},
        // A link that caps each connection, then turns into one whose total
        // is the limit and that many streams overrun: the count comes down.
        Case{"falling",
             [](int n, int at) { return at < 80 ? 16.0 * n : std::max(10.0, 200.0 - 5.0 * n); }, 32,
             0.1, 400, 2, 8, 32, 6},
        // No rate at all (a stalled service) changes nothing.
        Case{"stalled", [](int, int) { return 0.0; }, 32, 0, 100, 2, 2, 2, 0}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(StreamGovernor, ReachesTheCapOfAPerConnectionLinkWithinFourDecisions) {
  // Each decision takes three intervals (one to settle, two measured):
  // 2 -> 4 -> 8 -> 16 -> 32.
  const Trace trace = Drive(PerConnection, 32, 16, 0);
  EXPECT_EQ(trace.streams.back(), 32);
  EXPECT_EQ(trace.changes, 4);
}

struct RangeCase {
  int64_t part, remaining;
  int streams;
  double rate_mib;
  int64_t want;
};

TEST(NextRangeSize, WholePartsByTheRateOfOneStream) {
  constexpr int64_t kPart = 16 << 20;
  const RangeCase cases[] = {
      {kPart, 1024 * kMiBytes, 2, 0, kPart},                 // no rate yet: one part
      {kPart, 1024 * kMiBytes, 32, 512, 2 * kPart},          // 16 MiB/s a stream: 32 MiB
      {kPart, 1024 * kMiBytes, 2, 160, 8 * kPart},           // 80 MiB/s a stream: capped at 8 parts
      {kPart, 1024 * kMiBytes, 4, 40, kPart},                // 10 MiB/s a stream: 20 MiB, one part
      {kPart, 100 * kMiBytes, 2, 400, 3 * kPart},            // the tail shared by the streams
      {kPart, 20 * kMiBytes, 2, 400, kPart},                 // at least one part
      {kPart, 10 * kMiBytes, 2, 400, 10 * kMiBytes},         // the last, short one
      {5 * kMiBytes, 1024 * kMiBytes, 2, 20, 20 * kMiBytes}  // 10 MiB/s a stream: 20 MiB
  };
  for (const RangeCase& c : cases) {
    EXPECT_EQ(NextRangeSize(c.part, c.remaining, c.streams, c.rate_mib * kMiB), c.want)
        << c.part << " " << c.remaining << " " << c.streams << " " << c.rate_mib;
  }
}

}  // namespace
}  // namespace lumo
