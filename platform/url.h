// Splitting absolute URLs into their RFC 3986 parts.
#ifndef LUMO_PLATFORM_URL_H_
#define LUMO_PLATFORM_URL_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

// The parts of an absolute URL "scheme:[//authority]path[?query][#fragment]".
struct Url {
  std::string scheme;          // as written, without ":"
  bool has_authority = false;  // the text had "//" after the scheme
  std::string userinfo;        // before "@" in the authority, percent-decoded
  std::string host;            // the authority without userinfo (a port stays), percent-decoded
  std::string path;            // percent-decoded; "" when the text has none
  std::string raw_path;        // the path as written
  std::string query;           // after "?", as written (not decoded); "" when absent
  std::string fragment;        // after "#", percent-decoded; "" when absent
};

// Splits text into its parts. Errors (text "invalid URL \"<text>\": <why>")
// for: no scheme, or a scheme not of the form ALPHA *(ALPHA / DIGIT / "+" /
// "-" / "."); an ASCII control character anywhere; a "%" not followed by two
// hex digits outside the query; a character in the authority that RFC 3986
// does not allow there (a blank, for one, or any non-ASCII byte). Other bytes,
// blanks and UTF-8 included, are taken as they stand in path, query and
// fragment, since object names hold them freely.
Result<Url> ParseUrl(std::string_view text);

// Decodes every "%XX" (hex digits in either case); "+" stays as it is. A "%"
// without two hex digits after it gives the error
// "invalid escape \"<the three or fewer bytes>\"".
Result<std::string> PercentDecode(std::string_view text);

}  // namespace lumo

#endif  // LUMO_PLATFORM_URL_H_
