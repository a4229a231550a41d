// Tests of the download engine against the in-memory service.
#include "library/copy/download.h"

#include <fmt/format.h>

#include <filesystem>

#include "library/testing/engine_fixture.h"
#include "library/transfer/audit.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

using DownloadTest = EngineTest;

// Runs Download against an in-memory service and checks what it leaves behind. Each test stores
// objects in s3_, calls Download with Engines() and a request, then compares the returned error,
// the files below root_, the calls the service recorded and the audit lines. Many of these are
// compared as whole lists, so an extra file, a repeated request or a changed order fails a test as
// surely as a wrong result. The first tests name a single object, the later ones leave the key
// empty to fetch a bucket.
TEST_F(DownloadTest, OneObjectToTheNamedFile) {
  s3_.Store("b", "k/obj", std::string(2500, 'x'));
  // The destination is relative, so the working directory decides where it lands; the audit line
  // is still expected to carry the absolute path.
  fs::current_path(root_);
  // The filter skips every name: a named object is fetched all the same.
  const Error r = Download(
      Engines(), {.source = {"b", "k/obj"}, .destination_path = "out.bin", .filter = all_.get()});
  EXPECT_FALSE(r) << r.message();
  EXPECT_EQ(Read(Path("out.bin")), std::string(2500, 'x'));
  EXPECT_EQ(Mode(Path("out.bin")), 0644u);  // 0666 less the umask 022
  // A single call means the object is fetched without a listing or a separate request for its
  // metadata.
  ASSERT_EQ(s3_.calls().size(), 1u);
  EXPECT_EQ(s3_.calls()[0].op, "GetObject");
  EXPECT_EQ(s3_.calls()[0].key, "k/obj");
  EXPECT_EQ(AuditLines(), std::vector<std::string>{"[INFO] - copy(lumo://b/k/obj, " +
                                                   Path("out.bin") + "): OK!"});
  // Comparing the whole tree also shows that no temporary file stays beside the finished one.
  EXPECT_EQ(Tree(root_), std::vector<std::string>{"out.bin=" + std::string(2500, 'x')});
}

TEST_F(DownloadTest, ReplacedFileKeepsItsBits) {
  s3_.Store("b", "k", "new");
  Write("f", "old contents");
  // Differs from the 0644 a new file gets, so losing the old bits in the replacement would show.
  chmod(Path("f").c_str(), 0600);
  const Error r = Download(
      Engines(), {.source = {"b", "k"}, .destination_path = Path("f"), .filter = none_.get()});
  EXPECT_FALSE(r) << r.message();
  EXPECT_EQ(Read(Path("f")), "new");
  EXPECT_EQ(Mode(Path("f")), 0600u);
}

// Covers a failure before the body and one in the middle of it, each with and without a file
// already at the target. An existing file must keep its content, and a new one must not appear at
// all, not even in part.
TEST_F(DownloadTest, FailedDownloadLeavesTheDestinationAsItWas) {
  s3_.Store("b", "broken", std::string(3000, 'y'));
  // Half of the 3000 bytes arrive before the reset, so the failure comes when data has already
  // been received.
  s3_.BreakBodyAfter("broken", 1500);
  s3_.AddBucket("b");
  const std::string reset = "RequestError: connection reset by peer";
  struct Case {
    const char* key;
    bool existing;
    std::string error;
    bool audited;  // a failure while the body arrives is audited
  } cases[] = {
      {"missing", false,
       "NoSuchKey: The specified key does not exist. (status code 404, "
       "request id FAKE)",
       false},
      {"missing", true,
       "NoSuchKey: The specified key does not exist. (status code 404, "
       "request id FAKE)",
       false},
      {"broken", false, reset, true},
      {"broken", true, reset, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.key) + (c.existing ? ", existing" : ", new");
    // Tree and log start afresh for each case, because both are compared whole below and leftovers
    // of the case before would count.
    fs::remove_all(root_);
    fs::create_directory(root_);
    fs::remove(tmp_ + "/audit.log");
    auto log = log::Logger::Open(tmp_ + "/audit.log");
    if (c.existing) Write("f", "old");
    const Error r =
        Download(Engines(1, log.value.get()),
                 {.source = {"b", c.key}, .destination_path = Path("f"), .filter = none_.get()});
    EXPECT_EQ(r.message(), c.error) << label;
    EXPECT_EQ(Tree(root_),
              c.existing ? std::vector<std::string>{"f=old"} : std::vector<std::string>{})
        << label;
    std::vector<std::string> want_audit;
    // A missing key is answered with a 404 before there is a body, so its error is returned
    // without an audit line.
    if (c.audited) {
      want_audit.push_back("[ERROR] - copy(lumo://b/" + std::string(c.key) + ", " + Path("f") +
                           "): " + c.error);
    }
    EXPECT_EQ(AuditLines(), want_audit) << label;
  }
}

