// Header values that are not ASCII, carried as RFC 2047 encoded words.
#include "platform/s3/header_words.h"

#include <optional>
#include <utility>

#include "platform/s3/crypto.h"
#include "platform/text.h"

namespace lumo::s3 {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of the Q-encoded text ("_" a space, "=HH" a byte); nullopt when
// an escape is broken.
std::optional<std::string> DecodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out.push_back(' ');
    } else if (text[i] == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The encoded word at the start of s and its length; nullopt when s does not
// start with a well-formed word of a charset this reads.
std::optional<std::pair<std::string, size_t>> WordAt(std::string_view s) {
  if (!s.starts_with("=?")) return std::nullopt;
  const size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  const std::string_view charset = s.substr(2, q1 - 2);
  if (!EqualsIgnoreAsciiCase(charset, "UTF-8") && !EqualsIgnoreAsciiCase(charset, "US-ASCII")) {
    return std::nullopt;
  }
  const char encoding = s[q1 + 1];
  const size_t start = q1 + 3;
  const size_t end = s.find("?=", start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = s.substr(start, end - start);
  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') {
    bytes = Base64Decode(text);
  } else if (encoding == 'Q' || encoding == 'q') {
    bytes = DecodeQ(text);
  }
  if (!bytes) return std::nullopt;
  return std::make_pair(std::move(*bytes), end + 2);
}

}  // namespace

std::string EncodeHeaderWord(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b >= 0x7f) return "=?UTF-8?B?" + Base64Encode(value) + "?=";
  }
  return std::string(value);
}

std::string DecodeHeaderWords(std::string_view value) {
  std::string out;
  bool after_word = false;
  size_t i = 0;
  while (i < value.size()) {
    if (auto word = WordAt(value.substr(i))) {
      out += word->first;
      i += word->second;
      after_word = true;
      continue;
    }
    // White space between two encoded words is not part of the value.
    if (after_word && (value[i] == ' ' || value[i] == '\t')) {
      size_t j = i;
      while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
      if (j < value.size() && WordAt(value.substr(j))) {
        i = j;
        continue;
      }
    }
    out.push_back(value[i]);
    after_word = false;
    ++i;
  }
  return out;
}

}  // namespace lumo::s3
