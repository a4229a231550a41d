// Tests of the location, content type and existence helpers.
#include "library/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/testing/unexpected_api.h"
#include "platform/s3/client.h"
#include "platform/testing/same_error.h"
#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

// An Api that answers HeadBucket, HeadObject and ListObjects from tables and
// records each request as "Op bucket[/key]"; other operations fail the test.
class FakeApi : public UnexpectedApi {
 public:
  // A name without an entry answers success, so a test lists only the requests it wants to fail.
  std::map<std::string, Error> head_errors;  // by "bucket" or "bucket/key"
  // Put on each HeadBucket reply, a failed one included, so a test can tell whether the code under
  // test reads headers beside an error.
  std::vector<std::pair<std::string, std::string>> head_bucket_headers;
  // A default Error counts as success. Once set, ListObjects returns it and leaves the output
  // untouched, whatever list_contents holds.
  Error list_error;
  std::vector<s3::Object> list_contents;
  // Tests compare the whole vector, so an extra, lost or reordered request fails them, not just a
  // wrong answer.
  std::vector<std::string> calls;
  // Stays empty until the first listing, then holds the limit of the latest one.
  std::optional<int64_t> last_max_keys;
  std::optional<std::string> location;  // GetBucketLocation's answer; none: NotImplemented

  // Status 200 and the headers are filled in before the lookup, even when the lookup gives an
  // error; the returned Error alone tells success from failure.
  Error HeadBucket(const s3::HeadBucketInput& in, s3::HeadBucketOutput* out) override {
    calls.push_back("HeadBucket " + in.Bucket);
    out->meta.status_code = 200;
    out->meta.headers = head_bucket_headers;
    return Lookup(in.Bucket);
  }
  // The output is left as it came, so only the Error answers. The key is joined unchanged: bucket
  // "b" and key "k/" look up "b/k/", slash included.
  Error HeadObject(const s3::HeadObjectInput& in, s3::HeadObjectOutput*) override {
    calls.push_back("HeadObject " + in.Bucket + "/" + in.Key);
    return Lookup(in.Bucket + "/" + in.Key);
  }
  Error GetBucketLocation(const s3::GetBucketLocationInput& in,
                          s3::GetBucketLocationOutput* out) override {
    calls.push_back("GetBucketLocation " + in.Bucket);
    // The qualified call runs s3::Api's own version and skips any override in UnexpectedApi. The
    // request is already recorded by then, so calls shows it although no answer was set.
    if (!location) return s3::Api::GetBucketLocation(in, out);
    out->LocationConstraint = location;
    return Error();
  }
  Error ListObjects(const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) override {
    calls.push_back("ListObjects " + in.Bucket);
    last_max_keys = in.MaxKeys;
    if (list_error) return list_error;
    out->Contents = list_contents;
    return Error();
  }

 private:
  // Uses find because operator[] would insert an entry and cannot be called in a const method.
  Error Lookup(const std::string& name) const {
    auto it = head_errors.find(name);
    return it == head_errors.end() ? Error() : it->second;
  }
};

// Carries both the code and the status; the table in OnlyNotFoundMeansAbsent also covers a 404
// whose code is a different one.
Error NotFound() {
  return Error::WithCode("NotFound: Not Found (status code 404)", "NotFound", 404);
}
// Stands for an answer that leaves existence open: the helpers must hand it back as an error and
// never turn it into "absent".
Error Forbidden() {
  return Error::WithCode("Forbidden: Forbidden (status code 403)", "Forbidden", 403);
}

