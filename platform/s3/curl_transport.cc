// The HTTP transport on one libcurl easy handle per connection.
#include "platform/s3/curl_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace lumo::s3 {

namespace {

constexpr long kBodyBuffer = 128L << 10;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error InterruptedError() {
  return Error::WithCode("Interrupted: the request was stopped by a signal", "Interrupted", 0);
}

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The most a reply held in memory is made room for at once from its
// Content-Length: a document, never an object's body.
constexpr size_t kMostReservedBody = size_t{8} << 20;

// Makes room in body for the reply's Content-Length (up to kMostReservedBody),
// so a document is held once at its size instead of grown by doubling.
void ReserveForLength(const HttpHeaders& headers, std::string* body) {
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreAsciiCase(name, "Content-Length")) continue;
    size_t length = 0;
    const char* end = value.data() + value.size();
    auto [stop, ec] = std::from_chars(value.data(), end, length);
    if (ec == std::errc() && stop == end) body->reserve(std::min(length, kMostReservedBody));
    return;
  }
}

}  // namespace

struct HttpShare::Impl {
  CURLSH* share = nullptr;
  // Guard libcurl's shared data, taken and given back by libcurl's calls
  // (Lock, Unlock), so they are plain mutexes the analysis does not follow.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Mutex first_mu;
  CondVar first_done;
  enum class First { kNone, kInFlight, kDone } first GUARDED_BY(first_mu) = First::kNone;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self_ptr) {
    static_cast<Impl*>(self_ptr)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self_ptr) {
    static_cast<Impl*>(self_ptr)->locks[data].unlock();
  }
};

HttpShare::HttpShare() : impl_(std::make_unique<Impl>()) {
  GlobalInitOnce();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpShare::~HttpShare() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

void* HttpShare::handle() const { return impl_->share; }

bool HttpShare::AwaitFirstConnection(std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  MutexLock lock(s.first_mu);
  if (s.first == Impl::First::kNone) {
    s.first = Impl::First::kInFlight;
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (s.first != Impl::First::kDone && s.first_done.WaitUntil(s.first_mu, deadline)) {
  }
  return false;
}

void HttpShare::FirstConnectionDone() {
  {
    MutexLock lock(impl_->first_mu);
    impl_->first = Impl::First::kDone;
  }
  impl_->first_done.SignalAll();
}

struct CurlTransport::Impl {
  HttpSettings settings;
  CURL* curl = nullptr;
  bool used = false;  // a request went over the handle: it has a connection of its own
  char error_text[CURL_ERROR_SIZE] = {};

  // State of the request in flight.
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  const SinkChooser* choose_sink = nullptr;
  bool sink_chosen = false;
  BodySink* sink = nullptr;
  Error local_error;

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const size_t n = size * count;
    std::string_view line = StripLineEnd(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
      // A new reply begins (an interim 1xx reply may come before the final one).
      self->response->headers.clear();
      const size_t sp = line.find(' ');
      self->response->status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          self->response->status = self->response->status * 10 + (line[i] - '0');
        }
      }
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      self->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(TrimAsciiSpace(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const size_t n = size * count;
    if (!self->sink_chosen) {
      self->sink_chosen = true;
      if (*self->choose_sink) self->sink = (*self->choose_sink)(self->response->status);
      if (self->sink != nullptr) {
        if (Error err = self->sink->Begin(self->response->headers)) {
          self->local_error = err;
          return 0;
        }
      }
    }
    if (self->sink == nullptr) {
      if (self->response->body.empty())
        ReserveForLength(self->response->headers, &self->response->body);
      self->response->body.append(data, n);
      return n;
    }
    if (const Bandwidth* limits = self->settings.bandwidth.get(); limits && limits->down) {
      limits->down->Take(static_cast<int64_t>(n));
    }
    Error err = self->sink->Write(std::string_view(data, n));
    if (err) {
      self->local_error = err;
      return 0;  // any count other than n stops the transfer
    }
    self->response->sink_bytes += static_cast<int64_t>(n);
    return n;
  }

  static size_t OnRead(char* buf, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    BodySource* body = self->request->body;
    if (body == nullptr) return 0;
    Result<size_t> r = body->Read(buf, size * count);
    if (r.error) {
      self->local_error = r.error;
      return CURL_READFUNC_ABORT;
    }
    if (const Bandwidth* limits = self->settings.bandwidth.get(); limits && limits->up) {
      limits->up->Take(static_cast<int64_t>(r.value));
    }
    return r.value;
  }

  // A new connection's socket is counted for the bytes it has acknowledged
  // (when the run follows the link), and under a download limit gets the
  // limit's receive buffer (the kernel's own would grow to megabytes that
  // arrive unasked) and takes what it may hold ahead of the limit.
  static int OnSocket(void* self_ptr, curl_socket_t fd, curlsocktype purpose) {
    const auto* self = static_cast<const Impl*>(self_ptr);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    if (self->settings.acked != nullptr) self->settings.acked->Add(fd);
    const Bandwidth* limits = self->settings.bandwidth.get();
    if (limits != nullptr && limits->down) {
      const int window = static_cast<int>(limits->down->ReceiveWindow());
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      limits->down->OpenReceiver();
    }
    return CURL_SOCKOPT_OK;
  }

  // libcurl rewinds the body itself when it resends on a fresh connection.
  static int OnSeek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(self_ptr);
    BodySource* body = self->request->body;
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (body == nullptr) return CURL_SEEKFUNC_OK;
    Error err = body->Rewind();
    if (err) {
      self->local_error = err;
      return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
  }

  // Stops the transfer when the user interrupted a command that winds down
  // by itself (a deferred interrupt). libcurl calls it about once a second
  // even when no byte moves.
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (!InterruptRequested()) return 0;
    static_cast<Impl*>(self_ptr)->local_error = InterruptedError();
    return 1;
  }

  // Each counted socket is counted from its creation (OnSocket) to its close.
  static int OnSocketClose(void* acked, curl_socket_t fd) {
    static_cast<AckedBytes*>(acked)->Remove(fd);
    return close(fd);
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) return 0;
    const std::string_view prefix = type == CURLINFO_HEADER_OUT ? "> " : "< ";
    std::string_view block(data, size);
    while (!block.empty()) {
      size_t end = block.find('\n');
      if (end == std::string_view::npos) end = block.size();
      std::string_view line = StripLineEnd(block.substr(0, end));
      block.remove_prefix(std::min(block.size(), end + 1));
      if (line.empty()) continue;
      std::string text(prefix);
      text.append(line);
      self->settings.trace(text);
    }
    return 0;
  }
};

