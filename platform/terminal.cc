// Terminal facts: isatty, TIOCGWINSZ and a SIGWINCH flag.
#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace lumo {
namespace {

// Answers size queries straight from the descriptor, and passes resizes from a signal handler to
// ordinary code through this one flag, which WatchTerminalResize arms and TakeTerminalResize
// clears.
std::atomic<bool> g_resized{false};
// A lock inside the handler could deadlock with the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

// Async-signal-safe: one atomic store.
void OnResize(int) { g_resized.store(true); }

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize size;
  std::memset(&size, 0, sizeof size);
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void WatchTerminalResize() {
  // Runs once even with concurrent callers; a failed installation is not retried.
  static const bool installed = [] {
    struct sigaction old;
    if (sigaction(SIGWINCH, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      return false;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnResize;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGWINCH, &sa, nullptr) == 0;
  }();
  (void)installed;
}

// Reading and clearing in one step loses no signal in between; several signals before a call give
// one true.
bool TakeTerminalResize() { return g_resized.exchange(false); }

}  // namespace lumo
