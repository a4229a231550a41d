// JSON Lines: one JSON object a line, for output that scripts read.
#ifndef LUMO_PLATFORM_JSON_LINES_H_
#define LUMO_PLATFORM_JSON_LINES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo {

// s as a quoted JSON string that gives back the same bytes. '"' and '\\'
// escaped; \b \f \n \r \t as such; other control characters (DEL included)
// as \u00XX; valid UTF-8 copied; each byte that is not part of valid UTF-8
// (a stray continuation byte, a cut or overlong sequence, a surrogate, a code
// point above U+10FFFF) as \udcXX with XX its value, the lone low surrogate
// that surrogateescape decoders turn back into that byte.
std::string JsonLineString(std::string_view s);

// One JSON object built member by member, written on one line. Members come
// in the order added; the caller adds each name once.
class JsonRecord {
 public:
  JsonRecord& String(std::string_view name, std::string_view value);
  JsonRecord& Int(std::string_view name, int64_t value);
  JsonRecord& Bool(std::string_view name, bool value);
  JsonRecord& Null(std::string_view name);
  // value must be a whole JSON value (another record's Object()).
  JsonRecord& Raw(std::string_view name, std::string_view value);

  // The object, "{...}", without a line feed.
  std::string Object() const { return "{" + members_ + "}"; }
  // The object and a line feed: one line of JSON Lines.
  std::string Line() const { return Object() + "\n"; }

 private:
  void Name(std::string_view name);
  std::string members_;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_JSON_LINES_H_
