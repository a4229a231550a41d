// Tests of sync: the walk of two sorted streams and its verdicts, the names
// each side gives, and runs against the in-memory service.
#include "library/sync/sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/filter.h"
#include "library/sync/entries.h"
#include "library/testing/engine_fixture.h"
#include "library/transfer/transfer_pool.h"
#include "platform/s3/crypto.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Entries given from a list, in the order given.
class ListStream : public EntryStream {
 public:
  // The list is kept as given, with no sort and no check, which is what lets a test feed the walk
  // a side that is out of order.
  explicit ListStream(std::vector<SyncEntry> entries) : entries_(std::move(entries)) {}
  Result<bool> Next(SyncEntry* entry) override {
    // The end is a plain false, not an error, and leaves *entry untouched. next_ no longer moves
    // then, so further calls give false again.
    if (next_ == entries_.size()) return false;
    *entry = entries_[next_++];
    return true;
  }

 private:
  std::vector<SyncEntry> entries_;
  size_t next_ = 0;
};

// The switch has no default label, so a compiler that checks switches over enums can point at a
// verdict added later. The "?" is reached only by a value outside the four cases.
const char* VerdictName(SyncVerdict v) {
  switch (v) {
    case SyncVerdict::kTransfer:
      return "transfer";
    case SyncVerdict::kUnchanged:
      return "unchanged";
    case SyncVerdict::kCheckContent:
      return "check";
    case SyncVerdict::kDestOnly:
      return "dest-only";
  }
  return "?";
}

// "name:verdict" for every name the walk visits, in order.
Result<std::vector<std::string>> Verdicts(std::vector<SyncEntry> src, std::vector<SyncEntry> dst,
                                          bool checksum, const FilterFunc& filter) {
  ListStream s(std::move(src)), d(std::move(dst));
  std::vector<std::string> out;
  // The walk passes null for the side that lacks the name, so the name is taken from whichever
  // entry is there. CompareEntries gets the same two pointers, source first, and has to tell the
  // one-sided cases from them.
  Error err = MergeEntryStreams(s, d, filter, [&](const SyncEntry* a, const SyncEntry* b) {
    out.push_back((a ? a->name : b->name) + ":" + VerdictName(CompareEntries(a, b, checksum)));
    return Error();
  });
  // After a failed walk the names gathered so far are dropped. A test that wants to see how far
  // the walk came calls MergeEntryStreams itself, as the one on unsorted sides does.
  if (err) return err;
  return out;
}

// Adds nothing to the engine fixture; it gives these tests their own suite name, with s3_, root_,
// tmp_ and none_ coming from the base.
class SyncTest : public EngineTest {};

// Entries read name, size, time, ETag. Without checksum, equal sizes leave the time to decide, and
// only a newer source is transferred: 11 against 10 goes, 10 against 11 stays. In the interleaved
// case "a" ends where "a-" goes on, so it sorts first, and only "b/c" meets a partner.
TEST_F(SyncTest, MergeGivesEachNameItsVerdict) {
  struct Case {
    const char* label;
    std::vector<SyncEntry> src, dst;
    // When set, the time no longer counts: entries of equal size give "check" even if the source
    // is newer. Differing sizes still give "transfer" at once, since no content check could make
    // them equal.
    bool checksum;
    std::vector<std::string> want;
  } cases[] = {
      {"only left", {{"a", 1, 10, ""}}, {}, false, {"a:transfer"}},
      {"only right", {}, {{"a", 1, 10, ""}}, false, {"a:dest-only"}},
      {"both equal", {{"a", 1, 10, ""}}, {{"a", 1, 10, ""}}, false, {"a:unchanged"}},
      {"size differs", {{"a", 1, 10, ""}}, {{"a", 2, 99, ""}}, false, {"a:transfer"}},
      {"newer left", {{"a", 1, 11, ""}}, {{"a", 1, 10, ""}}, false, {"a:transfer"}},
      {"newer right", {{"a", 1, 10, ""}}, {{"a", 1, 11, ""}}, false, {"a:unchanged"}},
      {"checksum, same size", {{"a", 1, 11, ""}}, {{"a", 1, 10, ""}}, true, {"a:check"}},
      {"checksum, size differs", {{"a", 1, 10, ""}}, {{"a", 2, 10, ""}}, true, {"a:transfer"}},
      {"interleaved",
       {{"a", 1, 1, ""}, {"b/c", 1, 1, ""}, {"d", 1, 1, ""}},
       {{"a-", 1, 1, ""}, {"b/c", 1, 1, ""}, {"e", 1, 1, ""}},
       false,
       {"a:transfer", "a-:dest-only", "b/c:unchanged", "d:transfer", "e:dest-only"}},
  };
  for (const Case& c : cases) {
    auto got = Verdicts(c.src, c.dst, c.checksum, *none_);
    ASSERT_FALSE(got.error) << c.label << ": " << got.error.message();
    EXPECT_EQ(got.value, c.want) << c.label;
  }
}

