// The flag grammar: flag name forms, value syntax, parsing words against a set
// of flags and the argument reordering of leaf commands.
#ifndef LUMO_PLATFORM_CLI_FLAG_SET_H_
#define LUMO_PLATFORM_CLI_FLAG_SET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.h"

namespace lumo::cli {

// The forms of a flag name in declared order, blanks trimmed:
// "help, h" gives {"help", "h"}.
std::vector<std::string> FlagForms(std::string_view name);

// Reads 1 0 t f T F true false TRUE FALSE True False; false on anything else.
bool ParseBool(std::string_view text, bool* out);

// Reads a 64-bit integer with an optional sign: decimal, hexadecimal after
// "0x" or "0X", octal after a leading "0". False on junk or overflow.
bool ParseInt(std::string_view text, int64_t* out);

// The value of one flag after parsing; the field of the flag's kind counts.
struct FlagValue {
  std::string text;
  int64_t number = 0;
  bool on = false;
  std::vector<std::string> list;
  bool set = false;  // the command line gave the flag
};

// The outcome of parsing words against a set of flags.
struct ParsedFlags {
  std::vector<FlagValue> values;  // one per flag, in the order of the flags
  std::vector<std::string> args;  // the words after the flags
  std::string error;              // what was wrong with a flag word; "" when none
  // "Cannot use two forms of the same flag: <later> <earlier>" when two forms
  // of one flag were given; "" when not.
  std::string conflict;
  // True when parsing stopped at "--" (consumed) rather than at a word that
  // is not a flag, an error or the end.
  bool terminated = false;
};

// Parses flag words from the front of words. Parsing stops at the first word
// that is not a flag, at a lone "-" (kept) or after "--" (consumed), and at
// the first flag error, which leaves the values set before it.
ParsedFlags ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& words);

// The application's flags of argv (program path first) as Run reads them:
// app_flags, then the help and version flags, parsed from argv[1] on and
// their values checked. A start-up that needs them before the tree is made
// reads them here; Run reports the same error.
ParsedFlags ParseAppFlags(const std::vector<Flag>& app_flags, const std::vector<std::string>& argv);

// The first word of args that looks like a flag (begins with "-" and is not
// "-" alone) before any "--", when parsing stopped at a positional argument
// rather than at "--": a flag the parser never reached. "" when none.
std::string UnreadFlag(const ParsedFlags& parsed);

// The words after a leaf command's name in the order they are parsed: from
// the first flag word up to "--", then the words before the first flag, then
// "--" and the rest. Unchanged when no flag word comes before "--".
std::vector<std::string> ReorderArgs(const std::vector<std::string>& words);

}  // namespace lumo::cli

#endif  // LUMO_PLATFORM_CLI_FLAG_SET_H_
