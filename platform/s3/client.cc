// The S3 client: signing, sending with retries, and one method per operation.
#include "platform/s3/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>

#include "platform/s3/credentials.h"
#include "platform/s3/crypto.h"
#include "platform/s3/debug_dump.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/header_words.h"
#include "platform/s3/replies.h"
#include "platform/s3/retry.h"
#include "platform/s3/signer.h"
#include "platform/text.h"
#include "platform/transfer_meter.h"

namespace lumo::s3 {
namespace {

constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// A dead or stalled service ends a request after this many timeouts, so a
// command ends within about this many stall timeouts whatever the attempts.
constexpr int kMostTimedOutAttempts = 2;

// Scheme, host and port of an endpoint URL.
struct Endpoint {
  std::string base_url;  // "scheme://host[:port]"
  std::string host;      // the Host header: "host[:port]"
  Error error;
};

Endpoint ParseEndpoint(const std::string& url) {
  Endpoint ep;
  CURLU* u = curl_url();
  // Reads one part of the parsed URL, or an empty string when the URL lacks it, as with a port
  // that was not written. libcurl allocates the text, so it is copied out and released with
  // curl_free, which accepts null.
  auto part = [u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  // The null test must come first, as it keeps curl_url_set from running without a handle.
  // CURLU_DEFAULT_SCHEME lets an endpoint without a scheme parse as https.
  if (u == nullptr ||
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
    ep.error = Error::New(fmt::format("invalid endpoint URL \"{}\"", url));
  } else {
    const std::string scheme = part(CURLUPART_SCHEME);
    const std::string path = part(CURLUPART_PATH);
    const std::string port = part(CURLUPART_PORT);
    ep.host = part(CURLUPART_HOST);
    // A scheme's own port is left out, as clients leave it out of the Host
    // header of a URL that names it: a presigned URL is signed for the host
    // its fetcher will send.
    const bool default_port =
        (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!port.empty() && !default_port) ep.host += ":" + port;
    ep.base_url = scheme + "://" + ep.host;
    // libcurl's parser accepts other schemes it knows, so the two that are supported are checked
    // here. The host and base_url are already filled in at this point, which is why users of an
    // Endpoint must look at error before the rest.
    if (scheme != "http" && scheme != "https") {
      ep.error =
          Error::New(fmt::format("invalid endpoint URL \"{}\": scheme must be http or https", url));
    } else if (!path.empty() && path != "/") {
      ep.error =
          Error::New(fmt::format("invalid endpoint URL \"{}\": a path is not supported", url));
    }
  }
  // Reached on every path, so the handle is released after a failed parse too; cleaning up a null
  // handle does nothing.
  curl_url_cleanup(u);
  return ep;
}

// Picks the headers that go into the signature: Host, Content-Type and everything that starts with
// x-amz-, in any letter case. Others, such as Range, If-Match and Content-MD5, are sent but not
// signed. An operation header that the service expects to be signed has to match here.
bool IsSignedHeader(std::string_view name) {
  constexpr std::string_view kAmz = "x-amz-";
  return EqualsIgnoreAsciiCase(name, "host") || EqualsIgnoreAsciiCase(name, "content-type") ||
         (name.size() >= kAmz.size() && EqualsIgnoreAsciiCase(name.substr(0, kAmz.size()), kAmz));
}

// Text escaped for an XML element's content.
std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c". Quotes stay as they are, which is fine in element content but not in
  // an attribute value.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A key as the text of an XML element: escaped as XmlText, and the white
// space a parser would change (a carriage return becomes a line feed) written
// as character references, so the service reads the same bytes.
std::string XmlKeyText(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    switch (c) {
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += XmlText(std::string_view(&c, 1));
    }
  }
  return out;
}

// The headers of the members an object's writer sets (LUMO_S3_WRITE_MEMBERS),
// without the content type; metadata values that are not ASCII go as RFC
// 2047 encoded words, the form S3 stores and returns them in.
template <typename In>
void AddWriteHeaders(const In& in, HttpHeaders* headers) {
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"Cache-Control", &in.CacheControl},
      {"Content-Disposition", &in.ContentDisposition},
      {"Content-Encoding", &in.ContentEncoding},
      {"Content-Language", &in.ContentLanguage},
      {"x-amz-storage-class", &in.StorageClass},
      {"x-amz-tagging", &in.Tagging},
      {"x-amz-acl", &in.ACL},
      {"x-amz-server-side-encryption", &in.ServerSideEncryption},
      {"x-amz-server-side-encryption-aws-kms-key-id", &in.SSEKMSKeyId}};
  for (const auto& [name, value] : members) {
    if (*value) headers->emplace_back(name, **value);
  }
  for (const auto& [name, value] : in.Metadata) {
    headers->emplace_back("x-amz-meta-" + name, EncodeHeaderWord(value));
  }
}

// The customer's key headers of a request on an object encrypted with it.
template <typename In>
void AddCustomerKeyHeaders(const In& in, HttpHeaders* headers) {
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"x-amz-server-side-encryption-customer-algorithm", &in.SSECustomerAlgorithm},
      {"x-amz-server-side-encryption-customer-key", &in.SSECustomerKey},
      {"x-amz-server-side-encryption-customer-key-MD5", &in.SSECustomerKeyMD5}};
  for (const auto& [name, value] : members) {
    if (*value) headers->emplace_back(name, **value);
  }
}

// The same for the source of a copy.
template <typename In>
void AddCopySourceKeyHeaders(const In& in, HttpHeaders* headers) {
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"x-amz-copy-source-server-side-encryption-customer-algorithm",
       &in.CopySourceSSECustomerAlgorithm},
      {"x-amz-copy-source-server-side-encryption-customer-key", &in.CopySourceSSECustomerKey},
      {"x-amz-copy-source-server-side-encryption-customer-key-MD5",
       &in.CopySourceSSECustomerKeyMD5}};
  for (const auto& [name, value] : members) {
    if (*value) headers->emplace_back(name, **value);
  }
}

