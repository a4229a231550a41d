// Tests of giving closed standard descriptors the null device.
#include "platform/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lumo {
namespace {

// Bits of the child's exit status, one per check that failed.
enum : int {
  kReturnedFalse = 1,
  kNotNullDevice = 2,
  kWrongRecord = 4,
  kNextFileTookAStdDescriptor = 8,
  kWrongMode = 16,
};

bool IsNullDevice(int fd) {
  struct stat st {
  }, null{};
  return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// Runs the start-up step in a child whose descriptors in `closed` (bits
// 0-2) are closed, and returns the failed checks.
int RunInChild(unsigned closed) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if ((closed & (1u << fd)) != 0) close(fd);
    }
    int failed = 0;
    if (!OpenClosedStdStreams()) failed |= kReturnedFalse;
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = (closed & (1u << fd)) != 0;
      if (StdStreamWasClosed(fd) != was_closed) failed |= kWrongRecord;
      if (was_closed && !IsNullDevice(fd)) failed |= kNotNullDevice;
      const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
      if (was_closed && mode != (fd == 0 ? O_RDONLY : O_WRONLY)) failed |= kWrongMode;
    }
    if (StdStreamWasClosed(3) || StdStreamWasClosed(-1)) failed |= kWrongRecord;
    const int next = open("/dev/null", O_RDONLY);
    if (next >= 0 && next <= 2) failed |= kNextFileTookAStdDescriptor;
    _exit(failed);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StdStreamsTest, ClosedDescriptorsGetTheNullDeviceAndAreRecorded) {
  // Every combination of 0, 1 and 2, none closed included.
  for (unsigned closed = 0; closed < 8; ++closed) {
    EXPECT_EQ(RunInChild(closed), 0) << "closed descriptors (bits): " << closed;
  }
}

}  // namespace
}  // namespace lumo
