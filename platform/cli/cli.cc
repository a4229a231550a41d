// Dispatch of a command line over the command tree, and the action context.
#include "platform/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/cli/flag_set.h"
#include "platform/cli/help.h"
#include "platform/path.h"
#include "platform/text.h"

namespace lumo::cli {

namespace {

// One level of the tree: the application, or a group running its subcommands.
struct Level {
  std::string name;                      // "lumocli" or "lumocli bucket"
  std::string help_name;                 // prefix of its commands' help names
  const Command* group = nullptr;        // nullptr at the application level
  std::vector<const Command*> commands;  // with the help command last
  std::vector<Flag> flags;               // the flags parsed at this level
};

// The command of that name or alias; the first in order wins.
const Command* FindCommand(const std::vector<const Command*>& commands, std::string_view word) {
  for (const Command* command : commands) {
    if (command->name == word || std::find(command->aliases.begin(), command->aliases.end(),
                                           word) != command->aliases.end()) {
      return command;
    }
  }
  return nullptr;
}

// The value of the flag that has this form, or nullptr.
const FlagValue* FindValue(const std::vector<Flag>& flags, const ParsedFlags& parsed,
                           std::string_view form, FlagKind kind) {
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].kind != kind) continue;
    std::vector<std::string> forms = FlagForms(flags[i].name);
    if (std::find(forms.begin(), forms.end(), form) != forms.end()) return &parsed.values[i];
  }
  return nullptr;
}

bool IsOn(const std::vector<Flag>& flags, const ParsedFlags& parsed, std::string_view form) {
  const FlagValue* value = FindValue(flags, parsed, form, FlagKind::kBool);
  return value != nullptr && value->on;
}

std::string NoTopic(std::string_view word) {
  return "No help topic for '" + std::string(word) + "'";
}

}  // namespace

const Flag& HelpFlag() {
  static const Flag flag{"help, h", FlagKind::kBool, "show help"};
  return flag;
}

const Flag& VersionFlag() {
  static const Flag flag{"version, v", FlagKind::kBool, "print the version"};
  return flag;
}

// The built-in help command, appended last to the application and every
// group; recognised by its address.
const Command& HelpCommand() {
  static const Command command{
      .name = "help",
      .aliases = {"h"},
      .usage = "Shows a list of commands or help for one command",
  };
  return command;
}

class Runner;

struct Context::State {
  const Runner* runner;
  const Level* level;
  const Command* command;
  std::vector<Flag> flags;
  ParsedFlags parsed;
};

// Walks the command line down the tree and produces the exit status.
class Runner {
 public:
  Runner(const App& app, Streams streams) : app_(app), streams_(streams) {}

  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  int Run(const std::vector<std::string>& argv) const {
    Level level;
    level.name = app_.name;
    level.help_name = argv.empty() ? app_.name : BasePath(argv[0]);
    for (const Command& command : app_.commands) level.commands.push_back(&command);
    level.commands.push_back(&HelpCommand());
    level.flags = app_.flags;
    level.flags.push_back(HelpFlag());
    level.flags.push_back(VersionFlag());
    std::vector<std::string> words;
    if (!argv.empty()) words.assign(argv.begin() + 1, argv.end());
    return RunLevel(level, words);
  }

  // Writes one text block whole and flushes it.
  static void Write(std::FILE* file, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  }

  // The command layout of a command of this level.
  std::string CommandText(const Level& level, const Command& command) const {
    return CommandHelp(level.help_name + " " + command.name, command,
                       &command == &HelpCommand() ? "[command]" : "");
  }

  const Streams& streams() const { return streams_; }

 private:
  // The application layout of a level: the application's, or a group's
  // without version, authors and the help command.
  std::string AppText(const Level& level) const {
    AppHelpInfo info;
    info.name = level.name;
    info.help_name = level.help_name;
    info.flags = level.flags;
    if (level.group == nullptr) {
      info.usage = app_.usage;
      info.version = app_.version;
      info.authors = app_.authors;
      info.commands = level.commands;
    } else {
      info.usage = level.group->usage;
      info.commands.assign(level.commands.begin(), level.commands.end() - 1);
    }
    return AppHelp(info);
  }

  // The help a level shows by itself: the application layout at the
  // application, the subcommand layout for a group.
  std::string LevelText(const Level& level) const {
    if (level.group == nullptr) return AppText(level);
    return SubcommandHelp(level.help_name, *level.group, level.flags);
  }

  int Fail(std::string_view word) const {
    Write(streams_.err, NoTopic(word) + "\n");
    return 3;
  }

  int RunLevel(const Level& level, const std::vector<std::string>& words) const {
    ParsedFlags parsed = ParseFlags(level.flags, words);
    if (!parsed.conflict.empty()) {
      Write(streams_.out,
            parsed.conflict + (level.group == nullptr ? "\n" : "\n\n") + LevelText(level));
      return 0;
    }
    if (!parsed.error.empty()) {
      Write(streams_.out, "Incorrect Usage.\n\n" + LevelText(level));
      Write(streams_.err, EscapeControls(parsed.error) + "\n");
      return 1;
    }
    if (IsOn(level.flags, parsed, "help")) {
      Write(streams_.out, LevelText(level));
      return 0;
    }
    if (level.group == nullptr && IsOn(level.flags, parsed, "version")) {
      Write(streams_.out, app_.name + " version " + app_.version + "\n");
      return 0;
    }
    if (parsed.args.empty()) {
      Write(streams_.out, LevelText(level));
      return 0;
    }
    const Command* command = FindCommand(level.commands, parsed.args[0]);
    if (command == nullptr) return Fail(parsed.args[0]);
    std::vector<std::string> rest(parsed.args.begin() + 1, parsed.args.end());
    if (command->subcommands.empty()) return RunLeaf(level, *command, rest);

    Level sub;
    sub.name = level.name + " " + command->name;
    sub.help_name = sub.name;
    sub.group = command;
    for (const Command& child : command->subcommands) sub.commands.push_back(&child);
    sub.commands.push_back(&HelpCommand());
    sub.flags = command->flags;
    sub.flags.push_back(HelpFlag());
    return RunLevel(sub, rest);
  }