// Passes a request body through, taking the MD5 of the bytes read and
// counting them on the client's meter; a rewind (a retry) starts the
// digest over with the body and takes back the bytes counted, which are
// counted again as they are sent again.
class DigestingBody : public BodySource {
 public:
  // Without digest only counts: the MD5 is already known (Content-MD5).
  DigestingBody(BodySource* inner, TransferMeter* meter, bool digest)
      : inner_(inner), meter_(meter), digest_(digest) {}
  int64_t Size() const override { return inner_->Size(); }
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> r = inner_->Read(buf, n);
    if (!r.error) {
      if (digest_) md5_.Update(std::string_view(buf, r.value));
      counted_ += static_cast<int64_t>(r.value);
      Count(static_cast<int64_t>(r.value));
    }
    return r;
  }
  Error Rewind() override {
    md5_.FinishHex();
    Count(-counted_);
    counted_ = 0;
    return inner_->Rewind();
  }
  std::optional<std::string> Sha256Hex() override { return inner_->Sha256Hex(); }
  Error Check() override { return inner_->Check(); }
  bool CanRewind() const override { return inner_->CanRewind(); }
  std::string FinishHex() { return md5_.FinishHex(); }

 private:
  void Count(int64_t n) {
    if (meter_ != nullptr) meter_->AddBytes(n);
  }
  BodySource* inner_;
  TransferMeter* meter_;
  bool digest_;
  Md5Stream md5_;
  int64_t counted_ = 0;  // bytes counted since the last rewind
};

// Passes a reply body through to the caller's sink, taking its MD5 and
// counting the bytes received on the client's meter. (A broken reply
// goes on with the bytes that did not arrive, so none is counted twice.)
class DigestingSink : public BodySink {
 public:
  // Without digest only counts: a range's MD5 is no object's.
  DigestingSink(BodySink* inner, TransferMeter* meter, bool digest)
      : inner_(inner), meter_(meter), digest_(digest) {}
  Error Begin(const HttpHeaders& headers) override { return inner_->Begin(headers); }
  Error Write(std::string_view chunk) override {
    if (digest_ && inner_->TakesWholeBody()) md5_.Update(chunk);
    counted_ += static_cast<int64_t>(chunk.size());
    Count(static_cast<int64_t>(chunk.size()));
    return inner_->Write(chunk);
  }
  // Starts the digest over with the caller's sink and takes back the bytes
  // counted, which are counted again as they arrive again.
  Error Restart() override {
    if (Error err = inner_->Restart()) return err;
    md5_.FinishHex();
    Count(-counted_);
    counted_ = 0;
    return Error();
  }
  std::string FinishHex() { return md5_.FinishHex(); }

 private:
  void Count(int64_t n) {
    if (meter_ != nullptr) meter_->AddBytes(n);
  }
  BodySink* inner_;
  TransferMeter* meter_;
  bool digest_;
  Md5Stream md5_;
  int64_t counted_ = 0;  // bytes counted since the last restart
};

// Success when the bytes' MD5 is what the ETag states (or it states none);
// otherwise a BadDigest error naming the object and both digests.
Error CheckDigest(std::string_view what, std::string_view bucket, std::string_view key,
                  const std::string& md5, const std::optional<std::string>& etag,
                  const ResponseMeta& meta) {
  // EtagMd5 decides from the ETag and the reply's headers whether there is an MD5 to compare with.
  // When it gives none, the bytes count as matching, so success here does not prove that a
  // comparison took place.
  const std::optional<std::string> want = EtagMd5(etag, meta);
  if (!want || *want == md5) return Error();
  return Error::WithCode(
      fmt::format("BadDigest: the MD5 of the bytes {} {}/{} is {}, but its ETag says {}", what,
                  bucket, key, md5, *want),
      "BadDigest", 0);
}

// Where the ETag states no MD5 (an object encrypted with a KMS or customer
// key), the Content-MD5 of a whole reply, when the service gives one, must be
// the MD5 of the bytes received.
Error CheckContentMd5(std::string_view bucket, std::string_view key, const std::string& md5,
                      const std::optional<std::string>& etag, const ResponseMeta& meta) {
  if (EtagMd5(etag, meta)) return Error();
  const std::string given = meta.Header("Content-MD5");
  if (given.empty()) return Error();
  const std::optional<std::string> raw = Base64Decode(given);
  const std::string want = raw && raw->size() == 16 ? HexEncode(*raw) : given;
  if (want == md5) return Error();
  return Error::WithCode(
      fmt::format("BadDigest: the MD5 of the bytes received for {}/{} is {}, but its Content-MD5 "
                  "says {}",
                  bucket, key, md5, want),
      "BadDigest", 0);
}

// The first and last byte a "bytes=first-[last]" range asks for (last -1:
// to the end); nullopt for any other form (suffix ranges, several ranges).
std::optional<std::pair<int64_t, int64_t>> ParseByteRange(std::string_view text) {
  constexpr std::string_view kBytes = "bytes=";
  if (!text.starts_with(kBytes)) return std::nullopt;
  text.remove_prefix(kBytes.size());
  const size_t dash = text.find('-');
  // A dash in first place is a suffix range such as "bytes=-500", whose first byte depends on the
  // object's size and so cannot be moved forward after a break.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    // Eighteen digits at most, so the sum below cannot overflow: the largest value,
    // 999999999999999999, is well under the int64_t limit of about 9.2e18. Signs and spaces fail
    // the digit test, and so does the comma of a list: in "bytes=0-99,200-299" the text after the
    // first dash is "99,200-299", which is refused.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const std::optional<int64_t> first = number(text.substr(0, dash));
  const std::string_view rest = text.substr(dash + 1);
  if (!first) return std::nullopt;
  if (rest.empty()) return std::make_pair(*first, int64_t{-1});
  const std::optional<int64_t> last = number(rest);
  // Equal ends are a valid range of one byte, as in "bytes=5-5"; an end before the start is
  // refused.
  if (!last || *last < *first) return std::nullopt;
  return std::make_pair(*first, *last);
}

