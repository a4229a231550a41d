// Key ranges: their checks and the marker that opens a listing at one.
#include "library/key_range.h"

#include <cstdint>

namespace lumo {

namespace {

// The length of the UTF-8 character s begins with and its code point, or 0
// when s does not begin with a valid one (overlong forms and surrogates
// refused).
size_t Utf8CharAt(std::string_view s, uint32_t* code) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code = cp;
  return len;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t len = Utf8CharAt(s, &cp);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace

Error CheckKeyRange(const KeyRange& range) {
  for (const auto& [flag, bound] : {std::pair{"--from", &range.from}, {"--to", &range.to}}) {
    if (!IsValidUtf8(*bound)) {
      return Error::New(std::string(flag) +
                        " is not valid UTF-8, so no key can be compared with it");
    }
  }
  if (!range.from.empty() && !range.to.empty() && range.from >= range.to) {
    return Error::New("--from must sort before --to (the range [from, to) would be empty)");
  }
  return Error();
}

std::string MarkerBefore(std::string_view start) {
  if (start.empty()) return "";
  // No key lies just before start in byte order, and the marker must stay
  // valid UTF-8 for the service to take it. So its last character is lowered
  // by one and followed by U+10FFFF, the greatest character: the only keys
  // after such a marker and before start begin with the marker itself, which
  // no real key does, and the range test drops them anyway. A last character
  // U+0000 or U+0001 is simply dropped (see below).
  size_t last = start.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(start[last]) & 0xC0u) == 0x80u) --last;
  uint32_t cp = 0;
  if (Utf8CharAt(start.substr(last), &cp) != start.size() - last) {
    // Not UTF-8 (CheckKeyRange refuses such bounds): the same, byte-wise.
    std::string marker(start.substr(0, start.size() - 1));
    const auto byte = static_cast<unsigned char>(start.back());
    if (byte == 0) return marker;
    marker.push_back(static_cast<char>(byte - 1));
    marker.push_back('\xFF');
    return marker;
  }
  std::string marker(start.substr(0, last));
  // Without its last character U+0000 or U+0001 the text is exact: no key
  // lies between it and start but ones holding U+0000, and a marker holding
  // U+0000 may be refused.
  if (cp <= 1) return marker;
  --cp;
  if (cp == 0xDFFF) cp = 0xD7FF;  // step over the surrogates
  AppendUtf8(cp, &marker);
  marker += "\xF4\x8F\xBF\xBF";
  return marker;
}

}  // namespace lumo