// The target is checked before the service is asked, so a path that cannot be written costs no
// request.
TEST_F(DownloadTest, DirectoryAsTargetFailsBeforeAnyRequest) {
  s3_.Store("b", "k", "data");
  fs::create_directory(Path("d"));
  const Error r = Download(
      Engines(), {.source = {"b", "k"}, .destination_path = Path("d"), .filter = none_.get()});
  EXPECT_EQ(r.message(), "open " + Path("d") + ": Is a directory");
  EXPECT_TRUE(s3_.calls().empty());
  EXPECT_TRUE(AuditLines().empty());
}

// The prefix selects 251 keys, the 250 pictures and photos/skip.tmp, which take three pages of at
// most 100. As the service gives no next marker, the last key of a page has to serve as the marker
// of the following one.
TEST_F(DownloadTest, BucketInPagesOfAHundredWithoutNextMarker) {
  std::vector<std::string> keys;
  for (int i = 0; i < 250; ++i) {
    // Three digits with leading zeros make the order of the names that of the numbers, so keys is
    // already in listing order and the first page ends at 099.
    keys.push_back(fmt::format("photos/{:03}.jpg", i));
    s3_.Store("b", keys.back(), keys.back());
  }
  s3_.Store("b", "other/x", "x");
  s3_.Store("b", "photos/skip.tmp", "t");
  // The prefix goes into the listing request, so other/x is not even listed. The pattern works on
  // listed keys: photos/skip.tmp comes with the last page and is then dropped.
  auto filter = MakeFilter("photos/", {}, {"\\.tmp$"});
  const Error r = Download(
      Engines(), {.source = {"b", ""}, .destination_path = Path("out"), .filter = filter.get()});
  EXPECT_FALSE(r) << r.message();

  std::vector<std::string> lists;
  std::vector<std::string> gets;
  for (const FakeS3::Call& c : s3_.calls()) {
    if (c.op == "ListObjects") {
      EXPECT_EQ(c.bucket, "b");
      EXPECT_EQ(c.max_keys, 100);
      EXPECT_EQ(c.prefix, "photos/");
      EXPECT_EQ(c.delimiter, std::nullopt);
      ASSERT_TRUE(c.marker.has_value());  // also on the first page
      lists.push_back(*c.marker);
    } else {
      gets.push_back(c.key);
    }
  }
  EXPECT_EQ(lists, (std::vector<std::string>{"", "photos/099.jpg", "photos/199.jpg"}));
  // Equal as lists, so the objects are fetched once each and in listing order.
  EXPECT_EQ(gets, keys);

  std::vector<std::string> pages;
  for (const std::string& line : AuditLines()) {
    if (line.find("NextMarker") != std::string::npos) pages.push_back(line);
  }
  // Only pages that have a successor leave such a line, so three listings give two.
  EXPECT_EQ(pages, (std::vector<std::string>{
                       "[INFO] - OK! {NextMarker: photos/099.jpg, IsTruncated: true}",
                       "[INFO] - OK! {NextMarker: photos/199.jpg, IsTruncated: true}",
                   }));
  EXPECT_EQ(AuditLines().size(), 252u);
  EXPECT_EQ(AuditLines()[100], pages[0]);  // after the first page's objects
  EXPECT_EQ(Read(Path("out/photos/249.jpg")), "photos/249.jpg");
  EXPECT_EQ(Mode(Path("out/photos")), 0755u);
  EXPECT_FALSE(fs::exists(Path("out/other")));
  EXPECT_FALSE(fs::exists(Path("out/photos/skip.tmp")));
}

