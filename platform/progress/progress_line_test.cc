// Tests of the progress line's text: sizes, durations, the rate window and
// the layout at several widths.
#include "platform/progress/progress_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace lumo {
namespace {

// Checks the progress text against exact strings and the rate against exact numbers, without
// sleeping or a terminal. Sizes, durations and layouts are tables of input and wanted text, with
// many rows sitting on either side of a rounding or width boundary. The layout cases derive from a
// few base figures by changing single fields, so a change to a base shifts the wanted text of the
// rows built on it.
constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

TEST(BinarySizeTest, Table) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048524, "1023.9 KiB"},  // 1023.949 KiB
      {1048525, "1.0 MiB"},     // 1023.950 KiB would print as 1024.0 KiB
      {kMiB, "1.0 MiB"},
      {256 * kMiB, "256.0 MiB"},
      {kGiB - 1, "1.0 GiB"},
      {10 * kGiB + 512 * kMiB, "10.5 GiB"},
      {5 * kGiB * 1024, "5.0 TiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  // For kGiB - 1 the value in MiB is below 1024 but prints as "1024.0", so it moves on to "1.0
  // GiB". The largest int64_t ends in the last unit, where no further step is possible.
  for (const Case& c : cases) EXPECT_EQ(BinarySize(c.bytes), c.want) << c.bytes;
}

TEST(ShortDurationTest, Table) {
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {-1, "0s"},        {0, "0s"},       {std::nan(""), "0s"}, {0.2, "1s"},
      {59, "59s"},       {59.5, "1m00s"}, {61, "1m01s"},        {3599, "59m59s"},
      {3599.5, "1h00m"}, {3601, "1h01m"}, {7322, "2h03m"},      {1e12, "277777h47m"},
  };
  // The 1e12 row shows the cap: 1e9 s rounds up to 16666667 minutes, which is 277777 hours and 47
  // minutes.
  for (const Case& c : cases) EXPECT_EQ(ShortDuration(c.seconds), c.want) << c.seconds;
}

TEST(RateWindowTest, MeasuresOnlyTheLastSpan) {
  using std::chrono::seconds;
  // Sample times are made up and passed in, so the results do not depend on how fast the test
  // runs.
  const auto t0 = RateWindow::Clock::time_point() + std::chrono::hours(1);
  RateWindow rate(seconds(5));
  EXPECT_EQ(rate.PerSecond(), 0) << "no sample";
  rate.Add(t0, 0);
  EXPECT_EQ(rate.PerSecond(), 0) << "one sample";
  rate.Add(t0 + seconds(1), 1000);
  EXPECT_DOUBLE_EQ(rate.PerSecond(), 1000);
  rate.Add(t0 + seconds(2), 3000);
  // 3000 over the 2 s since the first sample, not the 2000 of the last second alone.
  EXPECT_DOUBLE_EQ(rate.PerSecond(), 1500) << "from the oldest sample kept";
  // A stall: once the span holds only the stall, the rate is zero.
  for (int s = 3; s <= 6; ++s) rate.Add(t0 + seconds(s), 3000);
  // At 6 s the span starts at 1 s, so the sample at 0 s is gone: (3000 - 1000) / 5 = 400.
  EXPECT_DOUBLE_EQ(rate.PerSecond(), 400) << "the sample at 1 s still starts the span";
  rate.Add(t0 + seconds(7), 3000);
  // The span now starts at the 2 s sample, which already holds 3000, so there is no growth left in
  // it.
  EXPECT_EQ(rate.PerSecond(), 0);
  // Bytes taken back (a body sent again) never give a negative rate.
  rate.Add(t0 + seconds(8), 1000);
  EXPECT_EQ(rate.PerSecond(), 0);
}

