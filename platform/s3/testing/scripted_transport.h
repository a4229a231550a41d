// An HTTP transport for tests that answers each request with the next reply
// of a script and records what was sent.
#ifndef LUMO_PLATFORM_S3_TESTING_SCRIPTED_TRANSPORT_H_
#define LUMO_PLATFORM_S3_TESTING_SCRIPTED_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/http.h"
#include "platform/thread_annotations.h"

namespace lumo::s3 {

// One reply of a script: a status line, headers and a body, or a failure of
// the network before, during or after the request body.
struct ScriptedReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // The connection fails before any reply (refused, reset).
  bool network_error = false;
  // The reply breaks (the connection closes) after this many body bytes.
  std::optional<size_t> break_after;
  // The service stops reading the request body after this many bytes and
  // never answers: the attempt ends in a stall timeout.
  std::optional<int64_t> stop_reading_after;
  // A failure (break_after, network_error) is a stall timeout, not a reset.
  bool timed_out = false;
  // Transport time the request takes (added to the script's clock, if any).
  std::chrono::milliseconds takes{0};

  // A complete reply.
  static ScriptedReply Status(int status, HttpHeaders headers = {}, std::string body = "");
};

// One request as the transport saw it.
struct SentRequest {
  std::string method{};
  std::string url{};
  HttpHeaders headers{};
  std::string body{};  // the bytes read from the request body
  // The value of the first header called name (ASCII case ignored); "" when
  // there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The replies of a test in the order requests arrive, shared by every
// transport made from it (any connection takes the next reply).
// Thread-safe.
class Script {
 public:
  // Queues reply for the next request that has none yet.
  void Add(ScriptedReply reply) EXCLUDES(mu_);
  // The requests sent so far, in order.
  std::vector<SentRequest> sent() const EXCLUDES(mu_);
  // Replies queued and not yet taken.
  size_t left() const EXCLUDES(mu_);
  // A transport that answers from this script, which must outlive it. A
  // request when no reply is left fails as a local error naming it.
  std::unique_ptr<HttpTransport> NewTransport();
  // Called with the time each request takes (ScriptedReply::takes); a test
  // advances its clock with it. Set before the first request.
  std::function<void(std::chrono::steady_clock::duration)> advance;
  // The size of the pieces a body reaches its sink in.
  size_t chunk_size = 16 << 10;

 private:
  friend class ScriptedTransport;
  // Records request as number *index and takes its reply; nullopt when none
  // is left.
  std::optional<ScriptedReply> Take(SentRequest request, size_t* index) EXCLUDES(mu_);
  // Sets the body read of request number index.
  void RecordBody(size_t index, std::string body) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::deque<ScriptedReply> replies_ GUARDED_BY(mu_);
  std::vector<SentRequest> sent_ GUARDED_BY(mu_);
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_TESTING_SCRIPTED_TRANSPORT_H_
