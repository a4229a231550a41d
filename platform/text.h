// Small text helpers shared by the units.
#ifndef LUMO_PLATFORM_TEXT_H_
#define LUMO_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace lumo {

// The text without white space at both ends: ASCII blanks, tabs and line
// breaks, and the other Unicode white-space characters (UTF-8).
std::string_view TrimSpace(std::string_view s);

// The text without ASCII white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) at both ends.
std::string_view TrimAsciiSpace(std::string_view s);

// The text with ASCII letters lowered.
std::string AsciiLower(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// The length of the control character that s begins with, or 0: a C0 byte
// (0x00-0x1f), DEL (0x7f) or a C1 character (U+0080-U+009F, two bytes in
// UTF-8). *code receives its code point.
size_t ControlCharacterAt(std::string_view s, unsigned* code);

// The text for a terminal: every control character written as "\xHH" with
// its code point, so that names from outside (object keys) can neither start
// a new line nor drive the terminal. Everything else is kept as it is.
std::string EscapeControls(std::string_view s);

// EscapeControls for text that is laid out in lines: line feeds and tabs stay
// as they are, every other control character is escaped. Text without
// control characters, escaped text included, comes back unchanged.
std::string EscapeControlsKeepingLayout(std::string_view s);

}  // namespace lumo

#endif  // LUMO_PLATFORM_TEXT_H_
