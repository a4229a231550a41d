// An owned file descriptor, closed on every way out.
#ifndef LUMO_PLATFORM_UNIQUE_FD_H_
#define LUMO_PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

namespace lumo {

// Owns fd (which may be -1 for none) and closes it when destroyed. Not
// copyable: exactly one owner closes a descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership; the caller closes the returned descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_UNIQUE_FD_H_
