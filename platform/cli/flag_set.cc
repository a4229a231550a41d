// The flag grammar: value syntax, flag parsing and argument reordering.
#include "platform/cli/flag_set.h"

#include <algorithm>
#include <limits>
#include <set>

namespace lumo::cli {

// Turns command-line words into typed flag values, working from the front of the list and stopping
// at the first word that is not a flag or at the first error. ParseFlags expands each declared
// name with FlagForms, looks up each typed name among those forms, and converts values with
// ParseBool or ParseInt. Forms, flags and values share one index, so their order must stay the
// same. ReorderArgs moves flags ahead of positional words without parsing them, and UnreadFlag
// inspects what a finished parse left over.
std::vector<std::string> FlagForms(std::string_view name) {
  std::vector<std::string> forms;
  size_t start = 0;
  while (true) {
    size_t comma = name.find(',', start);
    std::string_view form =
        name.substr(start, comma == std::string_view::npos ? comma : comma - start);
    size_t first = form.find_first_not_of(' ');
    size_t last = form.find_last_not_of(' ');
    // A blank form is kept as "" rather than dropped, so "a," gives {"a", ""}. ParseFlags never
    // looks up an empty name, so such a form matches nothing.
    forms.emplace_back(first == std::string_view::npos ? "" : form.substr(first, last - first + 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return forms;
}

// The whole text must match one listed spelling, so "tRUE" fails. On failure *out is left
// untouched.
bool ParseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The size tests keep a lone "0" decimal. "0x" passes here, loses both characters and is then
  // rejected as empty; "010" is read as octal 8, and "08" fails because 8 is not an octal digit.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // The magnitude is gathered unsigned so that the most negative value fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    // Tests before multiplying, so magnitude can never pass limit. With 922337203685477580
    // gathered in base 10, a next digit of 7 is accepted, while 8 is accepted only for a negative
    // number.
    if (magnitude > (limit - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

namespace {

// The index of the flag that has this form, or -1.
int FindFlag(const std::vector<std::vector<std::string>>& forms, std::string_view name) {
  // The first match wins, so when two flags share a form the one declared earlier gets the value.
  for (size_t i = 0; i < forms.size(); ++i) {
    if (std::find(forms[i].begin(), forms[i].end(), name) != forms[i].end()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& words) {
  ParsedFlags parsed;
  parsed.values.resize(flags.size());
  std::vector<std::vector<std::string>> forms;
  forms.reserve(flags.size());
  for (const Flag& flag : flags) forms.push_back(FlagForms(flag.name));
  std::set<std::string, std::less<>> given;

  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    // An empty word and a lone "-" are both shorter than two characters and end the flags without
    // being consumed.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) {
        ++i;
        parsed.terminated = true;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(word).substr(dashes);
    // Rejects words such as "---x" and "--=x". The index has not moved yet, so the bad word stays
    // at the front of args, unlike a word that fails in the later checks.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.error = "bad flag syntax: " + word;
      break;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "--a=b=c" gives the value "b=c". "--a=" gives an empty value that
    // still counts as given, so no further word is taken.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    int index = FindFlag(forms, name);
    if (index < 0) {
      parsed.error = "flag provided but not defined: -" + std::string(name);
      break;
    }
    const Flag& flag = flags[index];
    FlagValue& target = parsed.values[index];
    // A boolean takes a value only through "=". In "--quiet false" the word "false" is not
    // consumed and ends the flags as a positional argument.
    if (flag.kind == FlagKind::kBool) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        parsed.error = "invalid boolean value \"" + value + "\" for -" + std::string(name);
        break;
      }
      target.on = on;
    } else {
      if (!has_value) {
        if (i == words.size()) {
          parsed.error = "flag needs an argument: -" + std::string(name);
          break;
        }
        // The next word is taken whatever it looks like, even "--" or one that starts with a dash.
        value = words[i++];
      }
      if (flag.kind == FlagKind::kInt) {
        if (!ParseInt(value, &target.number)) {
          parsed.error = "invalid value \"" + value + "\" for flag -" + std::string(name);
          break;
        }
      }
      if (flag.check) {
        if (std::string why = flag.check(value); !why.empty()) {
          parsed.error =
              "invalid value \"" + value + "\" for flag -" + std::string(name) + ": " + why;
          break;
        }
      }
      if (flag.kind == FlagKind::kString) {
        target.text = value;
      } else {
        target.list.push_back(value);
      }
    }
    // Reached only once the value has been accepted, so a flag whose value was refused does not
    // become set through that word.
    target.set = true;
    // Records the form as typed, without dashes. Repeating one form adds nothing here and so is no
    // conflict.
    given.emplace(name);
  }
  parsed.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());

  // Runs after an error too, so error and conflict can both be filled. The message follows
  // declared order, not typed order: for "help, h", both "-h --help" and "--help -h" end in "h
  // help".
  for (const auto& flag_forms : forms) {
    const std::string* first = nullptr;
    for (const std::string& form : flag_forms) {
      if (!given.count(form)) continue;
      if (first != nullptr) {
        parsed.conflict = "Cannot use two forms of the same flag: " + form + " " + *first;
        return parsed;
      }
      first = &form;
    }
  }
  return parsed;
}

ParsedFlags ParseAppFlags(const std::vector<Flag>& app_flags,
                          const std::vector<std::string>& argv) {
  std::vector<Flag> flags = app_flags;
  // Appended last, so the values of app_flags keep their own indexes, followed by help and then
  // version.
  flags.push_back(HelpFlag());
  flags.push_back(VersionFlag());
  std::vector<std::string> words;
  if (!argv.empty()) words.assign(argv.begin() + 1, argv.end());
  return ParseFlags(flags, words);
}

std::string UnreadFlag(const ParsedFlags& parsed) {
  // After "--" the remaining words are positional even when they begin with a dash.
  if (parsed.terminated) return "";
  for (const std::string& word : parsed.args) {
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') return word;
  }
  return "";
}

std::vector<std::string> ReorderArgs(const std::vector<std::string>& words) {
  size_t first_flag = words.size();
  size_t terminator = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      terminator = i;
      break;
    }
    // first_flag equal to words.size() means none found yet, so only the first flag word is
    // recorded.
    if (word != "-" && word.starts_with('-') && first_flag == words.size()) first_flag = i;
  }
  if (first_flag == words.size()) return words;
  // Words from the first flag on keep their order, so a flag's separate value stays right behind
  // it. {"a", "-v", "b", "--", "c"} becomes {"-v", "b", "a", "--", "c"}.
  std::vector<std::string> out(words.begin() + static_cast<std::ptrdiff_t>(first_flag),
                               words.begin() + static_cast<std::ptrdiff_t>(terminator));
  out.insert(out.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first_flag));
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(terminator), words.end());
  return out;
}

}  // namespace lumo::cli