// The first byte and the object's size of a "bytes first-last/size" header.
std::optional<std::pair<int64_t, int64_t>> ParseContentRange(std::string_view text) {
  constexpr std::string_view kBytes = "bytes ";
  if (!text.starts_with(kBytes)) return std::nullopt;
  text.remove_prefix(kBytes.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  // Both halves are rewritten as request ranges so that ParseByteRange does the digit and order
  // checks. "bytes 100-199/500" is read as "bytes=100-199" and "bytes=500-", which gives the pair
  // 100 and 500. An unknown size, written "*", fails the digit test, so the whole header counts as
  // unreadable.
  const std::optional<std::pair<int64_t, int64_t>> first_last =
      ParseByteRange(fmt::format("bytes={}", text.substr(0, slash)));
  const std::optional<std::pair<int64_t, int64_t>> size =
      ParseByteRange(fmt::format("bytes={}-", text.substr(slash + 1)));
  if (!first_last || !size) return std::nullopt;
  return std::make_pair(first_last->first, size->first);
}

// What a GetObject needs to go on after its reply broke: where the bytes
// still missing begin, and the reply the sink began with.
struct Resumption {
  int64_t first = 0;        // the first byte the request asked for
  int64_t last = -1;        // the last, -1: to the end of the object
  int64_t delivered = 0;    // bytes the sink has taken over all attempts
  std::string etag;         // of the object the first reply came from
  ResponseMeta first_meta;  // the reply the sink began with
  int64_t total = -1;       // the object's size as the first reply gave it
  bool begun = false;       // a 2xx reply reached the sink
};

// The sink of a request for the rest of a broken reply: the continuation
// must be a 206 of the same object (its ETag) that starts exactly at the byte
// reached, of an object of the same size; it is checked before any of its
// bytes is written. The caller's sink began with the first reply and is not
// told of this one.
class ResumedSink : public BodySink {
 public:
  // total: the object's size as the first reply gave it; -1 when unknown.
  ResumedSink(BodySink* inner, int64_t at, std::string etag, int64_t total)
      : inner_(inner), at_(at), etag_(std::move(etag)), total_(total) {}
  Error Begin(const HttpHeaders& headers) override {
    std::optional<std::string> etag, content_range;
    for (const auto& [name, value] : headers) {
      if (EqualsIgnoreAsciiCase(name, "Content-Range")) content_range = value;
      if (EqualsIgnoreAsciiCase(name, "ETag")) etag = value;
    }
    if (!content_range) {
      return Error::New(fmt::format(
          "the service answered the rest of a broken download from byte {} with the whole "
          "object",
          at_));
    }
    const auto range = ParseContentRange(*content_range);
    if (!range || range->first != at_) {
      return Error::New(
          fmt::format("the rest of a broken download came as bytes \"{}\", not from byte {} on",
                      *content_range, at_));
    }
    if (total_ >= 0 && range->second != total_) {
      return Error::New(fmt::format(
          "the rest of a broken download came as bytes \"{}\" of an object of another size "
          "than {} bytes",
          *content_range, total_));
    }
    if (etag != etag_) {
      return Error::New(fmt::format(
          "the rest of a broken download came from another object: its ETag is {}, not {}",
          etag.value_or("missing"), etag_));
    }
    return Error();
  }
  Error Write(std::string_view chunk) override { return inner_->Write(chunk); }

 private:
  BodySink* inner_;
  int64_t at_;
  std::string etag_;
  int64_t total_;
};

// The size of the object a 200 or 206 reply comes from; -1 when it does not
// say.
int64_t ObjectSize(const ResponseMeta& meta) {
  if (meta.status_code == 206) {
    const auto range = ParseContentRange(meta.Header("Content-Range"));
    return range ? range->second : -1;
  }
  const std::string length = meta.Header("Content-Length");
  const auto size = ParseByteRange("bytes=" + length + "-");
  return size && !length.empty() ? size->first : -1;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreAsciiCase(header.first, name)) return true;
  }
  return false;
}

// The value of a Content-MD5 header: the body's MD5 in base64, taken by
// reading the body through from its start once before it is sent (a file's
// bytes then come from the page cache when sent), after which it is rewound. md5_hex
// gets the same digest in hex. The read's error when it failed.
Result<std::string> ContentMd5(BodySource& body, std::string* md5_hex) {
  // The order matters: the check comes before any reading, the first rewind makes the digest cover
  // the body from its start wherever the caller left it, and the last rewind leaves it ready to be
  // sent.
  if (Error err = body.Check()) return err;
  if (Error err = body.Rewind()) return err;
  Md5Stream md5;
  std::string buf(size_t{64} << 10, '\0');
  // Reads in blocks of 64 KiB, so a large body is never held in memory as a whole. A read of zero
  // bytes marks the end, and an empty body yields the MD5 of no bytes.
  for (;;) {
    Result<size_t> got = body.Read(buf.data(), buf.size());
    if (got.error) return got.error;
    if (got.value == 0) break;
    md5.Update(std::string_view(buf.data(), got.value));
  }
  if (Error err = body.Rewind()) return err;
  *md5_hex = md5.FinishHex();
  // Content-MD5 is the base64 of the 16 raw digest bytes, not of their hex text, so the hex is
  // decoded first.
  return Base64Encode(HexDecode(*md5_hex));
}

Error MultipartNotImplemented() {
  return Error::WithCode("NotImplemented: multipart uploads are not supported", "NotImplemented",
                         501);
}

// The last argument is 0 rather than an HTTP status, because this is found before any request is
// sent.
Error InvalidPartNumber(std::string_view field, int number) {
  return Error::WithCode(
      fmt::format("InvalidParameter: {} must be between 1 and 10000, not {}", field, number),
      "InvalidParameter", 0);
}

Error InvalidParameter(std::string_view field) {
  return Error::WithCode(fmt::format("InvalidParameter: {} must not be empty", field),
                         "InvalidParameter", 0);
}

}  // namespace

