// Tests of the upload engine against the in-memory service.
#include "library/copy/upload.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "library/testing/engine_fixture.h"
#include "library/transfer/audit.h"
#include "platform/testing/same_error.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

using UploadTest = EngineTest;

// Uploads real files from root_ into the in-memory service and compares what arrived there with
// what was logged. The tests check stored keys and contents, the order of PutObject calls, audit
// lines and notes. Single-file rules and refusals come first; the tree tests then share one
// fixture and rely on transfers running one at a time in walk order, which is what lets them
// compare whole sequences.
TEST_F(UploadTest, SingleFileKeyRules) {
  struct Case {
    const char* dstkey;
    const char* key;
  } cases[] = {
      {"", "a.html"},    // the file's own name; its directories play no part
      {"dir/", "dir/"},  // exactly the key, trailing "/" kept
      {"x/y.bin", "x/y.bin"},
  };
  Write("sub/a.html", "<html>");
  s3_.AddBucket("b");
  for (const Case& c : cases) {
    // The filter skips every name: a named file is sent all the same.
    const Error r = Upload(
        Engines(),
        {.source_path = Path("sub/a.html"), .destination = {"b", c.dstkey}, .filter = all_.get()});
    EXPECT_FALSE(r) << c.dstkey << ": " << r.message();
    const FakeS3::StoredObject* o = s3_.Find("b", c.key);
    ASSERT_NE(o, nullptr) << c.dstkey;
    EXPECT_EQ(o->data, "<html>") << c.dstkey;
    // The request sets no mime, and the .html ending of the source or key does not change the
    // default type.
    EXPECT_EQ(o->content_type, "application/octet-stream") << c.dstkey;
    EXPECT_EQ(AuditLines().back(),
              "[INFO] - copy(" + Path("sub/a.html") + ", lumo://b/" + c.key + "): OK!")
        << c.dstkey;
  }
  EXPECT_EQ(s3_.Keys("b"), (std::vector<std::string>{"a.html", "dir/", "x/y.bin"}));
  // One PutObject per file and nothing else: the engine does not check the bucket or the key
  // beforehand.
  EXPECT_EQ(s3_.Ops(), std::vector<std::string>(3, "PutObject"));
}

TEST_F(UploadTest, RelativeSourceIsLoggedAbsolute) {
  Write("sub/a.txt", "data");
  s3_.AddBucket("b");
  fs::current_path(root_);
  // The "./" and the doubled slash are gone from the audit line because the path is made absolute
  // and cleaned first; the key is just its last element, a.txt.
  const Error r = Upload(
      Engines(), {.source_path = "./sub//a.txt", .destination = {"b", ""}, .filter = none_.get()});
  EXPECT_FALSE(r) << r.message();
  EXPECT_EQ(s3_.Keys("b"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(AuditLines(), std::vector<std::string>{"[INFO] - copy(" + Path("sub/a.txt") +
                                                   ", lumo://b/a.txt): OK!"});
}

TEST_F(UploadTest, DirectoryRefusals) {
  Write("d/f", "x");
  s3_.AddBucket("b");
  struct Case {
    bool recursive;
    const char* dstkey;
    std::string want;
  } cases[] = {
      {false, "", Path("d") + " is a directory (not copied). Please using --recursive option."},
      {true, "k", Path("d") + " is a directory and lumo://b/k is an object (not copied)."},
  };
  // Both cases name a directory that exists, so they get past the stat and fail on the request
  // alone. The second sets recursive to get beyond the first refusal and reach the check of the
  // key.
  for (const Case& c : cases) {
    const Error r = Upload(Engines(), {.source_path = Path("d"),
                                       .destination = {"b", c.dstkey},
                                       .recursive = c.recursive,
                                       .filter = none_.get()});
    EXPECT_EQ(r.message(), c.want);
  }
  // Refusals come before the pool and any request, so the service sees nothing and no entry is
  // audited.
  EXPECT_TRUE(s3_.calls().empty());
  EXPECT_TRUE(AuditLines().empty());
}

TEST_F(UploadTest, MissingSourceFailsWithoutAuditLine) {
  s3_.AddBucket("b");
  const Error r = Upload(Engines(), {.source_path = Path("none"),
                                     .destination = {"b", ""},
                                     .recursive = true,
                                     .filter = none_.get()});
  // The source is examined before recursive matters, so a missing path gives this same error for a
  // file and for a tree.
  EXPECT_EQ(r.message(), "open " + Path("none") + ": No such file or directory");
  EXPECT_TRUE(s3_.calls().empty());
  EXPECT_TRUE(AuditLines().empty());
}

// The tree mixes nested files, an empty directory and links to a file and to a directory, so that
// one upload shows what is sent and what is passed through silently.
class UploadTreeTest : public EngineTest {
 protected:
  // site/{B, a/{x, y/z}, a.b, empty/, lf -> B, ld -> a}
  void SetUp() override {
    EngineTest::SetUp();
    Write("site/B", "1");
    Write("site/a/x", "2");
    Write("site/a/y/z", "3");
    // Walk order and key order differ here: the walk finishes directory a before a.b, although
    // "a.b" sorts before "a/x" byte by byte.
    Write("site/a.b", "4");
    // No object stands for a directory, so this one leaves no trace in the bucket.
    fs::create_directory(Path("site/empty"));
    fs::create_symlink("B", Path("site/lf"));
    fs::create_symlink("a", Path("site/ld"));
    s3_.AddBucket("b");
  }
  // Lists the keys in the order of the calls, failed ones included, so it can show where an upload
  // stopped; Keys shows what was stored.
  std::vector<std::string> PutKeys() const {
    std::vector<std::string> keys;
    for (const auto& c : s3_.calls()) {
      if (c.op == "PutObject") keys.push_back(c.key);
    }
    return keys;
  }
  // rel appears twice because the key of a tree entry is its path below the source.
  std::string OkLine(const std::string& rel) const {
    return "[INFO] - copy(" + Path("site/" + rel) + ", lumo://b/" + rel + "): OK!";
  }
};

TEST_F(UploadTreeTest, SendsKeptFilesInWalkOrderSkippingLinks) {
  // "^a$" names the directory a: its files are still judged one by one.
  auto filter = MakeFilter("", {}, {"^a$", "\\.b$"});
  const Error r = Upload(Engines(), {.source_path = Path("site/"),
                                     .destination = {"b", ""},
                                     .recursive = true,
                                     .filter = filter.get()});
  EXPECT_FALSE(r) << r.message();
  // The pattern "\.b$" drops a.b, and neither link yields a call. B comes first because capitals
  // sort before small letters by byte value.
  EXPECT_EQ(PutKeys(), (std::vector<std::string>{"B", "a/x", "a/y/z"}));
  EXPECT_EQ(s3_.Find("b", "a/y/z")->data, "3");
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{OkLine("B"), OkLine("a/x"), OkLine("a/y/z")}));
}

