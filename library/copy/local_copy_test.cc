// Tests of the local copy engine.
#include "library/copy/local_copy.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "library/testing/engine_fixture.h"
#include "library/transfer/audit.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

using LocalCopyTest = EngineTest;

// Runs CopyLocal on real files below root_ and checks four outcomes together: the returned error
// or byte count, the resulting tree, the audit lines and the notes. Single-file cases come first,
// then those refused before anything is written. The later tests share a fixture whose tree holds
// links and a socket that cannot be opened, so a recursive copy of it ends with "1 file was not
// copied" unless the filter drops the socket. Tests that pass relative paths need the current
// directory to be root_ first.
TEST_F(LocalCopyTest, FileToNewAndExistingFiles) {
  Write("src.txt", "short");
  // The old content has 25 bytes against the source's 5, so writing over it without truncation
  // would leave a tail that the Read check catches.
  Write("old.txt", "a much longer old content");
  // A mode other than 0644 is needed to tell kept permission bits from those of a newly made file.
  chmod(Path("old.txt").c_str(), 0600);
  fs::current_path(root_);
  struct Case {
    const char* dst;
    mode_t mode;
  } cases[] = {
      {"new.txt", 0644},  // 0666 less the umask
      {"old.txt", 0600},  // replaced whole, keeping its permission bits
  };
  for (const Case& c : cases) {
    Result<int64_t> r = CopyLocal(
        Engines(), {.source_path = "src.txt", .destination_path = c.dst, .filter = none_.get()});
    EXPECT_FALSE(r.error) << c.dst << ": " << r.error.message();
    // The result is the size of the source, the 5 bytes of "short", whatever the destination held
    // before.
    EXPECT_EQ(r.value, 5) << c.dst;
    EXPECT_EQ(Read(Path(c.dst)), "short") << c.dst;
    EXPECT_EQ(Mode(Path(c.dst)), c.mode) << c.dst;
    // The audit line gives the source as an absolute path but repeats the destination as the
    // request spelled it, so "new.txt" stays relative.
    EXPECT_EQ(AuditLines().back(), "[INFO] - copy(" + Path("src.txt") + ", " + c.dst + "): OK!")
        << c.dst;
  }
}

// The refusal has to rest on file identity as well as path text: "hard" is a different path to the
// same inode, and "soft" reaches it through a link. The message repeats both names as given, not
// their absolute forms.
TEST_F(LocalCopyTest, SameFileUnderAnyNameIsRefused) {
  Write("f", "precious");
  fs::create_hard_link(Path("f"), Path("hard"));
  fs::create_symlink("f", Path("soft"));
  fs::current_path(root_);
  struct Case {
    std::string src, dst;
  } cases[] = {
      {"f", "./f"},                     // the same absolute path
      {"f", Path("f")}, {"f", "hard"},  // a hard link
      {"f", "soft"},                    // a symbolic link to the source
      {"soft", "f"},                    // the source through a link
  };
  for (const Case& c : cases) {
    Result<int64_t> r = CopyLocal(
        Engines(), {.source_path = c.src, .destination_path = c.dst, .filter = none_.get()});
    EXPECT_EQ(r.error.message(), c.src + " and " + c.dst + " are identical (not copied).")
        << c.src << " -> " << c.dst;
    // All the names lead to one content, so opening any of them for truncation would lose it;
    // reading "f" after each case shows it is intact.
    EXPECT_EQ(Read(Path("f")), "precious") << c.src << " -> " << c.dst;
  }
  EXPECT_TRUE(AuditLines().empty());
}

TEST_F(LocalCopyTest, FilteredSourceCopiesNothing) {
  Write("f", "x");
  // The prefix root_/other/ does not begin root_/f, so the filter skips the name at its first
  // test, without any patterns.
  auto filter = MakeFilter(root_ + "/other/", {}, {});
  Result<int64_t> r = CopyLocal(
      Engines(), {.source_path = Path("f"), .destination_path = Path("g"), .filter = filter.get()});
  // A filtered source is a success with nothing done: no error, zero bytes, no destination and no
  // audit line.
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(fs::exists(Path("g")));
  EXPECT_TRUE(AuditLines().empty());
}

TEST_F(LocalCopyTest, LinkedSourceFileGivesARegularFile) {
  Write("f", "content");
  fs::create_symlink("f", Path("l"));
  Result<int64_t> r = CopyLocal(
      Engines(), {.source_path = Path("l"), .destination_path = Path("g"), .filter = none_.get()});
  EXPECT_FALSE(r.error) << r.error.message();
  // A link named as the source itself is followed, unlike links met inside a tree, which are
  // copied as link texts.
  EXPECT_FALSE(fs::is_symlink(Path("g")));
  EXPECT_EQ(Read(Path("g")), "content");
}