// One request of an operation, before signing.
struct Client::Call {
  std::string method{};
  // The key is empty for an operation on a bucket, and both are empty for one on the service
  // itself, as in ListBuckets.
  std::string bucket{}, key{};
  std::vector<std::pair<std::string, std::string>> query{};
  HttpHeaders headers{};       // operation headers, sent and signed when x-amz-* or content-type
  BodySource* body = nullptr;  // PUT body; nullptr = empty
  BodySink* sink = nullptr;    // receives the body of a 2xx reply
  bool document = false;       // a 2xx reply must carry an XML document, not an <Error>
};

// Overwritten by each attempt, so after a failure it holds what is known of the last one. The
// operations hand its meta to their caller in either case.
struct Client::Reply {
  ResponseMeta meta;
  std::string body;  // unless it went to the call's sink
};

struct Client::State {
  ClientSettings settings;
  Endpoint endpoint;
  std::unique_ptr<HttpTransport> http;
  std::optional<Credentials> credentials;
  // Shared with every client made from this one.
  std::shared_ptr<RequestPacer> pacer;
  std::shared_ptr<HttpShare> share;
};

Client::Client(ClientSettings settings) : Client(std::move(settings), nullptr, nullptr) {}

Client::Client(ClientSettings settings, std::shared_ptr<RequestPacer> pacer,
               std::shared_ptr<HttpShare> share)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = std::move(settings);
  s.settings.max_attempts = std::max(1, s.settings.max_attempts);
  if (pacer == nullptr) {
    pacer = std::make_shared<RequestPacer>(s.settings.timing.now, s.settings.timing.sleep);
  }
  s.pacer = std::move(pacer);
  s.share = share != nullptr ? std::move(share) : std::make_shared<HttpShare>();
  if (!s.settings.getenv) s.settings.getenv = ProcessEnv;
  if (s.settings.region.empty()) s.settings.region = "us-east-1";
  HttpSettings http;
  http.connect_timeout_ms = s.settings.connect_timeout_ms;
  http.stall_timeout_s = s.settings.stall_timeout_s;
  http.user_agent = s.settings.user_agent;
  http.ca_bundle = s.settings.ca_bundle;
  http.share = s.share;
  if (s.settings.bandwidth == nullptr) s.settings.bandwidth = std::make_shared<Bandwidth>();
  http.bandwidth = s.settings.bandwidth;
  if (s.settings.debug) {
    if (s.settings.debug_output) {
      http.trace = [output = s.settings.debug_output](std::string_view line) {
        output(RedactHeaderLine(line) + "\n");
      };
    } else {
      http.trace = DumpToStderr;
    }
  }
  s.http = s.settings.new_transport ? s.settings.new_transport(std::move(http))
                                    : std::make_unique<CurlTransport>(std::move(http));
  s.endpoint = ParseEndpoint(s.settings.endpoint);
}

// Defined here and not in the header because State is a complete type only in this file, and the
// unique_ptr needs that to delete it.
Client::~Client() = default;

// The new client has its own transport but shares the pacer and the HttpShare. Credentials that
// are already loaded are copied, so it does not load them again; if none are loaded yet, it loads
// its own on first use.
std::unique_ptr<Api> Client::NewConnection() {
  auto other = std::unique_ptr<Client>(new Client(state_->settings, state_->pacer, state_->share));
  other->state_->credentials = state_->credentials;
  return other;
}

TransferMeter* Client::Meter() { return state_->settings.meter; }

std::string Client::EndpointUrl() const { return state_->settings.endpoint; }

void Client::LimitBandwidth(const Rates& rates) {
  Bandwidth& limits = *state_->settings.bandwidth;
  const RetryTiming& timing = state_->settings.timing;
  const auto make = [&timing](int64_t rate) -> std::unique_ptr<RateLimit> {
    if (rate <= 0) return nullptr;
    return std::make_unique<RateLimit>(
        rate, timing.now, [sleep = timing.sleep](RateLimit::Clock::duration d) { (void)sleep(d); });
  };
  limits.up = make(rates.up);
  limits.down = make(rates.down);
}

Error Client::LoadCredentialsOnce() {
  State& s = *state_;
  if (s.credentials) return Error();
  if (s.settings.unsigned_requests) {
    s.credentials = Credentials{};
    return Error();
  }
  Result<Credentials> creds = LoadCredentials(s.settings.getenv, s.settings.credentials_file);
  if (creds.error) return creds.error;
  s.credentials = std::move(creds.value);
  return Error();
}

