// The man page and the bash completion of lumocli, written from the same
// command tree the program runs, so neither can drift from it.
#ifndef LUMO_MAIN_DOCS_H_
#define LUMO_MAIN_DOCS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.h"

namespace lumo::docs {

// A flag as the command line takes it.
struct FlagDoc {
  std::vector<std::string> forms;  // {"help", "h"}; each accepted after one or two dashes
  bool takes_value = false;        // every kind but a switch reads a value
  std::string synopsis;            // "--max-keys value", as the help shows it
  std::string usage;               // as the help shows it, "(default: 0)" included
  bool builtin = false;            // added by cli::Run, not declared by the command
};

// One level of the command line: the application itself or a command.
struct CommandDoc {
  std::vector<std::string> path;     // command names from the top; empty for the application
  std::vector<std::string> aliases;  // other words for the last name
  std::string usage;
  std::vector<FlagDoc> flags;  // every flag parsed at this level, in the order the help lists them
  // For a group (and the application): the words that name a command below
  // it, names and aliases in order, the help command's last. Empty for a leaf.
  std::vector<std::string> words;
  // For a help command: the words it takes as its topic (its level's words).
  std::vector<std::string> topics;
  bool builtin = false;  // the help command cli::Run adds to each level
};

// The application and every command below it, each level before the commands
// under it, in the order the help lists them; with the help command, help
// flag and version flag that cli::Run adds.
std::vector<CommandDoc> Walk(const cli::App& app);

// Text for roff input lines: a backslash as \e, every '-' as \- (so dashes of
// flags print and paste as ASCII hyphens), and \& before a '.' or '\'' that
// would start a line and make it a request.
std::string RoffEscape(std::string_view text);

// The man page of the application in roff, section 1; version goes in the
// footer.
std::string ManPage(const cli::App& app, std::string_view version);

// A bash script that defines the completion function of app.name and
// registers it with `complete`: commands and aliases at each level, the
// --name forms of the flags of the current level, help topics, and the
// default (file names) for arguments and flag values.
std::string BashCompletion(const cli::App& app);

}  // namespace lumo::docs

#endif  // LUMO_MAIN_DOCS_H_
