// Small text helpers shared by the units.
#ifndef LUMO_PLATFORM_TEXT_H_
#define LUMO_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace lumo {

// The text without white space at both ends: ASCII blanks, tabs and line
// breaks, and the other Unicode white-space characters (UTF-8).
std::string_view TrimSpace(std::string_view s);

// The text with ASCII letters lowered.
std::string AsciiLower(std::string_view s);

}  // namespace lumo

#endif  // LUMO_PLATFORM_TEXT_H_
