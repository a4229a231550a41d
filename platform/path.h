// Lexical path operations on "/"-separated paths, and making paths absolute.
#ifndef LUMO_PLATFORM_PATH_H_
#define LUMO_PLATFORM_PATH_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

// Cleans a "/"-separated path lexically: repeated "/" become one, "."
// elements go, ".." removes the element before it (and is dropped at the
// start of a rooted path), a trailing "/" goes. The empty path gives ".".
// Backslashes are ordinary characters.
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// The last element of a "/"-separated path after trailing "/" are removed;
// "" gives "." and a path of only "/" gives "/".
std::string BasePath(std::string_view path);

// The path made absolute against the current directory and cleaned.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace lumo

#endif  // LUMO_PLATFORM_PATH_H_