// Accepted rows pin how the key is cut and decoded. In "p%2541" the escape "%25" becomes "%" and
// the "41" after it stays text, giving "p%41"; a second decoding would give "pA". Dot segments and
// doubled slashes survive, since they are part of an object's name.
TEST(ParseLumoUriTest, Table) {
  struct Case {
    const char* in;
    const char* bucket;
    const char* key;
    bool ok;
  } cases[] = {
      {"lumo://photos/2016/a.jpg", "photos", "2016/a.jpg", true},
      {"lumo://photos", "photos", "", true},
      {"lumo://photos/", "photos", "", true},
      {"lumo://photos/dir/", "photos", "dir/", true},
      {"lumo://photos/a%20b", "photos", "a b", true},
      {"lumo://photos/p%2541", "photos", "p%41", true},  // decoded once
      {"lumo://photos/a%3Fb%23c", "photos", "a?b#c", true},
      // Read as a URL these would name another object: refused.
      {"lumo://photos/a?b", "", "", false},
      {"lumo://photos/a#b", "", "", false},
      {"lumo://photos?x", "", "", false},
      {"lumo://photos/50%off.txt", "", "", false},
      {"lumo://photos/a%", "", "", false},
      {"lumo://photos//a", "photos", "/a", true},  // only one leading "/" goes
      {"lumo://photos/./a/../b", "photos", "./a/../b", true},
      {"other://b/k", "b", "k", true},
      {"lumo://photos/a%zz", "", "", false},
      {"lumo://my photos/a", "", "", false},
      {"photos/a", "", "", false},
  };
  // Bucket and key are compared for refused rows too, which proves that a refused text leaves no
  // half-parsed location behind.
  for (const auto& c : cases) {
    Result<Location> r = ParseLocation(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in << ": " << r.error.message();
    EXPECT_EQ(r.value.bucket, c.bucket) << c.in;
    EXPECT_EQ(r.value.key, c.key) << c.in;
  }
  // The full text is compared because it tells the user how to write the key; changing the wording
  // in the library means changing it here.
  EXPECT_EQ(ParseLocation("lumo://b/rm/report?v=2").error.message(),
            "the location \"lumo://b/rm/report?v=2\" holds \"?\", which would end the key there: "
            "write \"?\" in a key as %3F and \"#\" as %23 (or give the key with --key where the "
            "command has it)");
  // The quoted piece is the "%" with the two characters after it, here "%of" out of "50%off.txt".
  EXPECT_EQ(
      ParseLocation("lumo://b/50%off.txt").error.message(),
      "the location \"lumo://b/50%off.txt\" holds \"%of\", which is no escape: write \"%\" in "
      "a key as %25");
}

TEST(ResolveBucketTest, Table) {
  struct Case {
    const char* in;
    const char* want;
    bool ok = true;
  } cases[] = {
      {"photos", "photos"},
      {"  photos\t\n", "photos"},
      {"", ""},
      {"   ", ""},
      {"lumo://photos", "photos"},
      {" lumo://photos/some/key ", "photos"},
      {"lumo://", ""},
      {"LUMO://photos/x", "LUMO://photos/x"},  // the scheme test is case-sensitive
      {"lumo://my photos", "", false},
      {"lumo://photos/a?b", "", false},
      {"other://b/k", "other://b/k"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ResolveBucket(c.in);
    EXPECT_EQ(got.ok(), c.ok) << "[" << c.in << "]";
    EXPECT_EQ(got.value, c.want) << "[" << c.in << "]";
  }
}

TEST(ResolveObjectWithBucketTest, Table) {
  struct Case {
    const char* in;
    const char* bucket;
    const char* key;
    bool ok = true;
  } cases[] = {
      {"lumo://photos/2016/a.jpg", "photos", "2016/a.jpg"},
      {" lumo://photos/dir/ ", "photos", "dir/"},
      {"lumo://photos", "photos", ""},
      {"lumo://photos/a%20b", "photos", "a b"},
      {"lumo://photos/a%20b?x#y", "", "", false},
      {"lumo://photos/a%zz", "", "", false},
      {"lumo://my photos/a", "", "", false},
      {"a//b/./c/", "", "a/b/c"},
      {"/a/../b", "", "/b"},
      {" a.txt\t", "", "a.txt"},
      {"LUMO://photos/x", "", "LUMO:/photos/x"},
      {"", "", ""},
      {"  ", "", ""},
      // Dots: "." names no object; climbing keys and dot-files stay as cleaned.
      {".", "", ""},
      {"./", "", ""},
      {"a/..", "", ""},
      {"..", "", ".."},
      {"../x", "", "../x"},
      {"a/../../x/", "", "../x"},
      {".profile", "", ".profile"},
      {"./dir/.hidden", "", "dir/.hidden"},
      {"/", "", "/"},
      {"/..", "", "/"},
  };
  for (const auto& c : cases) {
    Result<Location> got = ResolveObject(c.in);
    EXPECT_EQ(got.ok(), c.ok) << "[" << c.in << "]";
    EXPECT_EQ(got.value.bucket, c.bucket) << "[" << c.in << "]";
    EXPECT_EQ(got.value.key, c.key) << "[" << c.in << "]";
  }
}

// The dfault column is passed as explicit_type, so a non-empty one beats the extension rather than
// standing in for a missing one. Only the last extension counts ("archive.tar.gz" is gzip), its
// case does not matter, and a dot in a directory name, as in "docs.old/readme", starts no
// extension.
TEST(GuessMIMETypeTest, Table) {
  struct Case {
    const char* key;
    const char* dfault;
    const char* want;
  } cases[] = {
      {"a.jpg", "", "image/jpeg"},
      {"dir/B.JPG", "", "image/jpeg"},
      {"a.jpg", "text/x-mine; v=1", "text/x-mine; v=1"},  // the explicit type wins whole
      {"noext", "application/octet-stream", "application/octet-stream"},
      {"docs.old/readme", "", "application/octet-stream"},
      {"readme", "", "application/octet-stream"},
      {"a.no-such-extension", "", "application/octet-stream"},
      {"trailing.", "", "application/octet-stream"},
      {"dir/", "", "application/octet-stream"},
      {"", "", "application/octet-stream"},
      {"archive.tar.gz", "", "application/gzip"},
      {"server.log", "", "text/plain"},  // the table's "text/plain; charset=utf-8", cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentTypeOf(c.key, c.dfault), c.want) << c.key;
  }
}

// --mime of copy and sync: octet-stream unless asked, the key's type for
// "auto", else the value itself.
TEST(CopyContentTypeTest, Table) {
  // "AUTO" is sent as it stands because the word is matched with its case; only the lower-case
  // "auto" asks for a lookup by extension.
  struct Case {
    const char* key;
    const char* mime;
    const char* want;
  } cases[] = {
      {"site/index.html", "", "application/octet-stream"},
      {"site/index.html", "auto", "text/html"},
      {"css/main.CSS", "auto", "text/css"},
      {"logo.png", "auto", "image/png"},
      {"data.nosuchext", "auto", "application/octet-stream"},
      {"README", "auto", "application/octet-stream"},
      {"dir.d/file", "auto", "application/octet-stream"},
      {"logo.png", "text/plain", "text/plain"},
      {"logo.png", "AUTO", "AUTO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyContentType(c.key, c.mime), c.want) << c.key << " " << c.mime;
  }
}

TEST(IsLocalPathExistTest, FollowsLinks) {
  const TempDir scratch("lumo_location");
  const std::string& dir = scratch.path();
  const std::string file = dir + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  // An ASSERT rather than an EXPECT: it ends the test here, since fclose must not be given a null
  // pointer.
  ASSERT_NE(f, nullptr) << file;
  std::fclose(f);
  ASSERT_EQ(symlink(file.c_str(), (dir + "/good-link").c_str()), 0);
  // The target "gone" is never created, so the link itself exists but following it fails. A check
  // that looked at the link alone would wrongly report true.
  ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);
  // "below-a-file" treats a regular file as a directory, which fails with another errno than a
  // plain missing name, yet must also give false.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {file, true},
      {dir, true},
      {dir + "/", true},
      {dir + "/good-link", true},
      {dir + "/dangling", false},
      {dir + "/missing", false},
      {file + "/below-a-file", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPathExists(c.path), c.want) << c.path;
  }
}

// Only a not-found answer means absent and only a success present; every
// other failure is reported as itself and is neither.
TEST(ExistenceTest, OnlyNotFoundMeansAbsent) {
  // Built from a message alone, without code or status, as when no reply arrived at all.
  const Error network = Error::New("Failed to connect to 127.0.0.1 port 9: Connection refused");
  const Error server = Error::WithCode("InternalError: x", "InternalError", 500);
  // Two flags are needed because absent and failed both carry the value false; only the error
  // tells them apart.
  struct Case {
    const char* label;
    Error err;
    bool exists;
    bool fails;
  } cases[] = {
      {"success", Error(), true, false},
      {"NotFound", NotFound(), false, false},
      {"NoSuchBucket code", Error::WithCode("NoSuchBucket: x", "NoSuchBucket", 404), false, false},
      {"NoSuchKey code", Error::WithCode("NoSuchKey: x", "NoSuchKey", 404), false, false},
      {"404 with another code", Error::WithCode("Gone: x", "Gone", 404), false, false},
      {"Forbidden", Forbidden(), false, true},
      {"server error", server, false, true},
      {"network error", network, false, true},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that calls starts empty and the exact comparison below holds.
    FakeApi api;
    // The same error is set for the bucket and for the object, so one expectation fits all four
    // helpers. The key "k/" ends in a slash to show that it reaches the request unchanged.
    api.head_errors["b"] = c.err;
    api.head_errors["b/k/"] = c.err;
    // The elements of a braced list are evaluated left to right, so the order of the requests
    // compared below is fixed.
    const Result<bool> results[] = {BucketExists(api, "b"), ObjectExists(api, "b", "k/"),
                                    LocationExists(api, "lumo://b"),
                                    LocationExists(api, "lumo://b/k/")};
    for (const Result<bool>& r : results) {
      EXPECT_EQ(r.value, c.exists) << c.label;
      EXPECT_EQ(!r.error.ok(), c.fails) << c.label;
      if (c.fails) {
        EXPECT_TRUE(SameError(r.error, c.err)) << c.label;
      }
    }
    // One request for each helper: neither an absent answer nor a failure leads to a second one.
    EXPECT_EQ(api.calls, (std::vector<std::string>{"HeadBucket b", "HeadObject b/k/",
                                                   "HeadBucket b", "HeadObject b/k/"}))
        << c.label;
  }
}

// "%zz" is no escape, so parsing fails and no request may go out.
TEST(ExistenceTest, UnparsableLocationIsAnError) {
  FakeApi api;
  Result<bool> r = LocationExists(api, "lumo://b/%zz");
  EXPECT_FALSE(r.error.ok());
  EXPECT_TRUE(api.calls.empty());
}

TEST(ParseAndCheckExistLumoUriTest, Table) {
  struct Case {
    const char* uri;
    const char* missing;  // the head request that answers NotFound
    std::vector<std::string> calls;
    Error want;
    const char* bucket;
    const char* key;
  } cases[] = {
      {"lumo://photos", "", {"HeadBucket photos"}, Error(), "photos", ""},
      {"lumo://photos/", "photos", {"HeadBucket photos"}, ErrMissingBucket, "photos", ""},
      {"lumo://photos/dir/", "", {"HeadObject photos/dir/"}, Error(), "photos", "dir/"},
      {"lumo://photos/a", "photos/a", {"HeadObject photos/a"}, ErrMissingObject, "photos", "a"},
      // A missing bucket shows as a missing object: the bucket is not asked.
      {"lumo://photos/a", "photos", {"HeadObject photos/a"}, Error(), "photos", "a"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // An empty missing files the error under "", a name that no request here looks up, so every
    // request of that row succeeds.
    api.head_errors[c.missing] = NotFound();
    Result<Location> r = ParseExistingLocation(api, c.uri);
    EXPECT_TRUE(SameError(r.error, c.want)) << c.uri << ": " << r.error.message();
    EXPECT_EQ(api.calls, c.calls) << c.uri;
    // A location comes only with success, never beside an error.
    const bool found = c.want.ok();
    EXPECT_EQ(r.value.bucket, found ? c.bucket : "") << c.uri;
    EXPECT_EQ(r.value.key, found ? c.key : "") << c.uri;
  }
  // With object and bucket both absent the answer is still the missing object. This fake is reused
  // for the checks below, so its calls pile up and are not compared.
  FakeApi api;
  api.head_errors["photos/a"] = NotFound();
  api.head_errors["photos"] = NotFound();
  EXPECT_TRUE(ErrorIs(ParseExistingLocation(api, "lumo://photos/a").error, ErrMissingObject));
  // A check that failed for another reason is that failure, not a missing object.
  const Error denied = Forbidden();
  api.head_errors["photos/b"] = denied;
  EXPECT_TRUE(SameError(ParseExistingLocation(api, "lumo://photos/b").error, denied));

  // The parser's own message comes through unchanged, and the value is empty as for any refused
  // text.
  Result<Location> bad = ParseExistingLocation(api, "lumo://ph otos/a");
  EXPECT_EQ(bad.error.message(),
            "invalid URL \"lumo://ph otos/a\": invalid character \" \" in authority");
  EXPECT_EQ(bad.value.bucket, "");
  EXPECT_EQ(bad.value.key, "");
}

TEST(IsEmptyBucketTest, TrueOnlyForASuccessfulEmptyListing) {
  FakeApi empty;
  EXPECT_TRUE(BucketIsEmpty(empty, "b"));
  EXPECT_EQ(empty.calls, std::vector<std::string>{"ListObjects b"});
  // A limit of one is enough, since a single key already proves the bucket is not empty.
  EXPECT_EQ(empty.last_max_keys, std::optional<int64_t>(1));

  FakeApi full;
  s3::Object one;
  one.Key = "k";
  full.list_contents = {one};
  EXPECT_FALSE(BucketIsEmpty(full, "b"));

  FakeApi failing;
  // Even a not-found answer gives false: a bucket that could not be listed must not pass for an
  // empty one.
  failing.list_error = NotFound();
  EXPECT_FALSE(BucketIsEmpty(failing, "b"));
}

TEST(ResolveRegionOfBucketTest, ReadsTheRegionHeader) {
  FakeApi api;
  // The lower-case name shows that header names match without regard to case, and the second entry
  // that the first match wins.
  api.head_bucket_headers = {{"x-amz-region", "cn-north-1"}, {"X-Amz-Region", "second"}};
  Result<std::string> r = RegionOfBucket(api, "b");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, "cn-north-1");
  // With the header present, no GetBucketLocation may follow.
  EXPECT_EQ(api.calls, std::vector<std::string>{"HeadBucket b"});

  // Without the header the bucket's location is asked; empty means us-east-1.
  struct Case {
    std::optional<std::string> location;
    const char* want;
    bool ok;
  } cases[] = {
      {"cn-north-1", "cn-north-1", true}, {"", "us-east-1", true}, {std::nullopt, "", false}};
  for (const auto& c : cases) {
    FakeApi bare;
    // An unrelated header, so that the reply has headers but no region. In the row without a
    // location the fake's GetBucketLocation fails, and that error comes back with an empty value.
    bare.head_bucket_headers = {{"Content-Length", "0"}};
    bare.location = c.location;
    r = RegionOfBucket(bare, "b");
    EXPECT_EQ(r.ok(), c.ok) << c.want;
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(bare.calls, (std::vector<std::string>{"HeadBucket b", "GetBucketLocation b"}));
  }

  FakeApi failing;
  const Error err = Forbidden();
  failing.head_errors["b"] = err;
  // The region is offered beside the error on purpose: a failed request must win over a header
  // that could be read.
  failing.head_bucket_headers = {{"X-Amz-Region", "cn-north-1"}};
  r = RegionOfBucket(failing, "b");
  EXPECT_TRUE(SameError(r.error, err));  // the client's error unchanged
  EXPECT_EQ(r.value, "");
}

}  // namespace
}  // namespace lumo
