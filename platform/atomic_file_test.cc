// Tests of whole-or-nothing file writes.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/interrupt.h"
#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Drives AtomicFile against a real directory and judges it by what is left there: the target's
// bytes and bits, and the set of names. A new fixture serves each test, with its own TempDir and
// the umask set to 022; the umask belongs to the whole process, so TearDown puts the earlier one
// back. Tests in which a process must die by a signal fork a child for it, and the parent reads
// the wait status and then the directory, which both share.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    old_umask_ = umask(022);
  }
  void TearDown() override { umask(old_umask_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& data, mode_t mode) {
    // The unnamed stream closes at the end of this statement, so the data is written before chmod.
    // The order matters for set-id bits, which a later write could clear, and chmod sets the exact
    // bits whatever the umask is.
    std::ofstream(path) << data;
    chmod(path.c_str(), mode);
  }
  // A file that cannot be opened reads as "", just like an empty one.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Follows links, and gives 0 when there is nothing to stat. The mask 07777 keeps the set-id and
  // sticky bits, so that a set-id bit surviving a commit shows up in the comparison.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The names in the directory.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    // The iterator lists dot files too, so a leftover ".partial~" name makes a comparison fail.
    // The set makes the directory's own order irrelevant.
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  TempDir temp_{"lumo_atomic"};
  std::string dir_;
  mode_t old_umask_ = 0;
};

// A new file gets 0666 less the umask: 022 gives 0644, 077 gives 0600. A replaced file passes its
// bits on whatever the umask, so 0755 stays 0755 under 077, but 06755 comes out as 0755.
TEST_F(AtomicFileTest, CommitGivesTheRightBits) {
  struct Case {
    const char* label;
    bool exists;
    mode_t existing_mode;
    mode_t mask;
    mode_t want;
  } cases[] = {
      {"new, umask 022", false, 0, 022, 0644},       {"new, umask 077", false, 0, 077, 0600},
      {"replaces 0640", true, 0640, 022, 0640},      {"replaces 0755", true, 0755, 077, 0755},
      {"drops set-id bits", true, 06755, 022, 0755},
  };
  for (const Case& c : cases) {
    const std::string target = Path("t");
    // Clears the file committed by the round before, whose bits a "new" case would otherwise
    // inherit. Removing a missing file is no error.
    fs::remove(target);
    if (c.exists) Put(target, "old contents", c.existing_mode);
    umask(c.mask);
    auto f = AtomicFile::Create(target);
    ASSERT_FALSE(f.error) << c.label << ": " << f.error.message();
    ASSERT_FALSE(f.value->Write("new ")) << c.label;
    ASSERT_FALSE(f.value->Write("data")) << c.label;
    // Until the commit the target keeps its old state.
    EXPECT_EQ(fs::exists(target), c.exists) << c.label;
    // The data stays private to the owner while it is written, even where the finished file will
    // be readable by others.
    EXPECT_EQ(Mode(f.value->temp_path()), 0600u) << c.label;
    ASSERT_FALSE(f.value->Commit()) << c.label;
    EXPECT_EQ(Read(target), "new data") << c.label;
    EXPECT_EQ(Mode(target), c.want) << c.label;
    // Destroys the writer before the listing, which shows that its clean-up after a commit leaves
    // the target alone.
    f.value.reset();
    EXPECT_EQ(Names(), std::set<std::string>{"t"}) << c.label;
  }
}