TEST_F(SyncTest, FilterSelectsOnBothSidesSoExcludedDestinationEntriesAreNeverVisited) {
  // "keep.log" matches both lists and is still visited, so the first list wins over the second.
  // "c.txt" matches neither and passes too.
  auto filter = MakeFilter("", {"keep\\.log$"}, {"\\.log$"});
  auto got = Verdicts({{"a.log", 1, 1, ""}, {"keep.log", 1, 1, ""}},
                      {{"b.log", 1, 1, ""}, {"c.txt", 1, 1, ""}}, false, *filter);
  ASSERT_FALSE(got.error) << got.error.message();
  // Had "b.log" come out as dest-only, a run with delete_extra would take an excluded object for
  // one to remove.
  EXPECT_EQ(got.value, (std::vector<std::string>{"c.txt:dest-only", "keep.log:transfer"}));
}

TEST_F(SyncTest, SideOutOfOrderStopsTheWalkAtThatEntry) {
  // The same lists are tried with the unsorted one on either side, since a disorder in either
  // could make a name look missing from the other.
  for (bool bad_source : {true, false}) {
    std::vector<SyncEntry> sorted = {{"a", 1, 1, ""}, {"c", 1, 1, ""}};
    std::vector<SyncEntry> unsorted = {{"b", 1, 1, ""}, {"a", 1, 1, ""}, {"z", 1, 1, ""}};
    ListStream s(bad_source ? unsorted : sorted), d(bad_source ? sorted : unsorted);
    std::vector<std::string> seen;
    // With "a", "c" against "b", "a", "z", the walk visits "a", then "b", and on moving the
    // unsorted side forward meets "a" again. It stops there, so neither "c" nor "z" reaches the
    // callback.
    Error err = MergeEntryStreams(s, d, *none_, [&](const SyncEntry* a, const SyncEntry* b) {
      seen.push_back(a ? a->name : b->name);
      return Error();
    });
    ASSERT_TRUE(err) << bad_source;
    EXPECT_NE(err.message().find("out of order"), std::string::npos) << err.message();
    // Nothing past the entry out of order ("a" after "b") is compared.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"})) << "bad source: " << bad_source;
  }
}

// Names as keys sort them: "a-c" and "a.txt" come before "a/b" although the
// directory "a" sorts before them by its own name.
TEST_F(SyncTest, LocalTreeGivesRegularFilesInKeyOrderWithoutFollowingLinks) {
  // The bytes of '-' (0x2D) and '.' (0x2E) come just before '/' (0x2F), hence the order "a-c",
  // "a.txt", "a/b". A walk that sorted each directory by its bare name would give "a/b" first and
  // break the merge with a listing.
  Write("a/b", "12");
  Write("a-c", "1");
  Write("a.txt", "");
  Write("b/d/e", "123");
  fs::create_directory(tmp_ + "/outside");
  Write("../outside/secret", "s");
  // Following this link would add "b/link/secret" to the list.
  fs::create_directory_symlink(tmp_ + "/outside", Path("b/link"));
  // This link leads to a regular file inside the tree, and is left out all the same: "c" is not
  // among the expected names.
  fs::create_symlink(Path("a-c"), Path("c"));
  mkfifo(Path("fifo").c_str(), 0600);
  struct stat st;
  ASSERT_EQ(stat(Path("a/b").c_str(), &st), 0);

  // The byte 0xFF occurs in no valid UTF-8. It also checks that names compare as unsigned bytes:
  // as a signed char it would sort before the "d" of "b/d/e" instead of after it.
  Write("b/\xff.txt", "x");
  Write("b/.partial~999999999~e.AbC123", "a killed download");

  LocalTreeStream stream(root_, false);
  std::vector<std::pair<std::string, int64_t>> got;
  std::vector<std::string> unsendable;
  SyncEntry e;
  for (;;) {
    Result<bool> more = stream.Next(&e);
    ASSERT_FALSE(more.error) << more.error.message();
    if (!more.value) break;
    got.emplace_back(e.name, e.size);
    // An entry that can be sent has an empty reason here. The others still come through the stream
    // in their sorted place, so that a caller can report them.
    if (!e.unsendable.empty()) unsendable.push_back(e.name + ": " + e.unsendable);
    if (e.name == "a/b") {
      EXPECT_EQ(e.mtime, st.st_mtim.tv_sec);
    }
  }
  // The fifo and the name that is not UTF-8 are given, to be reported; the
  // temporary file of a download is not.
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, int64_t>>{
          {"a-c", 1}, {"a.txt", 0}, {"a/b", 2}, {"b/d/e", 3}, {"b/\xff.txt", 1}, {"fifo", 0}}));
  EXPECT_EQ(unsendable, (std::vector<std::string>{
                            "b/\xff.txt: the name is not valid UTF-8, so no key can hold it",
                            "fifo: a named pipe, not a regular file"}));
}