// Wants the text of each failure that comes before any data is copied. The two mkdir cases show
// that a recursive copy makes the destination itself: it must not exist yet, and its parent must.
TEST_F(LocalCopyTest, RefusalsAndFailuresBeforeCopying) {
  Write("d/f", "x");
  Write("exists/keep", "k");
  struct Case {
    std::string src, dst;
    bool recursive;
    std::string want;
  } cases[] = {
      {Path("d"), Path("c"), false,
       Path("d") + " is a directory (not copied). Please using --recursive option."},
      {Path("d"), Path("exists"), true, "mkdir " + Path("exists") + ": File exists"},
      {Path("d"), Path("no/parent"), true,
       "mkdir " + Path("no/parent") + ": No such file or directory"},
      {Path("none"), Path("c"), false, "open " + Path("none") + ": No such file or directory"},
      {Path("d/f"), Path("exists"), false, "open " + Path("exists") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = CopyLocal(Engines(), {.source_path = c.src,
                                              .destination_path = c.dst,
                                              .recursive = c.recursive,
                                              .filter = none_.get()});
    EXPECT_EQ(r.error.message(), c.want) << c.src << " -> " << c.dst;
  }
  // One comparison after the loop covers all the cases, since a file or directory made by any of
  // them would show as an extra entry.
  EXPECT_EQ(Tree(root_), (std::vector<std::string>{"d/", "d/f=x", "exists/", "exists/keep=k"}));
  EXPECT_TRUE(AuditLines().empty());
}

// Keeps a bound socket open for the length of each test and runs the test from root_, so sources
// and destinations can be written as short relative paths.
class LocalTreeTest : public EngineTest {
 protected:
  // data/{top.txt, x/a.txt, x/y.txt, x/sub/z, l -> x/y.txt, out -> ../outside,
  //       gone -> nowhere, sock (a socket, which cannot be opened)}
  void SetUp() override {
    EngineTest::SetUp();
    Write("data/top.txt", "top");
    Write("data/x/a.txt", "a");
    Write("data/x/y.txt", "y");
    Write("data/x/sub/z", "z");
    // Link texts are relative to data/, so "x/y.txt" means data/x/y.txt. The copy has to keep the
    // text itself, not a resolved path.
    fs::create_symlink("x/y.txt", Path("data/l"));
    fs::create_symlink("../outside", Path("data/out"));
    // The target does not exist, so a copy that followed links would fail here instead of making
    // the same dangling link.
    fs::create_symlink("nowhere", Path("data/gone"));
    const std::string sock_path = Path("data/sock");
    // Opening a socket by its path fails even for root, whereas a file made unreadable by its mode
    // bits could still be read when the tests run as root.
    sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array. The strict comparison leaves one byte for the terminating
    // zero, which comes from the zeroed addr because copy() writes none.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sock_path.size());
    // The bind is what creates the data/sock entry in the file system.
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::current_path(root_);
  }
  void TearDown() override {
    close(sock_);
    EngineTest::TearDown();
  }
  // Stays -1 if SetUp stops before the socket is made; close(-1) in TearDown then just fails.
  int sock_ = -1;
};

// Every file that could not be copied (here the socket) is reported, audited
// and counted; the rest of the tree is copied.
TEST_F(LocalTreeTest, CopiesFilesDirectoriesAndLinkTextsAndCountsWhatItCannotCopy) {
  // Tree writes a file as name=content, a directory as name/ and a link as name -> text. The
  // socket has no entry, as nothing is made for it.
  const std::vector<std::string> want = {
      "gone -> nowhere", "l -> x/y.txt", "out -> ../outside", "top.txt=top", "x/",
      "x/a.txt=a",       "x/sub/",       "x/sub/z=z",         "x/y.txt=y",
  };
  struct Case {
    const char* src;
    const char* dst;
  } cases[] = {{"data", "plain"}, {"./data", "dot"}, {"data/", "slash"}};
  for (const Case& c : cases) {
    // Notes add up across copies, so without this the second case would see two. The audit lines
    // are left to add up and are counted after the loop.
    ClearNoted();
    Result<int64_t> r = CopyLocal(Engines(), {.source_path = c.src,
                                              .destination_path = c.dst,
                                              .recursive = true,
                                              .filter = none_.get()});
    const std::vector<Note> skips = Noted();
    EXPECT_EQ(r.error.message(), "1 file was not copied") << c.src;
    // The value is 0 for a tree even though four files were copied; a byte count is given for a
    // single file.
    EXPECT_EQ(r.value, 0) << c.src;
    EXPECT_EQ(Tree(Path(c.dst)), want) << c.src;
    EXPECT_EQ(Mode(Path(std::string(c.dst) + "/x")), 0755u) << c.src;
    ASSERT_EQ(skips.size(), 1u) << c.src;
    // A file that could not be opened is noted as an error, not as a warning.
    EXPECT_FALSE((skips[0].level == Note::Level::kWarning)) << c.src;
    EXPECT_EQ(skips[0].text, "copy(" + Path("data/sock") + ", " + Path(c.dst) + "/sock): open " +
                                 Path("data/sock") + ": No such device or address")
        << c.src;
  }
  // One line per file, in walk order.
  std::vector<std::string> first = {"[ERROR] - copy(" + Path("data/sock") + ", " +
                                    Path("plain/sock") + "): open " + Path("data/sock") +
                                    ": No such device or address"};
  // The links get no audit line, so the four regular files follow the socket's line directly.
  for (const char* rel : {"top.txt", "x/a.txt", "x/sub/z", "x/y.txt"}) {
    first.push_back("[INFO] - copy(" + Path("data/") + rel + ", " + Path("plain/") + rel +
                    "): OK!");
  }
  std::vector<std::string> lines = AuditLines();
  // Three copies with five lines each, one error and four OK, make 15.
  EXPECT_EQ(lines.size(), 15u);
  // Keeps the lines of the first copy, whose destination "plain" is the one spelled out in the
  // expected lines.
  lines.resize(5);
  EXPECT_EQ(lines, first);
}

// A walk could otherwise meet the entries it has just made. The second case lies deeper and is
// spelled with "./", so containment cannot be judged from the raw texts alone.
TEST_F(LocalTreeTest, DestinationInsideTheSourceIsRefused) {
  for (const char* dst : {"data/copy", "./data/x/deeper"}) {
    Result<int64_t> r = CopyLocal(
        Engines(),
        {.source_path = "data", .destination_path = dst, .recursive = true, .filter = none_.get()});
    EXPECT_EQ(r.error.message(), std::string("data contains ") + dst + " (not copied).") << dst;
  }
  // The refusal comes before any directory is made.
  EXPECT_FALSE(fs::exists(Path("data/copy")));
  EXPECT_FALSE(fs::exists(Path("data/x/deeper")));
  // A sibling whose name merely starts like the source is fine.
  // (The socket of the tree is the one file it cannot copy.)
  EXPECT_EQ(CopyLocal(Engines(), {.source_path = "data",
                                  .destination_path = "data2",
                                  .recursive = true,
                                  .filter = none_.get()})
                .error.message(),
            "1 file was not copied");
  EXPECT_EQ(Read(Path("data2/x/sub/z")), "z");
}

// The filter selects the same files as in the other directions: directories
// are made for the selected files below them, whatever the filter said of
// the directories themselves.
TEST_F(LocalTreeTest, DirectoriesAreMadeForEachSelectedFile) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::vector<std::string> want;
  } cases[] = {
      // Walked paths are "data/...": the pattern drops only the directory data/x.
      {{},
       {"^data/x$", "sock$"},
       {"gone -> nowhere", "l -> x/y.txt", "out -> ../outside", "top.txt=top", "x/", "x/a.txt=a",
        "x/sub/", "x/sub/z=z", "x/y.txt=y"}},
      {{},
       {"sub$", "sock$"},
       {"gone -> nowhere", "l -> x/y.txt", "out -> ../outside", "top.txt=top", "x/", "x/a.txt=a",
        "x/sub/", "x/sub/z=z", "x/y.txt=y"}},
      // Only nested files are included (the exclude pattern matches every
      // walked path): no directory is selected by itself.
      {{"/z$", "a\\.txt$"}, {"^data/"}, {"x/", "x/a.txt=a", "x/sub/", "x/sub/z=z"}},
      {{"nothing-matches"}, {"^data/"}, {}},
  };
  // A recursive copy refuses an existing destination, so each case gets a new one: c0, c1 and so
  // on.
  int n = 0;
  for (const Case& c : cases) {
    const std::string dst = "c" + std::to_string(n++);
    // In the third case data/x/sub/z matches the include "/z$" and is kept before the exclude is
    // asked, while data/top.txt matches no include and falls to "^data/". The directories data/x
    // and data/x/sub are excluded as well, yet appear because kept files need them.
    auto filter = MakeFilter("", c.include, c.exclude);
    Result<int64_t> r = CopyLocal(Engines(), {.source_path = "data",
                                              .destination_path = dst,
                                              .recursive = true,
                                              .filter = filter.get()});
    // No error is expected, as each case also filters out the socket, either by "sock$" or by
    // "^data/".
    EXPECT_FALSE(r.error) << dst << ": " << r.error.message();
    EXPECT_EQ(Tree(Path(dst)), c.want) << dst;
  }
}

TEST_F(LocalTreeTest, FilesFilteredByAbsolutePathAreSkipped) {
  // The first pattern needs a slash ahead of "data", which the absolute source path supplies; the
  // text data/x/y.txt alone would not match.
  auto filter = MakeFilter("", {}, {"/data/x/y\\.txt$", "/sock$"});
  Result<int64_t> r = CopyLocal(Engines(), {.source_path = Path("data"),
                                            .destination_path = "c",
                                            .recursive = true,
                                            .filter = filter.get()});
  EXPECT_FALSE(r.error) << r.error.message();
  // The link l is still copied although its target x/y.txt was filtered out, so it dangles in the
  // copy.
  EXPECT_EQ(Tree(Path("c")),
            (std::vector<std::string>{"gone -> nowhere", "l -> x/y.txt", "out -> ../outside",
                                      "top.txt=top", "x/", "x/a.txt=a", "x/sub/", "x/sub/z=z"}));
}

}  // namespace
}  // namespace lumo
