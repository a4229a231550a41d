// The bytes acknowledged over the sockets of a run.
#include "platform/s3/acked_bytes.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace lumo::s3 {

// Sums the kernel's per-socket counts of acknowledged bytes over a changing set of sockets. Total
// refreshes the open sockets through ReadLocked and adds removed_, into which Add and Remove move
// the counts of sockets that are gone.
std::optional<int64_t> SocketBytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel older than the field gives a shorter structure.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

void AckedBytes::Add(int fd) {
  MutexLock lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(), [fd](const Socket& s) { return s.fd == fd; });
  if (it != open_.end()) {
    // Keeps the old socket's count as last read; reading fd now would give the new socket's.
    removed_ += it->acked;
    it->acked = 0;
    return;
  }
  open_.push_back({fd, 0});
}

void AckedBytes::Remove(int fd) {
  MutexLock lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(), [fd](const Socket& s) { return s.fd == fd; });
  if (it == open_.end()) return;
  // A last read while fd is still open, or bytes acknowledged since the previous one would be
  // lost.
  ReadLocked(*it);
  removed_ += it->acked;
  open_.erase(it);
}

std::optional<int64_t> AckedBytes::Total() {
  MutexLock lock(mu_);
  int64_t total = removed_;
  for (Socket& socket : open_) {
    ReadLocked(socket);
    total += socket.acked;
  }
  if (!known_) return std::nullopt;
  return total;
}

void AckedBytes::ReadLocked(Socket& socket) {
  const std::optional<int64_t> acked = SocketBytesAcked(socket.fd);
  // A failed read keeps the earlier count.
  if (!acked) return;
  known_ = true;
  socket.acked = std::max(socket.acked, *acked);
}

}  // namespace lumo::s3