Error Client::Send(const Call& call, Reply* reply) {
  State& s = *state_;
  if (s.endpoint.error) return s.endpoint.error;
  if (Error err = LoadCredentialsOnce()) return err;
  const Credentials& creds = *s.credentials;
  for (const auto& [name, value] : call.headers) {
    // A line break would end the header early and smuggle in another one.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Error::WithCode(
          "InvalidParameter: the value of header " + name + " holds a line break",
          "InvalidParameter", 0);
    }
  }
  if (call.body != nullptr) {
    if (Error err = call.body->Check()) return err;
  }

  const std::string uri = CanonicalUri(call.bucket, call.key);
  const std::string query = CanonicalQuery(call.query);
  HttpRequest request;
  request.method = call.method;
  request.url = s.endpoint.base_url + uri + (query.empty() ? "" : "?" + query);
  request.body = call.body;
  std::string payload_hash = Sha256Hex("");
  if (call.body != nullptr) {
    payload_hash = call.body->Sha256Hex().value_or(std::string(kUnsignedPayload));
  }
  // A GET into a sink that breaks after some bytes asks for the rest.
  std::optional<Resumption> resume;
  if (call.method == "GET" && call.sink != nullptr) {
    resume.emplace();
    for (const auto& [name, value] : call.headers) {
      if (!EqualsIgnoreAsciiCase(name, "Range")) continue;
      const auto range = ParseByteRange(value);
      if (!range) {
        resume.reset();  // a form the rest cannot be asked in
        break;
      }
      resume->first = range->first;
      resume->last = range->second;
    }
  }
  const bool sent_content_md5 = HasHeader(call.headers, "Content-MD5");
  const RetryTiming& timing = s.settings.timing;
  // Attempts that ended in a connect or stall timeout (an upload the service
  // stopped reading included); the second ends the request.
  int timeouts = 0;

  Error err;
  for (int attempt = 1;; ++attempt) {
    // The sink of this attempt: the caller's, or for the rest of a broken
    // reply the one that checks it continues where the last one broke.
    std::optional<ResumedSink> resumed;
    const bool resuming = resume && resume->begun;
    if (resuming) {
      resumed.emplace(call.sink, resume->first + resume->delivered, resume->etag, resume->total);
    }
    BodySink* sink = resuming ? static_cast<BodySink*>(&*resumed) : call.sink;
    const SinkChooser choose_sink = [sink](int status) {
      return status / 100 == 2 ? sink : nullptr;
    };
    HttpHeaders operation_headers = call.headers;
    if (resuming) {
      std::erase_if(operation_headers, [](const auto& h) {
        return EqualsIgnoreAsciiCase(h.first, "Range") ||
               EqualsIgnoreAsciiCase(h.first, "If-Match");
      });
      const int64_t from = resume->first + resume->delivered;
      operation_headers.emplace_back("Range", resume->last < 0
                                                  ? fmt::format("bytes={}-", from)
                                                  : fmt::format("bytes={}-{}", from, resume->last));
      operation_headers.emplace_back("If-Match", resume->etag);
    }

    const auto started = s.pacer->Acquire();
    const std::string amz_date = AmzDate(std::chrono::system_clock::now());
    request.headers = {{"Host", s.endpoint.host},
                       {"x-amz-content-sha256", payload_hash},
                       {"x-amz-date", amz_date}};
    if (!creds.session_token.empty()) {
      request.headers.emplace_back("x-amz-security-token", creds.session_token);
    }
    request.headers.insert(request.headers.end(), operation_headers.begin(),
                           operation_headers.end());
    if (!s.settings.unsigned_requests) {
      SigningRequest signing{call.method, uri, query, {}, payload_hash};
      for (const auto& h : request.headers) {
        if (IsSignedHeader(h.first)) signing.headers.push_back(h);
      }
      const SigningScope scope{amz_date, s.settings.region, "s3"};
      request.headers.emplace_back("Authorization", AuthorizationHeader(signing, scope, creds));
    }

    HttpResponse response;
    err = s.http->Perform(request, choose_sink, &response);
    reply->meta = ResponseMeta{response.status, std::move(response.headers), ""};
    reply->meta.request_id = reply->meta.Header("x-amz-request-id");
    if (reply->meta.request_id.empty()) {
      reply->meta.request_id = reply->meta.Header("x-amzn-RequestId");  // some S3 stand-ins
    }
    reply->body = std::move(response.body);

    bool transient = false;
    if (err) {
      if (response.failure != HttpResponse::Failure::kNetwork) return err;
      transient = true;
      if (response.sink_bytes > 0) {
        // The reply broke after some of its body: go on from there when the
        // object can be named (its ETag) and the range can be asked for.
        if (!resume) return err;
        if (!resume->begun) {
          resume->etag = reply->meta.Header("ETag");
          resume->first_meta = reply->meta;
          resume->total = ObjectSize(reply->meta);
          resume->begun = true;
          if (resume->etag.empty()) resume.reset();
        }
        if (!resume) return err;
        resume->delivered += response.sink_bytes;
      }
      if (response.timed_out && ++timeouts >= kMostTimedOutAttempts) return err;
    } else {
      const bool ok = response.status / 100 == 2;
      if (ok && call.document) {
        if (Error missing = RequireDocument(reply->body)) return DecodeError(missing, reply->meta);
      }
      const bool error_in_ok = ok && call.document && IsErrorDocument(reply->body);
      if (ok && !error_in_ok) {
        s.pacer->OnAdmitted();
        if (resume && resume->begun) reply->meta = resume->first_meta;
        return Error();
      }
      err = ServiceError(reply->body, &reply->meta);
      if (IsThrottled(err) || response.status == 503) {
        s.pacer->OnThrottled(started);
      } else {
        s.pacer->OnAdmitted();
      }
      // An <Error> inside a 2xx reply is a server failure after the status
      // was sent (S3 does this while copying): tried again like a 5xx.
      transient = error_in_ok || IsTransient(err, sent_content_md5);
    }
    if (!transient || attempt >= s.settings.max_attempts) return err;
    if (call.body != nullptr && !call.body->CanRewind()) return err;

    auto delay = std::chrono::steady_clock::duration(BackoffDelay(attempt, timing.jitter()));
    if (const std::string after = reply->meta.Header("Retry-After"); !after.empty()) {
      if (auto asked = RetryAfterDelay(after, std::chrono::system_clock::now())) {
        delay = std::max<std::chrono::steady_clock::duration>(delay, *asked);
      }
    }
    timing.sleep(delay);
    if (call.body != nullptr) {
      if (Error rewind = call.body->Rewind()) return rewind;
    }
  }
}

