// Tests of the listing marker rule.
#include "library/transfer/listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/filter.h"
#include "library/testing/fake_s3.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"

namespace lumo {
namespace {

TEST(NextListingMarkerTest, Table) {
  struct Case {
    const char* label;
    std::optional<std::string> next_marker;
    std::vector<std::string> keys;
    std::string marker;
    std::string want;  // "" means an error is expected
  } cases[] = {
      {"NextMarker wins", "m", {"a", "b"}, "", "m"},
      {"missing NextMarker: last key", std::nullopt, {"a", "b"}, "", "b"},
      {"empty NextMarker: last key", "", {"a", "b"}, "", "b"},
      {"last key after the marker", std::nullopt, {"k100"}, "k099", "k100"},
      {"empty page", std::nullopt, {}, "k", ""},
      {"NextMarker repeats the marker", "k", {}, "k", ""},
      {"last key repeats the marker", std::nullopt, {"k"}, "k", ""},
      {"marker going back", "a", {}, "b", ""},
      {"entry without a key passed over", std::nullopt, {"a", ""}, "", "a"},
  };
  for (const Case& c : cases) {
    s3::ListObjectsOutput reply;
    reply.IsTruncated = true;
    reply.NextMarker = c.next_marker;
    for (const std::string& key : c.keys) {
      s3::Object o;
      if (!key.empty()) o.Key = key;  // "" stands for an entry without a Key
      reply.Contents.push_back(o);
    }
    Result<std::string> got = NextListingMarker(reply, c.marker);
    if (c.want.empty()) {
      EXPECT_EQ(got.error.message(),
                "truncated listing does not advance past the marker \"" + c.marker + "\"")
          << c.label;
    } else {
      EXPECT_FALSE(got.error) << c.label << ": " << got.error.message();
      EXPECT_EQ(got.value, c.want) << c.label;
    }
  }
}

// Every page of the listing once, in order, each asked for with the marker
// the page before it ends with; a page that would not advance is still given
// before the error, and nothing is asked for after it.
TEST(ListingPagesTest, GivesEachPageOnceThenStopsAtTheFirstFailure) {
  FakeS3 fake;
  for (int i = 0; i < 250; ++i) fake.Store("b", fmt::format("k{:03}", i), "x");
  s3::ListObjectsInput first;
  first.Bucket = "b";
  first.Marker = "";
  first.MaxKeys = 100;

  ListingPages pages(fake, first);
  s3::ListObjectsOutput page;
  std::vector<std::string> firsts;
  for (;;) {
    Result<bool> got = pages.Next(&page);
    ASSERT_FALSE(got.error) << got.error.message();
    if (!got.value) break;
    firsts.push_back(*page.Contents.front().Key);
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"k000", "k100", "k200"}));
  std::vector<std::optional<std::string>> markers;
  for (const FakeS3::Call& c : fake.calls()) markers.push_back(c.marker);
  EXPECT_EQ(markers, (std::vector<std::optional<std::string>>{"", "k099", "k199"}));
  Result<bool> after = pages.Next(&page);
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(after.value);

  // The second page names the first page's marker again.
  fake.set_list_hook([](const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) {
    if (in.Marker == "k099") out->NextMarker = "k099";
  });
  fake.set_next_marker_always(true);
  ListingPages stuck(fake, first);
  ASSERT_TRUE(stuck.Next(&page).value);
  ASSERT_TRUE(stuck.Next(&page).value);
  EXPECT_EQ(*page.Contents.front().Key, "k100");
  Result<bool> failed = stuck.Next(&page);
  EXPECT_EQ(failed.error.message(), "truncated listing does not advance past the marker \"k099\"");
  EXPECT_EQ(stuck.request().Marker, "k099");
  const size_t calls = fake.calls().size();
  Result<bool> over = stuck.Next(&page);
  EXPECT_FALSE(over.error);
  EXPECT_FALSE(over.value);
  EXPECT_EQ(fake.calls().size(), calls);
}