TEST_F(AtomicFileTest, SetModifiedTimeStampsTheCommittedFile) {
  const std::string target = Path("t");
  auto f = AtomicFile::Create(target);
  ASSERT_FALSE(f.error) << f.error.message();
  f.value->SetModifiedTime(1700000000);
  ASSERT_FALSE(f.value->Write("data"));  // written after the call: the time still holds
  ASSERT_FALSE(f.value->Commit());
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  // A time taken from the clock would nearly always have a fraction; zero shows that the whole
  // seconds were stamped.
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

TEST_F(AtomicFileTest, AbandonLeavesTargetAndNoTemporaryFile) {
  Put(Path("kept"), "old", 0640);
  for (const char* name : {"kept", "fresh"}) {
    // The writer lives for one round of the loop, so its destructor, without a Commit, has run for
    // both names before the directory is listed.
    auto f = AtomicFile::Create(Path(name));
    ASSERT_FALSE(f.error) << name;
    ASSERT_FALSE(f.value->Write("partial")) << name;
    EXPECT_TRUE(fs::exists(f.value->temp_path())) << name;
  }
  EXPECT_EQ(Names(), std::set<std::string>{"kept"});
  EXPECT_EQ(Read(Path("kept")), "old");
  EXPECT_EQ(Mode(Path("kept")), 0640u);
}

TEST_F(AtomicFileTest, RestartWritesTheFileAgainFromItsStart) {
  Put(Path("kept"), "old", 0640);
  auto f = AtomicFile::Create(Path("kept"));
  ASSERT_FALSE(f.error);
  ASSERT_FALSE(f.value->Write("damaged and longer"));
  // WriteAt leaves the file position at 18, the end of the first text, and makes the file 33 bytes
  // long. Restart must therefore do two things: without the truncation old bytes would follow
  // "intact", and without the move to the start "intact" would land at offset 18 behind zeros.
  ASSERT_FALSE(f.value->WriteAt(30, "far"));
  ASSERT_FALSE(f.value->Restart());
  EXPECT_EQ(Read(f.value->temp_path()), "");
  EXPECT_EQ(Read(Path("kept")), "old");
  ASSERT_FALSE(f.value->Write("intact"));
  ASSERT_FALSE(f.value->Commit());
  EXPECT_EQ(Read(Path("kept")), "intact");
  EXPECT_EQ(Names(), std::set<std::string>{"kept"});
}

TEST_F(AtomicFileTest, LinkedTargetReplacesTheFileItNames) {
  Put(Path("real"), "old", 0600);
  fs::create_symlink("real", Path("link"));
  auto f = AtomicFile::Create(Path("link"));
  ASSERT_FALSE(f.error) << f.error.message();
  ASSERT_FALSE(f.value->Write("new"));
  ASSERT_FALSE(f.value->Commit());
  // A rename over the link's own path would have turned the link into a regular file and left
  // "real" with its old data.
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(Read(Path("real")), "new");
  EXPECT_EQ(Mode(Path("real")), 0600u);
}

TEST_F(AtomicFileTest, DanglingLinkCreatesTheFileItNames) {
  fs::create_directory(Path("sub"));
  // A relative link is resolved from the directory that holds it, so the chain leads through
  // "link" to "sub/missing" inside the test directory, whatever the working directory is.
  fs::create_symlink("sub/missing", Path("link"));
  fs::create_symlink("link", Path("chain"));
  auto f = AtomicFile::Create(Path("chain"));
  ASSERT_FALSE(f.error) << f.error.message();
  ASSERT_FALSE(f.value->Write("new"));
  ASSERT_FALSE(f.value->Commit());
  EXPECT_TRUE(fs::is_symlink(Path("chain")));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(Read(Path("sub/missing")), "new");
}

TEST_F(AtomicFileTest, UnusableTargetsFailAtCreation) {
  fs::create_directory(Path("d"));
  // The trailing slash makes "new/" a directory name although nothing exists there, hence the same
  // error as for a real directory. The message repeats the target as given, slash included.
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {Path("d"), "open " + Path("d") + ": Is a directory"},
      {Path("d/"), "open " + Path("d/") + ": Is a directory"},
      {Path("new/"), "open " + Path("new/") + ": Is a directory"},
      {Path("none/f"), "open " + Path("none/f") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto f = AtomicFile::Create(c.target);
    EXPECT_EQ(f.value, nullptr) << c.target;
    EXPECT_EQ(f.error.message(), c.want) << c.target;
  }
  // A refused target must leave no temporary file, neither beside it nor, checked next, inside the
  // directory it names.
  EXPECT_EQ(Names(), std::set<std::string>{"d"});
  EXPECT_TRUE(fs::is_empty(Path("d")));
}

TEST_F(AtomicFileTest, PipeIsWrittenInPlace) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return though no writer exists yet. The reader has to be there
  // before Create, which refuses a pipe without one.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = AtomicFile::Create(fifo);
  ASSERT_FALSE(f.error) << f.error.message();
  EXPECT_EQ(f.value->temp_path(), "");
  ASSERT_FALSE(f.value->Write("through"));
  // What went into a pipe cannot be taken back.
  EXPECT_TRUE(f.value->Restart());
  ASSERT_FALSE(f.value->Commit());
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "through");
  close(reader);
  struct stat st;
  // A temporary file renamed over the path would have left a regular file here instead of the
  // pipe.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Names(), std::set<std::string>{"fifo"});
}

TEST_F(AtomicFileTest, FatalSignalRemovesLiveTemporaryFiles) {
  Put(Path("kept"), "old", 0644);
  for (int sig : {SIGINT, SIGTERM}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // One writer replaces a file and one makes a new one, so the signal finds two live temporary
      // files and has to remove both.
      auto a = AtomicFile::Create(Path("kept"));
      auto b = AtomicFile::Create(Path("fresh"));
      if (a.error || b.error || a.value->Write("partial") || b.value->Write("partial")) {
        // _exit ends the child without running destructors, so it neither cleans up after the
        // writers nor removes the directory the parent still needs. The codes tell a failed set-up
        // (2) from a survived signal (3).
        _exit(2);
      }
      raise(sig);
      _exit(3);  // not reached when the signal kills the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ", exit " << WEXITSTATUS(status);
    // The clean-up must still let the process die of the signal itself, so that a waiting parent
    // sees the true cause.
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Names(), std::set<std::string>{"kept"}) << "signal " << sig;
    EXPECT_EQ(Read(Path("kept")), "old") << "signal " << sig;
  }
}

