// An owned file descriptor, closed on every way out.
#ifndef LUMO_PLATFORM_UNIQUE_FD_H_
#define LUMO_PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace lumo {

// Owns fd (which may be -1 for none) and closes it when destroyed. Movable,
// not copyable: exactly one owner closes a descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.Release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives up ownership; the caller closes the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_UNIQUE_FD_H_