// Keys that cannot name a file of their own below the destination are
// warned about, audited and counted; the rest of the bucket is downloaded.
TEST_F(DownloadTest, KeysWithoutALocalPathOfTheirOwnArePassedOver) {
  // 300 characters in one element are more than common file systems allow in a name (255 bytes),
  // though the key has no odd elements.
  const std::string too_long = "long/" + std::string(300, 'n');
  const std::vector<std::string> refused = {"..",  "../up", "a/../../up2", ".",  "/lead", "a//b",
                                            "./c", "d/./e", "f/..",        "//", too_long};
  for (const std::string& key : refused) {
    s3_.Store("b", key, key);
  }
  s3_.Store("b", "ok/f", "ok/f");
  ClearNoted();
  const Error r = Download(
      Engines(), {.source = {"b", ""}, .destination_path = Path("out"), .filter = none_.get()});
  const std::vector<Note> skips = Noted();
  // Here 11 keys are refused, so the message reads "11 objects were not copied".
  EXPECT_EQ(r.message(), std::to_string(refused.size()) + " objects were not copied");
  // The one GetObject is for ok/f: a refused key is turned down before its object is asked for.
  EXPECT_EQ(s3_.Ops(), (std::vector<std::string>{"ListObjects", "GetObject"}));
  // "long/" is there because the directory above the overlong name is made before that name is
  // refused. The other refused keys leave nothing, not even "a/" or "d/".
  EXPECT_EQ(Tree(Path("out")), (std::vector<std::string>{"long/", "ok/", "ok/f=ok/f"}));
  EXPECT_FALSE(fs::exists(Path("up")));
  ASSERT_EQ(skips.size(), refused.size());
  std::vector<std::string> errors;
  for (const std::string& line : AuditLines()) {
    // "[ERROR] - " is ten characters long; what follows is the same text as the warning note.
    if (line.starts_with("[ERROR] - ")) errors.push_back(line.substr(10));
  }
  ASSERT_EQ(errors.size(), refused.size());
  // The two lists are compared pairwise, since each key passed over writes its audit line and its
  // note together.
  for (size_t i = 0; i < skips.size(); ++i) {
    EXPECT_TRUE((skips[i].level == Note::Level::kWarning)) << skips[i].text;
    EXPECT_EQ(skips[i].text, errors[i]);
    EXPECT_TRUE(skips[i].text.starts_with("copy(lumo://b/")) << skips[i].text;
  }
}

// Symbolic links already inside the destination are never followed, at any
// level: such keys are passed over and nothing is written outside.
TEST_F(DownloadTest, LinksInsideTheDestinationAreNotFollowed) {
  Write("elsewhere/victim.txt", "precious");
  Write("out/real/keep", "k");
  fs::create_symlink(Path("elsewhere"), Path("out/link"));
  fs::create_symlink(Path("elsewhere/victim.txt"), Path("out/leaf"));
  // A relative link resolves from its own directory: from out/real, two levels up is root_, so
  // this one leads to elsewhere as well.
  fs::create_symlink("../../elsewhere", Path("out/real/up"));
  // The first four keys meet a link as the file itself, as the directory above it, above a
  // directory still to be made, and below a real directory. Only "z" has a path without links.
  for (const char* key : {"leaf", "link/victim.txt", "link/new/x", "real/up/victim.txt", "z"}) {
    s3_.Store("b", key, "attack");
  }
  const Error r = Download(
      Engines(), {.source = {"b", ""}, .destination_path = Path("out"), .filter = none_.get()});
  EXPECT_EQ(r.message(), "4 objects were not copied");
  // The exact tree shows that the old content is kept and that link/new/x made no "new" directory
  // on the other side.
  EXPECT_EQ(Tree(Path("elsewhere")), std::vector<std::string>{"victim.txt=precious"});
  EXPECT_EQ(Read(Path("out/z")), "attack");
  EXPECT_EQ(s3_.Ops(), (std::vector<std::string>{"ListObjects", "GetObject"}));
}

