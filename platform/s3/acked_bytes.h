// The bytes a run's connections sent that their peers acknowledged, read
// from the kernel's TCP state of each socket.
#ifndef LUMO_PLATFORM_S3_ACKED_BYTES_H_
#define LUMO_PLATFORM_S3_ACKED_BYTES_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/thread_annotations.h"

namespace lumo::s3 {

// The sockets of the connections of one run (a client and every client made
// from it), and the bytes their peers acknowledged: what the link carried,
// where the bytes handed to a socket only say what its send buffer took.
// The transports add each socket they open and remove it before closing it.
// Called from any thread.
class AckedBytes {
 public:
  AckedBytes() = default;
  AckedBytes(const AckedBytes&) = delete;
  AckedBytes& operator=(const AckedBytes&) = delete;

  // Counts the TCP socket fd from now on (an fd counted already starts over:
  // its number was taken by a new socket).
  void Add(int fd) EXCLUDES(mu_);
  // Stops counting fd, keeping what its peer acknowledged; called before fd
  // is closed.
  void Remove(int fd) EXCLUDES(mu_);
  // The bytes acknowledged so far over every socket counted, open or
  // removed; never less than an earlier total. nullopt until the kernel has
  // told one socket's count (no socket yet, or no TCP state to read).
  std::optional<int64_t> Total() EXCLUDES(mu_);

 private:
  struct Socket {
    int fd;
    int64_t acked;  // as last read
  };
  void ReadLocked(Socket& socket) REQUIRES(mu_);

  Mutex mu_;
  std::vector<Socket> open_ GUARDED_BY(mu_);
  int64_t removed_ GUARDED_BY(mu_) = 0;  // what removed sockets had acknowledged
  bool known_ GUARDED_BY(mu_) = false;
};

// The bytes the peer of the TCP socket fd acknowledged; nullopt when fd is
// no TCP socket or the kernel does not tell.
std::optional<int64_t> SocketBytesAcked(int fd);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_ACKED_BYTES_H_