// Totals and common prefixes, with pages of 2 keys so that common prefixes
// straddle pages and keys of the prefix itself fall between them.
TEST(SumListingTest, TotalsAndCommonPrefixesAcrossPages) {
  FakeS3 fake;
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a.txt", "1"},    {"d/a/1", "22"}, {"d/a/2", "333"}, {"d/a/3/x", "4444"},
      {"d/b", "55555"},  {"d/c/1", "6"},  {"d/c/2", "77"},  {"d/e/", ""},
      {"d/z", "999999"}, {"d2/q", "88"},  {"e/x", "1"},
  };
  for (const auto& [key, data] : objects) fake.Store("b", key, data);
  struct Case {
    std::string prefix, delimiter;
    int64_t objects, bytes;
    std::vector<std::string> groups;  // "prefix objects bytes", in order
  } cases[] = {
      {"", "", 11, 27, {}},
      {"d/", "", 8, 23, {}},
      {"d/", "/", 8, 23, {"d/a/ 3 9", "d/c/ 2 3", "d/e/ 1 0"}},
      {"", "/", 11, 27, {"d/ 8 23", "d2/ 1 2", "e/ 1 1"}},
      {"d/a", "/", 3, 9, {"d/a/ 3 9"}},
      {"d/", "a/", 8, 23, {"d/a/ 3 9"}},
      {"nothing/", "/", 0, 0, {}},
  };
  for (const Case& c : cases) {
    s3::ListObjectsInput first{.Bucket = "b", .MaxKeys = 2};
    if (!c.prefix.empty()) first.Prefix = c.prefix;
    std::vector<std::string> groups;
    Result<PrefixUsage> total = SumListing(fake, first, c.delimiter, [&](const PrefixUsage& u) {
      groups.push_back(fmt::format("{} {} {}", u.prefix, u.objects, u.bytes));
    });
    ASSERT_FALSE(total.error) << c.prefix << total.error.message();
    EXPECT_EQ(total.value.prefix, c.prefix);
    EXPECT_EQ(total.value.objects, c.objects) << c.prefix << " " << c.delimiter;
    EXPECT_EQ(total.value.bytes, c.bytes) << c.prefix << " " << c.delimiter;
    EXPECT_EQ(groups, c.groups) << c.prefix << " " << c.delimiter;
  }
  // The service is asked for every key: no delimiter goes with the requests.
  for (const FakeS3::Call& call : fake.calls()) EXPECT_FALSE(call.delimiter) << call.op;
}

TEST(SumListingTest, AFailedPageIsTheError) {
  FakeS3 fake;
  Result<PrefixUsage> total =
      SumListing(fake, {.Bucket = "missing"}, "/", [](const PrefixUsage&) { FAIL(); });
  EXPECT_TRUE(total.error);
}

// Counts what a listing plans.
class PlanCount : public EntryProgress {
 public:
  void Planned(int64_t entries, int64_t) override { planned += entries; }
  void PlanEnded() override { ++ended; }
  void Finished(int64_t) override {}
  int64_t planned = 0;
  int ended = 0;
};

