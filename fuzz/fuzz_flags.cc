// Fuzzes the flag grammar: ParseFlags, ReorderArgs, ParseInt and ParseBool on NUL-split words.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cli/cli.h"
#include "platform/cli/flag_set.h"

namespace lumo::fuzz {
namespace {

using cli::FlagKind;

// The copy command's flags, plus an integer flag and a two-form flag as other
// commands have them.
const std::vector<cli::Flag>& Flags() {
  // Order matters, since CheckParse pairs the value at index i with the flag at index i. The last
  // entry is one flag with two forms, which is what can cause a conflict.
  static const std::vector<cli::Flag> flags = {
      {"prefix", FlagKind::kString, ""},      {"include", FlagKind::kStringList, ""},
      {"exclude", FlagKind::kStringList, ""}, {"recursive", FlagKind::kBool, ""},
      {"force", FlagKind::kBool, ""},         {"max-keys", FlagKind::kInt, ""},
      {"help, h", FlagKind::kBool, ""},
  };
  return flags;
}

// Used in failure messages; an empty list prints as "[]".
std::string Join(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + Show(words[i]);
  return out + "]";
}

// A lone "-" is an ordinary argument, whereas "--" does count as a flag word here.
bool IsFlagWord(const std::string& w) { return w.size() >= 2 && w[0] == '-'; }

void CheckInt(const std::string& word) {
  int64_t value = 0;
  // Applies to whatever spelling ParseInt accepts, including those the reference reading below
  // leaves out.
  if (cli::ParseInt(word, &value)) {
    int64_t again = 0;
    const std::string decimal = std::to_string(value);
    FUZZ_CHECK(cli::ParseInt(decimal, &again) && again == value,
               Show(word) + " read as " + decimal + ", which does not read back");
  }
  // A plain decimal without a leading zero must read as from_chars reads it.
  std::string_view digits = word;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // Words such as "0" and "010" are not plain, so they get only the round trip above.
  const bool plain =
      !digits.empty() && digits[0] != '0' &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (plain) {
    // from_chars takes a minus sign but no plus, so "+5" is passed as "5" and "-5" as it stands.
    // Indexing word[0] is fine because plain implies at least one digit.
    const std::string_view unsigned_form = word[0] == '+' ? std::string_view(word).substr(1) : word;
    int64_t reference = 0;
    const auto [end, ec] = std::from_chars(unsigned_form.data(),
                                           unsigned_form.data() + unsigned_form.size(), reference);
    // Out-of-range numbers must be refused, not clamped: 9223372036854775808 does not fit in
    // int64_t, while -9223372036854775808 does.
    const bool fits = ec == std::errc() && end == unsigned_form.data() + unsigned_form.size();
    int64_t got = 0;
    const bool ok = cli::ParseInt(word, &got);
    FUZZ_CHECK(ok == fits && (!ok || got == reference),
               "ParseInt(" + Show(word) + ") disagrees with the decimal reading");
  }
}

// The two lists are the complete set of accepted words, so "tRUE", "yes" and an empty word must be
// refused. The value is compared only when ParseBool succeeds.
void CheckBool(const std::string& word) {
  bool on = false;
  const bool ok = cli::ParseBool(word, &on);
  static const std::vector<std::string_view> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::vector<std::string_view> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  const bool is_true = std::find(kTrue.begin(), kTrue.end(), word) != kTrue.end();
  const bool is_false = std::find(kFalse.begin(), kFalse.end(), word) != kFalse.end();
  FUZZ_CHECK(ok == (is_true || is_false) && (!ok || on == is_true),
             "ParseBool(" + Show(word) + ") read it wrongly");
}

void CheckParse(const std::vector<std::string>& words) {
  const std::vector<cli::Flag>& flags = Flags();
  const cli::ParsedFlags parsed = cli::ParseFlags(flags, words);
  // The loop further down indexes values by flag position and relies on this.
  FUZZ_CHECK(parsed.values.size() == flags.size(), "one value per flag");
  // The size is tested first, since otherwise stepping back from words.end() could pass the
  // beginning.
  FUZZ_CHECK(parsed.args.size() <= words.size() &&
                 std::equal(parsed.args.begin(), parsed.args.end(),
                            words.end() - static_cast<std::ptrdiff_t>(parsed.args.size())),
             "args are not the words after the flags: " + Join(words));
  // For "--force a b" the arguments are "a" and "b", so one word was consumed.
  const size_t consumed = words.size() - parsed.args.size();
  if (parsed.error.empty() && !parsed.args.empty()) {
    // Parsing stopped at a word that is no flag, or right after "--".
    const std::string& next = parsed.args.front();
    // With "-- -x" the argument "-x" is allowed, because the word just before it is "--". Testing
    // consumed first keeps the index from going below zero. After a parse error no such rule is
    // applied.
    FUZZ_CHECK(!IsFlagWord(next) || (consumed > 0 && words[consumed - 1] == "--"),
               "parsing stopped before the flag word " + Show(next) + " in " + Join(words));
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    const cli::FlagValue& v = parsed.values[i];
    // An unset flag must hold the default in each field, whatever its kind, so that a value cannot
    // leak from another flag.
    if (!v.set) {
      FUZZ_CHECK(v.text.empty() && v.number == 0 && !v.on && v.list.empty(),
                 "an absent flag has a value: " + flags[i].name + " in " + Join(words));
    }
    // Each list value takes up at least one word, so the consumed words bound the length.
    FUZZ_CHECK(v.list.size() <= consumed, "more list values than words");
  }
  if (!parsed.conflict.empty()) {
    FUZZ_CHECK(parsed.conflict.starts_with("Cannot use two forms of the same flag: "),
               "conflict text " + Show(parsed.conflict));
  }
}

void CheckReorder(const std::vector<std::string>& words) {
  const std::vector<std::string> out = cli::ReorderArgs(words);
  // Sorted copies are compared, so a word lost, added or repeated is noticed while the order is
  // free to change.
  std::vector<std::string> a = words, b = out;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  FUZZ_CHECK(a == b, "ReorderArgs is not a permutation: " + Join(words) + " -> " + Join(out));
  // Unchanged when no flag word comes before "--".
  bool flag_first = false;
  // "a -" and "a -- -x" must come back unchanged, since "-" is no flag and the search ends at
  // "--". For "a --force" only the permutation check applies.
  for (const std::string& w : words) {
    if (w == "--") break;
    if (w != "-" && w.starts_with('-')) {
      flag_first = true;
      break;
    }
  }
  if (!flag_first) FUZZ_CHECK(out == words, "ReorderArgs moved words: " + Join(words));
  // A leaf command parses the reordered words.
  CheckParse(out);
}

}  // namespace
}  // namespace lumo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  const std::vector<std::string> words = SplitOnNul(AsText(data, size));
  for (const std::string& w : words) {
    CheckInt(w);
    CheckBool(w);
  }
  // The words are parsed as given here and once more in the order ReorderArgs gives them, so both
  // orders meet the same rules.
  CheckParse(words);
  CheckReorder(words);
  return 0;
}