  int RunLeaf(const Level& level, const Command& command,
              const std::vector<std::string>& words) const {
    Context::State state{this, &level, &command, command.flags, {}};
    state.flags.push_back(HelpFlag());
    state.parsed = ParseFlags(state.flags, ReorderArgs(words));
    if (!state.parsed.conflict.empty()) {
      Write(streams_.out, state.parsed.conflict + "\n\n" + CommandText(level, command));
      return 0;
    }
    // A flag word left among the arguments was never read: running without
    // it would silently do something else than asked.
    if (state.parsed.error.empty() && !state.parsed.args.empty()) {
      if (std::string unread = UnreadFlag(state.parsed); !unread.empty()) {
        state.parsed.error = "flag after an argument was not read: " + unread;
      }
    }
    // An argument the command does not take would be dropped unread.
    const std::vector<std::string>& args = state.parsed.args;
    if (state.parsed.error.empty() && command.max_args != kAnyArgs &&
        args.size() > static_cast<size_t>(command.max_args)) {
      state.parsed.error = "unexpected argument: " + args[static_cast<size_t>(command.max_args)];
    }
    if (!state.parsed.error.empty()) {
      Write(streams_.out, "Incorrect Usage.\n\n" + CommandText(level, command));
      Write(streams_.err, EscapeControls(state.parsed.error) + "\n");
      return 1;
    }
    if (IsOn(state.flags, state.parsed, "help")) {
      Write(streams_.out, CommandText(level, command));
      return 0;
    }
    if (&command == &HelpCommand()) return RunHelp(level, state.parsed.args);
    if (!command.action) return 0;
    Context context(state);
    Error error = command.action(context);
    if (error.ok()) return 0;
    if (!error.message().empty()) Write(streams_.err, error.message() + "\n");
    return 1;
  }

  // The help command: the application layout of its level, or the command
  // help of the command named by its first argument.
  int RunHelp(const Level& level, const std::vector<std::string>& args) const {
    if (args.empty()) {
      Write(streams_.out, AppText(level));
      return 0;
    }
    const Command* command = FindCommand(level.commands, args[0]);
    if (command == nullptr) return Fail(args[0]);
    Write(streams_.out, CommandText(level, *command));
    return 0;
  }

  const App& app_;
  Streams streams_;
};

int Run(const App& app, const std::vector<std::string>& argv, Streams streams) {
  return Runner(app, streams).Run(argv);
}

const std::vector<std::string>& Context::Args() const { return state_.parsed.args; }

// A name the running command does not declare is a slip in the program that
// no command line can cause or mend. Reading it as an empty value would hide
// it (a misspelt "jobs" would run with the default), so it ends the process
// at once, in every build: the end-to-end tests run each command's actions
// in the built binary, so a slip fails them instead of passing unseen.
void Context::RequireDeclared(std::string_view flag) const {
  for (const Flag& declared : state_.flags) {
    std::vector<std::string> forms = FlagForms(declared.name);
    if (std::find(forms.begin(), forms.end(), flag) != forms.end()) return;
  }
  std::fprintf(stderr, "%s: the action reads the flag \"%.*s\", which it does not declare\n",
               state_.command->name.c_str(), static_cast<int>(flag.size()), flag.data());
  std::abort();
}

std::string Context::String(std::string_view flag) const {
  RequireDeclared(flag);
  const FlagValue* value = FindValue(state_.flags, state_.parsed, flag, FlagKind::kString);
  return value == nullptr ? "" : value->text;
}

int64_t Context::Int(std::string_view flag) const {
  RequireDeclared(flag);
  const FlagValue* value = FindValue(state_.flags, state_.parsed, flag, FlagKind::kInt);
  if (value == nullptr) return 0;
  if (!value->set) return state_.flags[value - state_.parsed.values.data()].int_default;
  return value->number;
}

bool Context::Bool(std::string_view flag) const {
  RequireDeclared(flag);
  const FlagValue* value = FindValue(state_.flags, state_.parsed, flag, FlagKind::kBool);
  return value != nullptr && value->on;
}

std::vector<std::string> Context::StringList(std::string_view flag) const {
  RequireDeclared(flag);
  const FlagValue* value = FindValue(state_.flags, state_.parsed, flag, FlagKind::kStringList);
  return value == nullptr ? std::vector<std::string>{} : value->list;
}

bool Context::IsSet(std::string_view flag) const {
  RequireDeclared(flag);
  for (size_t i = 0; i < state_.flags.size(); ++i) {
    std::vector<std::string> forms = FlagForms(state_.flags[i].name);
    if (std::find(forms.begin(), forms.end(), flag) != forms.end()) {
      return state_.parsed.values[i].set;
    }
  }
  return false;
}

void Context::ShowCommandHelp() const {
  Runner::Write(state_.runner->streams().out,
                state_.runner->CommandText(*state_.level, *state_.command));
}

lumo::Error Context::ShowCommandHelp(std::string_view name) const {
  const Command* command = FindCommand(state_.level->commands, name);
  if (command == nullptr) return Error::New(NoTopic(name));
  Runner::Write(state_.runner->streams().out, state_.runner->CommandText(*state_.level, *command));
  return {};
}

}  // namespace lumo::cli
