// The file and string request bodies.
#include "platform/s3/http.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/s3/crypto.h"

namespace lumo::s3 {

// A constructor cannot return an error, so a failure is kept in stat_error_ with size_ left at 0
// and surfaces from Check or Read.
FileBody::FileBody(int fd) : fd_(fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    stat_error_ = Error::FromErrno("fstat", "", errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    stat_error_ = Error::New("read: not a regular file; only regular files can be sent");
    return;
  }
  size_ = st.st_size;
  char extra;
  ssize_t got;
  // Asks for one byte just past the reported size. An ordinary file gives 0 there; a file that
  // reports size 0 yet has content gives 1 and is refused. A failed probe sets no error.
  do {
    got = pread(fd, &extra, 1, size_);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    stat_error_ = Error::New(fmt::format(
        "read: the file holds more than the {} bytes its size says; it cannot be sent", size_));
  }
}

FileBody::FileBody(int fd, int64_t offset, int64_t length) : fd_(fd), base_(offset), size_(length) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    stat_error_ = Error::FromErrno("fstat", "", errno);
  } else if (!S_ISREG(st.st_mode)) {
    // Subtracting offset keeps the comparison from overflowing where offset + length could. For a
    // 10-byte file, offset 8 with length 2 passes, while length 5 fails because 2 < 5.
    stat_error_ = Error::New("read: not a regular file; only regular files can be sent");
  } else if (offset < 0 || length < 0 || st.st_size - offset < length) {
    stat_error_ = Error::New(
        fmt::format("read: the file of {} bytes has no bytes {} to {} (it shrank while being sent)",
                    static_cast<int64_t>(st.st_size), offset, offset + length - 1));
  }
}

Result<size_t> FileBody::Read(char* buf, size_t n) {
  Result<size_t> r;
  if (stat_error_) {
    r.error = stat_error_;
    return r;
  }
  const int64_t left = size_ - offset_;
  if (left <= 0 || n == 0) return r;
  // Capping at what is left keeps a part from running into the bytes after it, and leaves out
  // anything appended since construction.
  n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
  for (;;) {
    const ssize_t got = pread(fd_, buf, n, base_ + offset_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      r.error = Error::FromErrno("read", "", errno);
      return r;
    }
    // Bytes are still owed here, so returning 0 would pass a truncated body off as complete.
    if (got == 0) {
      r.error = Error::New(
          fmt::format("read: the file ended after {} of {} bytes (it shrank while being sent)",
                      offset_, size_));
      return r;
    }
    offset_ += got;
    r.value = static_cast<size_t>(got);
    return r;
  }
}

Error FileBody::Rewind() {
  offset_ = 0;
  return Error();
}

Result<size_t> StringBody::Read(char* buf, size_t n) {
  Result<size_t> r;
  // offset_ never passes data_.size(), so the unsigned subtraction cannot wrap; at the end it
  // yields 0.
  r.value = std::min(n, data_.size() - offset_);
  std::memcpy(buf, data_.data() + offset_, r.value);
  offset_ += r.value;
  return r;
}

Error StringBody::Rewind() {
  offset_ = 0;
  return Error();
}

std::optional<std::string> StringBody::Sha256Hex() { return s3::Sha256Hex(data_); }

}  // namespace lumo::s3