TEST_F(SyncTest, MissingLocalRootIsEmptyOnlyWhenAllowed) {
  SyncEntry e;
  LocalTreeStream allowed(Path("missing"), true);
  Result<bool> got = allowed.Next(&e);
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.value);
  // The constructor has no way to return the failure, so a missing root shows up at the first
  // Next.
  LocalTreeStream refused(Path("missing"), false);
  EXPECT_TRUE(refused.Next(&e).error);
}

TEST_F(SyncTest, ListingNamesKeysBelowThePrefixAndPassesOverFolderMarkers) {
  // This key equals the prefix, so its name below it would be empty. Neither it nor "p/sub/" may
  // appear among the names.
  s3_.Store("b", "p/", "");
  s3_.Store("b", "p/sub/", "");
  // "pq" shares the first letter but not the slash, so it lies outside the prefix "p/".
  s3_.Store("b", "pq", "x");
  s3_.Store("b", "q", "x");
  // With the two markers this makes 1007 keys below "p/", enough for a second page after the first
  // 1000. The zero padding makes byte order agree with number order, so k0000 comes first and
  // k1004 last.
  for (int i = 0; i < 1005; ++i) s3_.Store("b", fmt::format("p/k{:04}", i), "abc");
  ListingStream stream(s3_, "b", "p/");
  std::vector<std::string> names;
  SyncEntry e;
  for (;;) {
    Result<bool> more = stream.Next(&e);
    ASSERT_FALSE(more.error) << more.error.message();
    if (!more.value) break;
    names.push_back(e.name);
    // A folder marker that slipped through would show here too, as its size is 0.
    EXPECT_EQ(e.size, 3) << e.name;
  }
  ASSERT_EQ(names.size(), 1005u);
  EXPECT_EQ(names.front(), "k0000");
  EXPECT_EQ(names.back(), "k1004");
  std::vector<int64_t> page_sizes;
  for (const auto& call : s3_.calls()) {
    EXPECT_EQ(call.prefix, "p/");
    page_sizes.push_back(call.max_keys.value_or(-1));
  }
  EXPECT_EQ(page_sizes, (std::vector<int64_t>{1000, 1000}));
}

