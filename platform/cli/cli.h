// Command-line framework: the command tree, dispatch of a command line, help
// output and the process exit status.
#ifndef LUMO_PLATFORM_CLI_CLI_H_
#define LUMO_PLATFORM_CLI_CLI_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace lumo::cli {

// The kind of a flag: a switch, one text, one integer or a repeatable text.
enum class FlagKind { kBool, kString, kInt, kStringList };

// A flag of the application or of a command. It has no default: an absent
// flag reads as the empty value of its kind.
struct Flag {
  std::string name{};  // forms separated by commas, e.g. "help, h"; each form accepted
  FlagKind kind{};
  std::string usage{};
  int64_t int_default = 0;  // the value of an integer flag the command line does not give
  // Checks a given text or integer value: "" accepts it, any other text says
  // why it is refused, and parsing fails with a usage error naming the value
  // and the flag. Empty: every value is accepted.
  std::function<std::string(std::string_view value)> check{};
};

class Context;

// A command's action. A failed Error makes Run print its text and return 1.
using Action = std::function<lumo::Error(Context&)>;

// max_args of a command that takes any number of positional arguments.
inline constexpr int kAnyArgs = -1;

// A command. Every member has a default, so designated initializers may name
// only the members they set. One with subcommands is a group: it selects a subcommand and its
// action is not used. A leaf given more positional arguments than max_args
// is a usage error before its action runs: a word the action would never read
// (a file of a shell glob) must not be dropped in silence.
struct Command {
  std::string name{};
  std::vector<std::string> aliases{};
  std::string usage{};
  std::vector<Flag> flags{};
  std::vector<Command> subcommands{};
  Action action{};
  int max_args = kAnyArgs;
};

struct Author {
  std::string name{};
  std::string email{};
};

// The application record. Run adds the "help" command and the help and
// version flags itself. flags are the application's own, given before the
// command; AppFlags parses them for the start-up that needs them first.
struct App {
  std::string name{}, usage{}, version{};
  std::vector<Author> authors{};
  std::vector<Command> commands{};
  std::vector<Flag> flags{};
};

// Where help, usage and version texts (out) and framework error texts (err)
// go. Each text block is written whole and flushed at once.
struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The built-ins Run adds to every tree, with the texts its help shows: the
// help flag at each level, the version flag at the top, and the help command
// (recognised by its address) last at each level that has commands.
const Flag& HelpFlag();
const Flag& VersionFlag();
const Command& HelpCommand();

// Dispatches argv (program path first) over the app, runs at most one action
// and returns the exit status: 0 for success, help and version, 1 when the
// action returns an error or a word is wrong ("Incorrect Usage." and the help
// on out, one line naming what could not be read on err), 3 when a word names
// no command.
int Run(const App& app, const std::vector<std::string>& argv, Streams streams = {});

// What an action sees of its command line; valid only during the action.
class Context {
 public:
  // Positional arguments left after flag parsing.
  const std::vector<std::string>& Args() const;
  // Flag values by any form of the flag's name. A flag that was not given or
  // that is of another kind reads as "", 0, false or {}. A name the running
  // command does not declare (the help flag included) ends the process with
  // a message on standard error: a slip of the program, never of the user.
  std::string String(std::string_view flag) const;
  int64_t Int(std::string_view flag) const;
  bool Bool(std::string_view flag) const;
  std::vector<std::string> StringList(std::string_view flag) const;
  // True when the command line gave the flag (by any form), whatever its
  // value; a name the command does not declare ends the process as above.
  bool IsSet(std::string_view flag) const;

  // Prints the command help of the running command on the output stream.
  void ShowCommandHelp() const;
  // Prints the command help of the command of that name or alias at the
  // running command's level; an error "No help topic for '<name>'" when none.
  lumo::Error ShowCommandHelp(std::string_view name) const;

 private:
  friend class Runner;
  struct State;
  explicit Context(const State& state) : state_(state) {}
  // Ends the process when the running command declares no flag of that form.
  void RequireDeclared(std::string_view flag) const;
  const State& state_;
};

}  // namespace lumo::cli

#endif  // LUMO_PLATFORM_CLI_CLI_H_
