// The scripted HTTP transport of the client's tests.
#include "platform/s3/testing/scripted_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace lumo::s3 {

ScriptedReply ScriptedReply::Status(int status, HttpHeaders headers, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

std::string SentRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return "";
}

bool SentRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const auto& h) { return EqualsIgnoreAsciiCase(h.first, name); });
}

void Script::Add(ScriptedReply reply) {
  MutexLock lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<SentRequest> Script::sent() const {
  MutexLock lock(mu_);
  return sent_;
}

size_t Script::left() const {
  MutexLock lock(mu_);
  return replies_.size();
}

std::optional<ScriptedReply> Script::Take(SentRequest request, size_t* index) {
  MutexLock lock(mu_);
  *index = sent_.size();
  sent_.push_back(std::move(request));
  if (replies_.empty()) return std::nullopt;
  ScriptedReply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

// Plays the script's replies as a network connection would: the request
// body is read as far as the service reads it, a reply body reaches its
// sink in pieces, and a failure comes as the transport reports it.
class ScriptedTransport : public HttpTransport {
 public:
  explicit ScriptedTransport(Script* script) : script_(script) {}

  Error Perform(const HttpRequest& request, const SinkChooser& choose_sink,
                HttpResponse* response) override {
    *response = HttpResponse();
    SentRequest sent{.method = request.method, .url = request.url, .headers = request.headers};
    // Which reply this is decides how far the body is read, so it is taken
    // first and the request recorded with what was read.
    size_t index = 0;
    std::optional<ScriptedReply> reply = script_->Take(sent, &index);
    if (!reply) {
      response->failure = HttpResponse::Failure::kLocal;
      return Error::New(
          fmt::format("the script has no reply for {} {}", request.method, request.url));
    }
    if (script_->advance) script_->advance(reply->takes);
    Error read = ReadBody(request, reply->stop_reading_after, &sent.body);
    script_->RecordBody(index, std::move(sent.body));
    if (read) {
      response->failure = HttpResponse::Failure::kLocal;
      return read;
    }
    if (reply->network_error || reply->stop_reading_after) {
      return NetworkFailure(request, reply->timed_out || reply->stop_reading_after.has_value(),
                            response);
    }
    response->status = reply->status;
    response->headers = reply->headers;
    const size_t length = std::min(reply->body.size(), reply->break_after.value_or(SIZE_MAX));
    BodySink* sink = nullptr;
    for (size_t at = 0; at < length;) {
      const std::string_view chunk =
          std::string_view(reply->body).substr(at, std::min(script_->chunk_size, length - at));
      if (at == 0) {
        sink = choose_sink ? choose_sink(reply->status) : nullptr;
        if (sink != nullptr) {
          if (Error err = sink->Begin(response->headers)) {
            response->failure = HttpResponse::Failure::kLocal;
            return err;
          }
        }
      }
      if (sink == nullptr) {
        response->body.append(chunk);
      } else {
        if (Error err = sink->Write(chunk)) {
          response->failure = HttpResponse::Failure::kLocal;
          return err;
        }
        response->sink_bytes += static_cast<int64_t>(chunk.size());
      }
      at += chunk.size();
    }
    if (reply->break_after && *reply->break_after < reply->body.size()) {
      return NetworkFailure(request, reply->timed_out, response);
    }
    return Error();
  }

 private:
  // Reads the request body up to limit bytes (all of it without one).
  static Error ReadBody(const HttpRequest& request, std::optional<int64_t> limit,
                        std::string* out) {
    if (request.body == nullptr) return Error();
    char buf[4096];
    for (;;) {
      size_t want = sizeof(buf);
      if (limit) {
        const int64_t left = *limit - static_cast<int64_t>(out->size());
        if (left <= 0) return Error();
        want = std::min(want, static_cast<size_t>(left));
      }
      Result<size_t> got = request.body->Read(buf, want);
      if (got.error) return got.error;
      if (got.value == 0) return Error();
      out->append(buf, got.value);
    }
  }

  static Error NetworkFailure(const HttpRequest& request, bool timed_out, HttpResponse* response) {
    response->failure = HttpResponse::Failure::kNetwork;
    response->timed_out = timed_out;
    return Error::WithCode(
        fmt::format("RequestError: send request failed: {} {}: {}", request.method, request.url,
                    timed_out ? "the scripted transfer stalled" : "the scripted connection broke"),
        "RequestError", 0);
  }

  Script* script_;
};

void Script::RecordBody(size_t index, std::string body) {
  MutexLock lock(mu_);
  sent_[index].body = std::move(body);
}

std::unique_ptr<HttpTransport> Script::NewTransport() {
  return std::make_unique<ScriptedTransport>(this);
}

}  // namespace lumo::s3
