// What an object written by a command carries beside its bytes.
#include "library/object_headers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "platform/s3/crypto.h"
#include "platform/s3/signer.h"
#include "platform/text.h"

namespace lumo {
namespace {

// Whether c may appear in an HTTP header name (RFC 9110 token).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view leaves out the literal's closing NUL, so a NUL in a name is not taken for a token
  // character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The first control character of value as "\xHH", or "" when it has none.
std::string FirstControl(std::string_view value) {
  // Stops at the first one found. At least two hex digits are written: code 10 gives "\x0a".
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned code = 0;
    if (ControlCharacterAt(value.substr(i), &code) > 0) return fmt::format("\\x{:02x}", code);
  }
  return "";
}

bool IsAscii(std::string_view value) {
  for (char c : value) {
    // The cast matters where char is signed: byte 0xC3 would be -61 there and would never compare
    // as 0x80 or more.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Control characters are refused first, and that message shows the value escaped. The second
// message can therefore print the value as it is. With ascii_only false, as for metadata values
// and tags, other characters pass.
Error CheckValue(std::string_view flag, std::string_view value, bool ascii_only) {
  if (const std::string control = FirstControl(value); !control.empty()) {
    return Error::New(fmt::format("invalid {} \"{}\": the value holds the control character {}",
                                  flag, EscapeControls(value), control));
  }
  if (ascii_only && !IsAscii(value)) {
    return Error::New(fmt::format(
        "invalid {} \"{}\": a header value must be ASCII (write other characters as the header's "
        "own encoding gives them, such as filename*=UTF-8''caf%C3%A9 in a Content-Disposition)",
        flag, value));
  }
  return Error();
}

// With header_name, each character must be a token character, as metadata names travel as header
// names. Without it, as for tags, any non-empty name free of control characters will do.
Error CheckName(std::string_view flag, std::string_view name, bool header_name) {
  if (name.empty()) return Error::New(fmt::format("invalid {}: the name is empty", flag));
  if (!header_name) return CheckValue(flag, name, false);
  for (char c : name) {
    if (!IsTokenChar(c)) {
      return Error::New(fmt::format(
          "invalid {} name \"{}\": a metadata name is letters, digits and !#$%&'*+-.^_`|~ only",
          flag, EscapeControls(name)));
    }
  }
  return Error();
}

}  // namespace

// The key is taken as raw bytes, not as hex or base64 text, so its length must be exactly 32. A
// caller's where opens the error message.
Result<CustomerKey> CustomerKeyOf(std::string_view key, std::string_view where) {
  if (key.size() != 32) {
    return Error::New(
        fmt::format("{}: a customer key is 32 bytes (AES-256), not {} (make one with: head -c 32 "
                    "/dev/urandom > key.bin)",
                    where, key.size()));
  }
  // The digest comes out as hex and is turned back into its 16 bytes before encoding, giving 24
  // base64 characters; encoding the 32 hex digits themselves would give 44 and another value.
  s3::Md5Stream md5;
  md5.Update(key);
  return CustomerKey{.key_base64 = s3::Base64Encode(key),
                     .md5_base64 = s3::Base64Encode(s3::HexDecode(md5.FinishHex()))};
}

// Asks whether a field is set, not whether it has text, so one set to "" counts. Storage class,
// ACL, encryption and tags play no part.
bool ObjectHeaders::ReplacesMetadata() const {
  return cache_control || content_disposition || content_encoding || content_language ||
         !metadata.empty();
}

// Returns the first problem found: single values first, then metadata, tags, and last the rules
// that tie options together.
Error CheckObjectHeaders(const ObjectHeaders& headers) {
  const std::pair<const char*, const std::optional<std::string>*> values[] = {
      {"--cache-control", &headers.cache_control},
      {"--content-disposition", &headers.content_disposition},
      {"--content-encoding", &headers.content_encoding},
      {"--content-language", &headers.content_language},
      {"--storage", &headers.storage_class},
      {"--acl", &headers.acl},
      {"--sse", &headers.sse},
      {"--sse-kms-key-id", &headers.sse_kms_key_id}};
  for (const auto& [flag, value] : values) {
    // *value is the optional and **value its text; unset options are skipped.
    if (*value) {
      if (Error err = CheckValue(flag, **value, true)) return err;
    }
  }
  // The mtime entry of an upload: "1700000000.123456789".
  size_t metadata_bytes = std::string_view(kMtimeMetadata).size() + 20;
  // The total already includes the mtime entry, whether or not one is added later: 20 bytes of
  // value are 10 digits, the dot and 9 digits.
  for (const auto& [name, value] : headers.metadata) {
    if (Error err = CheckName("--metadata", name, true)) return err;
    if (Error err = CheckValue("--metadata", value, false)) return err;
    metadata_bytes += name.size() + value.size();
  }
  // A total of exactly kMaxMetadataBytes still passes.
  if (metadata_bytes > kMaxMetadataBytes) {
    return Error::New(fmt::format(
        "--metadata: {} bytes of user metadata (names and values, with the {} entry of the file's "
        "time), more than the {} an object may carry",
        metadata_bytes, kMtimeMetadata, kMaxMetadataBytes));
  }
  for (const auto& [name, value] : headers.tags) {
    if (Error err = CheckName("--tag", name, false)) return err;
    if (Error err = CheckValue("--tag", value, false)) return err;
  }
  constexpr std::string_view kCannedAcls[] = {"private",
                                              "public-read",
                                              "public-read-write",
                                              "aws-exec-read",
                                              "authenticated-read",
                                              "bucket-owner-read",
                                              "bucket-owner-full-control",
                                              "log-delivery-write"};
  // Matching is exact, so "Private" or an empty text is refused; an unset ACL is not checked.
  if (headers.acl && std::find(std::begin(kCannedAcls), std::end(kCannedAcls), *headers.acl) ==
                         std::end(kCannedAcls)) {
    return Error::New(fmt::format(
        "invalid --acl \"{}\": want one of private, public-read, public-read-write, aws-exec-read, "
        "authenticated-read, bucket-owner-read, bucket-owner-full-control, log-delivery-write",
        *headers.acl));
  }
  if (headers.sse && *headers.sse != "AES256" && *headers.sse != "aws:kms") {
    return Error::New(
        fmt::format("invalid --sse \"{}\": want AES256 or aws:kms (a key of your own: "
                    "--sse-c-key-file)",
                    *headers.sse));
  }
  // An unset sse compares unequal to any text, so a key id without --sse is refused as well.
  if (headers.sse_kms_key_id && headers.sse != "aws:kms") {
    return Error::New("--sse-kms-key-id names the key of --sse aws:kms");
  }
  if (headers.sse && headers.customer_key) {
    return Error::New("--sse and --sse-c-key-file exclude each other: an object has one key");
  }
  return Error();
}

Error CheckCustomerKeyTransport(std::string_view endpoint) {
  std::string_view rest = endpoint;
  const size_t scheme_end = rest.find("://");
  // No scheme means https.
  if (scheme_end == std::string_view::npos ||
      !EqualsIgnoreAsciiCase(rest.substr(0, scheme_end), "http")) {
    return Error();
  }
  rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // "host[:port]", or "[v6 address][:port]".
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // The position of "]" less one is the length, because "[" is skipped: in "[::1]:9000" it
    // stands at 4, leaving the 3 characters "::1".
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // An address literal of 127.0.0.0/8 or ::1, or the name localhost.
  const std::string literal(host);
  // inet_pton gives 1 only for a full address literal, so a host name that merely begins with
  // "127." does not match. ntohl moves the first octet to the top byte, which the shift by 24
  // isolates.
  in_addr v4{};
  in6_addr v6{};
  const bool loopback =
      EqualsIgnoreAsciiCase(host, "localhost") ||
      (inet_pton(AF_INET, literal.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
      (inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (loopback) return Error();
  return Error::New(fmt::format(
      "--sse-c-key-file: the endpoint {} is plain HTTP, so the key would travel in the clear "
      "(nothing sent); use an https:// endpoint",
      endpoint));
}

// Names match without regard to case, and a replaced entry also takes the spelling from over.
// Merging "Color: red" into "color: blue" leaves the single entry "Color: red", in its old place.
void MergeMetadata(const s3::Metadata& over, s3::Metadata* base) {
  for (const auto& [name, value] : over) {
    bool replaced = false;
    for (auto& entry : *base) {
      if (EqualsIgnoreAsciiCase(entry.first, name)) {
        entry = {name, value};
        replaced = true;
        break;
      }
    }
    if (!replaced) base->emplace_back(name, value);
  }
}

// Gives "team=x&env=y" for two tags and "" for none. Encoding both sides keeps an "&" or "="
// inside a tag from being read as a separator.
std::string TaggingText(const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string out;
  for (const auto& [name, value] : tags) {
    if (!out.empty()) out += '&';
    out += s3::UriEncode(name, false) + "=" + s3::UriEncode(value, false);
  }
  return out;
}

std::string MtimeText(int64_t mtime_ns) {
  constexpr int64_t kNs = 1'000'000'000;
  int64_t seconds = mtime_ns / kNs;
  int64_t nanos = mtime_ns % kNs;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // seconds 0 and nanos -1 become -1 and 999999999, written "-1.999999999".
  if (nanos < 0) {
    nanos += kNs;
    --seconds;
  }
  return fmt::format("{}.{:09}", seconds, nanos);
}

// The first entry with the name decides: if its value is malformed the result is empty, and later
// entries are not tried.
std::optional<int64_t> MtimeOfMetadata(const s3::Metadata& metadata) {
  for (const auto& [name, value] : metadata) {
    if (!EqualsIgnoreAsciiCase(name, kMtimeMetadata)) continue;
    const std::string_view text = TrimAsciiSpace(value);
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    // The number must fill the whole part, so "12x" is refused. The upper bound keeps the
    // nanosecond total below the int64_t limit of about 9.22e18.
    if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size() || seconds < 0 ||
        seconds > 9'000'000'000) {
      return std::nullopt;
    }
    int64_t nanos = 0;
    for (size_t i = 0; i < fraction.size(); ++i) {
      const char c = fraction[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Digits past the ninth must still be digits but are dropped, so the fraction is cut and not
      // rounded.
      if (i < 9) nanos = nanos * 10 + (c - '0');
    }
    // Scales a short fraction up to nanoseconds: "5" becomes 500000000.
    for (size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
    // "17." is refused, while "17" without a dot is a whole second.
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
    return seconds * 1'000'000'000 + nanos;
  }
  return std::nullopt;
}

}  // namespace lumo
