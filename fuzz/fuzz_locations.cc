// Fuzzes lumo:// locations and URLs: ParseUrl, PercentDecode and the Helpers location readers.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "library/location.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/url.h"

namespace lumo::fuzz {
namespace {

constexpr std::string_view kScheme = "lumo://";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsControl(char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass the "< 0x20" test; the
  // cast keeps bytes from 0x80 up out of the control range.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Every byte as "%XX": what PercentDecode must turn back into the bytes.
std::string EscapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    out += '%';
    // Both letter cases of the hex digits are accepted.
    out += i % 2 ? kHex[u >> 4] : static_cast<char>(std::tolower(kHex[u >> 4]));
    // The low digit stays upper case, so byte 0xAB becomes "%aB" at an even index and "%AB" at an
    // odd one.
    out += kHex[u & 15];
  }
  return out;
}

// Escaped text must come back byte for byte, whatever it holds. The raw text may be refused, but
// then only with the error wording checked at the end.
void CheckPercentDecode(std::string_view text) {
  Result<std::string> round = PercentDecode(EscapeAll(text));
  FUZZ_CHECK(round.ok() && round.value == text, "escaped bytes do not decode back: " + Show(text));
  Result<std::string> plain = PercentDecode(text);
  // With no '%' there is nothing to decode, so "a+b" must stay "a+b" and not gain a space.
  if (text.find('%') == std::string_view::npos) {
    FUZZ_CHECK(plain.ok() && plain.value == text, "text without '%' changed: " + Show(text));
  }
  if (!plain.ok()) {
    FUZZ_CHECK(plain.error.message().starts_with("invalid escape \""),
               "PercentDecode error text " + Show(plain.error.message()));
  }
}

// A refusal is accepted for any text as long as its message has the right start; only an accepted
// URL is compared with the text it came from.
void CheckParseUrl(std::string_view text) {
  Result<Url> r = ParseUrl(text);
  bool has_control = false;
  for (char c : text) has_control = has_control || IsControl(c);
  if (!r.ok()) {
    FUZZ_CHECK(r.error.message().starts_with("invalid URL \""),
               "ParseUrl error text " + Show(r.error.message()));
    return;
  }
  const Url& url = r.value;
  FUZZ_CHECK(!has_control, "a URL with a control character was accepted: " + Show(text));
  FUZZ_CHECK(!url.scheme.empty() && IsAlpha(url.scheme[0]), "scheme " + Show(url.scheme));
  for (char c : url.scheme) {
    FUZZ_CHECK(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.',
               "scheme " + Show(url.scheme));
  }
  FUZZ_CHECK(text.starts_with(url.scheme + ":"), "the scheme is not the text's start");
  const std::string_view rest = text.substr(url.scheme.size() + 1);
  // This holds in one direction only: a rest that starts with "//" while has_authority is false is
  // not reported.
  if (url.has_authority) FUZZ_CHECK(rest.starts_with("//"), "authority without \"//\"");

  // The path as written decodes to the path and holds no query or fragment.
  Result<std::string> decoded = PercentDecode(url.raw_path);
  FUZZ_CHECK(decoded.ok() && decoded.value == url.path,
             "raw_path " + Show(url.raw_path) + " does not decode to path " + Show(url.path));
  FUZZ_CHECK(url.raw_path.find_first_of("?#") == std::string::npos,
             "raw_path " + Show(url.raw_path));
  FUZZ_CHECK(text.find(url.raw_path) != std::string_view::npos, "raw_path is not in the text");
  FUZZ_CHECK(url.query.find('#') == std::string::npos, "query " + Show(url.query));
  // An empty query is skipped, since "a?" and "a" may both leave it empty.
  if (!url.query.empty()) {
    FUZZ_CHECK(text.find("?" + url.query) != std::string_view::npos, "query is not in the text");
  }
  if (url.has_authority && !url.raw_path.empty()) {
    FUZZ_CHECK(url.raw_path.starts_with('/'), "a path after an authority must start with '/'");
  }

  // Without escapes the host is the authority as written: it ends at the
  // first "/", "?" or "#", and holds no "@" and no byte outside the ASCII.
  if (text.find('%') == std::string_view::npos) {
    // A '%' anywhere in the text skips this block, because an escape could put any of these
    // characters into a decoded host.
    FUZZ_CHECK(url.host.find_first_of("/?#@") == std::string::npos, "host " + Show(url.host));
    for (char c : url.host) {
      FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != ' ', "host " + Show(url.host));
    }
    if (url.has_authority) {
      const std::string_view after = rest.substr(2);
      const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
      const std::string joined =
          authority.find('@') == std::string_view::npos ? url.host : url.userinfo + "@" + url.host;
      FUZZ_CHECK(authority == joined, "userinfo and host do not make up " + Show(authority));
    }
  }
}

