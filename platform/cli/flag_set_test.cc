// Tests of the flag grammar: value syntax, flag parsing and argument reordering.
#include "platform/cli/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::cli {
namespace {

// Table-driven checks of how a flag declaration splits into forms, how value texts become integers
// and booleans, how words are parsed into flag values and leftovers, and how flags are moved ahead
// of positional words. The parse table flattens a whole result into one string, so a single
// comparison covers values, leftover words, errors and conflicts. Joined words are wrapped in
// angle brackets, which keeps an empty word visible: no words give "", one empty word gives "<>".
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + ("<" + w + ">");
  return out;
}

TEST(FlagFormsTest, SplitsAndTrims) {
  EXPECT_EQ(FlagForms("help, h"), (std::vector<std::string>{"help", "h"}));
  EXPECT_EQ(FlagForms("prefix"), (std::vector<std::string>{"prefix"}));
  EXPECT_EQ(FlagForms(" a ,b,  c"), (std::vector<std::string>{"a", "b", "c"}));
}

// The base follows the prefix after an optional sign: "017" is 1*8+7 = 15 and "0x1f" is 16+15 =
// 31. INT64_MIN's magnitude is one above INT64_MAX, so "-0x8000000000000000" is accepted while the
// same digits without the minus overflow and are refused.
TEST(ParseIntTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"-0x10", true, -16},
      {"017", true, 15},
      {"-017", true, -15},
      {"00", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"-0x8000000000000000", true, INT64_MIN},
      {"0777777777777777777777", true, INT64_MAX},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"0x", false, 0},
      {"08", false, 0},
      {"0b1", false, 0},
      {"1_000", false, 0},
      {"12a", false, 0},
      {" 1", false, 0},
      {"1e3", false, 0},
      {"--1", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x8000000000000000", false, 0},
      {"01000000000000000000000", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // No accepted case expects -1, so a ParseInt that returned true without storing a number would
    // fail the comparison below.
    int64_t got = -1;
    ASSERT_EQ(ParseInt(c.in, &got), c.ok) << "<" << c.in << ">";
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(ParseBoolTest, Table) {
  for (const char* in : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Starts as the opposite of the expected value, so success without a stored result fails; &&
    // makes the parse run before got is read.
    bool got = false;
    EXPECT_TRUE(ParseBool(in, &got) && got) << in;
  }
  for (const char* in : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool got = true;
    EXPECT_TRUE(ParseBool(in, &got) && !got) << in;
  }
  // Spelling is matched by exact case and without trimming: "TRUE" and "True" pass above, but
  // "tRUE" and " true" do not.
  for (const char* in : {"", "yes", "tRUE", "2", "on", " true"}) {
    bool got = false;
    EXPECT_FALSE(ParseBool(in, &got)) << "<" << in << ">";
  }
}

// One flag of each kind, plus a flag with two forms.
const std::vector<Flag> kFlags = {
    {"s", FlagKind::kString, ""},         {"n", FlagKind::kInt, ""},
    {"b", FlagKind::kBool, ""},           {"l", FlagKind::kStringList, ""},
    {"output, o", FlagKind::kString, ""},
};

// Renders the set values and the remaining words, or the failure.
std::string Render(const ParsedFlags& p) {
  // An error hides a conflict here, and its text is not compared, so the table pins only that
  // parsing failed.
  if (!p.error.empty()) return "error";
  if (!p.conflict.empty()) return p.conflict;
  std::string out;
  // The indexes follow the declaration order of kFlags, so the two must change together. Empty and
  // zero values are left out, which is why "-s=" renders the same as no flag at all.
  if (!p.values[0].text.empty()) out += "s=" + p.values[0].text + " ";
  if (p.values[1].number != 0) out += "n=" + std::to_string(p.values[1].number) + " ";
  if (p.values[2].on) out += "b ";
  if (!p.values[3].list.empty()) out += "l=" + Join(p.values[3].list) + " ";
  if (!p.values[4].text.empty()) out += "o=" + p.values[4].text + " ";
  return out + "args=" + Join(p.args);
}

// Parsing ends at the first positional word, which includes "-" and the empty word, or just after
// "--", which is dropped. A string flag takes the next word whatever it looks like, so "-s -b"
// sets s to "-b". A boolean takes a value only after "=", so "-b false" turns b on and leaves
// "false" as an argument. The value starts after the first "=", so "--s=a=b" gives "a=b". On
// repetition the last scalar wins, while a list keeps every value, duplicates included.
TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, "args="},
      {{"-s", "x"}, "s=x args="},
      {{"--s", "x"}, "s=x args="},
      {{"-s=x"}, "s=x args="},
      {{"--s=a=b"}, "s=a=b args="},
      {{"-s="}, "args="},
      {{"-s", "-b"}, "s=-b args="},
      {{"-s", "--"}, "s=-- args="},
      {{"-s", "a", "-s", "b"}, "s=b args="},
      {{"-n", "0x10", "-n=-3"}, "n=-3 args="},
      {{"-b", "false"}, "b args=<false>"},
      {{"-b=false"}, "args="},
      {{"-b=true", "-b=0"}, "args="},
      {{"--b=T", "x"}, "b args=<x>"},
      {{"-l", "a", "--l=b", "-l", "a"}, "l=<a> <b> <a> args="},
      {{"x", "-b"}, "args=<x> <-b>"},
      {{"-", "-b"}, "args=<-> <-b>"},
      {{"-b", "-", "x"}, "b args=<-> <x>"},
      {{"--", "-b"}, "args=<-b>"},
      {{"-b", "--", "--", "x"}, "b args=<--> <x>"},
      {{""}, "args=<>"},
      {{"-o", "f", "-o", "g"}, "o=g args="},
      {{"--output", "f"}, "o=f args="},
      {{"-o", "f", "--output", "g"}, "Cannot use two forms of the same flag: o output"},
      {{"--output", "g", "-o", "f"}, "Cannot use two forms of the same flag: o output"},
      {{"-s"}, "error"},
      {{"-n"}, "error"},
      {{"-n", "x"}, "error"},
      {{"-n", "1.5"}, "error"},
      {{"-b=yes"}, "error"},
      {{"-b="}, "error"},
      {{"-x"}, "error"},
      {{"---b"}, "error"},
      {{"-=b"}, "error"},
      {{"--=b"}, "error"},
      {{"-help"}, "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(ParseFlags(kFlags, c.words)), c.want) << Join(c.words);
  }
}

