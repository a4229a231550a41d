// Help texts: the application, command and subcommand layouts, flag lines and
// column alignment.
#ifndef LUMO_PLATFORM_CLI_HELP_H_
#define LUMO_PLATFORM_CLI_HELP_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.h"

namespace lumo::cli {

// A flag's help line before alignment: its forms with dashes (and the value
// placeholder for flags that take one) joined with ", ", a tab, the usage and
// the default.
std::string FlagLine(const Flag& flag);

// Pads the cell before the first tab of every line in a block of consecutive
// lines that hold a tab, so that the text after the tab starts two columns
// after the block's widest cell (widths counted in characters).
std::string AlignColumns(std::string_view text);

// What the application layout shows: the application itself, or a group
// whose help command runs.
struct AppHelpInfo {
  std::string name;       // the NAME line
  std::string help_name;  // the USAGE line
  std::string usage;
  std::string version;  // "" leaves out the VERSION section
  std::vector<Author> authors;
  std::vector<const Command*> commands;  // listed in this order
  std::vector<Flag> flags;               // listed under GLOBAL OPTIONS
};

// The application layout, aligned.
std::string AppHelp(const AppHelpInfo& info);

// The command layout of one command under its help name. args_usage replaces
// "[arguments...]" when not empty. A group lists no options.
std::string CommandHelp(std::string_view help_name, const Command& command,
                        std::string_view args_usage = "");

// The subcommand layout of a group under its help name; flags are the group's
// flags as parsed at its level (with the help flag).
std::string SubcommandHelp(std::string_view help_name, const Command& group,
                           const std::vector<Flag>& flags);

}  // namespace lumo::cli

#endif  // LUMO_PLATFORM_CLI_HELP_H_