Error Client::ListBuckets(const ListBucketsInput&, ListBucketsOutput* out) {
  Reply reply;
  Error err = Send(Call{.method = "GET", .document = true}, &reply);
  // The meta is moved before the error is looked at, so the caller can see the status and request
  // id of a failed request too. From here on it must be read from out->meta, as in the DecodeError
  // call below. The other operations keep the same order.
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeListBuckets(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Client::CreateBucket(const CreateBucketInput& in, const RequestOptions& options,
                           CreateBucketOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("CreateBucketInput.Bucket");
  Reply reply;
  Error err =
      Send(Call{.method = "PUT", .bucket = in.Bucket, .headers = options.extra_headers}, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  // DecodeHeaders is given only the output, so the meta has to be in it already.
  DecodeHeaders(out);
  return Error();
}

Error Client::HeadBucket(const HeadBucketInput& in, HeadBucketOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("HeadBucketInput.Bucket");
  Reply reply;
  // A reply to HEAD has no body, so no document can be asked for.
  Error err = Send(Call{.method = "HEAD", .bucket = in.Bucket}, &reply);
  out->meta = std::move(reply.meta);
  return err;
}

Error Client::DeleteBucket(const DeleteBucketInput& in, DeleteBucketOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("DeleteBucketInput.Bucket");
  Reply reply;
  Error err = Send(Call{.method = "DELETE", .bucket = in.Bucket}, &reply);
  out->meta = std::move(reply.meta);
  return err;
}

Error Client::ListObjects(const ListObjectsInput& in, ListObjectsOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("ListObjectsInput.Bucket");
  Call call{.method = "GET", .bucket = in.Bucket, .document = true};
  if (in.Delimiter) call.query.emplace_back("delimiter", *in.Delimiter);
  // Names come back URL-encoded, so that a carriage return in a key survives
  // the XML reading (a service that ignores this sends no EncodingType).
  call.query.emplace_back("encoding-type", "url");
  if (in.Marker) call.query.emplace_back("marker", *in.Marker);
  if (in.MaxKeys) call.query.emplace_back("max-keys", std::to_string(*in.MaxKeys));
  if (in.Prefix) call.query.emplace_back("prefix", *in.Prefix);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeListObjects(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Client::PutObject(const PutObjectInput& in, PutObjectOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("PutObjectInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("PutObjectInput.Key");
  StringBody empty("");
  BodySource* source = in.Body != nullptr ? in.Body : &empty;
  std::string md5;
  Result<std::string> content_md5 = ContentMd5(*source, &md5);
  if (content_md5.error) return content_md5.error;
  // The bytes sent are those digested, or the service refuses them.
  DigestingBody body(source, state_->settings.meter, /*digest=*/false);
  Call call{.method = "PUT", .bucket = in.Bucket, .key = in.Key, .body = &body};
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  call.headers.emplace_back("Content-MD5", content_md5.value);
  AddWriteHeaders(in, &call.headers);
  AddCustomerKeyHeaders(in, &call.headers);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  DecodeHeaders(out);
  return CheckDigest("sent for", in.Bucket, in.Key, md5, out->ETag, out->meta);
}

Error Client::GetObject(const GetObjectInput& in, BodySink* sink, GetObjectOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("GetObjectInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("GetObjectInput.Key");
  DigestingSink digesting(sink, state_->settings.meter, !in.Range);
  Call call{.method = "GET", .bucket = in.Bucket, .key = in.Key, .sink = &digesting};
  if (in.IfMatch) call.headers.emplace_back("If-Match", *in.IfMatch);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  AddCustomerKeyHeaders(in, &call.headers);
  const RetryTiming& timing = state_->settings.timing;
  // A body damaged on the way is fetched again from its start, when the
  // sink can start over, until the attempts are spent.
  for (int fetch = 1;; ++fetch) {
    Reply reply;
    Error err = Send(call, &reply);
    out->meta = std::move(reply.meta);
    if (err) return err;
    DecodeHeaders(out);
    // Only a whole body (status 200, no range asked) has the object's digest.
    if (in.Range || out->meta.status_code != 200) return Error();
    const std::string md5 = digesting.FinishHex();
    Error damaged = CheckDigest("received for", in.Bucket, in.Key, md5, out->ETag, out->meta);
    if (!damaged) damaged = CheckContentMd5(in.Bucket, in.Key, md5, out->ETag, out->meta);
    if (!damaged || fetch >= state_->settings.max_attempts) return damaged;
    if (digesting.Restart()) return damaged;
    timing.sleep(BackoffDelay(fetch, timing.jitter()));
  }
}

Error Client::HeadObject(const HeadObjectInput& in, HeadObjectOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("HeadObjectInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("HeadObjectInput.Key");
  Call call{.method = "HEAD", .bucket = in.Bucket, .key = in.Key};
  AddCustomerKeyHeaders(in, &call.headers);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  DecodeHeaders(out);
  return Error();
}

Error Client::DeleteObject(const DeleteObjectInput& in, DeleteObjectOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("DeleteObjectInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("DeleteObjectInput.Key");
  Reply reply;
  Error err = Send(Call{.method = "DELETE", .bucket = in.Bucket, .key = in.Key}, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  DecodeHeaders(out);
  return Error();
}

Error Client::CopyObject(const CopyObjectInput& in, CopyObjectOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("CopyObjectInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("CopyObjectInput.Key");
  if (in.CopySource.empty()) return InvalidParameter("CopyObjectInput.CopySource");
  Call call{.method = "PUT", .bucket = in.Bucket, .key = in.Key, .document = true};
  // Encoded like the request path, so that "%", "?", "#" and non-ASCII bytes
  // name the object they spell instead of being decoded or cut by the server.
  call.headers.emplace_back("x-amz-copy-source", UriEncode(in.CopySource, /*keep_slash=*/true));
  const std::pair<const char*, const std::optional<std::string>*> directives[] = {
      {"Content-Type", &in.ContentType},
      {"x-amz-metadata-directive", &in.MetadataDirective},
      {"x-amz-tagging-directive", &in.TaggingDirective}};
  for (const auto& [name, value] : directives) {
    if (*value) call.headers.emplace_back(name, **value);
  }
  AddWriteHeaders(in, &call.headers);
  AddCustomerKeyHeaders(in, &call.headers);
  AddCopySourceKeyHeaders(in, &call.headers);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  DecodeHeaders(out);
  if (Error e = DecodeCopyObject(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Client::GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>& query,
                                    XmlDecodable* result, ResponseMeta* meta) {
  Reply reply;
  Error err = Send(Call{.method = "GET", .query = query, .document = true}, &reply);
  // Copied rather than moved, because DecodeError below still needs reply.meta.
  if (meta != nullptr) *meta = reply.meta;
  if (err) return err;
  // A caller that passes no result still learns whether the request worked: Send has already
  // checked that the reply is a document and not an <Error>.
  if (result == nullptr) return Error();
  Error decoded =
      ParseXml(reply.body, [result](const XmlElement& root) { return result->DecodeXml(root); });
  if (decoded) return DecodeError(decoded, reply.meta);
  return Error();
}

// The Api versions of the multipart operations answer with a NotImplemented error, so an
// implementation without multipart support need not define them. Client overrides them below.
Error Api::CreateMultipartUpload(const CreateMultipartUploadInput&, CreateMultipartUploadOutput*) {
  return MultipartNotImplemented();
}
Error Api::UploadPart(const UploadPartInput&, UploadPartOutput*) {
  return MultipartNotImplemented();
}
Error Api::UploadPartCopy(const UploadPartCopyInput&, UploadPartCopyOutput*) {
  return MultipartNotImplemented();
}
Error Api::CompleteMultipartUpload(const CompleteMultipartUploadInput&,
                                   CompleteMultipartUploadOutput*) {
  return MultipartNotImplemented();
}
Error Api::AbortMultipartUpload(const AbortMultipartUploadInput&, AbortMultipartUploadOutput*) {
  return MultipartNotImplemented();
}
Error Api::GetBucketLocation(const GetBucketLocationInput&, GetBucketLocationOutput*) {
  return Error::WithCode("NotImplemented: bucket locations are not supported", "NotImplemented",
                         501);
}

Error Client::CreateMultipartUpload(const CreateMultipartUploadInput& in,
                                    CreateMultipartUploadOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("CreateMultipartUploadInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("CreateMultipartUploadInput.Key");
  Call call{.method = "POST", .bucket = in.Bucket, .key = in.Key, .document = true};
  call.query.emplace_back("uploads", "");
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  AddWriteHeaders(in, &call.headers);
  AddCustomerKeyHeaders(in, &call.headers);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeCreateMultipartUpload(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Client::UploadPart(const UploadPartInput& in, UploadPartOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("UploadPartInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("UploadPartInput.Key");
  if (in.UploadId.empty()) return InvalidParameter("UploadPartInput.UploadId");
  if (in.PartNumber < 1 || in.PartNumber > 10000) {
    return InvalidPartNumber("UploadPartInput.PartNumber", in.PartNumber);
  }
  StringBody empty("");
  BodySource* source = in.Body != nullptr ? in.Body : &empty;
  std::string md5;
  Result<std::string> content_md5 = ContentMd5(*source, &md5);
  if (content_md5.error) return content_md5.error;
  DigestingBody body(source, state_->settings.meter, /*digest=*/false);
  Call call{.method = "PUT", .bucket = in.Bucket, .key = in.Key, .body = &body};
  call.query = {{"partNumber", std::to_string(in.PartNumber)}, {"uploadId", in.UploadId}};
  call.headers.emplace_back("Content-MD5", content_md5.value);
  AddCustomerKeyHeaders(in, &call.headers);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  DecodeHeaders(out);
  return CheckDigest(fmt::format("sent for part {} of", in.PartNumber), in.Bucket, in.Key, md5,
                     out->ETag, out->meta);
}

Error Client::UploadPartCopy(const UploadPartCopyInput& in, UploadPartCopyOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("UploadPartCopyInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("UploadPartCopyInput.Key");
  if (in.UploadId.empty()) return InvalidParameter("UploadPartCopyInput.UploadId");
  if (in.CopySource.empty()) return InvalidParameter("UploadPartCopyInput.CopySource");
  if (in.PartNumber < 1 || in.PartNumber > 10000) {
    return InvalidPartNumber("UploadPartCopyInput.PartNumber", in.PartNumber);
  }
  Call call{.method = "PUT", .bucket = in.Bucket, .key = in.Key, .document = true};
  call.query = {{"partNumber", std::to_string(in.PartNumber)}, {"uploadId", in.UploadId}};
  call.headers.emplace_back("x-amz-copy-source", UriEncode(in.CopySource, /*keep_slash=*/true));
  if (in.CopySourceIfMatch) {
    call.headers.emplace_back("x-amz-copy-source-if-match", *in.CopySourceIfMatch);
  }
  if (in.CopySourceRange) call.headers.emplace_back("x-amz-copy-source-range", *in.CopySourceRange);
  AddCustomerKeyHeaders(in, &call.headers);
  AddCopySourceKeyHeaders(in, &call.headers);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeUploadPartCopy(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Client::CompleteMultipartUpload(const CompleteMultipartUploadInput& in,
                                      CompleteMultipartUploadOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("CompleteMultipartUploadInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("CompleteMultipartUploadInput.Key");
  if (in.UploadId.empty()) return InvalidParameter("CompleteMultipartUploadInput.UploadId");
  if (in.Parts.empty()) return InvalidParameter("CompleteMultipartUploadInput.Parts");
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The parts are written in the order the caller lists them and are not sorted here; S3 expects
  // ascending part numbers. The quotes around an ETag pass through XmlText unchanged.
  for (const CompletedPart& part : in.Parts) {
    xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part.PartNumber,
                       XmlText(part.ETag));
  }
  xml += "</CompleteMultipartUpload>";
  // Must stay alive until Send returns, since the call only points to it and a retry reads it
  // again.
  StringBody body(std::move(xml));
  Call call{.method = "POST", .bucket = in.Bucket, .key = in.Key, .body = &body, .document = true};
  call.query.emplace_back("uploadId", in.UploadId);
  call.headers.emplace_back("Content-Type", "application/xml");
  Reply reply;
  // The reply can be an <Error> after a 200 status (the service failed while
  // putting the parts together): Send reports it as an error.
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  DecodeHeaders(out);
  if (Error e = DecodeCompleteMultipartUpload(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Client::AbortMultipartUpload(const AbortMultipartUploadInput& in,
                                   AbortMultipartUploadOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("AbortMultipartUploadInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("AbortMultipartUploadInput.Key");
  if (in.UploadId.empty()) return InvalidParameter("AbortMultipartUploadInput.UploadId");
  // No document is asked for: a successful abort has nothing to decode, and any 2xx status is
  // enough.
  Call call{.method = "DELETE", .bucket = in.Bucket, .key = in.Key};
  call.query.emplace_back("uploadId", in.UploadId);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  return err;
}

Error Client::GetBucketLocation(const GetBucketLocationInput& in, GetBucketLocationOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("GetBucketLocationInput.Bucket");
  Call call{.method = "GET", .bucket = in.Bucket, .document = true};
  call.query.emplace_back("location", "");
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeGetBucketLocation(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Api::DeleteObjects(const DeleteObjectsInput&, DeleteObjectsOutput*) {
  return Error::WithCode("NotImplemented: deleting many objects at once is not supported",
                         "NotImplemented", 501);
}

Error Api::GetObjectTagging(const GetObjectTaggingInput&, GetObjectTaggingOutput*) {
  return Error::WithCode("NotImplemented: object tags are not supported", "NotImplemented", 501);
}

Error Client::GetObjectTagging(const GetObjectTaggingInput& in, GetObjectTaggingOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("GetObjectTaggingInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("GetObjectTaggingInput.Key");
  Call call{.method = "GET", .bucket = in.Bucket, .key = in.Key, .document = true};
  call.query.emplace_back("tagging", "");
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  out->VersionId = out->meta.Header("x-amz-version-id").empty()
                       ? std::nullopt
                       : std::optional<std::string>(out->meta.Header("x-amz-version-id"));
  if (Error e = DecodeGetObjectTagging(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Api::ListMultipartUploads(const ListMultipartUploadsInput&, ListMultipartUploadsOutput*) {
  return MultipartNotImplemented();
}

Result<std::string> Api::PresignGetObject(const std::string&, const std::string&, int64_t,
                                          std::chrono::system_clock::time_point) {
  return Error::WithCode("NotImplemented: presigned URLs are not supported", "NotImplemented", 501);
}

Result<std::string> Client::PresignGetObject(const std::string& bucket, const std::string& key,
                                             int64_t expires_s,
                                             std::chrono::system_clock::time_point now) {
  State& s = *state_;
  if (bucket.empty()) return InvalidParameter("the bucket of a presigned URL");
  if (key.empty()) return InvalidParameter("the key of a presigned URL");
  if (expires_s < 1 || expires_s > kMaxPresignExpiresS) {
    return Error::WithCode(
        fmt::format("InvalidParameter: a presigned URL lasts 1 to {} seconds, not {}",
                    kMaxPresignExpiresS, expires_s),
        "InvalidParameter", 0);
  }
  if (s.endpoint.error) return s.endpoint.error;
  if (Error err = LoadCredentialsOnce()) return err;
  const std::string uri = CanonicalUri(bucket, key);
  if (s.settings.unsigned_requests) return s.endpoint.base_url + uri;
  const SigningScope scope{AmzDate(now), s.settings.region, "s3"};
  return s.endpoint.base_url + uri + "?" +
         PresignedQuery("GET", uri, s.endpoint.host, scope, *s.credentials, expires_s);
}

Error Client::ListMultipartUploads(const ListMultipartUploadsInput& in,
                                   ListMultipartUploadsOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("ListMultipartUploadsInput.Bucket");
  Call call{.method = "GET", .bucket = in.Bucket, .document = true};
  call.query.emplace_back("uploads", "");
  // Names come back URL-encoded, so that a carriage return in a key survives
  // the XML reading (a service that ignores this sends no EncodingType).
  call.query.emplace_back("encoding-type", "url");
  if (in.KeyMarker) call.query.emplace_back("key-marker", *in.KeyMarker);
  if (in.Prefix) call.query.emplace_back("prefix", *in.Prefix);
  if (in.UploadIdMarker) call.query.emplace_back("upload-id-marker", *in.UploadIdMarker);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeListMultipartUploads(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

bool DeleteObjectsCanCarry(std::string_view key) {
  for (unsigned char c : key) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

Error Client::DeleteObjects(const DeleteObjectsInput& in, DeleteObjectsOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("DeleteObjectsInput.Bucket");
  if (in.Keys.empty()) return InvalidParameter("DeleteObjectsInput.Keys");
  if (in.Keys.size() > kMaxDeleteObjectsKeys) {
    return Error::WithCode(fmt::format("InvalidParameter: DeleteObjectsInput.Keys holds {} keys, "
                                       "more than {}",
                                       in.Keys.size(), kMaxDeleteObjectsKeys),
                           "InvalidParameter", 0);
  }
  std::string xml = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const std::string& key : in.Keys) {
    if (!DeleteObjectsCanCarry(key)) {
      return Error::WithCode(
          "InvalidParameter: a key with control characters cannot be sent "
          "in DeleteObjectsInput.Keys",
          "InvalidParameter", 0);
    }
    xml += "<Object><Key>" + XmlKeyText(key) + "</Key></Object>";
  }
  xml += "</Delete>";
  StringBody body(std::move(xml));
  std::string md5;
  Result<std::string> content_md5 = ContentMd5(body, &md5);
  if (content_md5.error) return content_md5.error;
  Call call{.method = "POST", .bucket = in.Bucket, .body = &body, .document = true};
  call.query.emplace_back("delete", "");
  call.headers.emplace_back("Content-Type", "application/xml");
  call.headers.emplace_back("Content-MD5", content_md5.value);
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeDeleteObjects(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

Error Api::ListParts(const ListPartsInput&, ListPartsOutput*) { return MultipartNotImplemented(); }

Error Client::ListParts(const ListPartsInput& in, ListPartsOutput* out) {
  if (in.Bucket.empty()) return InvalidParameter("ListPartsInput.Bucket");
  if (in.Key.empty()) return InvalidParameter("ListPartsInput.Key");
  if (in.UploadId.empty()) return InvalidParameter("ListPartsInput.UploadId");
  Call call{.method = "GET", .bucket = in.Bucket, .key = in.Key, .document = true};
  call.query.emplace_back("uploadId", in.UploadId);
  call.query.emplace_back("encoding-type", "url");
  if (in.PartNumberMarker) {
    call.query.emplace_back("part-number-marker", std::to_string(*in.PartNumberMarker));
  }
  Reply reply;
  Error err = Send(call, &reply);
  out->meta = std::move(reply.meta);
  if (err) return err;
  if (Error e = DecodeListParts(reply.body, out)) return DecodeError(e, out->meta);
  return Error();
}

}  // namespace lumo::s3
