// MIME types by extension: mime.types parsing and the process-wide table.
#include "platform/mime_types.h"

#include <fstream>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace lumo {
namespace {

// Answers extension lookups from a map that is filled in layers, where a later layer replaces an
// earlier one. The first lookup through MimeTypeByExtension builds the shared table: built-in
// pairs go in first, then the text of this file, if it opens, is split into lines and words and
// laid over them. Keys are lower-cased both when stored and when looked up, so the two sides must
// keep using the same folding.
constexpr const char kSystemTable[] = "/etc/mime.types";

// Types known without the system table; text types name their charset.
constexpr std::pair<const char*, const char*> kBuiltinTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".txt", "text/plain; charset=utf-8"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml; charset=utf-8"},
    {".yml", "application/yaml; charset=utf-8"},
    {".zip", "application/zip"},
};

// "\r" counts as a blank so that a line ending in "\r\n" doesn't leave it stuck to the last
// extension.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated words of a line.
std::vector<std::string_view> Words(std::string_view line) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

MimeTable LoadProcessTable() {
  MimeTable table;
  // The built-in types must go in first, because entries added later overwrite them.
  for (const auto& [ext, type] : kBuiltinTypes) table.Set(ext, type);
  std::ifstream in(kSystemTable, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();  // a read failure leaves the text empty or short
    table.AddMimeTypesText(text.str());
  }
  return table;
}

}  // namespace

void MimeTable::Set(std::string_view ext, std::string_view type) {
  types_[AsciiLower(ext)] = std::string(type);
}

void MimeTable::AddMimeTypesText(std::string_view text) {
  std::unordered_set<std::string> named;  // extensions this text already gave a type
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> words = Words(line);
    // Word 0 is the type, so a line with a type and no extensions adds nothing.
    for (size_t i = 1; i < words.size(); ++i) {
      std::string ext = "." + AsciiLower(words[i]);
      // insert succeeds only the first time this text names ext. After "x/one one" and "x/two one
      // two", ".one" stays "x/one" and ".two" becomes "x/two".
      if (named.insert(ext).second) types_[std::move(ext)] = std::string(words[0]);
    }
  }
}

std::optional<std::string> MimeTable::Lookup(std::string_view ext) const {
  auto it = types_.find(AsciiLower(ext));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MimeTypeByExtension(std::string_view ext) {
  static const MimeTable table = LoadProcessTable();  // built once, thread-safe
  return table.Lookup(ext);
}

}  // namespace lumo
