// Reading a whole file.
#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace lumo {

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<std::string> r;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    r.error = Error::FromErrno("open", path, errno);
    return r;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) {
      return r;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      r.error = Error::FromErrno("read", path, errno);
      r.value.clear();
      return r;
    }
    r.value.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace lumo