// A range lists only its own keys, each once: the first request carries the
// marker just before the range and none follows the page holding its end.
// Ranges cut at any boundaries visit every key of the whole listing once.
TEST(ForEachSelectedKeyTest, RangesListOnlyTheirOwnPages) {
  FakeS3 fake;
  std::vector<std::string> keys;
  keys.reserve(2406);
  for (int i = 0; i < 2400; ++i) keys.push_back(fmt::format("p/{:04}", i));
  for (const char* k : {"p/", "p/0100/x", "p/\xC3\xA9t\xC3\xA9", "p/\xE6\x97\xA5", "q/0001", "o"}) {
    keys.emplace_back(k);
  }
  for (const std::string& k : keys) fake.Store("b", k, "x");
  std::sort(keys.begin(), keys.end());
  auto audit = log::Logger::Open("null");
  ASSERT_TRUE(audit.ok());

  // Each listing runs as a plain loop (one job) and with pages asked for
  // ahead (eight): both ask for the same pages.
  int jobs = 1;
  auto list = [&](const std::string& prefix, const KeyRange& range, std::vector<std::string>* seen,
                  std::vector<std::string>* markers) {
    FilterBuild built = NewFilterWithPrefix(prefix, {}, {}, range);
    EXPECT_TRUE(built.ok());
    const size_t before = fake.calls().size();
    const size_t seen_before = seen->size();
    PlanCount plan;
    Budget budget(jobs);
    const Notes notes;
    Error err = ForEachSelectedKey({fake, budget, *audit.value, notes, plan}, "b", *built.filter,
                                   [&](const std::string& key) {
                                     seen->push_back(key);
                                     return Error();
                                   });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(plan.ended, 1);
    EXPECT_EQ(plan.planned, static_cast<int64_t>(seen->size() - seen_before));
    for (size_t i = before; i < fake.calls().size(); ++i) {
      EXPECT_EQ(fake.calls()[i].max_keys, 100);
      markers->push_back(fake.calls()[i].marker.value_or("<unset>"));
    }
  };

  for (int j : {1, 8}) {
    jobs = j;
    SCOPED_TRACE(fmt::format("{} jobs", jobs));
    struct Case {
      const char* prefix;
      const char* from;
      const char* to;
    } cases[] = {
        {"", "", ""},        {"p/", "", "0005"},     {"p/", "0100", "0101"},
        {"p/", "1500", ""},  {"p/", "0999", "2000"}, {"p/", "\xC3\xA9", ""},
        {"", "p/2399", "q"}, {"q/", "", ""},         {"p/", "0100/", "0100/y"},
    };
    for (const Case& c : cases) {
      const std::string label = std::string(c.prefix) + "[" + c.from + ", " + c.to + ")";
      const std::string prefix = c.prefix;
      const KeyRange range{.from = c.from, .to = c.to};
      const std::string marker = range.from.empty() ? "" : MarkerBefore(prefix + range.from);
      // What the service lists after the marker up to the first key past the
      // end, which is the last one a range needs to see.
      std::vector<std::string> want;
      size_t served = 0;
      for (const std::string& k : keys) {
        if (k.compare(0, prefix.size(), prefix) != 0 || k <= marker) continue;
        ++served;
        const std::string_view name = std::string_view(k).substr(prefix.size());
        if (range.PastEnd(name)) break;
        if (range.Contains(name)) want.push_back(k);
      }
      std::vector<std::string> seen, markers;
      list(prefix, range, &seen, &markers);
      EXPECT_EQ(seen, want) << label;
      ASSERT_FALSE(markers.empty()) << label;
      EXPECT_EQ(markers.front(), marker) << label;
      EXPECT_EQ(markers.size(), std::max<size_t>(1, (served + 99) / 100)) << label;
    }

    // Eight ranges cut at arbitrary boundaries, the first and last open.
    const std::vector<std::string> cuts = {"",     "0", "0100/",    "0777", "1",
                                           "1999", "2", "\xC3\xA9", "\xE6", ""};
    std::vector<std::string> all;
    int requests = 0;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      std::vector<std::string> markers;
      list("p/", {.from = cuts[i], .to = cuts[i + 1]}, &all, &markers);
      requests += static_cast<int>(markers.size());
    }
    std::vector<std::string> whole, whole_markers;
    list("p/", {}, &whole, &whole_markers);
    EXPECT_EQ(all, whole);  // in order, so no key twice
    EXPECT_LE(requests, static_cast<int>(whole_markers.size()) + static_cast<int>(cuts.size()) - 1);
  }
}

// The head start is the listing's first page (asked for once, at the same
// time as another request), and each following page is asked for before the
// keys of the page ahead of it have all been visited.
TEST(ForEachSelectedKeyTest, PagesTravelAheadOfTheirVisits) {
  FakeS3 fake;
  std::vector<std::string> keys;
  keys.reserve(250);
  for (int i = 0; i < 250; ++i) keys.push_back(fmt::format("k{:03}", i));
  for (const std::string& k : keys) fake.Store("b", k, "x");
  fake.set_delay(std::chrono::milliseconds(30));
  std::mutex mu;
  std::vector<std::string> markers;  // of the listing requests, as they came
  fake.AddRule([&](const FakeS3::Call& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (c.op == "ListObjects") markers.push_back(c.marker.value_or("<unset>"));
    return Error();
  });
  auto asked = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return markers.size();
  };
  auto audit = log::Logger::Open("null");
  ASSERT_TRUE(audit.ok());
  FilterBuild built = NewFilterWithPrefix("", {}, {}, {});
  ASSERT_TRUE(built.ok());
  Budget budget(8);
  const Notes notes;
  PlanCount plan;

  ListingHeadStart head(fake, budget, SelectedKeysListing("b", *built.filter));
  ASSERT_NE(head.page(), nullptr);
  s3::HeadBucketOutput checked;
  ASSERT_FALSE(fake.HeadBucket({.Bucket = "b"}, &checked));
  EXPECT_EQ(fake.max_in_flight(), 2);  // the check and the first page travelled together

  std::vector<std::string> seen;
  std::vector<size_t> asked_at_page_end;
  Error err = ForEachSelectedKey(
      {fake, budget, *audit.value, notes, plan}, "b", *built.filter,
      [&](const std::string& key) {
        seen.push_back(key);
        if (key == "k099" || key == "k199") {
          const size_t want = key == "k099" ? 2 : 3;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (asked() < want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          asked_at_page_end.push_back(asked());
        }
        return Error();
      },
      head.page());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(asked_at_page_end, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(markers, (std::vector<std::string>{"", "k099", "k199"}));
  EXPECT_EQ(budget.LiveThreads(), 0);
}

}  // namespace
}  // namespace lumo
