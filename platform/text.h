// Small text helpers shared by the units.
#ifndef LUMO_PLATFORM_TEXT_H_
#define LUMO_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace lumo {

// The text without ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// The text with ASCII letters lowered.
std::string AsciiLower(std::string_view s);

}  // namespace lumo

#endif  // LUMO_PLATFORM_TEXT_H_
