// A distant link on loopback, as a TCP proxy in front of one server: every
// byte waits a one-way delay in each direction, each connection carries at
// most a given rate each way (--rate-mib) and all of them together at most
// another (--total-rate-mib: one link that the connections share, bytes
// going out in the order they were read), a new connection pays its
// handshake's round trip before its first byte goes out, and, optionally, a
// connection is reset after a random number of bytes (loss). One thread,
// epoll.
//
//   link_proxy --target PORT [--listen PORT] [--delay-ms ONE_WAY] [--rate-mib MIB_S]
//              [--total-rate-mib MIB_S] [--loss P --loss-bytes N] [--seed S] [--log FILE]
//
// It prints "port N" once it listens on 127.0.0.1:N, and logs one line per
// connection opened ("open ID MS") and closed ("close ID MS UP DOWN HOW";
// bytes client to server and back; HOW is eof, reset or loss), flushed as
// written, so that a benchmark counts the connections of a run. MS is
// CLOCK_MONOTONIC in milliseconds, the clock of the benchmark's own timings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Below malloc's threshold for mapping pages of their own: every chunk is a
// heap copy of what was read.
constexpr size_t kMaxRead = size_t{64} << 10;
// Chunks read from each direction per pass, reads and writes interleaved: at
// no delay the bytes go straight through instead of piling up.
constexpr int kPasses = 64;

struct Options {
  int target_port = 0;
  int listen_port = 0;
  double delay_s = 0;  // one way
  double rate = 0;     // bytes/s per connection and direction; 0 for no limit
  double total = 0;    // bytes/s of all connections together, each direction; 0 for no limit
  double loss = 0;     // probability that a connection is reset
  uint64_t loss_bytes = 0;
  uint64_t seed = 1;
  std::string log_path;
};

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "link_proxy: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Bytes read from one side, to be written to the other from `at` on; an empty
// chunk with fin set stands for the end of the stream.
struct Chunk {
  double at = 0;
  std::string data;
  size_t offset = 0;
  bool fin = false;
};

// One direction of a connection.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;     // bytes in queue not yet written
  double link_free = 0;  // when the link has sent everything read so far
  bool eof = false;      // the source ended
  bool done = false;     // the end was passed on
  bool blocked = false;  // the destination's buffer is full
  uint64_t bytes = 0;
};

struct Conn {
  uint64_t id = 0;
  int client = -1;
  int server = -1;
  bool connected = false;
  Direction up;          // client to server
  Direction down;        // server to client
  uint64_t loss_at = 0;  // total bytes after which the connection is reset; 0 for never
  uint32_t client_events = 0;
  uint32_t server_events = 0;
  bool client_idle = false;  // out of epoll: nothing more to read from or write to it
  bool server_idle = false;
};

class Proxy {
 public:
  explicit Proxy(const Options& options) : o_(options), random_(options.seed) {
    // What a connection holds in the proxy: the bytes in flight on the link
    // (rate x delay) and a router's buffer besides.
    const double pace =
        o_.rate > 0 && o_.total > 0 ? std::min(o_.rate, o_.total) : std::max(o_.rate, o_.total);
    cap_ = pace > 0 ? static_cast<size_t>(pace * o_.delay_s) + (1u << 20) : (16u << 20);
    // Reads of about 4 ms of the link's rate keep its pace smooth.
    read_size_ = pace > 0 ? std::clamp(static_cast<size_t>(pace / 250), size_t{16} << 10, kMaxRead)
                          : kMaxRead;
    buffer_.resize(kMaxRead);
    if (!o_.log_path.empty()) {
      log_ = std::fopen(o_.log_path.c_str(), "a");
      if (log_ == nullptr) Die("open the log");
    }
  }

