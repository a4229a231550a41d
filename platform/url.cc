// A small RFC 3986 splitter. libcurl's URL API was the other candidate; it
// was not taken because by default it rewrites or refuses what it parses
// (dot segments removed, unknown schemes and blanks refused), while a path
// must come back exactly as written, and because this keeps lumo_util free
// of libcurl.
#include "platform/url.h"

#include <fmt/format.h>

namespace lumo {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Characters RFC 3986 allows in an authority: unreserved, sub-delims, ":",
// "@", the brackets of an IP literal, and "%" of an escape.
bool IsAuthorityChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// A printable form of a byte for error texts.
std::string ShowByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return fmt::format("\\x{:02x}", u);
  return std::string(1, c);
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text) {
  Result<std::string> r;
  r.value.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      r.value += text[i];
      continue;
    }
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      r.value.clear();
      r.error = Error::New(fmt::format("invalid escape \"{}\"", text.substr(i, 3)));
      return r;
    }
    r.value += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return r;
}

Result<Url> ParseUrl(std::string_view text) {
  Result<Url> r;
  const auto fail = [&](std::string_view why) {
    r.value = Url();
    r.error = Error::New(fmt::format("invalid URL \"{}\": {}", text, why));
    return r;
  };
  for (char c : text) {
    if (IsControl(c)) return fail(fmt::format("control character {} in URL", ShowByte(c)));
  }

  // scheme ":"
  const size_t colon = text.find(':');
  const size_t first_delim = text.find_first_of("/?#");
  if (colon == std::string_view::npos || colon == 0 ||
      (first_delim != std::string_view::npos && first_delim < colon)) {
    return fail("missing scheme");
  }
  const std::string_view scheme = text.substr(0, colon);
  if (!IsAlpha(scheme[0]))
    return fail(fmt::format("scheme \"{}\" must begin with a letter", scheme));
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return fail(fmt::format("invalid character \"{}\" in scheme", ShowByte(c)));
    }
  }
  Url& url = r.value;
  url.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);

  // "#" fragment, then "?" query: the first "#" ends everything before it.
  std::string_view fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // "//" authority
  if (rest.substr(0, 2) == "//") {
    url.has_authority = true;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    for (char c : authority) {
      if (!IsAuthorityChar(c)) {
        return fail(fmt::format("invalid character \"{}\" in authority", ShowByte(c)));
      }
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      Result<std::string> userinfo = PercentDecode(authority.substr(0, at));
      if (!userinfo.ok()) return fail(userinfo.error.message() + " in authority");
      url.userinfo = std::move(userinfo.value);
      host = authority.substr(at + 1);
    }
    Result<std::string> decoded = PercentDecode(host);
    if (!decoded.ok()) return fail(decoded.error.message() + " in authority");
    url.host = std::move(decoded.value);
  }

  Result<std::string> path = PercentDecode(rest);
  if (!path.ok()) return fail(path.error.message() + " in path");
  url.path = std::move(path.value);
  url.raw_path = std::string(rest);

  Result<std::string> frag = PercentDecode(fragment);
  if (!frag.ok()) return fail(frag.error.message() + " in fragment");
  url.fragment = std::move(frag.value);
  return r;
}

}  // namespace lumo
