// JSON Lines records and their lossless string escaping.
#include "platform/json_lines.h"

#include <fmt/format.h>

namespace lumo {

namespace {

// The length of the valid UTF-8 sequence at the front of s, or 0.
size_t Utf8Length(std::string_view s) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
  // the range tests below.
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t n = 0;
  uint32_t cp = 0;
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong two-byte forms; leaving them out here means n == 2
  // needs no check after the loop.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    cp = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    cp = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    cp = lead & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to byte n - 1 without a bounds check.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: c3 a9 gives (0x03 << 6) | 0x29 = 0xe9.
    cp = (cp << 6) | (byte(i) & 0x3fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string JsonLineString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c >= 0x80) {
          const size_t n = Utf8Length(s.substr(i));
          if (n == 0) {
            out += fmt::format("\\udc{:02x}", c);
          } else {
            out.append(s.substr(i, n));
            i += n;
            // Goes on with the while loop, past the ++i below, which would skip the byte after the
            // sequence.
            continue;
          }
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The comma depends only on members_ being non-empty, so each adder calls this first and then
// appends exactly one value.
void JsonRecord::Name(std::string_view name) {
  if (!members_.empty()) members_ += ',';
  members_ += JsonLineString(name);
  members_ += ':';
}

JsonRecord& JsonRecord::String(std::string_view name, std::string_view value) {
  Name(name);
  members_ += JsonLineString(value);
  return *this;
}

JsonRecord& JsonRecord::Int(std::string_view name, int64_t value) {
  // Written as an integer, with no pass through a double, so -9007199254740993 keeps its last
  // digit.
  Name(name);
  members_ += std::to_string(value);
  return *this;
}

JsonRecord& JsonRecord::Bool(std::string_view name, bool value) {
  Name(name);
  members_ += value ? "true" : "false";
  return *this;
}

JsonRecord& JsonRecord::Null(std::string_view name) {
  Name(name);
  members_ += "null";
  return *this;
}

JsonRecord& JsonRecord::Raw(std::string_view name, std::string_view value) {
  Name(name);
  // Appended without quoting or checking, so a malformed value spoils the whole record.
  members_ += value;
  return *this;
}

}  // namespace lumo
