// Tests of attempts, backoff, Retry-After and the pace of a throttled run.
#include "platform/s3/retry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/s3/client.h"
#include "platform/s3/client_environment.h"

namespace lumo::s3 {
namespace {

using std::chrono::milliseconds;

EnvGetter Env(const std::optional<std::string>& attempts,
              const std::optional<std::string>& bundle = {}) {
  return [=](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "AWS_MAX_ATTEMPTS") return attempts;
    if (std::string(name) == "AWS_CA_BUNDLE") return bundle;
    return std::nullopt;
  };
}

TEST(RetryTest, MaxAttemptsFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int want;  // 0: refused
  } cases[] = {
      {std::nullopt, 5}, {"1", 1}, {"2", 2},  {"100", 100}, {"0", 0},   {"101", 0},
      {"-1", 0},         {"", 0},  {"3x", 0}, {" 3", 0},    {"1e2", 0}, {"99999999999", 0},
  };
  for (const auto& c : cases) {
    Result<int> got = MaxAttemptsFromEnv(Env(c.value));
    if (c.want == 0) {
      EXPECT_NE(got.error.message().find("AWS_MAX_ATTEMPTS=\"" + *c.value + "\""),
                std::string::npos)
          << *c.value << ": " << got.error.message();
    } else {
      ASSERT_TRUE(got.ok()) << c.value.value_or("unset") << ": " << got.error.message();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST(RetryTest, CaBundleMustBeAReadableFileOfPemCertificates) {
  ClientSettings settings;
  settings.max_attempts = 7;
  // Refusals leave the settings alone.
  for (const char* path : {"/nonexistent/ca.pem", "/tmp", "/dev/null"}) {
    Error err = ApplyClientEnvironment(Env("3", path), &settings);
    if (std::string(path) == "/dev/null") {
      EXPECT_NE(err.message().find("not a regular file"), std::string::npos) << err.message();
    } else {
      EXPECT_NE(err.message().find(std::string("AWS_CA_BUNDLE=\"") + path + "\""),
                std::string::npos)
          << err.message();
    }
    EXPECT_EQ(settings.max_attempts, 7);
    EXPECT_EQ(settings.ca_bundle, "");
  }
  // A file that cannot be a bundle: nothing, a PEM block cut short, text.
  const std::string file = ::testing::TempDir() + "/retry_test_ca.pem";
  for (const char* text : {"", "-----BEGIN CERTIFICATE-----\n", "certificates\n"}) {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
    Error err = ApplyClientEnvironment(Env("3", file), &settings);
    EXPECT_NE(err.message().find("AWS_CA_BUNDLE=\"" + file + "\": "), std::string::npos)
        << text << ": " << err.message();
    EXPECT_EQ(settings.ca_bundle, "") << text;
  }
  std::remove(file.c_str());
  // A PEM certificate of an authority (made with openssl req -x509).
  const std::string pem = std::string(LUMO_SOURCE_DIR) + "/platform/s3/testdata/test_ca.pem";
  ASSERT_FALSE(ApplyClientEnvironment(Env("3", pem), &settings));
  EXPECT_EQ(settings.max_attempts, 3);
  EXPECT_EQ(settings.ca_bundle, pem);
  // Empty is unset: the system's authorities.
  ASSERT_FALSE(ApplyClientEnvironment(Env(std::nullopt, ""), &settings));
  EXPECT_EQ(settings.max_attempts, kDefaultMaxAttempts);
  EXPECT_EQ(settings.ca_bundle, "");
}

TEST(RetryTest, BackoffIsAJitteredShareOfAGrowingCappedCeiling) {
  struct Case {
    int retry;
    double unit;
    int64_t want_ms;
  } cases[] = {
      {1, 0.0, 0},        {1, 0.999, 99},     {1, 0.5, 50},      {2, 0.5, 100},
      {3, 0.999, 399},    {4, 0.999, 799},    {8, 0.999, 12787}, {9, 0.999, 19980},
      {30, 0.999, 19980}, {1000, 0.5, 10000}, {2, 7.0, 200},     {2, -1.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffDelay(c.retry, c.unit).count(), c.want_ms) << c.retry << " " << c.unit;
  }
  // The generator's shares stay in [0, 1).
  for (int i = 0; i < 1000; ++i) {
    const double u = JitterUnit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(RetryTest, RetryAfter) {
  // Wed, 16 Dec 2026 04:00:00 GMT
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797393600));
  struct Case {
    const char* value;
    std::optional<int64_t> want_ms;
  } cases[] = {
      {"0", 0},
      {"3", 3000},
      {" 2 ", 2000},
      {"86400000", 20000},  // capped
      {"Wed, 16 Dec 2026 04:00:05 GMT", 5000},
      {"Wed, 16 Dec 2026 03:59:00 GMT", 0},  // in the past
      {"-3", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = RetryAfterDelay(c.value, now);
    ASSERT_EQ(got.has_value(), c.want_ms.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.want_ms) << c.value;
    }
  }
}

// A pacer on a clock that only moves when told, or when the pacer sleeps.
struct FakeClock {
  RequestPacer::Clock::time_point now{std::chrono::hours(1)};
  milliseconds slept{0};
  RequestPacer Pacer() {
    return RequestPacer([this] { return now; },
                        [this](RequestPacer::Clock::duration d) {
                          now += d;
                          slept += std::chrono::duration_cast<milliseconds>(d);
                          return false;
                        });
  }
  void Advance(milliseconds d) { now += d; }
};

// The service admits `per_second` requests a second for `ms` milliseconds.
void Admit(FakeClock& clock, RequestPacer& pacer, int per_second, int ms) {
  const int n = per_second * ms / 1000;
  for (int i = 0; i < n; ++i) {
    clock.Advance(milliseconds(1000 / per_second));
    pacer.OnAdmitted();
  }
}

TEST(RequestPacerTest, ThrottlingSequence) {
  FakeClock clock;
  RequestPacer pacer = clock.Pacer();
  // Unlimited while the service admits everything.
  Admit(clock, pacer, 200, 2000);
  EXPECT_EQ(pacer.rate(), 0);
  const auto start = pacer.Acquire();
  EXPECT_EQ(start, clock.now);
  EXPECT_EQ(clock.slept.count(), 0);

  struct Step {
    const char* what;
    int admit_per_second;  // admitted for admit_ms before the event
    int admit_ms;
    int started_ms_ago;  // of the throttled request; -1: no throttle
    double low, high;    // the rate after the step
  } steps[] = {
      // The first refusal: just below the 200 a second just admitted.
      {"first refusal", 200, 1000, 0, 179.9, 180.1},
      // A refusal of a request sent before that decrease counts for nothing.
      {"old refusal", 0, 0, 5, 179.9, 180.1},
      // One sent after it lowers the rate again, by at least a tenth.
      {"new refusal", 150, 100, 0, 150.0, 163.0},
      // A second of admitted requests raises it by about a twentieth.
      {"calm second", 150, 1000, -1, 169.0, 171.0},
      // The service admits 100: the rate follows in one step.
      {"slower service", 100, 1000, 0, 88.9, 90.1},
      // A refusal while almost nothing was admitted halves at most.
      {"stall", 1, 2000, 0, 44.0, 46.0},
  };
  for (const Step& s : steps) {
    Admit(clock, pacer, s.admit_per_second, s.admit_ms);
    if (s.started_ms_ago >= 0) {
      clock.Advance(milliseconds(1));
      pacer.OnThrottled(clock.now - milliseconds(s.started_ms_ago));
    }
    EXPECT_GE(pacer.rate(), s.low) << s.what;
    EXPECT_LE(pacer.rate(), s.high) << s.what;
  }
  // Never below one a second, however often refused.
  for (int i = 0; i < 50; ++i) {
    clock.Advance(milliseconds(10));
    pacer.OnThrottled(clock.now);
  }
  EXPECT_EQ(pacer.rate(), RequestPacer::kMinRate);
}

TEST(RequestPacerTest, RequestsStartEvenlyAtTheRate) {
  FakeClock clock;
  RequestPacer pacer = clock.Pacer();
  Admit(clock, pacer, 100, 1000);
  clock.Advance(milliseconds(1));
  pacer.OnThrottled(clock.now);
  ASSERT_NEAR(pacer.rate(), 90, 1.5);
  const auto first = pacer.Acquire();
  std::vector<int64_t> gaps;
  auto last = first;
  for (int i = 0; i < 9; ++i) {
    const auto t = pacer.Acquire();
    gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t - last).count());
    last = t;
  }
  for (int64_t gap : gaps) {
    EXPECT_NEAR(static_cast<double>(gap), 1e6 / pacer.rate(), 2) << "microseconds between starts";
  }
  // Nine starts after the first, waited for by sleeping.
  EXPECT_NEAR(static_cast<double>(clock.slept.count()), 9000 / pacer.rate(), 2);
}

TEST(RequestPacerTest, CalmEndsPacing) {
  FakeClock clock;
  RequestPacer pacer = clock.Pacer();
  Admit(clock, pacer, 50, 1000);
  clock.Advance(milliseconds(1));
  pacer.OnThrottled(clock.now);
  ASSERT_NEAR(pacer.rate(), 45, 1.5);
  // While the run keeps asking about what the service admitted, pacing stays.
  Admit(clock, pacer, 45, 3000);
  EXPECT_GT(pacer.rate(), 45);
  // Once it asks for far less than the rate, and no refusal came for ten
  // seconds, pacing ends.
  int seconds = 0;
  while (pacer.rate() > 0 && seconds < 120) {
    Admit(clock, pacer, 10, 1000);
    ++seconds;
  }
  EXPECT_EQ(pacer.rate(), 0);
  EXPECT_GE(seconds, 6);
  EXPECT_LE(seconds, 9);
}

}  // namespace
}  // namespace lumo::s3
