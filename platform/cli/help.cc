// Help texts: the three layouts, flag lines and column alignment.
#include "platform/cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/cli/flag_set.h"
#include "platform/text.h"

namespace lumo::cli {

namespace {

// Splits a backquoted word out of a usage text: returns the word and leaves
// the usage without the two backquotes. Only the first pair counts.
std::string Unquote(std::string& usage) {
  size_t open = usage.find('`');
  if (open == std::string::npos) return "";
  size_t close = usage.find('`', open + 1);
  // A lone backquote is ordinary text, so usage stays untouched.
  if (close == std::string::npos) return "";
  std::string word = usage.substr(open + 1, close - open - 1);
  // For "load from `FILE` now", open is 10 and close is 15, so word is the 4 characters between
  // them. An empty pair is removed too but returns "", which a caller cannot tell from no pair.
  usage = usage.substr(0, open) + word + usage.substr(close + 1);
  return word;
}

// "     name, alias\tusage\n": one command line of a COMMANDS section.
std::string CommandLine(const Command& command) {
  std::string line = "     " + command.name;
  for (const std::string& alias : command.aliases) line += ", " + alias;
  // The tab is only a column mark; the layouts below turn it into padding by passing their
  // finished text through AlignColumns.
  return line + "\t" + command.usage + "\n";
}

// The closing line of three spaces is added even for an empty list, so callers test for flags
// before they call this.
std::string FlagLines(const std::vector<Flag>& flags) {
  std::string lines;
  for (const Flag& flag : flags) lines += "   " + FlagLine(flag) + "\n";
  return lines + "   \n";
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one. Wide and combining characters also count as one each, whatever their width on screen.
size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::string FlagLine(const Flag& flag) {
  std::string usage = flag.usage;
  std::string placeholder = Unquote(usage);
  // Unquote has to run for booleans as well, since it strips the backquotes from the usage; only
  // the word it returns is dropped, as a boolean shows no placeholder.
  if (flag.kind == FlagKind::kBool) {
    placeholder.clear();
  } else if (placeholder.empty()) {
    placeholder = "value";
  }
  std::string line;
  for (const std::string& form : FlagForms(flag.name)) {
    if (!line.empty()) line += ", ";
    line += (form.size() == 1 ? "-" : "--") + form;
    if (!placeholder.empty()) line += " " + placeholder;
  }
  // Flags have no default but the empty value of their kind, or an
  // integer's own default, which only an integer shows.
  if (flag.kind == FlagKind::kInt) usage += fmt::format(" (default: {})", flag.int_default);
  // With an empty usage, the appended default begins with a space, which the trim removes: "
  // (default: 0)" becomes "(default: 0)".
  return line + "\t" + std::string(TrimAsciiSpace(usage));
}

// Cuts the text into line views first, then handles each run of tabbed lines twice: once to find
// the widest first cell, once to write it padded. The views point into text, and lines without a
// tab are copied unchanged.
std::string AlignColumns(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The line break stays part of its line; a last line without one ends at the text's end, so
    // none is added.
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].find('\t') == std::string_view::npos) {
      out += lines[i++];
      continue;
    }
    size_t end = i;
    size_t width = 0;
    // Leaves end one past the block, where the writing loop stops and the outer loop resumes.
    for (; end < lines.size() && lines[end].find('\t') != std::string_view::npos; ++end) {
      width = std::max(width, CharCount(lines[end].substr(0, lines[end].find('\t'))));
    }
    for (; i < end; ++i) {
      size_t tab = lines[i].find('\t');
      std::string_view cell = lines[i].substr(0, tab);
      out += cell;
      // width is the block's maximum, so the unsigned subtraction cannot wrap. For the cells "a"
      // and "bbb", width is 3 and they get 4 and 2 spaces.
      out.append(width + 2 - CharCount(cell), ' ');
      out += lines[i].substr(tab + 1);
    }
  }
  return out;
}

// Alignment runs once over the whole text. The untabbed lines between sections end a block, so
// long command names do not widen the column of the global options.
std::string AppHelp(const AppHelpInfo& info) {
  std::string text = "NAME:\n   " + info.name + " - " + info.usage + "\n\n";
  text += "USAGE:\n   " + info.help_name + " ";
  if (!info.flags.empty()) text += "[global options]";
  if (!info.commands.empty()) text += " command [command options]";
  text += " [arguments...]\n   \n";
  if (!info.version.empty()) text += "VERSION:\n   " + info.version + "\n   \n";
  if (!info.authors.empty()) {
    text += "AUTHOR(S):\n   ";
    for (const Author& author : info.authors) {
      text += author.name;
      if (!author.email.empty()) text += " <" + author.email + "> ";
    }
    text += "\n   \n";
  }
  if (!info.commands.empty()) {
    text += "COMMANDS:\n";
    for (const Command* command : info.commands) text += CommandLine(*command);
    text += "\n";
  }
  if (!info.flags.empty()) text += "GLOBAL OPTIONS:\n" + FlagLines(info.flags);
  return AlignColumns(text);
}

std::string CommandHelp(std::string_view help_name, const Command& command,
                        std::string_view args_usage) {
  // One condition governs both the usage hint and the OPTIONS section, so neither appears without
  // the other.
  const bool options = command.subcommands.empty() && !command.flags.empty();
  std::string text = "NAME:\n   ";
  text.append(help_name).append(" - ").append(command.usage).append("\n\nUSAGE:\n   ");
  text.append(help_name);
  if (options) text += " [command options]";
  text.append(" ").append(args_usage.empty() ? "[arguments...]" : args_usage).append("\n");
  if (options) text += "\nOPTIONS:\n" + FlagLines(command.flags);
  return AlignColumns(text);
}

// Options come from the flags parameter, not from group.flags; the commands come from the group
// itself.
std::string SubcommandHelp(std::string_view help_name, const Command& group,
                           const std::vector<Flag>& flags) {
  std::string text = "NAME:\n   ";
  text.append(help_name).append(" - ").append(group.usage).append("\n\nUSAGE:\n   ");
  text.append(help_name).append(" command");
  if (!flags.empty()) text += " [command options]";
  text += " [arguments...]\n\nCOMMANDS:\n";
  for (const Command& sub : group.subcommands) text += CommandLine(sub);
  text += "\n";
  if (!flags.empty()) text += "OPTIONS:\n" + FlagLines(flags);
  return AlignColumns(text);
}

}  // namespace lumo::cli
