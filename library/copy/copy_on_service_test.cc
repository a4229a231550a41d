// Tests of the service-to-service copy engine against the in-memory service.
#include "library/copy/copy_on_service.h"

#include <fmt/format.h>

#include "library/testing/engine_fixture.h"
#include "platform/testing/same_error.h"

namespace lumo {
namespace {

using RemoteCopyTest = EngineTest;

// Each case copies one named object and reads the last recorded call, so the source, the
// destination key and the audit line are checked as they were sent.
TEST_F(RemoteCopyTest, OneObjectKeyRules) {
  struct Case {
    const char* srckey;
    const char* dstkey;
    const char* key;
  } cases[] = {
      {"a b/c.txt", "", "a b/c.txt"},  // the source key, space and all
      {"x", "dir/", "dir/"},           // exactly the key, trailing "/" kept
      {"x", "y.html", "y.html"},
  };
  s3_.Store("src", "a b/c.txt", "1");
  s3_.Store("src", "x", "2");
  s3_.AddBucket("dst");
  for (const Case& c : cases) {
    // The filter skips every name: a named object is copied all the same.
    const Error r = CopyOnService(
        Engines(),
        {.source = {"src", c.srckey}, .destination = {"dst", c.dstkey}, .filter = all_.get()});
    EXPECT_FALSE(r) << c.srckey << ": " << r.message();
    const FakeS3::Call& call = s3_.calls().back();
    EXPECT_EQ(call.op, "CopyObject") << c.srckey;
    EXPECT_EQ(call.copy_source, "/src/" + std::string(c.srckey)) << c.srckey;
    EXPECT_EQ(call.bucket, "dst") << c.srckey;
    EXPECT_EQ(call.key, c.key) << c.srckey;
    // The requests set no mime, and even "y.html" goes out with the general binary type.
    EXPECT_EQ(call.content_type, "application/octet-stream") << c.srckey;
    EXPECT_EQ(AuditLines().back(), "[INFO] - copy(lumo://src/" + std::string(c.srckey) +
                                       ", lumo://dst/" + c.key + "): OK!")
        << c.srckey;
  }
  EXPECT_EQ(s3_.Keys("dst"), (std::vector<std::string>{"a b/c.txt", "dir/", "y.html"}));
  // Three copies make three calls: a named object is neither looked up nor listed first.
  EXPECT_EQ(s3_.calls().size(), 3u);
}

// The refusal must come before any work, so both the recorded calls and the audit log have to be
// empty.
TEST_F(RemoteCopyTest, BucketToKeyedLocationIsRefused) {
  s3_.Store("src", "x", "1");
  const Error r = CopyOnService(
      Engines(), {.source = {"src", ""}, .destination = {"dst", "k/"}, .filter = none_.get()});
  EXPECT_EQ(r.message(), "lumo://src is a bucket and lumo://dst/k/ is an object (not copied).");
  EXPECT_TRUE(s3_.calls().empty());
  EXPECT_TRUE(AuditLines().empty());
}

TEST_F(RemoteCopyTest, BucketWithPrefixAndExcludeInPages) {
  std::vector<std::string> want;
  // Every tenth key ends in ".tmp", so 25 of the 250 are excluded and 225 are expected. The
  // zero-padded numbers make the order of creation the sorted order too, so want can be compared
  // with Keys directly.
  for (int i = 0; i < 250; ++i) {
    const std::string key = fmt::format("photos/{:03}{}", i, i % 10 == 0 ? ".tmp" : ".jpg");
    s3_.Store("src", key, key);
    if (i % 10 != 0) want.push_back(key);
  }
  // This key lies outside the prefix and must not turn up in the destination.
  s3_.Store("src", "zz/other", "o");
  s3_.AddBucket("dst");
  auto filter = MakeFilter("photos/", {}, {"\\.tmp$"});
  const Error r = CopyOnService(
      Engines(), {.source = {"src", ""}, .destination = {"dst", ""}, .filter = filter.get()});
  EXPECT_FALSE(r) << r.message();
  EXPECT_EQ(s3_.Keys("dst"), want);

  std::vector<std::string> markers;
  for (const FakeS3::Call& c : s3_.calls()) {
    if (c.op != "ListObjects") continue;
    EXPECT_EQ(c.max_keys, 100);
    EXPECT_EQ(c.prefix, "photos/");
    markers.push_back(c.marker.value_or("<unset>"));
  }
  // The 250 keys take three pages of 100, 100 and 50, each starting after the last key of the page
  // before. Excluded keys still count towards a page, which is why the markers fall on 099 and
  // 199.
  EXPECT_EQ(markers, (std::vector<std::string>{"", "photos/099.jpg", "photos/199.jpg"}));
  std::vector<std::string> pages;
  for (const std::string& line : AuditLines()) {
    if (line.find("NextMarker") != std::string::npos) pages.push_back(line);
  }
  // Three pages leave two lines, because the last page is not truncated and has no marker to
  // report.
  EXPECT_EQ(pages, (std::vector<std::string>{
                       "[INFO] - OK! {NextMarker: photos/099.jpg, IsTruncated: true}",
                       "[INFO] - OK! {NextMarker: photos/199.jpg, IsTruncated: true}",
                   }));
}

TEST_F(RemoteCopyTest, NextMarkerOfTheServiceIsFollowed) {
  for (int i = 0; i < 150; ++i) s3_.Store("src", fmt::format("k{:03}", i), "");
  s3_.AddBucket("dst");
  s3_.set_next_marker_always(true);
  // The first page ends at k099, but the hook moves its marker to k120. An engine that resumed
  // from the last key it saw would ask for k099 instead.
  s3_.set_list_hook([](const s3::ListObjectsInput&, s3::ListObjectsOutput* out) {
    // A service whose marker differs from the last key still leads the way.
    if (out->NextMarker) out->NextMarker = "k120";
  });
  const Error r = CopyOnService(
      Engines(), {.source = {"src", ""}, .destination = {"dst", ""}, .filter = none_.get()});
  EXPECT_FALSE(r) << r.message();
  std::vector<std::string> markers;
  for (const FakeS3::Call& c : s3_.calls()) {
    if (c.op == "ListObjects") markers.push_back(*c.marker);
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"", "k120"}));
  // Two listings, 100 copies from the first page and 29 from the second, k121 to k149. The 21 keys
  // from k100 to k120 are passed over, which shows that the marker was obeyed.
  EXPECT_EQ(s3_.calls().size(), 2u + 100u + 29u);
}

