// Tests of the terminal facts on a pseudo-terminal and a pipe.
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace lumo {
namespace {

// A pseudo-terminal: the controlling side and the terminal side.
struct Pty {
  UniqueFd master, slave;
};

Pty OpenPty() {
  Pty pty;
  pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.master.valid() && grantpt(pty.master.get()) == 0 && unlockpt(pty.master.get()) == 0) {
    if (const char* name = ptsname(pty.master.get()); name != nullptr) {
      pty.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
  }
  return pty;
}

TEST(TerminalTest, KnowsATerminalAndItsWidth) {
  Pty pty = OpenPty();
  ASSERT_TRUE(pty.slave.valid());
  struct winsize size {};
  size.ws_col = 123;
  size.ws_row = 40;
  ASSERT_EQ(ioctl(pty.slave.get(), TIOCSWINSZ, &size), 0);
  EXPECT_TRUE(IsTerminal(pty.slave.get()));
  EXPECT_EQ(TerminalColumns(pty.slave.get()), 123);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_FALSE(IsTerminal(write_end.get()));
  EXPECT_EQ(TerminalColumns(write_end.get()), 0);
  EXPECT_FALSE(IsTerminal(-1));
}

// A resize is noted once; the handler restarts the system calls it interrupts.
TEST(TerminalTest, ResizeIsNotedOnce) {
  WatchTerminalResize();
  (void)TakeTerminalResize();
  EXPECT_FALSE(TakeTerminalResize());
  ASSERT_EQ(raise(SIGWINCH), 0);
  EXPECT_TRUE(TakeTerminalResize());
  EXPECT_FALSE(TakeTerminalResize());
  struct sigaction installed;
  ASSERT_EQ(sigaction(SIGWINCH, nullptr, &installed), 0);
  EXPECT_NE(installed.sa_flags & SA_RESTART, 0);
}

}  // namespace
}  // namespace lumo