// Quotes are optional and upper-case digits are folded to lower case. Anything that is not 32 hex
// digits, such as a value with a part count or one with a "g" in it, gives an empty string.
TEST_F(SyncTest, PlainMd5OfETag) {
  struct Case {
    const char* etag;
    const char* want;
  } cases[] = {
      {"\"900150983cd24fb0d6963f7d28e17f72\"", "900150983cd24fb0d6963f7d28e17f72"},
      {"900150983CD24FB0D6963F7D28E17F72", "900150983cd24fb0d6963f7d28e17f72"},
      {"\"900150983cd24fb0d6963f7d28e17f72-2\"", ""},  // multipart
      {"\"900150983cd24fb0d6963f7d28e17f7g\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainMd5OfETag(c.etag), c.want) << c.etag;
}

TEST_F(SyncTest, ContentDecidesByMd5AndByPartDigestsForMultipartETags) {
  Write("f", "abc");
  const SyncSide local{true, root_, "", ""};
  const SyncSide remote{false, "", "b", ""};
  const SyncEntry file{"f", 3, 1, ""};
  struct Case {
    const char* etag;
    bool same;
  } cases[] = {
      {"\"900150983cd24fb0d6963f7d28e17f72\"", true},    // MD5 of "abc"
      {"\"00000000000000000000000000000000\"", false},   // another content
      {"\"00000000000000000000000000000000-3\"", true},  // no part size fits: size alone
      {"\"af5da9f45af7a300e3aded972f8ff687-1\"", true},  // MD5 of the MD5 of "abc", one part
      {"\"00000000000000000000000000000000-1\"", false},
  };
  // A mismatch counts only where the digest could be recomputed. Three bytes sent as one part can
  // be, so the zero digest with "-1" means different content; with "-3" no part size fits, nothing
  // can be compared, and the equal sizes decide.
  for (const Case& c : cases) {
    const SyncEntry object{"f", 3, 1, c.etag};
    // The file and the object swap places, as the answer must not depend on which side is the
    // source.
    for (bool upload : {true, false}) {
      Result<bool> got = upload ? SameContent(local, file, remote, object, TransferSizes())
                                : SameContent(remote, object, local, file, TransferSizes());
      ASSERT_FALSE(got.error) << got.error.message();
      EXPECT_EQ(got.value, c.same) << c.etag << (upload ? " up" : " down");
    }
  }
}

TEST_F(SyncTest, OverlappingSidesAreRefused) {
  // Only "d" and "d/sub" exist. "d/sub/new/deeper", "d2" and "d/subway" are never made, so those
  // rows are judged by the path they would have.
  fs::create_directories(Path("d/sub"));
  fs::create_directory_symlink(Path("d"), Path("link"));
  auto remote = [](const char* bucket, const char* prefix) {
    return SyncSide{.bucket = bucket, .prefix = prefix};
  };
  auto local = [this](const std::string& rel) { return SyncSide{.local = true, .dir = Path(rel)}; };
  struct Case {
    SyncSide src, dst;
    // Holding goes by whole path parts: "d/subway" begins with the text "d/sub" but is not inside
    // it, and the closing slash keeps "a/" apart from "ab/".
    bool overlap;
  } cases[] = {
      {remote("b", "a/"), remote("b", ""), true},
      {remote("b", ""), remote("b", "backup/"), true},
      {remote("b", "a/"), remote("b", "a/"), true},
      {remote("b", "a/"), remote("b", "ab/"), false},
      {remote("b", "a/"), remote("c", "a/"), false},
      {remote("b", "a/"), remote("b", "b/"), false},
      {local("d"), local("d/sub"), true},
      {local("d/sub/new/deeper"), local("d"), true},
      {local("link/sub"), local("d"), true},  // through a symbolic link
      {local("d"), local("d2"), false},
      {local("d/sub"), local("d/subway"), false},
      {local("d"), remote("b", ""), false},
  };
  for (const Case& c : cases) {
    Error err = CheckSidesApart(c.src, c.dst);
    EXPECT_EQ(static_cast<bool>(err), c.overlap) << c.src.Text() << " " << c.dst.Text();
    if (err) {
      EXPECT_NE(err.message().find("overlap: one holds the other"), std::string::npos);
    }
  }
}

// One run per number of jobs: an upload with --delete where one upload fails
// transfers the rest, reports the failure and deletes nothing.
TEST_F(SyncTest, FailedTransferWithholdsEveryDeletion) {
  // One job runs the uploads in turn, four let them overlap; the outcome must be the same.
  for (int jobs : {1, 4}) {
    // A fresh service drops the objects, the failure rule and the recorded calls of the round
    // before.
    s3_ = FakeS3();
    // The source has no "old", so this is the one object that delete_extra would remove.
    s3_.Store("b", "p/old", "gone");
    s3_.Store("b", "p/same", "12");
    Write("src/a", "a");
    Write("src/bad", "b");
    Write("src/c", "c");
    Write("src/same", "12");
    s3_.FailOn("PutObject", "p/bad", FakeS3::ServiceError("InternalError", "boom", 500));
    std::vector<std::string> notes;
    // Notes may come from several transfers at once, so the vector is filled under a lock.
    std::mutex mu;
    SyncCounts counts;
    SyncOptions options;
    options.delete_extra = true;
    Budget budget(jobs);
    MeterProgress progress(nullptr);
    const Notes kept([&](const Note& n) {
      std::lock_guard<std::mutex> lock(mu);
      notes.push_back(n.text);
    });
    Error err = RunSync({s3_, budget, *audit_, kept, progress},
                        {.src = {true, Path("src"), "", ""},
                         .dst = {false, "", "b", "p/"},
                         .filter = none_.get(),
                         .options = options},
                        &counts);
    ASSERT_TRUE(err) << jobs;
    EXPECT_EQ(err.message(), "1 entry was not synced");
    EXPECT_EQ(s3_.Keys("b"), (std::vector<std::string>{"p/a", "p/c", "p/old", "p/same"}))
        << "jobs " << jobs;
    // The stored "same" is older than the file: it goes too.
    EXPECT_EQ(
        (std::vector<int64_t>{counts.transferred, counts.unchanged, counts.deleted, counts.failed}),
        (std::vector<int64_t>{3, 0, 0, 1}))
        << "jobs " << jobs;
    // The failed upload is noted first. The note on deletions can only follow once all transfers
    // have ended, which fixes the order even with four jobs.
    ASSERT_EQ(notes.size(), 2u) << jobs;
    EXPECT_NE(notes[0].find("copy(" + Path("src/bad") + ", lumo://b/p/bad): InternalError"),
              std::string::npos)
        << notes[0];
    EXPECT_EQ(notes[1], "Nothing deleted: 1 entry of lumo://b/p/ kept after the failure");
    fs::remove_all(Path("src"));
  }
}

// A ranged run with --delete moves and deletes only inside its range, on
// either kind of source, and its listings begin at the range.
TEST_F(SyncTest, RangedRunWithDeleteStaysInsideItsRange) {
  for (bool local : {true, false}) {
    const std::string label = local ? "from a directory" : "from a bucket";
    s3_ = FakeS3();
    // The last name begins with byte 0xC3 and so sorts after "c", outside the range, if bytes
    // compare as unsigned.
    for (const char* name : {"a", "b/1", "b/2", "c", "\xC3\xA9"}) {
      if (local) {
        Write(std::string("src/") + name, name);
      } else {
        s3_.Store("s", std::string("q/") + name, name);
      }
    }
    for (const char* name : {"a.old", "b/0.old", "bz.old", "d.old"}) {
      s3_.Store("b", std::string("p/") + name, "x");
    }
    // The lower bound is inside the range and the upper one is not. "a" sorts before "a." and "c"
    // is the end itself, so only "b/1" and "b/2" move; "a.old", "b/0.old" and "bz.old" are
    // removed, while "d.old" lies beyond and stays.
    FilterBuild built = NewFilterWithPrefix("", {}, {}, {.from = "a.", .to = "c"});
    ASSERT_TRUE(built.ok());
    SyncOptions options;
    options.delete_extra = true;
    SyncCounts counts;
    const SyncSide src =
        local ? SyncSide{true, Path("src"), "", ""} : SyncSide{false, "", "s", "q/"};
    Error err = RunSync(Engines(),
                        {.src = src,
                         .dst = {false, "", "b", "p/"},
                         .filter = built.filter.get(),
                         .options = options},
                        &counts);
    ASSERT_FALSE(err) << label << ": " << err.message();
    EXPECT_EQ(s3_.Keys("b"), (std::vector<std::string>{"p/b/1", "p/b/2", "p/d.old"})) << label;
    EXPECT_EQ((std::vector<int64_t>{counts.transferred, counts.deleted}),
              (std::vector<int64_t>{2, 3}))
        << label;
    std::vector<std::string> markers;
    for (const FakeS3::Call& c : s3_.calls()) {
      if (c.op == "ListObjects")
        markers.push_back(c.prefix.value_or("") + " " + c.marker.value_or("<unset>"));
    }
    // A listing starts strictly after its marker, so a marker of "a." would skip a key of just
    // that name. The marker therefore sits right below it: '-' is the byte before '.', followed by
    // U+10FFFF, the highest code point, to pass over other names that begin with "a-".
    std::vector<std::string> want = {"p/ p/a-\xF4\x8F\xBF\xBF"};
    // Only a bucket source is listed by request; a directory adds no ListObjects call.
    if (!local) want.insert(want.begin(), "q/ q/a-\xF4\x8F\xBF\xBF");
    std::sort(markers.begin(), markers.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(markers, want) << label;
    fs::remove_all(Path("src"));
  }
}

// A listing that fails or cannot go on after a first page of candidates for
// deletion: the run fails and deletes nothing.
TEST_F(SyncTest, BrokenListingDeletesNothing) {
  struct Case {
    const char* label;
    bool stall;  // the second page is truncated and empty; else its request fails
  } cases[] = {{"second page fails", false}, {"second page does not advance", true}};
  for (const Case& c : cases) {
    s3_ = FakeS3();
    // One key more than a page of 1000, so the run has to ask for a second page.
    for (int i = 0; i < 1001; ++i) s3_.Store("b", fmt::format("k{:04}", i), "x");
    if (c.stall) {
      s3_.set_list_hook([](const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) {
        // A marker is set only on requests after the first, so the first page arrives whole and
        // its 1000 keys are already known when the listing breaks.
        if (!in.Marker.value_or("").empty()) {
          out->Contents.clear();
          // Truncated but empty: there is no last key to go on from, so a loop that trusted the
          // flag alone would ask for the same page forever.
          out->IsTruncated = true;
        }
      });
    } else {
      s3_.AddRule([](const FakeS3::Call& call) {
        return call.op == "ListObjects" && !call.marker.value_or("").empty()
                   ? FakeS3::ServiceError("InternalError", "boom", 500)
                   : Error();
      });
    }
    // With nothing in the source, every object listed is a candidate for deletion.
    fs::create_directories(Path("empty"));
    SyncOptions options;
    options.delete_extra = true;
    SyncCounts counts;
    Error err = RunSync(Engines(4),
                        {.src = {true, Path("empty"), "", ""},
                         .dst = {false, "", "b", ""},
                         .filter = none_.get(),
                         .options = options},
                        &counts);
    EXPECT_TRUE(err) << c.label;
    EXPECT_EQ(s3_.Keys("b").size(), 1001u) << c.label;
    // Stricter than counting the keys: not even a removal that failed may have been sent.
    for (const auto& op : s3_.Ops()) EXPECT_EQ(op, "ListObjects") << c.label;
  }
}

// Keys that climb out, or reach through a link inside the directory, are
// never written; the rest arrive with the object's time.
TEST_F(SyncTest, DownloadWritesNothingOutsideTheDirectory) {
  fs::create_directory(tmp_ + "/outside");
  fs::create_directory(Path("dst"));
  fs::create_directory_symlink(tmp_ + "/outside", Path("dst/link"));
  // The first four keys must each fail: two climb with "..", one is absolute, and "link/x" would
  // land in the outside directory through the link. "ok" is the one transfer, and "dir/" is a
  // folder marker, passed over without counting as a failure.
  for (const char* key : {"../escape", "a/../../escape", "/abs", "link/x", "ok", "dir/"}) {
    s3_.Store("b", key, "data");
  }
  SyncCounts counts;
  SyncOptions options;
  options.delete_extra = true;
  Error err = RunSync(Engines(),
                      {.src = {false, "", "b", ""},
                       .dst = {true, Path("dst"), "", ""},
                       .filter = none_.get(),
                       .options = options},
                      &counts);
  const std::vector<Note> notes = Noted();
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_empty(tmp_ + "/outside"));
  EXPECT_FALSE(fs::exists(tmp_ + "/escape"));
  // The link survives although no key matches it and delete_extra is set, as the failures withhold
  // every removal.
  EXPECT_EQ(Tree(Path("dst")),
            (std::vector<std::string>{"link -> " + tmp_ + "/outside", "ok=data"}));
  EXPECT_EQ(counts.failed, 4);
  EXPECT_EQ(counts.transferred, 1);
  for (const Note& n : notes) EXPECT_EQ(n.level, Note::Level::kWarning) << n.text;
  SyncEntry listed;
  ListingStream listing(s3_, "b", "");
  // Reads on until "ok" is the current entry, to learn the time the service gives for it. Should
  // the listing end first, the check below fails on the name.
  while (listing.Next(&listed).value && listed.name != "ok") {
  }
  ASSERT_EQ(listed.name, "ok");
  struct stat st;
  ASSERT_EQ(stat(Path("dst/ok").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, listed.mtime) << "the file has the object's time";
}
}  // namespace
}  // namespace lumo
