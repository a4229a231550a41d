// The HTTP transport on libcurl: one easy handle per connection, reused for
// every request it carries, and what the connections of a run share.
#ifndef LUMO_PLATFORM_S3_CURL_TRANSPORT_H_
#define LUMO_PLATFORM_S3_CURL_TRANSPORT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/acked_bytes.h"
#include "platform/s3/http.h"
#include "platform/s3/rate_limit.h"

namespace lumo::s3 {

// What the transports of one run share: TLS sessions (so that a new
// connection resumes a session instead of a full handshake) and resolved
// names. Thread-safe; outlives the transports that use it.
class HttpShare {
 public:
  HttpShare();
  ~HttpShare();
  HttpShare(const HttpShare&) = delete;
  HttpShare& operator=(const HttpShare&) = delete;
  void* handle() const;  // the libcurl share handle

  // The first new HTTPS connection of a run goes alone: the others wait
  // until its first request has ended (bounded by wait), so that they resume
  // its TLS session instead of each making a full handshake. Returns whether
  // the caller leads, in which case it calls FirstConnectionDone after its
  // request.
  bool AwaitFirstConnection(std::chrono::milliseconds wait);
  void FirstConnectionDone();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Timeouts, identification and tracing of a transport.
struct HttpSettings {
  long connect_timeout_ms = 10000;
  // A transfer slower than a byte a second for this long fails (libcurl's
  // low-speed limit, measured over its last few seconds).
  long stall_timeout_s = 60;
  std::string user_agent;  // empty: no User-Agent header
  // A PEM file of the certificate authorities trusted instead of the
  // system's; empty: the system's. Verification is never switched off.
  std::string ca_bundle;
  std::shared_ptr<HttpShare> share;  // nullptr: nothing shared
  // Every piece of body sent or received is taken from these first; nullptr:
  // no limit.
  std::shared_ptr<const Bandwidth> bandwidth;
  // Where the transport counts each socket it opens, until it closes it;
  // nullptr: nowhere.
  std::shared_ptr<AckedBytes> acked;
  // When set, called with each header line sent ("> GET /p HTTP/1.1",
  // "> Name: value") and received ("< HTTP/1.1 200 OK", "< Name: value"),
  // without line ends; bodies are never passed.
  std::function<void(std::string_view line)> trace;
};

// An HTTP/1.1 client holding one libcurl handle, so consecutive requests
// reuse one keep-alive connection. Non-copyable: it owns the handle.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(HttpSettings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Network failures carry curl's message.
  Error Perform(const HttpRequest& request, const SinkChooser& choose_sink,
                HttpResponse* response) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_CURL_TRANSPORT_H_
