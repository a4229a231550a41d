// Reading a whole file.
#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace lumo {

// Loads a small regular file into memory, with limits on type and size. The opened file's status
// is checked before any content is read, and the size again as data arrives; a failed read leaves
// the value empty.
std::string UnreadableSettingsFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size > kMaxWholeFile) return "larger than 1 MiB";
  return "";
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<std::string> r;
  // O_NONBLOCK: opening a fifo must not wait for a writer; it is refused below.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    r.error = Error::FromErrno("open", path, errno);
    return r;
  }
  struct stat st;
  // Examining the descriptor instead of the path ensures that the file checked is the file read.
  if (fstat(fd.get(), &st) != 0) {
    r.error = Error::FromErrno("stat", path, errno);
    return r;
  }
  // Comes before the general check so that a directory yields EISDIR, not a plain text without an
  // errno.
  if (S_ISDIR(st.st_mode)) {
    r.error = Error::FromErrno("read", path, EISDIR);
    return r;
  }
  if (std::string why = UnreadableSettingsFile(st); !why.empty()) {
    r.error = Error::New("read " + path + ": " + why);
    return r;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) {
      return r;
    }
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) {
        continue;
      }
      r.error = Error::FromErrno("read", path, errno);
      r.value.clear();
      return r;
    }
    r.value.append(buf, static_cast<size_t>(n));
    if (static_cast<long long>(r.value.size()) > kMaxWholeFile) {  // grew while read
      r.error = Error::New("read " + path + ": larger than 1 MiB");
      r.value.clear();
      return r;
    }
  }
}

}  // namespace lumo