// ParseUrl serves as the reference for ParseLocation, and ParseLocation on the trimmed text is
// then the reference for ResolveBucket and ResolveObject.
void CheckLocations(std::string_view text) {
  const Result<Url> url = ParseUrl(text);
  const Result<Location> loc = ParseLocation(text);
  // A location is refused whenever a URL parser would drop or decode part of
  // its text into another key: a "?" or "#", or a "%" of no escape.
  const size_t start = text.find("://");
  const std::string_view rest = start == std::string_view::npos ? text : text.substr(start + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    FUZZ_CHECK(!loc.ok(), "a location with \"?\" or \"#\" was accepted: " + Show(text));
  }
  if (loc.ok()) {
    FUZZ_CHECK(url.ok(), "ParseLumoUri accepted what ParseUrl refused: " + Show(text));
    std::string_view key = url.value.path;
    // Only one slash separates bucket and key: a path "//k" must give the key "/k", and an empty
    // path an empty key.
    if (key.starts_with('/')) key.remove_prefix(1);
    FUZZ_CHECK(
        loc.value.bucket == url.value.host && loc.value.key == key,
        "location {" + Show(loc.value.bucket) + ", " + Show(loc.value.key) + "} of " + Show(text));
  } else {
    FUZZ_CHECK(loc.value.bucket.empty() && loc.value.key.empty(),
               "a rejected location is not empty: " + Show(text));
  }

  const std::string_view trimmed = TrimSpace(text);
  const Result<std::string> bucket = ResolveBucket(text);
  const Result<Location> parsed = ParseLocation(trimmed);
  // Text without the scheme is a bucket name as it stands, trimmed. Blank text therefore has to
  // succeed with an empty name.
  if (!trimmed.starts_with(kScheme)) {
    FUZZ_CHECK(bucket.ok() && bucket.value == trimmed,
               "ResolveBucket(" + Show(text) + ") gave " + Show(bucket.value));
  } else {
    // The buckets are compared even when both calls refuse, so a refusal may not leave a different
    // value behind.
    FUZZ_CHECK(bucket.ok() == parsed.ok() && bucket.value == parsed.value.bucket,
               "ResolveBucket(" + Show(text) + ") gave " + Show(bucket.value));
  }

  const Result<Location> object = ResolveObject(text);
  if (!trimmed.starts_with(kScheme)) {
    FUZZ_CHECK(object.ok(), "a key without a location was refused: " + Show(text));
    FUZZ_CHECK(object.value.bucket.empty(), "a key without a location got a bucket: " + Show(text));
    FUZZ_CHECK(object.value.key != ".", "the key \".\" from " + Show(text));
    // A cleaned key is clean: resolving it again gives it back.
    const std::string& key = object.value.key;
    // Resolving again is a fair test only if the key takes the same branch unchanged. A key " a"
    // would be trimmed to "a", and one starting with the scheme would be read as a location.
    if (TrimSpace(key) == key && !key.starts_with(kScheme)) {
      const Result<Location> again = ResolveObject(key);
      FUZZ_CHECK(again.ok() && again.value.bucket.empty() && again.value.key == key,
                 "key " + Show(key) + " resolves again to " + Show(again.value.key));
    }
  } else {
    FUZZ_CHECK(object.ok() == parsed.ok() && object.value.bucket == parsed.value.bucket &&
                   object.value.key == parsed.value.key,
               "ResolveObjectWithBucket and ParseLumoUri disagree on " + Show(text));
  }
}

}  // namespace
}  // namespace lumo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  // The view points into the fuzzer's buffer without a copy and may hold NUL bytes, so the checks
  // work by length and not as C strings.
  const std::string_view text = AsText(data, size);
  CheckPercentDecode(text);
  CheckParseUrl(text);
  CheckLocations(text);
  return 0;
}