TEST_F(AtomicFileTest, HintsStandInForWhatTheyTell) {
  // The process's own umask (022) would give 0644: the hinted mask decides.
  const AtomicFileHints hints{.pid = 4242, .creation_mask = 077, .target_absent = true};
  auto f = AtomicFile::Create(Path("new"), hints);
  ASSERT_FALSE(f.error) << f.error.message();
  ASSERT_FALSE(f.value->Write("data"));
  ASSERT_FALSE(f.value->Commit());
  EXPECT_EQ(Mode(Path("new")), 0600u);
  EXPECT_EQ(Read(Path("new")), "data");
  // The hinted process id names the temporary file of a target that exists.
  AtomicFileHints existing = hints;
  existing.target_absent = false;
  auto again = AtomicFile::Create(Path("new"), existing);
  ASSERT_FALSE(again.error) << again.error.message();
  // rfind with position 0 can match only at the start, so a result of 0 means that the name begins
  // with this prefix.
  EXPECT_EQ(fs::path(again.value->temp_path()).filename().string().rfind(".partial~4242~new.", 0),
            0u)
      << again.value->temp_path();
  again.value.reset();
  // A target named as a directory stays refused without a look at it.
  auto dir = AtomicFile::Create(Path("sub/"), hints);
  EXPECT_EQ(dir.error.sys_errno(), EISDIR) << dir.error.message();
  EXPECT_EQ(Names(), std::set<std::string>{"new"});
}

// A new target is written without a name in the directory; each way of ending
// the write leaves the directory as a finished write or nothing at all.
TEST_F(AtomicFileTest, NewTargetHasNoNameUntilCommit) {
  // The other hints keep their defaults, so the umask is read from the process: 022, which gives
  // the 0644 expected below.
  const AtomicFileHints absent{.target_absent = true};
  {
    auto f = AtomicFile::Create(Path("t"), absent);
    ASSERT_FALSE(f.error) << f.error.message();
    ASSERT_FALSE(f.value->Write("damaged"));
    ASSERT_FALSE(f.value->Restart());
    ASSERT_FALSE(f.value->Write("ab"));
    // Restart put the position back to 0 and "ab" fills offsets 0 and 1, so "cd" at offset 2 makes
    // "abcd".
    ASSERT_FALSE(f.value->WriteAt(2, "cd"));
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(Read(f.value->temp_path()), "abcd") << f.value->temp_path();
    f.value.reset();  // abandoned
    EXPECT_TRUE(Names().empty());
  }
  {
    // A file made at the target meanwhile is replaced, with a new file's bits.
    auto f = AtomicFile::Create(Path("t"), absent);
    ASSERT_FALSE(f.error) << f.error.message();
    ASSERT_FALSE(f.value->Write("new"));
    Put(Path("t"), "made meanwhile", 0600);
    ASSERT_FALSE(f.value->Commit());
    EXPECT_EQ(Read(Path("t")), "new");
    EXPECT_EQ(Mode(Path("t")), 0644u);
    f.value.reset();
    EXPECT_EQ(Names(), std::set<std::string>{"t"});
  }
  {
    // Kept bytes need a name: the file gets its temporary name and the link.
    auto f = AtomicFile::Create(Path("k"), absent);
    ASSERT_FALSE(f.error) << f.error.message();
    ASSERT_FALSE(f.value->Write("kept"));
    Result<bool> kept = f.value->KeepAlsoAt(Path(".partial~kept~k"));
    ASSERT_FALSE(kept.error) << kept.error.message();
    // False because no earlier bytes lay at the kept path to be taken up.
    EXPECT_FALSE(kept.value);
    EXPECT_TRUE(IsTemporaryFileName(fs::path(f.value->temp_path()).filename().string()))
        << f.value->temp_path();
    // The kept name is a hard link to the same file, so bytes written before the call can be read
    // through it at once.
    EXPECT_EQ(Read(Path(".partial~kept~k")), "kept");
    ASSERT_FALSE(f.value->Commit());
    EXPECT_EQ(Read(Path("k")), "kept");
    EXPECT_EQ(Names(), (std::set<std::string>{"k", "t"}));
  }
  // Not even SIGKILL, which runs no clean-up, leaves anything of it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto f = AtomicFile::Create(Path("killed"), absent);
    if (f.error || f.value->Write("partial")) _exit(2);
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(Names(), (std::set<std::string>{"k", "t"}));
}

// Files made on a thread that keeps the signals blocked are still removed by
// a signal that the process takes on another thread.
TEST_F(AtomicFileTest, SignalOnAnotherThreadRemovesFilesOfABlockingThread) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread worker([this] {
      const InterruptsBlockedOnThread blocked;
      // The hints are read after the fork, so they hold the child's process id and not the
      // parent's. The second writer goes without hints, which covers both ways of naming the file.
      auto a = AtomicFile::Create(Path("one"), AtomicFileHints::OfProcess());
      auto b = AtomicFile::Create(Path("two"));
      if (a.error || b.error || a.value->Write("partial")) _exit(2);
      // kill addresses the process, so the kernel may pick any thread that does not block the
      // signal; raise would aim it at this thread, where it would stay pending.
      kill(getpid(), SIGTERM);  // taken by the main thread, the only one not blocking it
      pause();
      _exit(3);
    });
    // The main thread waits here, free to take the signal. Exit code 4 would mean that the worker
    // returned, 3 that its pause ended, and 2 that the set-up failed.
    worker.join();
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace lumo