// The middle one of three objects is refused, so the test sees a success before the failure and
// would see any copy attempted after it.
TEST_F(RemoteCopyTest, BucketCopyStopsAtTheFirstRefusedObject) {
  for (const char* key : {"a", "b", "c"}) s3_.Store("src", key, key);
  s3_.AddBucket("dst");
  const Error denied = FakeS3::ServiceError("AccessDenied", "Access Denied", 403);
  s3_.FailOn("CopyObject", "b", denied);
  const Error r = CopyOnService(
      Engines(), {.source = {"src", ""}, .destination = {"dst", ""}, .filter = none_.get()});
  EXPECT_TRUE(SameError(r, denied)) << r.message();
  // The two copies are "a" and the refused "b"; "c" is never requested.
  EXPECT_EQ(s3_.Ops(), (std::vector<std::string>{"ListObjects", "CopyObject", "CopyObject"}));
  EXPECT_EQ(s3_.Keys("dst"), std::vector<std::string>{"a"});
  // The failed copy is audited with its two locations, after the line of the copy that succeeded.
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{
                              "[INFO] - copy(lumo://src/a, lumo://dst/a): OK!",
                              "[ERROR] - copy(lumo://src/b, lumo://dst/b): AccessDenied: Access "
                              "Denied (status code 403, request id FAKE)",
                          }));
}

TEST_F(RemoteCopyTest, ListingFailureIsReturned) {
  s3_.Store("src", "a", "1");
  s3_.AddBucket("dst");
  const Error down =
      FakeS3::ServiceError("InternalError", "We encountered an internal error.", 500);
  // The failure is registered under an empty key, since a listing names no object.
  s3_.FailOn("ListObjects", "", down);
  const Error r = CopyOnService(
      Engines(), {.source = {"src", ""}, .destination = {"dst", ""}, .filter = none_.get()});
  EXPECT_TRUE(SameError(r, down)) << r.message();
  // The failed listing is the only request: "a" is not copied although it exists, and no audit
  // line is written.
  EXPECT_EQ(s3_.Ops(), std::vector<std::string>{"ListObjects"});
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace
}  // namespace lumo
