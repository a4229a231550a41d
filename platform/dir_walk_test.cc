// Tests of the depth-first directory walk.
#include "platform/dir_walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Builds a small tree on disk, walks it with WalkDir and compares the complete list of visits, so
// that order, paths, entry kinds and errors are checked together. SetUp stores the temporary
// directory's path that the helpers and tests build on, and MakeTree has to run before a walk that
// expects entries. The Walk helper's visitor accepts every entry, even one reported with an error,
// so the test that stops a walk early calls WalkDir itself.
class DirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = temp_.path(); }
  // The parent directory must already exist. The temporary stream closes at the end of the
  // statement, so the file is complete before the next step.
  void File(const std::string& rel) { std::ofstream(tmp_ + "/" + rel) << rel; }

  // root/{B, a/{l -> ../B, x}, a.b, ld -> a}
  void MakeTree() {
    fs::create_directories(tmp_ + "/root/a");
    File("root/B");
    File("root/a/x");
    File("root/a.b");
    // A link target is resolved from the directory holding the link, so "../B" in root/a means
    // root/B.
    fs::create_symlink("../B", tmp_ + "/root/a/l");
    fs::create_symlink("a", tmp_ + "/root/ld");
  }

  // One line per visit: "rel|path|kind" with kind d, f, l or the error text.
  std::vector<std::string> Walk(const std::string& root) {
    std::vector<std::string> seen;
    Error err = WalkDir(root,
                        [&](const std::string& path, const std::string& rel, const struct stat& st,
                            const Error& e) -> Error {
                          // The error is tested first because st is zeroed for an entry that could
                          // not be examined and its mode would then say nothing.
                          std::string kind = e                     ? e.message()
                                             : S_ISDIR(st.st_mode) ? "d"
                                             : S_ISLNK(st.st_mode) ? "l"
                                             : S_ISREG(st.st_mode) ? "f"
                                                                   : "?";
                          seen.push_back(rel + "|" + path + "|" + kind);
                          return Error();
                        });
    // EXPECT is needed here: a fatal ASSERT returns without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_FALSE(err) << err.message();
    return seen;
  }

  TempDir temp_{"lumo_walk"};
  std::string tmp_;
};

TEST_F(DirWalkTest, DepthFirstByteOrderWithoutFollowingLinks) {
  MakeTree();
  const std::string r = tmp_ + "/root";
  // "a/x" comes before "a.b": a directory's contents follow it at once,
  // although "." sorts before "/" byte-wise. The link "ld" to a directory is
  // reported, not entered.
  EXPECT_EQ(Walk(r), (std::vector<std::string>{
                         "|" + r + "|d",
                         "B|" + r + "/B|f",
                         "a|" + r + "/a|d",
                         "a/l|" + r + "/a/l|l",
                         "a/x|" + r + "/a/x|f",
                         "a.b|" + r + "/a.b|f",
                         "ld|" + r + "/ld|l",
                     }));
}

// The root keeps its "/./" and trailing slash exactly as given, while the paths of its entries are
// cleaned.
TEST_F(DirWalkTest, RootAsGivenThenCleanedJoins) {
  MakeTree();
  const std::string given = tmp_ + "/./root/";
  std::vector<std::string> seen = Walk(given);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "|" + given + "|d");
  EXPECT_EQ(seen[1], "B|" + tmp_ + "/root/B|f");
}

// Paths below the root keep the link's own name, "ld", instead of the directory it points to.
TEST_F(DirWalkTest, RootLinkToADirectoryIsWalked) {
  MakeTree();
  const std::string r = tmp_ + "/root/ld";
  EXPECT_EQ(Walk(r),
            (std::vector<std::string>{"|" + r + "|d", "l|" + r + "/l|l", "x|" + r + "/x|f"}));
}

// The failure reaches the visitor as an entry with an empty rel. Since the visitor returns
// success, WalkDir does too.
TEST_F(DirWalkTest, MissingRootIsReportedToTheVisitor) {
  const std::string r = tmp_ + "/none";
  EXPECT_EQ(Walk(r),
            (std::vector<std::string>{"|" + r + "|stat " + r + ": No such file or directory"}));
}

// The visit of "a/l" is the last one: neither its sibling "a/x" nor the later "a.b" and "ld" may
// appear.
TEST_F(DirWalkTest, VisitorErrorStopsTheWalk) {
  MakeTree();
  const Error stop = Error::WithCode("stop", "VisitorStop", 0);
  std::vector<std::string> rels;
  Error err = WalkDir(
      tmp_ + "/root",
      [&](const std::string&, const std::string& rel, const struct stat&, const Error&) -> Error {
        rels.push_back(rel);
        return rel == "a/l" ? stop : Error();
      });
  EXPECT_EQ(err.code(), "VisitorStop");
  EXPECT_EQ(rels, (std::vector<std::string>{"", "B", "a", "a/l"}));
}

TEST_F(DirWalkTest, UnreadableDirectoryIsReportedOnceAndNotEntered) {
  MakeTree();
  const std::string r = tmp_ + "/root";
  ASSERT_EQ(chmod((r + "/a").c_str(), 0), 0);
  std::vector<std::string> seen;
  if (geteuid() != 0) {
    seen = Walk(r);
  } else {
    // Root reads every directory: walk in a child that has given up root.
    ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // The group has to go first, because a process that has given up root may no longer change
      // its group.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      std::string out;
      for (const std::string& line : Walk(r)) out += line + "\n";
      // _exit skips the exit handlers and destructors that the child inherited from the test
      // process. Status 2 means root could not be given up, 3 that the output was not fully
      // written.
      _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    // While the parent holds its own write end open, read never reports end of file and the loop
    // below would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      seen.push_back(out.substr(at, nl - at));
    }
  }
  // "a" appears once, with the error in place of "d", and the walk goes on with its siblings.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "|" + r + "|d",
                      "B|" + r + "/B|f",
                      "a|" + r + "/a|open " + r + "/a: Permission denied",
                      "a.b|" + r + "/a.b|f",
                      "ld|" + r + "/ld|l",
                  }));
}

}  // namespace
}  // namespace lumo