  void Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die("epoll_create1");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) Die("socket");
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(o_.listen_port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
    if (listen(listener_, 1024) != 0) Die("listen");
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    Watch(listener_, EPOLLIN, 0);
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), Timeout());
      if (n < 0 && errno != EINTR) Die("epoll_wait");
      std::vector<uint64_t> touched;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == 0) {
          Accept();
        } else {
          touched.push_back(key >> 1);
        }
      }
      // Every connection with a chunk due, besides those with events.
      const double now = Now();
      for (auto& [id, conn] : conns_) {
        if (Due(conn->up, now) || Due(conn->down, now)) touched.push_back(id);
      }
      std::sort(touched.begin(), touched.end());
      touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
      for (uint64_t id : touched) {
        auto it = conns_.find(id);
        if (it != conns_.end()) Pump(*it->second);
      }
    }
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Watch(int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
  }

  void Rewatch(int fd, uint32_t* current, uint32_t events, uint64_t key) {
    if (*current == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) Die("epoll_ctl");
    *current = events;
  }

  static bool Due(const Direction& d, double now) {
    return !d.blocked && !d.queue.empty() && d.queue.front().at <= now;
  }

  int Timeout() const {
    double next = std::numeric_limits<double>::infinity();
    for (const auto& [id, conn] : conns_) {
      for (const Direction* d : {&conn->up, &conn->down}) {
        if (!d->blocked && !d->queue.empty()) next = std::min(next, d->queue.front().at);
      }
    }
    if (std::isinf(next)) return -1;
    const double wait = next - Now();
    return wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000));
  }

  void Log(const char* fmt, uint64_t id, const char* how, uint64_t up, uint64_t down) {
    if (log_ == nullptr) return;
    const double ms = Now() * 1000;
    if (how == nullptr) {
      std::fprintf(log_, fmt, static_cast<unsigned long long>(id), ms);
    } else {
      std::fprintf(log_, fmt, static_cast<unsigned long long>(id), ms,
                   static_cast<unsigned long long>(up), static_cast<unsigned long long>(down), how);
    }
    std::fflush(log_);
  }

  void Accept() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        if (errno == EMFILE || errno == ENFILE) return;  // retried on the next event
        Die("accept4");
      }
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (server < 0) {
        close(client);
        continue;
      }
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in addr = Loopback(o_.target_port);
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        Abort(client);
        close(server);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->id = next_id_++;
      conn->client = client;
      conn->server = server;
      const double now = Now();
      conn->up.from = conn->down.to = client;
      conn->up.to = conn->down.from = server;
      // The client's first byte leaves once the handshake's round trip is over.
      conn->up.link_free = now + 2 * o_.delay_s;
      conn->down.link_free = now;
      if (o_.loss > 0 && o_.loss_bytes > 0 &&
          std::uniform_real_distribution<double>(0, 1)(random_) < o_.loss) {
        conn->loss_at = std::uniform_int_distribution<uint64_t>(1, o_.loss_bytes)(random_);
      }
      conn->client_events = EPOLLIN;
      conn->server_events = EPOLLOUT;
      Watch(client, conn->client_events, conn->id << 1);
      Watch(server, conn->server_events, (conn->id << 1) | 1);
      Log("open %llu %.1f\n", conn->id, nullptr, 0, 0);
      conns_[conn->id] = std::move(conn);
    }
  }

  // Closes fd with a reset rather than an orderly end.
  static void Abort(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  }

  void Close(Conn& conn, const char* how) {
    Log("close %llu %.1f %llu %llu %s\n", conn.id, how, conn.up.bytes, conn.down.bytes);
    if (std::strcmp(how, "eof") == 0) {
      close(conn.client);
      close(conn.server);
    } else {
      Abort(conn.client);
      Abort(conn.server);
    }
    conns_.erase(conn.id);
  }

  // Reads one chunk when the source has one and the proxy's buffer allows;
  // false when the connection was closed.
  bool Read(Conn& conn, Direction& d, double now) {
    if (!d.eof && d.queued < cap_) {
      const size_t want = std::min(read_size_, cap_ - d.queued);
      const ssize_t n = read(d.from, buffer_.data(), want);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
        Close(conn, "reset");
        return false;
      }
      Chunk c;
      d.link_free = std::max(d.link_free, now);
      if (n == 0) {
        d.eof = true;
        c.fin = true;
      } else {
        if (o_.rate > 0) d.link_free += static_cast<double>(n) / o_.rate;
        if (o_.total > 0) {
          // The shared link sends this chunk after every chunk read before it.
          double& shared = &d == &conn.up ? shared_up_free_ : shared_down_free_;
          shared = std::max(shared, now) + static_cast<double>(n) / o_.total;
          d.link_free = std::max(d.link_free, shared);
        }
        c.data.assign(buffer_.data(), static_cast<size_t>(n));
        d.queued += static_cast<size_t>(n);
        d.bytes += static_cast<uint64_t>(n);
      }
      c.at = d.link_free + o_.delay_s;
      d.queue.push_back(std::move(c));
      if (conn.loss_at != 0 && conn.up.bytes + conn.down.bytes >= conn.loss_at) {
        Close(conn, "loss");
        return false;
      }
    }
    return true;
  }

  // Writes the chunks that are due; false when the connection was closed.
  bool Write(Conn& conn, Direction& d, double now) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().at <= now) {
      Chunk& c = d.queue.front();
      if (c.fin) {
        shutdown(d.to, SHUT_WR);
        d.done = true;
        d.queue.pop_front();
        continue;
      }
      const ssize_t n = write(d.to, c.data.data() + c.offset, c.data.size() - c.offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
          return true;
        }
        Close(conn, "reset");
        return false;
      }
      c.offset += static_cast<size_t>(n);
      d.queued -= static_cast<size_t>(n);
      if (c.offset == c.data.size()) d.queue.pop_front();
    }
    return true;
  }

  void Pump(Conn& conn) {
    const double now = Now();
    if (!conn.connected) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(conn.server, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        Close(conn, "reset");
        return;
      }
      sockaddr_in peer{};
      len = sizeof peer;
      if (getpeername(conn.server, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        // Still connecting.
        if (!Read(conn, conn.up, now)) return;
        Rewatch(conn.client, &conn.client_events, conn.up.queued < cap_ ? uint32_t{EPOLLIN} : 0,
                conn.id << 1);
        return;
      }
      conn.connected = true;
    }
    for (int pass = 0; pass < kPasses; ++pass) {
      const uint64_t before = conn.up.bytes + conn.down.bytes;
      const size_t queued = conn.up.queued + conn.down.queued;
      const bool ended = conn.up.eof && conn.down.eof;
      if (!Read(conn, conn.up, now) || !Read(conn, conn.down, now)) return;
      if (!Write(conn, conn.up, now) || !Write(conn, conn.down, now)) return;
      if (conn.up.bytes + conn.down.bytes == before &&
          conn.up.queued + conn.down.queued == queued && ended == (conn.up.eof && conn.down.eof)) {
        break;
      }
    }
    if (conn.up.done && conn.down.done) {
      Close(conn, "eof");
      return;
    }
    uint32_t client = 0, server = 0;
    if (!conn.up.eof && conn.up.queued < cap_) client |= EPOLLIN;
    if (!conn.down.eof && conn.down.queued < cap_) server |= EPOLLIN;
    if (conn.down.blocked) client |= EPOLLOUT;
    if (conn.up.blocked) server |= EPOLLOUT;
    // A socket whose both ends are over would report its hang-up at every
    // wait while the other direction's last bytes are still on the link.
    Settle(conn.client, &conn.client_events, &conn.client_idle, client,
           conn.up.eof && conn.down.done, conn.id << 1);
    Settle(conn.server, &conn.server_events, &conn.server_idle, server,
           conn.down.eof && conn.up.done, (conn.id << 1) | 1);
  }

  void Settle(int fd, uint32_t* current, bool* idle, uint32_t events, bool over, uint64_t key) {
    if (*idle) return;
    if (over) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      *idle = true;
      return;
    }
    Rewatch(fd, current, events, key);
  }

  Options o_;
  std::mt19937_64 random_;
  size_t cap_ = 0;
  size_t read_size_ = 0;
  std::vector<char> buffer_;
  std::FILE* log_ = nullptr;
  int epoll_ = -1;
  int listener_ = -1;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  // When the shared link has sent everything read so far, each way.
  double shared_up_free_ = 0;
  double shared_down_free_ = 0;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "link_proxy: %s\nusage: link_proxy --target PORT [--listen PORT] "
               "[--delay-ms ONE_WAY_MS] [--rate-mib MIB_PER_S] [--total-rate-mib MIB_PER_S] "
               "[--loss P --loss-bytes N] "
               "[--seed S] [--log FILE]\n",
               problem);
  std::exit(2);
}