// "empty/deeper/" has no marker for its parent, so both levels must come from the one key. The
// markers stand between "a" and "z" to show that the keys after them are still reached.
TEST_F(DownloadTest, FolderMarkersMakeTheirDirectoryAndTheDownloadGoesOn) {
  s3_.Store("b", "a", "1");
  s3_.Store("b", "dir/", "");
  s3_.Store("b", "empty/deeper/", "");
  s3_.Store("b", "z", "2");
  const Error r = Download(
      Engines(), {.source = {"b", ""}, .destination_path = Path("out"), .filter = none_.get()});
  EXPECT_FALSE(r) << r.message();
  // The two fetches are for "a" and "z"; a marker's object is not requested.
  EXPECT_EQ(s3_.Ops(), (std::vector<std::string>{"ListObjects", "GetObject", "GetObject"}));
  EXPECT_EQ(Tree(root_), (std::vector<std::string>{"out/", "out/a=1", "out/dir/", "out/empty/",
                                                   "out/empty/deeper/", "out/z=2"}));
}

// The keys are taken in the order a, m, z. The break after 10 of m's 100 bytes ends the run, so
// "a" stays complete, "m" leaves no partial file and "z" is not written.
TEST_F(DownloadTest, FailedObjectStopsTheDownloadAndKeepsEarlierFiles) {
  s3_.Store("b", "a", "1");
  s3_.Store("b", "m", std::string(100, 'm'));
  s3_.Store("b", "z", "2");
  s3_.BreakBodyAfter("m", 10);
  const Error r = Download(
      Engines(), {.source = {"b", ""}, .destination_path = Path("out"), .filter = none_.get()});
  EXPECT_EQ(r.message(), "RequestError: connection reset by peer");
  EXPECT_EQ(Tree(root_), (std::vector<std::string>{"out/", "out/a=1"}));
  EXPECT_EQ(AuditLines().back(), "[ERROR] - copy(lumo://b/m, " + Path("out/m") +
                                     "): RequestError: connection reset by peer");
}

// The second listing starts after "c" and finds no more keys, yet claims to be truncated. With no
// new key to use as a marker, going on would send the same request again without end, so this must
// be an error.
TEST_F(DownloadTest, ListingThatDoesNotAdvanceEndsWithAnError) {
  for (const char* key : {"a", "b", "c"}) s3_.Store("b", key, key);
  s3_.set_list_hook([](const s3::ListObjectsInput&, s3::ListObjectsOutput* out) {
    out->IsTruncated = true;  // a service that always claims more
  });
  const Error r = Download(
      Engines(), {.source = {"b", ""}, .destination_path = Path("out"), .filter = none_.get()});
  EXPECT_EQ(r.message(), "truncated listing does not advance past the marker \"c\"");
  // The three objects of the first page are fetched before the second listing shows the problem,
  // and their files are kept.
  EXPECT_EQ(s3_.Ops(), (std::vector<std::string>{"ListObjects", "GetObject", "GetObject",
                                                 "GetObject", "ListObjects"}));
  EXPECT_EQ(Tree(Path("out")), (std::vector<std::string>{"a=a", "b=b", "c=c"}));
}

TEST_F(DownloadTest, ListingFailureIsReturned) {
  Error r = Download(
      Engines(),
      {.source = {"nobucket", ""}, .destination_path = Path("out"), .filter = none_.get()});
  EXPECT_EQ(r.code(), "NoSuchBucket");
  // The destination it made is taken back; one that existed stays.
  EXPECT_FALSE(fs::exists(Path("out")));
  // The same failure with a directory that was there before: it is empty too, so only the check
  // made before the run keeps it from being removed.
  fs::create_directories(Path("kept"));
  r = Download(
      Engines(),
      {.source = {"nobucket", ""}, .destination_path = Path("kept"), .filter = none_.get()});
  EXPECT_EQ(r.code(), "NoSuchBucket");
  EXPECT_TRUE(fs::is_directory(Path("kept")));
  EXPECT_TRUE(AuditLines().empty());
}

// A bucket without keys is a success, so even a directory made by this run stays, as only a
// failure takes it back. "out/deep" also needs its missing parent made.
TEST_F(DownloadTest, EmptyBucketMakesTheDirectoryOnly) {
  s3_.AddBucket("b");
  fs::create_directories(Path("exists"));
  for (const char* dst : {"out/deep", "exists"}) {
    const Error r = Download(
        Engines(), {.source = {"b", ""}, .destination_path = Path(dst), .filter = none_.get()});
    EXPECT_FALSE(r) << dst << ": " << r.message();
    EXPECT_TRUE(fs::is_directory(Path(dst))) << dst;
  }
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace
}  // namespace lumo
