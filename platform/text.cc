// Small text helpers.
#include "platform/text.h"

namespace lumo {

namespace {

// Trims, compares and escapes byte strings without consulting the locale. The trimming functions
// return views into the caller's buffer, so that buffer must outlive the result, while the
// lowering and escaping ones build new strings. TrimSpace recognises Unicode white space by its
// UTF-8 bytes; both escaping functions share one loop that asks ControlCharacterAt about the front
// of the remaining text.
bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode white-space character (UTF-8) that s begins with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsAsciiSpace(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    // The third byte 0x8A is U+200A, the last of the range; 0x8B, the zero width space U+200B, is
    // not counted as white space.
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;                                                  // U+2000..200A, 2028, 2029, 202F
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that s ends with, or 0.
size_t TrailingSpace(std::string_view s) {
  // Tries suffixes of one, two and three bytes. The space must fill the whole suffix: for "a x"
  // the suffix " x" begins with a space of length 1, not 2, so nothing is trimmed.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) {
    s.remove_prefix(n);
  }
  while (size_t n = TrailingSpace(s)) {
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // Lowering maps one byte to one byte, so strings of different lengths can't match.
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns how many bytes the control character at the front of s takes, 1 or 2, or 0 when there is
// none. *code is written only on a match, so a caller must set it beforehand if it reads it
// regardless.
size_t ControlCharacterAt(std::string_view s, unsigned* code) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x20 || b0 == 0x7f) {
    *code = b0;
    return 1;
  }
  // 0xC2 is only ever a lead byte, so 0xC2 0x80-0x9F is always an encoded C1.
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 >= 0x80 && b1 <= 0x9f) {
      *code = b1;
      return 2;
    }
  }
  return 0;
}

namespace {

// EscapeControls, keeping the line feeds and tabs when keep_layout.
std::string Escape(std::string_view s, bool keep_layout) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned code = 0;
    size_t n = ControlCharacterAt(s, &code);
    // Clearing n sends the line feed or tab down the plain copying path below.
    if (keep_layout && (code == '\n' || code == '\t') && n == 1) n = 0;
    if (n == 0) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    out += "\\x";
    // The code is at most 0x9f, so two hex digits are enough. The bytes 0xC2 0x9B give code 0x9b,
    // are written as "\x9b" and are both consumed.
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xf]);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) { return Escape(s, /*keep_layout=*/false); }

std::string EscapeControlsKeepingLayout(std::string_view s) {
  return Escape(s, /*keep_layout=*/true);
}

}  // namespace lumo
