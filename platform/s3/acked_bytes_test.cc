// Tests of the acknowledged bytes of sockets, on real TCP connections over
// loopback.
#include "platform/s3/acked_bytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace lumo::s3 {
namespace {

// A connected pair of loopback TCP sockets: the client sends, the server's
// receive buffer is small, so that what the client's send buffer takes is far
// more than the server can take before it reads.
struct Connection {
  UniqueFd client, server;
};

Connection Connect() {
  Connection c;
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 32 << 10;
  setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return c;
  }
  c.client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int large = 2 << 20;
  setsockopt(c.client.get(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  if (connect(c.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return c;
  c.server.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

// Writes to fd without blocking until its send buffer is full; the bytes
// written.
int64_t FillSendBuffer(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::vector<char> chunk(64 << 10, 'x');
  int64_t written = 0;
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return written;
    written += n;
  }
}

// Reads everything fd holds until n bytes have come.
void Drain(int fd, int64_t n) {
  std::vector<char> buf(256 << 10);
  while (n > 0) {
    const ssize_t got = read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    n -= got;
  }
}

// Polls until total() reaches want or two seconds pass; the last total.
int64_t AwaitTotal(AckedBytes& acked, int64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int64_t total = acked.Total().value_or(-1);
  while (total < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    total = acked.Total().value_or(-1);
  }
  return total;
}

TEST(AckedBytesTest, CountsWhatThePeerTookNotWhatTheSendBufferTook) {
  Connection c = Connect();
  ASSERT_TRUE(c.server.valid());
  AckedBytes acked;
  EXPECT_EQ(acked.Total(), std::nullopt) << "no socket yet";
  acked.Add(c.client.get());
  const int64_t before = acked.Total().value_or(-1);
  ASSERT_GE(before, 0);

  const int64_t written = FillSendBuffer(c.client.get());
  ASSERT_GT(written, 1 << 20);
  // The server has read nothing: its peer acknowledged at most what its
  // small receive buffer holds, far less than the writes handed over.
  const int64_t unread = acked.Total().value_or(-1) - before;
  EXPECT_LT(unread, written / 2) << "written " << written;

  Drain(c.server.get(), written);
  EXPECT_EQ(AwaitTotal(acked, before + written), before + written);
}

TEST(AckedBytesTest, KeepsTheBytesOfRemovedSocketsAndNeverGoesBack) {
  Connection first = Connect();
  Connection second = Connect();
  ASSERT_TRUE(first.server.valid() && second.server.valid());
  AckedBytes acked;
  acked.Add(first.client.get());
  acked.Add(second.client.get());
  const int64_t start = acked.Total().value_or(-1);
  const std::vector<char> bytes(100000, 'y');
  ASSERT_EQ(write(first.client.get(), bytes.data(), bytes.size()), 100000);
  ASSERT_EQ(write(second.client.get(), bytes.data(), 5000), 5000);
  Drain(first.server.get(), 100000);
  Drain(second.server.get(), 5000);
  ASSERT_EQ(AwaitTotal(acked, start + 105000), start + 105000);

  acked.Remove(first.client.get());
  first.client.reset();
  EXPECT_EQ(acked.Total(), start + 105000) << "a removed socket's bytes stay counted";
  // A new socket that reuses a counted number starts over from its own count.
  acked.Add(second.client.get());
  EXPECT_GE(acked.Total().value_or(-1), start + 105000);
  acked.Remove(second.client.get());
  acked.Remove(second.client.get());  // a second removal changes nothing
  EXPECT_GE(acked.Total().value_or(-1), start + 105000);
}

TEST(AckedBytesTest, TellsNothingForWhatIsNoTcpSocket) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(SocketBytesAcked(read_end.get()), std::nullopt);
  EXPECT_EQ(SocketBytesAcked(-1), std::nullopt);
  AckedBytes acked;
  acked.Add(read_end.get());
  EXPECT_EQ(acked.Total(), std::nullopt) << "no count read: the run cannot tell its rate";
}

}  // namespace
}  // namespace lumo::s3