// A failed parse still hands back what was stored before the bad flag.
TEST(ParseFlagsTest, ErrorKeepsEarlierValues) {
  ParsedFlags p = ParseFlags(kFlags, {"-s", "x", "-nosuch", "y"});
  EXPECT_FALSE(p.error.empty());
  EXPECT_EQ(p.values[0].text, "x");
}

// The order in the message comes from the declaration, not from the words: "-c -a" and its reverse
// would both name c first. With all three forms used, only the earliest declared pair is named, so
// "-c -b -a" gives "b a". One and two dashes before the same form are not a conflict.
TEST(ParseFlagsTest, ConflictNamesLaterDeclaredFormFirst) {
  const std::vector<Flag> flags = {{"a, b, c", FlagKind::kBool, ""}};
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"-c", "-a"}, "c a"},
      {{"-c", "-b"}, "c b"},
      {{"-c", "-b", "-a"}, "b a"},
      {{"-b", "--b"}, ""},
      // A conflict found before a flag error is still reported.
      {{"-a", "-b", "-x"}, "b a"},
  };
  for (const auto& c : cases) {
    // A case without a conflict expects an entirely empty text, not the bare prefix.
    std::string want = c.want.empty() ? "" : "Cannot use two forms of the same flag: " + c.want;
    // Reads the conflict directly, because Render would show only "error" for a result that has
    // both.
    EXPECT_EQ(ParseFlags(flags, c.words).conflict, want) << Join(c.words);
  }
}

// Words before the first flag move behind everything from that flag up to "--". Later positional
// words stay where they are, because the function gets no flag declarations and cannot tell a
// value from an argument: "a -p x b -q" becomes "-p x b -q a". From "--" on nothing moves, and "-"
// counts as positional.
TEST(ReorderArgsTest, Table) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "-p", "x"}, {"-p", "x", "a"}},
      {{"-p", "x", "a"}, {"-p", "x", "a"}},
      {{"a", "-p", "x", "b", "-q"}, {"-p", "x", "b", "-q", "a"}},
      {{"a", "-p", "x", "--", "-b"}, {"-p", "x", "a", "--", "-b"}},
      {{"-p", "x", "--", "-b"}, {"-p", "x", "--", "-b"}},
      {{"a", "--", "-p"}, {"a", "--", "-p"}},
      {{"-", "a", "-p"}, {"-p", "-", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReorderArgs(c.words), c.want) << Join(c.words);
  }
}

}  // namespace
}  // namespace lumo::cli
