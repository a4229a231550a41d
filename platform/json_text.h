// Writing JSON text: string quoting with HTML-safe escaping and an indented
// writer with one member or element per line.
#ifndef LUMO_PLATFORM_JSON_TEXT_H_
#define LUMO_PLATFORM_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// The text as a quoted JSON string. Escapes '"' and '\\'; \n, \r and \t as
// such; other control characters, '<', '>' and '&' as \u00XX (lower-case
// hex); U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of
// valid UTF-8 as \ufffd. Everything else is copied unchanged.
std::string JsonQuote(std::string_view s);

// Builds indented JSON text: every member or element on a line of its own,
// indented by `indent` per nesting level, ": " after each key, closing
// brackets at the opening line's indentation, empty containers as "{}" and
// "[]", no line break at the end. The caller keeps the calls well nested and
// calls Key before each value inside an object.
class JsonWriter {
 public:
  explicit JsonWriter(std::string_view indent) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Bool(bool value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Null();

  // The text written so far.
  const std::string& text() const { return out_; }

 private:
  struct Level {
    bool object;
    int members;
  };
  void BeforeValue();
  void NewLine(size_t depth);
  JsonWriter& Close(char bracket);

  std::string indent_;
  std::string out_;
  std::vector<Level> open_;
  bool after_key_ = false;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_JSON_TEXT_H_