double Number(const char* name, const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) {
    static std::string message;
    message = std::string("bad value for ") + name + ": " + text;
    Usage(message.c_str());
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
    const char* v = argv[++i];
    if (arg == "--target") {
      o.target_port = static_cast<int>(Number("--target", v, 1, 65535));
    } else if (arg == "--listen") {
      o.listen_port = static_cast<int>(Number("--listen", v, 0, 65535));
    } else if (arg == "--delay-ms") {
      o.delay_s = Number("--delay-ms", v, 0, 60000) / 1000;
    } else if (arg == "--rate-mib") {
      o.rate = Number("--rate-mib", v, 0, 1e6) * (1 << 20);
    } else if (arg == "--total-rate-mib") {
      o.total = Number("--total-rate-mib", v, 0, 1e6) * (1 << 20);
    } else if (arg == "--loss") {
      o.loss = Number("--loss", v, 0, 1);
    } else if (arg == "--loss-bytes") {
      o.loss_bytes = static_cast<uint64_t>(Number("--loss-bytes", v, 1, 1e15));
    } else if (arg == "--seed") {
      o.seed = static_cast<uint64_t>(Number("--seed", v, 0, 1e15));
    } else if (arg == "--log") {
      o.log_path = v;
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.target_port == 0) Usage("--target is required");
  if (o.loss > 0 && o.loss_bytes == 0) Usage("--loss needs --loss-bytes");
  std::signal(SIGPIPE, SIG_IGN);
  Proxy(o).Run();
}