TEST_F(UploadTreeTest, FailedPutStopsTheWalk) {
  const Error denied = FakeS3::ServiceError("AccessDenied", "Access Denied", 403);
  // a/x is the second file of the walk, so one success comes before the failure and two files
  // remain after it.
  s3_.FailOn("PutObject", "a/x", denied);
  const Error r = Upload(Engines(), {.source_path = Path("site"),
                                     .destination = {"b", ""},
                                     .recursive = true,
                                     .filter = none_.get()});
  // The service's error comes back as it was, without the file's name; the audit line is what ties
  // it to a/x.
  EXPECT_TRUE(SameError(r, denied)) << r.message();
  // a/x was tried but not stored, which is why it is missing from Keys below. a/y/z and a.b were
  // never tried, since the failure ended the walk.
  EXPECT_EQ(PutKeys(), (std::vector<std::string>{"B", "a/x"}));
  EXPECT_EQ(s3_.Keys("b"), std::vector<std::string>{"B"});
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{
                              OkLine("B"),
                              "[ERROR] - copy(" + Path("site/a/x") +
                                  ", lumo://b/a/x): AccessDenied: Access Denied (status code "
                                  "403, request id FAKE)",
                          }));
}

// A socket (like a fifo or a device) is passed over with an error audit
// line; every regular file is still sent, and the copy ends counting it.
TEST_F(UploadTreeTest, SpecialFileIsPassedOverAndCounted) {
  // The name sorts between x and y, so the files after it show that the walk went on.
  const std::string sock_path = Path("site/a/xs");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero, which the zeroed addr supplies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> reported;
  const Error r = Upload(Engines(), {.source_path = Path("site"),
                                     .destination = {"b", ""},
                                     .recursive = true,
                                     .filter = none_.get()});
  for (const Note& note : Noted()) {
    // Putting the level in front of the text lets one comparison below check both.
    reported.push_back((note.level == Note::Level::kWarning ? "W " : "E ") + note.text);
  }
  close(sock);
  // The reason names the entry's type, not a failed open as in a local copy: the upload judges the
  // mode found by the walk and does not try to open the socket.
  const std::string line =
      "copy(" + sock_path + ", lumo://b/a/xs): a socket, not a regular file (not copied)";
  EXPECT_EQ(r.message(), "1 file was not copied");
  // Passing over a special file is a warning, although its audit line is written at error level.
  EXPECT_EQ(reported, std::vector<std::string>{"W " + line});
  EXPECT_EQ(PutKeys(), (std::vector<std::string>{"B", "a/x", "a/y/z", "a.b"}));
  // The socket's line stands at its place in the walk, with the same text as the note.
  EXPECT_EQ(AuditLines(), (std::vector<std::string>{OkLine("B"), OkLine("a/x"), "[ERROR] - " + line,
                                                    OkLine("a/y/z"), OkLine("a.b")}));
}

}  // namespace
}  // namespace lumo
