// What an HTTP transport sends and receives: requests with streamed bodies,
// replies into sinks, and the transport interface.
#ifndef LUMO_PLATFORM_S3_HTTP_H_
#define LUMO_PLATFORM_S3_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace lumo::s3 {

// A seekable request body, read from the start once per attempt.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes the body holds.
  virtual int64_t Size() const = 0;
  // Copies up to n bytes into buf; 0 means the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Starts the body over from its first byte.
  virtual Error Rewind() = 0;
  // The lowercase hex SHA-256 of the body when it is cheap to know (in-memory
  // bodies); nullopt when the body would have to be read twice for it.
  virtual std::optional<std::string> Sha256Hex() = 0;
  // An error when the body cannot be sent as it is; checked before sending.
  virtual Error Check() { return Error(); }
  // False for a body that can be read only once (a pipe): a request that
  // carries it is never sent again.
  virtual bool CanRewind() const { return true; }
};

// A body read from an open file from offset 0, with pread, so the file
// position is left alone. Borrows fd, which must stay open while in use.
class FileBody : public BodySource {
 public:
  explicit FileBody(int fd);
  // The length bytes from offset on (a part of a multipart upload); fails
  // like a shrunk file when the file ends before them.
  FileBody(int fd, int64_t offset, int64_t length);
  int64_t Size() const override { return size_; }
  // Fails with the read error, or when the file ends before Size() bytes.
  Result<size_t> Read(char* buf, size_t n) override;
  Error Rewind() override;
  std::optional<std::string> Sha256Hex() override { return std::nullopt; }
  // Fails for what is not a regular file, or a file holding more than its
  // size says (such as /proc files): its length would be sent wrong.
  Error Check() override { return stat_error_; }

 private:
  int fd_;
  int64_t base_ = 0;  // where the body starts in the file
  int64_t size_ = 0;
  int64_t offset_ = 0;  // read so far
  Error stat_error_;    // why the file cannot be sent; reported by Check and Read
};

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> Read(char* buf, size_t n) override;
  Error Rewind() override;
  std::optional<std::string> Sha256Hex() override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Receives a reply body piece by piece; a failure stops the transfer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the reply's headers before the first chunk; a failure
  // stops the transfer as a failed Write does.
  virtual Error Begin(const std::vector<std::pair<std::string, std::string>>& /*headers*/) {
    return Error();
  }
  virtual Error Write(std::string_view chunk) = 0;
  // Drops every byte written so far, so that the body can be received again
  // from its start (after it arrived damaged); the next reply is begun
  // anew. An error when the sink cannot start over (the default), as
  // standard output cannot once bytes went out.
  virtual Error Restart() { return Error::New("the body cannot be received again"); }
  // False once the sink, after Begin, takes only a part of the body and
  // stops the rest: the client then spends no digest on a body that cannot
  // be checked.
  virtual bool TakesWholeBody() const { return true; }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request: method "GET", "PUT", "HEAD" or "DELETE"; a PUT sends body
// (nullptr = empty) with its length.
struct HttpRequest {
  std::string method;
  std::string url;             // sent as is: the path is neither normalised nor re-encoded
  HttpHeaders headers;         // a header with an empty value is sent empty
  BodySource* body = nullptr;  // borrowed for the call
};

// What happened to one request.
struct HttpResponse {
  enum class Failure {
    kNone,     // a complete reply arrived (any status)
    kNetwork,  // connecting, sending or receiving failed, or timed out
    kLocal,    // the body source or the sink failed
  };
  Failure failure = Failure::kNone;
  int status = 0;          // 0 when no status line arrived
  HttpHeaders headers;     // of the final reply, as received
  std::string body;        // the reply body unless it went to a sink
  int64_t sink_bytes = 0;  // bytes handed to a sink
  bool timed_out = false;  // a network failure by the connect or the stall timeout
};

// Picks where the body of a reply with the given status goes: a sink, or
// nullptr to collect it in HttpResponse::body.
using SinkChooser = std::function<BodySink*(int status)>;

// Sends HTTP requests one at a time over a connection of its own; made by
// CurlTransport for the network and by scripted transports in tests.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends request and fills response. Returns success when a reply arrived,
  // whatever its status; otherwise an error: code "RequestError" with the
  // transport's message for network failures (response->failure kNetwork,
  // timed_out for a connect or stall timeout), or the body source's or
  // sink's own error (kLocal). A sink is chosen (choose_sink) and begun
  // when the first byte of a reply body arrives.
  virtual Error Perform(const HttpRequest& request, const SinkChooser& choose_sink,
                        HttpResponse* response) = 0;
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_HTTP_H_