CurlTransport::CurlTransport(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  GlobalInitOnce();
  impl_->settings = std::move(settings);
  impl_->curl = curl_easy_init();
}

CurlTransport::~CurlTransport() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

Error CurlTransport::Perform(const HttpRequest& request, const SinkChooser& choose_sink,
                             HttpResponse* response) {
  *response = HttpResponse();
  Impl& s = *impl_;
  if (s.curl == nullptr) {
    response->failure = HttpResponse::Failure::kNetwork;
    return Error::WithCode("RequestError: send request failed: cannot create a libcurl handle",
                           "RequestError", 0);
  }
  if (InterruptRequested()) {
    response->failure = HttpResponse::Failure::kLocal;
    return InterruptedError();
  }
  s.request = &request;
  s.response = response;
  s.choose_sink = &choose_sink;
  s.sink_chosen = false;
  s.sink = nullptr;
  s.local_error = Error();
  s.error_text[0] = '\0';

  CURL* c = s.curl;
  // Reset drops the options of the previous request but keeps its connection.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s.settings.connect_timeout_ms);
  if (s.settings.stall_timeout_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.settings.stall_timeout_s);
  }
  // Bodies move in pieces of kBodyBuffer: an eighth of the system calls and
  // callbacks of libcurl's 16 KiB for a large body, at 128 KiB a connection.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBodyBuffer);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kBodyBuffer);
  if (const Bandwidth* limits = s.settings.bandwidth.get(); limits && limits->down) {
    curl_easy_setopt(
        c, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::min<int64_t>(kBodyBuffer, limits->down->ReceiveWindow())));
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  if (!s.settings.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, s.settings.user_agent.c_str());
  }
  if (!s.settings.ca_bundle.empty()) {
    // The bundle replaces the system's authorities, the directory included.
    curl_easy_setopt(c, CURLOPT_CAINFO, s.settings.ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (s.settings.share != nullptr && s.settings.share->handle() != nullptr) {
    curl_easy_setopt(c, CURLOPT_SHARE, s.settings.share->handle());
  }
  if (s.settings.acked != nullptr) {
    // A connection keeps the close callback it was opened with.
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnSocketClose);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, s.settings.acked.get());
  }
  if (s.settings.acked != nullptr ||
      (s.settings.bandwidth != nullptr && s.settings.bandwidth->down)) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &s);
  }
  if (s.settings.trace) {
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Impl::OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &s);
  }

  curl_slist* headers = nullptr;
  // A POST carries its body (or an empty one, with Content-Length: 0) like a PUT.
  const bool upload = request.method == "PUT" || request.method == "POST";
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const curl_off_t size = request.body != nullptr ? request.body->Size() : 0;
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Impl::OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &s);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &Impl::OnSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &s);
    // Without this libcurl asks "Expect: 100-continue" and holds the body
    // until the server answers or a second has passed.
    headers = curl_slist_append(headers, "Expect:");
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // A handle's first request opens its connection: over HTTPS, after the
  // run's first connection has a session to resume.
  const bool first_use = !s.used;
  s.used = true;
  bool leads = false;
  if (first_use && s.settings.share != nullptr && request.url.starts_with("https:")) {
    leads = s.settings.share->AwaitFirstConnection(
        std::chrono::milliseconds(s.settings.connect_timeout_ms));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (leads) s.settings.share->FirstConnectionDone();
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) response->status = static_cast<int>(status);
  s.request = nullptr;
  s.response = nullptr;
  s.choose_sink = nullptr;

  if (s.local_error) {
    response->failure = HttpResponse::Failure::kLocal;
    return s.local_error;
  }
  if (rc != CURLE_OK) {
    response->failure = HttpResponse::Failure::kNetwork;
    response->timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    std::string detail = s.error_text[0] != '\0' ? s.error_text : curl_easy_strerror(rc);
    return Error::WithCode(fmt::format("RequestError: send request failed: {} {}: {}",
                                       request.method, request.url, detail),
                           "RequestError", 0);
  }
  return Error();
}

}  // namespace lumo::s3