TEST(ProgressLineTest, Layout) {
  // Its whole line is 57 characters long, which is why it fits at width 58 and loses a part at 57.
  const ProgressFigures full{.bytes_done = 12 * kMiB,
                             .bytes_total = 256 * kMiB,
                             .objects_done = 3,
                             .objects_total = 10,
                             .totals_final = true,
                             .rate = 4.0 * kMiB};
  ProgressFigures growing = full;
  growing.bytes_total = 40 * kMiB;
  growing.totals_final = false;
  // Copied from growing, so the totals are not final: a zero total then hides the "/ total" text,
  // and with no objects planned or done that part is missing too.
  ProgressFigures unplanned = growing;
  unplanned.bytes_total = 0;
  unplanned.objects_total = 0;
  unplanned.objects_done = 0;
  ProgressFigures stalled = full;
  stalled.rate = 0;
  ProgressFigures one = full;
  one.objects_done = 0;
  one.objects_total = 1;
  // The count is capped to the total, which leaves nothing to do, so the time left disappears
  // although the rate is above zero.
  ProgressFigures past_total = one;  // the rest of a buffer a download stopped inside
  past_total.bytes_done = 256 * kMiB + 16 * kKiB;
  // 95 objects left at 12.5 a second take 7.6 s, shown as "8s left".
  const ProgressFigures objects{.count_bytes = false,
                                .objects_done = 5,
                                .objects_total = 100,
                                .totals_final = true,
                                .rate = 12.5};
  ProgressFigures objects_growing = objects;
  objects_growing.totals_final = false;
  objects_growing.rate = 0;
  // A final total of exactly one is what selects the singular "object"; a growing total of one
  // would keep the plural.
  ProgressFigures single_copy = objects;
  single_copy.objects_done = 0;
  single_copy.objects_total = 1;
  single_copy.rate = 0;
  // The limit adds 18 characters, making 75. At width 70 the whole rate part goes, limit included,
  // and the remaining 46 fit.
  ProgressFigures limited = full;
  limited.limit_up = limited.limit_down = 4 * kMiB;
  ProgressFigures ways = full;
  ways.limit_up = 8 * kMiB;
  ways.limit_down = 2 * kMiB;
  ProgressFigures up_only = full;
  up_only.limit_up = 8 * kMiB;
  ProgressFigures down_only = full;
  down_only.limit_down = 512 * kKiB;
  // Limits are set here to show that they have no effect on a line that counts objects.
  ProgressFigures objects_limited = objects;
  objects_limited.limit_up = objects_limited.limit_down = 4 * kMiB;

  struct Case {
    const char* label;
    ProgressFigures figures;
    int width;
    const char* want;
  } cases[] = {
      {"all parts", full, 200, "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s  1m01s left"},
      {"exactly one column to spare", full, 58,
       "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s  1m01s left"},
      {"the rate goes first", full, 57, "12.0 MiB / 256.0 MiB  3/10 objects  1m01s left"},
      {"then the time left", full, 46, "12.0 MiB / 256.0 MiB  3/10 objects"},
      {"then the objects", full, 30, "12.0 MiB / 256.0 MiB"},
      {"the bytes are cut last", full, 12, "12.0 MiB / "},
      {"too narrow for anything", full, 1, ""},
      {"no width", full, 0, ""},
      {"totals still growing", growing, 200, "12.0 MiB / 40.0 MiB+  3/10+ objects  4.0 MiB/s"},
      {"nothing planned yet", unplanned, 200, "12.0 MiB  4.0 MiB/s"},
      {"zero rate: no time left", stalled, 200, "12.0 MiB / 256.0 MiB  3/10 objects  0 B/s"},
      {"one object is not counted", one, 200, "12.0 MiB / 256.0 MiB  4.0 MiB/s  1m01s left"},
      {"done past a final total", past_total, 200, "256.0 MiB / 256.0 MiB  4.0 MiB/s"},
      {"objects only", objects, 200, "5/100 objects  12.5 objects/s  8s left"},
      {"objects only, narrow", objects, 20, "5/100 objects"},
      {"objects only, growing", objects_growing, 200, "5/100+ objects  0.0 objects/s"},
      {"objects only, one", single_copy, 200, "0/1 object  0.0 objects/s"},
      {"a limit", limited, 200,
       "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s (limit 4.0 MiB/s)  1m01s left"},
      {"a limit each way", ways, 200,
       "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s (limit 8.0 MiB/s up, 2.0 MiB/s down)  "
       "1m01s left"},
      {"uploads limited", up_only, 200,
       "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s (limit 8.0 MiB/s up)  1m01s left"},
      {"downloads limited", down_only, 200,
       "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s (limit 512.0 KiB/s down)  1m01s left"},
      {"the limit goes with the rate", limited, 70,
       "12.0 MiB / 256.0 MiB  3/10 objects  1m01s left"},
      {"objects only: no bytes limit shown", objects_limited, 200,
       "5/100 objects  12.5 objects/s  8s left"},
  };
  for (const Case& c : cases) {
    const std::string line = ProgressLine(c.figures, c.width);
    EXPECT_EQ(line, c.want) << c.label;
    // Strictly less, because the last column must stay free. The max lets the empty line pass at
    // width 0, where 0 < 0 would fail.
    EXPECT_LT(static_cast<int>(line.size()), std::max(c.width, 1)) << c.label;
  }
}

}  // namespace
}  // namespace lumo
