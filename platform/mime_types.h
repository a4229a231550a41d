// MIME types by file-name extension: the system table (/etc/mime.types) over
// a small built-in one.
#ifndef LUMO_PLATFORM_MIME_TYPES_H_
#define LUMO_PLATFORM_MIME_TYPES_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumo {

// A table from extensions (with their leading ".", matched without regard to
// ASCII letter case) to types.
class MimeTable {
 public:
  // Adds or replaces the type of one extension.
  void Set(std::string_view ext, std::string_view type);
  // Adds the entries of a text in mime.types layout: one type per line
  // followed by its extensions (without dots), separated by blanks or tabs;
  // "#" starts a comment. An extension that an earlier line of the same text
  // already named keeps that earlier type; the text's entries replace entries
  // set before the call.
  void AddMimeTypesText(std::string_view text);
  // The type of ext (such as ".jpg"); nullopt when the table has none.
  std::optional<std::string> Lookup(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The type registered for ext (such as ".jpg"; matched without regard to
// case) in the process-wide table: a built-in table overlaid by
// /etc/mime.types, which is read once, on the first call (a missing or
// unreadable file leaves the built-in table alone). Safe to call from several
// threads. nullopt when the extension is unknown. Types may carry parameters
// ("text/html; charset=utf-8").
std::optional<std::string> MimeTypeByExtension(std::string_view ext);

}  // namespace lumo

#endif  // LUMO_PLATFORM_MIME_TYPES_H_
