// Fuzzes the mime.types reader, MimeTable::AddMimeTypesText, against its documented layout.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/mime_types.h"

namespace lumo::fuzz {
namespace {

// Word separators of a line: blanks and tabs, and the carriage return of a
// CRLF file.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lower-case extension (with its dot) to the type of the first line naming it.
std::map<std::string, std::string> Expected(std::string_view text) {
  std::map<std::string, std::string> types;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSeparator(line[i])) ++i;
      const size_t word = i;
      while (i < line.size() && !IsSeparator(line[i])) ++i;
      if (i > word) words.push_back(line.substr(word, i - word));
    }
    for (size_t w = 1; w < words.size(); ++w) {
      types.emplace("." + Lower(words[w]), std::string(words[0]));  // first one stays
    }
  }
  return types;
}

}  // namespace
}  // namespace lumo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  const std::string_view text = AsText(data, size);
  lumo::MimeTable table;
  // Entries set before the text: the text replaces those it names.
  table.Set(".html", "before/html");
  table.Set(".kept-extension", "before/kept");
  table.AddMimeTypesText(text);

  const std::map<std::string, std::string> expected = Expected(text);
  for (const auto& [ext, type] : expected) {
    const std::optional<std::string> got = table.Lookup(ext);
    FUZZ_CHECK(got && *got == type, "extension " + Show(ext) + " gave " +
                                        (got ? Show(*got) : "nothing") + ", not " + Show(type));
    const std::optional<std::string> upper = table.Lookup(Upper(ext));
    FUZZ_CHECK(upper == got, "extension " + Show(ext) + " depends on letter case");
  }
  for (const auto& [ext, type] :
       {std::pair{".html", "before/html"}, std::pair{".kept-extension", "before/kept"}}) {
    if (expected.count(ext) == 0) {
      FUZZ_CHECK(table.Lookup(ext) == std::string(type),
                 "an entry the text does not name changed: " + std::string(ext));
    }
  }
  return 0;
}
