// The standard descriptors 0, 1 and 2 when the process starts without them.
#include "platform/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace lumo {
namespace {

// Which of 0, 1 and 2 were closed at start-up, one bit each. The descriptors
// belong to the process, so their record does too; set once, before any
// thread starts.
std::atomic<unsigned> closed_at_start{0};

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

bool OpenClosedStdStreams() {
  unsigned closed = 0;
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (!IsClosed(fd)) continue;
    closed |= 1u << fd;
    // The lowest free descriptor is this one, as the lower ones are open.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) close(got);
      ok = false;
    }
  }
  closed_at_start.store(closed);
  return ok;
}

bool StdStreamWasClosed(int fd) {
  if (fd < 0 || fd > 2) return false;
  return (closed_at_start.load() & (1u << fd)) != 0;
}

}  // namespace lumo
