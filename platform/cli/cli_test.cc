// Tests of command-line dispatch, help output and exit statuses through Run.
#include "platform/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli/flag_set.h"

namespace lumo::cli {
namespace {

// The separator goes before each word but the first, so no words give "" and an empty word still
// leaves its separator: {"a", "", "b"} gives "a,,b". Words are not quoted, so with the default
// separator the one word "a,b" looks the same as the two words "a" and "b".
std::string Join(const std::vector<std::string>& words, const char* sep = ",") {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

// "path [args] flag=value ...": what an action saw; only set flags appear.
std::string Describe(const std::string& path, const std::vector<Flag>& flags, const Context& c) {
  // The brackets are printed even without arguments, so an action that ran reads as "list []" and
  // differs from the "" of a record that no action wrote.
  std::string out = path + " [" + Join(c.Args()) + "]";
  // Flags come out in the order of their declaration, not of the command line: "--recursive
  // -prefix p" on copy is described as "prefix=p recursive". Expected texts must follow the order
  // of the flag lists in FixtureApp.
  for (const Flag& f : flags) {
    switch (f.kind) {
      case FlagKind::kString:
        // The whole name serves as the key of the read. That works because each fixture flag has a
        // single form; a flag named "output, o" would have to be read by one of its forms.
        if (!c.String(f.name).empty()) out += " " + f.name + "=" + c.String(f.name);
        break;
      case FlagKind::kInt:
        // A given 0 is left out just like an absent flag, so this text cannot tell the two apart.
        // The tests of IsSet and of the integer default cover that difference.
        if (c.Int(f.name) != 0) out += " " + f.name + "=" + std::to_string(c.Int(f.name));
        break;
      case FlagKind::kBool:
        // A switch turned off on the command line leaves no trace either: "-recursive=false
        // --force=1" shows as " force" alone.
        if (c.Bool(f.name)) out += " " + f.name;
        break;
      case FlagKind::kStringList:
        if (!c.StringList(f.name).empty())
          out += " " + f.name + "=[" + Join(c.StringList(f.name)) + "]";
        break;
    }
  }
  return out;
}

// A tree shaped like the program's: groups with aliased subcommands, leaves
// with flags of every kind and leaves without flags. Actions write what they
// saw to *record; some refuse a missing argument the way real actions do.
App FixtureApp(std::string* record) {
  // The actions live on in the returned App, after this function's locals are gone. They therefore
  // hold copies of path and flags, and a copy of the pointer; the string behind record must
  // outlive any run of the app.
  auto recorder = [record](const std::string& path, const std::vector<Flag>& flags) -> Action {
    return [record, path, flags](Context& c) {
      *record = Describe(path, flags, c);
      return Error();
    };
  };
  // Capturing by reference is enough here, since leaf is called only while FixtureApp runs and
  // nothing it returns refers back to it.
  auto leaf = [&](std::string name, std::vector<std::string> aliases, std::string usage,
                  const std::vector<Flag>& flags, const std::string& path) {
    // max_args keeps its default kAnyArgs, so a fixture leaf takes any number of arguments until a
    // test lowers the limit.
    Command c{.name = std::move(name),
              .aliases = std::move(aliases),
              .usage = std::move(usage),
              .flags = flags};
    // The command and its recorder get the same flag list, so Describe asks for declared names. A
    // name the command lacks would end the process.
    c.action = recorder(path, flags);
    return c;
  };

  // The usage texts of the fixture are expected letter for letter in the help constants below,
  // spelling included, so a text must be changed in both places.
  Command config{.name = "config", .usage = "opertations of configuring, see lumocli config"};
  config.subcommands = {
      leaf("current", {}, "show current default configurations of lumocli.", {}, "config current"),
      leaf("switch", {}, "switch to a new region, available regions are a | b", {}, ""),
      leaf("show", {}, "show the help of a command of this level", {}, ""),
  };
  // The index picks "switch" from the list above, so a new subcommand must not be put before it
  // without adjusting the indices. This action replaces the recorder made by leaf: a run with an
  // argument succeeds but leaves the record empty.
  config.subcommands[1].action = [](Context& c) {
    if (!c.Args().empty()) return Error();
    // The name is looked up among the subcommands of config, the level of the running command. The
    // help goes to the output stream, then the returned error adds its text on the error stream
    // and makes the status 1.
    EXPECT_TRUE(c.ShowCommandHelp("switch").ok());
    return Error::New("The name of region cannot be empty!");
  };
  // The Error of the lookup becomes the action's own result. "config show switch" prints help and
  // returns 0, while "config show list" returns 1, because list exists at the top level and in
  // bucket but not in config.
  config.subcommands[2].action = [](Context& c) {
    return c.ShowCommandHelp(c.Args().empty() ? "" : c.Args()[0]);
  };

  // The order of this list is also the order of the OPTIONS lines in kCopyHelp and of the flags in
  // Describe's text.
  const std::vector<Flag> copy_flags = {
      {"prefix", FlagKind::kString, "assign search prefix of object name"},
      {"include", FlagKind::kStringList, "Don't exclude files matching the pattern."},
      {"exclude", FlagKind::kStringList, "Exclude all files matching the pattern."},
      {"recursive", FlagKind::kBool, "copy source recursive if it is a directory."},
      {"force", FlagKind::kBool, "overwrite destination if exists"},
  };
  // This list mixes text, integer and switch flags, so that the help of one command shows how each
  // is laid out: a text or integer flag is followed by "value", a switch is not, and the integer
  // also shows its default.
  const std::vector<Flag> list_flags = {
      {"delimiter", FlagKind::kString, "a character use to group object keys"},
      {"prefix", FlagKind::kString,
       "limits the response to keys that begin with the specified prefix"},
      {"marker", FlagKind::kString, "the name of the object"},
      {"max-keys", FlagKind::kInt, "maximum number of keys returned in the response body"},
      {"with-detail", FlagKind::kBool, "display object details if it is true"},
  };
  Command bucket{.name = "bucket", .usage = "operations of bucket, see lumocli bucket"};
  // The positions matter: index 2 (info) and index 3 (remove) get other actions below, and the
  // test of argument limits sets max_args on indices 0 and 2.
  bucket.subcommands = {
      leaf("list", {"ls"}, "list objects within the bucket", list_flags, "bucket list"),
      leaf("new", {"n"}, "create a new bucket, assigning storage class with --storage option",
           {{"storage", FlagKind::kString, "assign storage class for new bucket"}}, "bucket new"),
      leaf("info", {}, "show details of the bucket", {}, "bucket info"),
      leaf("remove", {"rm"}, "remove the bucket", {}, "bucket remove"),
      leaf("clean", {}, "clean up objects with supplied prefix in the bucket",
           {{"prefix", FlagKind::kString, "filter objects by prefix"}}, "bucket clean"),
  };
  // The recorder has to be copied out before the next statement overwrites it. The new action
  // hands over to the copy when an argument is given, so "bucket info b" is still recorded as
  // "bucket info [b]".
  Action describe_info = bucket.subcommands[2].action;
  bucket.subcommands[2].action = [describe_info](Context& c) {
    if (!c.Args().empty()) return describe_info(c);
    // Without a name this prints the help of the running command itself. The error that follows
    // still makes the status 1, so a missing argument shows both the help and the reason.
    c.ShowCommandHelp();
    return Error::New("The name of bucket cannot be empty!");
  };
  // bucket remove fails with its first argument as the error text.
  bucket.subcommands[3].action = [](Context& c) {
    // An Error made from an empty text still counts as a failure: "bucket rm" without arguments
    // exits with 1 and prints nothing, while "bucket rm gone" prints "gone".
    return Error::New(c.Args().empty() ? "" : c.Args()[0]);
  };

  App app{.name = "lumocli",
          .usage = "a new vessa cloud storage commandline utils",
          .version = "1.0.0",
          .authors = {{"Ann Example", "ann@example.com"}}};
  // The order sets the COMMANDS lines of kAppHelp and the indices used by the test of argument
  // limits, where 2 is copy and 3 is bucket. "list" with the alias "ls" exists both here and
  // inside bucket; the recorded paths "list" and "bucket list" tell which of them ran.
  app.commands = {
      config,
      leaf("list", {"ls"}, "list all buckets, including line storage class buckets.", {}, "list"),
      leaf("copy", {"cp"}, "copy an object from source to destination", copy_flags, "copy"),
      bucket,
  };
  return app;
}

// The two streams are kept apart so that a test can check not just a text but also where it went.
struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::string record;  // what the action saw; "" when none ran
};

// Runs the fixture, changed by adjust when given, on argv0 followed by
// words, capturing both streams.
Outcome RunLine(std::vector<std::string> words, const std::string& argv0 = "lumocli",
                const std::function<void(App&)>& adjust = {}) {
  // The actions write through the address of o.record, so o is created before the app and stays in
  // place until Run has returned. Braces start the status at 0 and the texts empty.
  Outcome o{};
  App app = FixtureApp(&o.record);
  // The change is made on a finished fixture and before dispatch, so it can lower limits or add
  // application flags by index. An empty function tests as false and leaves the fixture as it is.
  if (adjust) adjust(app);
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0;
  size_t err_len = 0;
  // open_memstream grows a heap buffer as text is written and stores its address and length in the
  // two variables. They are dependable only after a flush or a close, and the variables must stay
  // alive until then.
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  // Run expects the program path as its first word. The cases list only what follows it, which is
  // why words is taken by value and extended here.
  words.insert(words.begin(), argv0);
  o.status = Run(app, words, {out, err});
  // Closing comes before the buffers are read, since it writes out what is pending and sets the
  // final pointers and lengths.
  std::fclose(out);
  std::fclose(err);
  // The length is passed along instead of relying on the terminating zero, so a zero byte in the
  // output would show up in a comparison and not cut the text short.
  o.out.assign(out_buf, out_len);
  o.err.assign(err_buf, err_len);
  // Closing a memory stream does not release its buffer; the caller owns it and frees it once the
  // copies are made.
  std::free(out_buf);
  std::free(err_buf);
  return o;
}

// The NAME line takes the app's name, while USAGE takes the last part of the program path, so this
// text fits only runs whose path ends in "lumocli.exe". The lines of three spaces are part of the
// output. Each column is as wide as its longest entry plus two spaces: "list, ls" has 8
// characters, so the texts of COMMANDS start 10 characters after the names do.
const char kAppHelp[] =
    "NAME:\n"
    "   lumocli - a new vessa cloud storage commandline utils\n"
    "\n"
    "USAGE:\n"
    "   lumocli.exe [global options] command [command options] [arguments...]\n"
    "   \n"
    "VERSION:\n"
    "   1.0.0\n"
    "   \n"
    "AUTHOR(S):\n"
    "   Ann Example <ann@example.com> \n"
    "   \n"
    "COMMANDS:\n"
    "     config    opertations of configuring, see lumocli config\n"
    "     list, ls  list all buckets, including line storage class buckets.\n"
    "     copy, cp  copy an object from source to destination\n"
    "     bucket    operations of bucket, see lumocli bucket\n"
    "     help, h   Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n"
    "   \n";

// A command inside a group is named after the app, not the program path: this text says "lumocli"
// even when the program is run as "lumocli.exe". The help flag is accepted by the command but not
// listed under OPTIONS.
const char kBucketListHelp[] =
    "NAME:\n"
    "   lumocli bucket list - list objects within the bucket\n"
    "\n"
    "USAGE:\n"
    "   lumocli bucket list [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --delimiter value  a character use to group object keys\n"
    "   --prefix value     limits the response to keys that begin with the specified prefix\n"
    "   --marker value     the name of the object\n"
    "   --max-keys value   maximum number of keys returned in the response body (default: 0)\n"
    "   --with-detail      display object details if it is true\n"
    "   \n";

// A command without flags of its own has neither "[command options]" nor an OPTIONS section, and
// its help ends right after the USAGE line, without the line of three spaces.
const char kBucketInfoHelp[] =
    "NAME:\n"
    "   lumocli bucket info - show details of the bucket\n"
    "\n"
    "USAGE:\n"
    "   lumocli bucket info [arguments...]\n";

// What a group prints when it is given no subcommand or the help flag. The built-in help command
// works at this level, yet it is not among the COMMANDS here.
const char kBucketSubcommandHelp[] =
    "NAME:\n"
    "   lumocli bucket - operations of bucket, see lumocli bucket\n"
    "\n"
    "USAGE:\n"
    "   lumocli bucket command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "     list, ls    list objects within the bucket\n"
    "     new, n      create a new bucket, assigning storage class with --storage option\n"
    "     info        show details of the bucket\n"
    "     remove, rm  remove the bucket\n"
    "     clean       clean up objects with supplied prefix in the bucket\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n"
    "   \n";

// What "bucket help" prints. It differs from kBucketSubcommandHelp in using the layout of the
// application: "[global options]" in USAGE, a line of three spaces after it, and GLOBAL OPTIONS as
// the last heading. The group has no version or authors, so those sections are absent.
const char kBucketAppHelp[] =
    "NAME:\n"
    "   lumocli bucket - operations of bucket, see lumocli bucket\n"
    "\n"
    "USAGE:\n"
    "   lumocli bucket [global options] command [command options] [arguments...]\n"
    "   \n"
    "COMMANDS:\n"
    "     list, ls    list objects within the bucket\n"
    "     new, n      create a new bucket, assigning storage class with --storage option\n"
    "     info        show details of the bucket\n"
    "     remove, rm  remove the bucket\n"
    "     clean       clean up objects with supplied prefix in the bucket\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h  show help\n"
    "   \n";

// A command at the top level is named after the program path, unlike one inside a group. Cases
// that compare with this text must therefore run as "lumocli.exe".
const char kCopyHelp[] =
    "NAME:\n"
    "   lumocli.exe copy - copy an object from source to destination\n"
    "\n"
    "USAGE:\n"
    "   lumocli.exe copy [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --prefix value   assign search prefix of object name\n"
    "   --include value  Don't exclude files matching the pattern.\n"
    "   --exclude value  Exclude all files matching the pattern.\n"
    "   --recursive      copy source recursive if it is a directory.\n"
    "   --force          overwrite destination if exists\n"
    "   \n";

// Three ways lead to this text: the help flag, the switch action called without an argument, and
// "config show switch".
const char kConfigSwitchHelp[] =
    "NAME:\n"
    "   lumocli config switch - switch to a new region, available regions are a | b\n"
    "\n"
    "USAGE:\n"
    "   lumocli config switch [arguments...]\n";

// Every help layout, byte for byte, with the help name each place takes.
TEST(RunTest, HelpLayouts) {
  // The program path is a field of its own because part of the layouts repeat its last component:
  // "/opt/bin/lumocli.exe" and "./lumocli.exe" both have to show as "lumocli.exe".
  struct Case {
    std::vector<std::string> words;
    std::string argv0;
    std::string want;
  } cases[] = {
      {{}, "/opt/bin/lumocli.exe", kAppHelp},
      {{"help"}, "lumocli.exe", kAppHelp},
      {{"h"}, "./lumocli.exe", kAppHelp},
      {{"-h"}, "lumocli.exe", kAppHelp},
      {{"--help"}, "lumocli.exe", kAppHelp},
      {{"-h", "-h"}, "lumocli.exe", kAppHelp},
      {{"bucket", "list", "-h"}, "lumocli.exe", kBucketListHelp},
      {{"bucket", "ls", "mybucket", "--help"}, "lumocli", kBucketListHelp},
      {{"bucket", "help", "list"}, "lumocli.exe", kBucketListHelp},
      {{"bucket", "h", "ls"}, "lumocli", kBucketListHelp},
      {{"bucket", "info", "-h"}, "lumocli", kBucketInfoHelp},
      {{"bucket"}, "lumocli.exe", kBucketSubcommandHelp},
      {{"bucket", "-h"}, "lumocli", kBucketSubcommandHelp},
      {{"bucket", "--help"}, "lumocli", kBucketSubcommandHelp},
      {{"bucket", "help"}, "lumocli.exe", kBucketAppHelp},
      {{"copy", "-h"}, "lumocli.exe", kCopyHelp},
      {{"help", "cp"}, "lumocli.exe", kCopyHelp},
      {{"config", "switch", "-h"}, "lumocli", kConfigSwitchHelp},
      {{"help", "bucket"},
       "lumocli.exe",
       "NAME:\n   lumocli.exe bucket - operations of bucket, see lumocli bucket\n\n"
       "USAGE:\n   lumocli.exe bucket [arguments...]\n"},
      {{"help", "list"},
       "lumocli",
       "NAME:\n   lumocli list - list all buckets, including line storage class buckets.\n\n"
       "USAGE:\n   lumocli list [arguments...]\n"},
      {{"help", "help"},
       "lumocli",
       "NAME:\n   lumocli help - Shows a list of commands or help for one command\n\n"
       "USAGE:\n   lumocli help [command]\n"},
      {{"help", "-h"},
       "lumocli",
       "NAME:\n   lumocli help - Shows a list of commands or help for one command\n\n"
       "USAGE:\n   lumocli help [command]\n"},
      {{"bucket", "help", "h"},
       "lumocli",
       "NAME:\n   lumocli bucket help - Shows a list of commands or help for one command\n\n"
       "USAGE:\n   lumocli bucket help [command]\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunLine(c.words, c.argv0);
    // The command line is rebuilt as the failure message, since the loop would otherwise not tell
    // which case failed.
    std::string line = c.argv0 + " " + Join(c.words, " ");
    EXPECT_EQ(o.status, 0) << line;
    EXPECT_EQ(o.out, c.want) << line;
    EXPECT_EQ(o.err, "") << line;
    // Help takes precedence over the command: "bucket ls mybucket --help" names a runnable leaf
    // and gives it an argument, yet the action must not run.
    EXPECT_EQ(o.record, "") << line;
  }
}

// Command lines that reach an action: which one ran, with which flags and args.
TEST(RunTest, DispatchAndFlags) {
  // A switch takes its value only after "=", so in "--with-detail false" the word "false" is an
  // argument. Integers follow the C prefixes: 0x1F reads as 31 and 010 as 8. A text flag takes the
  // next word even if it starts with a dash, and a repeated one keeps the last value, while a
  // repeatable flag collects them in order. "--" is dropped before the first argument but kept as
  // a word after one.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"list"}, "list []"},
      {{"ls", "x"}, "list [x]"},
      {{"--", "list"}, "list []"},
      {{"cp", "a", "b"}, "copy [a,b]"},
      {{"copy", "--recursive", "-prefix", "p", "--include", "x", "-include=y", "--exclude", "z",
        "src", "dst"},
       "copy [src,dst] prefix=p include=[x,y] exclude=[z] recursive"},
      {{"copy", "-recursive=false", "--force=1", "a"}, "copy [a] force"},
      {{"config", "current"}, "config current []"},
      {{"bucket", "--", "ls"}, "bucket list []"},
      {{"bucket", "ls", "mybucket", "--prefix", "a/"}, "bucket list [mybucket] prefix=a/"},
      {{"bucket", "list", "--prefix", "a/", "mybucket"}, "bucket list [mybucket] prefix=a/"},
      {{"bucket", "list", "--with-detail", "false"}, "bucket list [false] with-detail"},
      {{"bucket", "list", "--with-detail=false", "b"}, "bucket list [b]"},
      {{"bucket", "list", "-with-detail=T", "b"}, "bucket list [b] with-detail"},
      {{"bucket", "list", "--max-keys", "0x1F", "b"}, "bucket list [b] max-keys=31"},
      {{"bucket", "list", "--max-keys=010"}, "bucket list [] max-keys=8"},
      {{"bucket", "list", "b", "--max-keys", "-7"}, "bucket list [b] max-keys=-7"},
      {{"bucket", "list", "--prefix", "-x", "b"}, "bucket list [b] prefix=-x"},
      {{"bucket", "list", "--prefix", "a", "--prefix", "b"}, "bucket list [] prefix=b"},
      {{"bucket", "list", "a", "--prefix", "p", "--", "-b"}, "bucket list [a,--,-b] prefix=p"},
      {{"bucket", "list", "--prefix", "p", "--", "-b"}, "bucket list [-b] prefix=p"},
      {{"bucket", "list", "--", "--prefix", "p"}, "bucket list [--prefix,p]"},
      {{"bucket", "list", "-", "--prefix", "p"}, "bucket list [-] prefix=p"},
      {{"bucket", "list", "--prefix", "p", "b", "-"}, "bucket list [b,-] prefix=p"},
      {{"copy", "--force", "a", "--", "-b"}, "copy [a,--,-b] force"},
      // Reordering puts the argument behind the flag, where it becomes its value.
      {{"bucket", "list", "b", "--prefix"}, "bucket list [] prefix=b"},
      {{"bucket", "list", "-h=false", "b"}, "bucket list [b]"},
      {{"bucket", "n", "--storage", "line", "b"}, "bucket new [b] storage=line"},
      {{"bucket", "clean", "b", "-prefix=x/"}, "bucket clean [b] prefix=x/"},
      {{"bucket", "info", "b"}, "bucket info [b]"},
      {{"-h=false", "list"}, "list []"},
      {{"-v=0", "list"}, "list []"},
  };
  for (const auto& c : cases) {
    Outcome o = RunLine(c.words);
    std::string line = Join(c.words, " ");
    EXPECT_EQ(o.status, 0) << line;
    EXPECT_EQ(o.record, c.want) << line;
    // The recording actions print nothing, so any text on either stream would come from the
    // framework, which has to stay silent on a successful run.
    EXPECT_EQ(o.out, "") << line;
    EXPECT_EQ(o.err, "") << line;
  }
}

// A flag error prints "Incorrect Usage.", an empty line and the help of its
// level, runs nothing and exits with 1, so a script never takes a mistyped
// flag for a command that ran.
TEST(RunTest, FlagErrors) {
  // help is the block expected after "Incorrect Usage." and err the message without its line end.
  // Messages about an undefined flag or a bad value name the flag with one dash however it was
  // typed, while a syntax error or an unread flag repeats the word as given. 9223372036854775808
  // is one more than int64_t can hold and is refused, not wrapped; 08 is refused because the
  // leading 0 makes it octal, which has no digit 8.
  struct Case {
    std::vector<std::string> words;
    std::string help;
    std::string err;  // the line naming what could not be read
  } cases[] = {
      {{"--nosuch"}, kAppHelp, "flag provided but not defined: -nosuch"},
      {{"--generate-bash-completion"},
       kAppHelp,
       "flag provided but not defined: -generate-bash-completion"},
      {{"-h=maybe"}, kAppHelp, "invalid boolean value \"maybe\" for -h"},
      {{"---h"}, kAppHelp, "bad flag syntax: ---h"},
      {{"bucket", "--nosuch", "list"},
       kBucketSubcommandHelp,
       "flag provided but not defined: -nosuch"},
      {{"bucket", "-v"}, kBucketSubcommandHelp, "flag provided but not defined: -v"},
      {{"bucket", "list", "--nosuch"}, kBucketListHelp, "flag provided but not defined: -nosuch"},
      {{"bucket", "list", "b", "-v"}, kBucketListHelp, "flag provided but not defined: -v"},
      {{"bucket", "list", "---x"}, kBucketListHelp, "bad flag syntax: ---x"},
      {{"bucket", "list", "-=x"}, kBucketListHelp, "bad flag syntax: -=x"},
      {{"bucket", "list", "--prefix"}, kBucketListHelp, "flag needs an argument: -prefix"},
      {{"bucket", "list", "--max-keys", "abc"},
       kBucketListHelp,
       "invalid value \"abc\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys=9223372036854775808"},
       kBucketListHelp,
       "invalid value \"9223372036854775808\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys=08"},
       kBucketListHelp,
       "invalid value \"08\" for flag -max-keys"},
      {{"bucket", "list", "--with-detail=yes"},
       kBucketListHelp,
       "invalid boolean value \"yes\" for -with-detail"},
      {{"bucket", "list", "--with-detail="},
       kBucketListHelp,
       "invalid boolean value \"\" for -with-detail"},
      {{"bucket", "list", "--generate-bash-completion"},
       kBucketListHelp,
       "flag provided but not defined: -generate-bash-completion"},
      {{"copy", "a", "--recursive", "--nosuch"},
       kCopyHelp,
       "flag provided but not defined: -nosuch"},
      // A flag after a positional word that stopped parsing was never read.
      {{"bucket", "list", "a", "--prefix", "p", "b", "--delimiter", "/"},
       kBucketListHelp,
       "flag after an argument was not read: --delimiter"},
      {{"bucket", "list", "--prefix", "p", "b", "-h"},
       kBucketListHelp,
       "flag after an argument was not read: -h"},
      {{"copy", "--force", "a", "b", "--recursive"},
       kCopyHelp,
       "flag after an argument was not read: --recursive"},
      {{"copy", "--force", "a", "--recursive", "--", "-b"},
       kCopyHelp,
       "flag after an argument was not read: --recursive"},
  };
  for (const auto& c : cases) {
    // The path must end in "lumocli.exe", because kAppHelp and kCopyHelp contain that name.
    Outcome o = RunLine(c.words, "lumocli.exe");
    std::string line = Join(c.words, " ");
    EXPECT_EQ(o.status, 1) << line;
    EXPECT_EQ(o.out, "Incorrect Usage.\n\n" + c.help) << line;
    EXPECT_EQ(o.err, c.err + "\n") << line;
    EXPECT_EQ(o.record, "") << line;
  }
}

// A leaf that declares how many positional arguments it takes refuses more
// before its action runs, naming the first word too many; one that declares
// none takes any number.
TEST(RunTest, ArgumentsBeyondTheDeclaredNumberAreUsageErrors) {
  // The indices follow the order in which FixtureApp lists its commands. The top-level "list" is
  // not touched and stays at kAnyArgs, so it shows that a command without a limit still takes
  // three words.
  const auto limits = [](App& app) {
    app.commands[2].max_args = 2;                 // copy
    app.commands[3].subcommands[2].max_args = 1;  // bucket info
    app.commands[3].subcommands[0].max_args = 0;  // bucket list
  };
  struct Case {
    std::vector<std::string> words;
    std::string err;     // "" when the action runs
    std::string record;  // what the action saw
  } cases[] = {
      {{"copy", "--force", "a.jpg", "b.jpg", "c.jpg", "lumo://b/"},
       "unexpected argument: c.jpg",
       ""},
      {{"copy", "a", "b", "c"}, "unexpected argument: c", ""},
      // After an argument "--" is a word like any other.
      {{"copy", "a", "b", "--", "-c"}, "unexpected argument: --", ""},
      {{"copy", "--", "-a", "b"}, "", "copy [-a,b]"},
      {{"copy", "a", "b"}, "", "copy [a,b]"},
      {{"copy", "a"}, "", "copy [a]"},
      {{"bucket", "info", "a", "b"}, "unexpected argument: b", ""},
      {{"bucket", "info", "a"}, "", "bucket info [a]"},
      {{"bucket", "list", "x"}, "unexpected argument: x", ""},
      // A word with a control character is named with it escaped.
      {{"bucket", "info", "a", "b\x1b[2J"}, "unexpected argument: b\\x1b[2J", ""},
      {{"list", "a", "b", "c"}, "", "list [a,b,c]"},
  };
  for (const auto& c : cases) {
    Outcome o = RunLine(c.words, "lumocli", limits);
    const std::string line = Join(c.words, " ");
    // Compared before the branch, so a refused line is also shown to have run nothing.
    EXPECT_EQ(o.record, c.record) << line;
    if (c.err.empty()) {
      EXPECT_EQ(o.status, 0) << line;
      EXPECT_EQ(o.err, "") << line;
      continue;
    }
    EXPECT_EQ(o.status, 1) << line;
    // Just the start is compared, since the help that follows differs by command. kCopyHelp would
    // not match here anyway: with the path "lumocli" the help of copy names "lumocli copy".
    EXPECT_TRUE(o.out.starts_with("Incorrect Usage.\n\nNAME:\n   lumocli ")) << line << o.out;
    EXPECT_EQ(o.err, c.err + "\n") << line;
  }
}

// Application flags are parsed before the command, shown in the help, and a
// value their check refuses is a usage error naming the value and the flag.
TEST(RunTest, ApplicationFlagsAndTheirChecks) {
  const auto with_flags = [](App& app) {
    // The results of ParseAppFlags below are read by position, so endpoint-url must stay first and
    // no-sign-request second. The text that check returns ends up after the colon of the error
    // message.
    app.flags = {{.name = "endpoint-url",
                  .kind = FlagKind::kString,
                  .usage = "the service",
                  .check = [](std::string_view v) -> std::string {
                    return v.starts_with("http://") ? "" : "not http";
                  }},
                 {.name = "no-sign-request", .kind = FlagKind::kBool, .usage = "unsigned"}};
  };
  // The text flag takes the following word, the switch does not, so "list" is left over as the
  // command.
  Outcome ok =
      RunLine({"--endpoint-url", "http://h", "--no-sign-request", "list"}, "lumocli", with_flags);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.record, "list []");

  Outcome bad = RunLine({"--endpoint-url=ftp://h", "list"}, "lumocli", with_flags);
  EXPECT_EQ(bad.status, 1);
  // The command itself is correct, but a refused application flag stops the run before dispatch.
  EXPECT_EQ(bad.record, "");
  EXPECT_EQ(bad.err, "invalid value \"ftp://h\" for flag -endpoint-url: not http\n");
  EXPECT_TRUE(bad.out.starts_with("Incorrect Usage.\n\n"));
  // The help now has more lines than kAppHelp, so one line is searched for instead of comparing
  // the whole text. Two spaces follow the name because "--endpoint-url value" is the longest entry
  // of its column.
  EXPECT_NE(bad.out.find("   --endpoint-url value  the service\n"), std::string::npos) << bad.out;

  // After the command the application's flags are not the command's.
  Outcome late = RunLine({"list", "--no-sign-request"}, "lumocli", with_flags);
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "flag provided but not defined: -no-sign-request\n");

  // ParseAppFlags reads the same words the same way, for the start-up.
  App app;
  with_flags(app);
  // Parsing stops at the first word that is not a flag. "--x" comes after "list" and so is no
  // error here, though no application flag has that name; it stays in args for the command to
  // judge.
  ParsedFlags parsed =
      ParseAppFlags(app.flags, {"lumocli", "--endpoint-url", "http://h", "list", "--x"});
  EXPECT_EQ(parsed.error, "");
  // The values are in the order of the flags passed in: 0 is endpoint-url and 1 is
  // no-sign-request, whose absence reads as off.
  EXPECT_EQ(parsed.values[0].text, "http://h");
  EXPECT_FALSE(parsed.values[1].on);
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"list", "--x"}));
  // A refused value is reported even when no command follows. The text equals the one Run prints,
  // without the line end.
  EXPECT_EQ(ParseAppFlags(app.flags, {"lumocli", "--endpoint-url=x"}).error,
            "invalid value \"x\" for flag -endpoint-url: not http");
}

// Mixing the forms of one flag prints a notice and the help, all on the output stream, and returns
// 0, unlike the flag errors above. Giving the same form twice, as in "-h -h", is no mix and shows
// plain help. The number of dashes makes no difference: "--help --h" is a mix as well.
TEST(RunTest, TwoFormsOfOneFlag) {
  // The notice lists the forms in a fixed order, "h help", whichever came first on the command
  // line, so both orders share one expected text.
  const std::string help_help = "Cannot use two forms of the same flag: h help\n";
  struct Case {
    std::vector<std::string> words;
    // Below the top level an empty line separates the notice from the help; at the top level the
    // help follows at once. Mixing the version forms also shows the help and not the version.
    std::string want;
  } cases[] = {
      {{"-h", "--help"}, help_help + kAppHelp},
      {{"--help", "-h"}, help_help + kAppHelp},
      {{"--help", "--h"}, help_help + kAppHelp},
      {{"-v", "--version"},
       std::string("Cannot use two forms of the same flag: v version\n") + kAppHelp},
      {{"bucket", "-h", "--help"}, help_help + "\n" + kBucketSubcommandHelp},
      {{"bucket", "list", "b", "--help", "-h"}, help_help + "\n" + kBucketListHelp},
  };
  for (const auto& c : cases) {
    Outcome o = RunLine(c.words, "lumocli.exe");
    std::string line = Join(c.words, " ");
    EXPECT_EQ(o.status, 0) << line;
    EXPECT_EQ(o.out, c.want) << line;
    EXPECT_EQ(o.err, "") << line;
    EXPECT_EQ(o.record, "") << line;
  }
}

// Precedence and lookup: the version flag wins over a command that follows it, and the help flag
// wins over the version flag. Names are matched with regard to case, so "LIST" is unknown, and
// "help current" fails because help searches its own level and not the groups below it.
TEST(RunTest, VersionAndStatuses) {
  struct Case {
    std::vector<std::string> words;
    // The same text can come with two statuses. "bucket help foo" returns 3, as the framework
    // found no such command, while "config show list" returns 1, as there the message is the error
    // of an action that ran.
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-v"}, 0, "lumocli version 1.0.0\n", ""},
      {{"--version"}, 0, "lumocli version 1.0.0\n", ""},
      {{"-version=true", "list"}, 0, "lumocli version 1.0.0\n", ""},
      {{"-v", "-h"}, 0, kAppHelp, ""},
      {{"foo"}, 3, "", "No help topic for 'foo'\n"},
      {{"LIST"}, 3, "", "No help topic for 'LIST'\n"},
      {{"-"}, 3, "", "No help topic for '-'\n"},
      {{""}, 3, "", "No help topic for ''\n"},
      {{"--", "-h"}, 3, "", "No help topic for '-h'\n"},
      {{"help", "foo"}, 3, "", "No help topic for 'foo'\n"},
      {{"bucket", "foo"}, 3, "", "No help topic for 'foo'\n"},
      {{"bucket", "help", "foo"}, 3, "", "No help topic for 'foo'\n"},
      {{"help", "current"}, 3, "", "No help topic for 'current'\n"},
      {{"bucket", "info"}, 1, kBucketInfoHelp, "The name of bucket cannot be empty!\n"},
      {{"config", "switch"}, 1, kConfigSwitchHelp, "The name of region cannot be empty!\n"},
      {{"config", "show", "switch"}, 0, kConfigSwitchHelp, ""},
      {{"config", "show", "current"},
       0,
       "NAME:\n   lumocli config current - show current default configurations of lumocli.\n\n"
       "USAGE:\n   lumocli config current [arguments...]\n",
       ""},
      {{"config", "show", "list"}, 1, "", "No help topic for 'list'\n"},
      {{"bucket", "rm", "gone"}, 1, "", "gone\n"},
      {{"bucket", "rm"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    // Run as "lumocli.exe" for the sake of kAppHelp; the version line still says "lumocli", since
    // it takes the app's name and not the path.
    Outcome o = RunLine(c.words, "lumocli.exe");
    std::string line = Join(c.words, " ");
    EXPECT_EQ(o.status, c.status) << line;
    EXPECT_EQ(o.out, c.out) << line;
    EXPECT_EQ(o.err, c.err) << line;
  }
}

// Flags are read by any of their forms; reads of another kind give the empty
// value.
TEST(ContextTest, ReadsByFormAndKind) {
  // Declared before the app because the action captures it by reference and fills it during the
  // run.
  std::vector<std::string> seen;
  App app{.name = "t"};
  app.commands = {{.name = "get",
                   .flags = {{"output, o", FlagKind::kString, ""},
                             {"n", FlagKind::kInt, ""},
                             {"tag", FlagKind::kStringList, ""}},
                   .action = [&seen](Context& c) {
                     // The first two reads use both forms of one flag and must agree on "f". Then
                     // n is read as an integer, giving 5, and as text, giving "", and the text
                     // flag is read as an integer, a switch and a list, giving 0, false and an
                     // empty list. The repeated tag yields its values in the order given, "a,b".
                     seen = {c.String("output"),
                             c.String("o"),
                             std::to_string(c.Int("n")),
                             c.String("n"),
                             std::to_string(c.Int("output")),
                             std::to_string(c.Bool("o")),
                             std::to_string(c.StringList("output").size()),
                             Join(c.StringList("tag")),
                             std::to_string(c.Bool("help"))};
                     return Error();
                   }}};
  // The texts printed do not matter to this test, so both streams share one temporary file that
  // vanishes when closed. ASSERT_NE leaves the test at once if there is none, before a null stream
  // reaches Run.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // Run needs its namespace inside a test body: the body is a member of a class derived from
  // testing::Test, whose own member Run would be found first. RunLine is a free function and can
  // do without.
  EXPECT_EQ(
      cli::Run(app, {"t", "get", "-o", "f", "-n", "5", "-tag", "a", "-tag", "b"}, {sink, sink}), 0);
  std::fclose(sink);
  EXPECT_EQ(seen, (std::vector<std::string>{"f", "f", "5", "", "0", "0", "0", "a,b", "0"}));
}

// An integer flag the command line leaves out reads as its default; one
// given reads as given, 0 included.
TEST(ContextTest, IntegerDefaultOnlyWhenNotGiven) {
  // Starts at a value no case expects. The expected values 3600, 0 and 7 also differ from one case
  // to the next, so a run whose action was skipped would be noticed by the stale value.
  int64_t seen = -1;
  App app{.name = "t"};
  // The fourth member of the flag is its default, 3600. It applies because the flag is absent and
  // not because the value is 0: "-n 0" has to read as 0.
  app.commands = {
      {.name = "get", .flags = {{"n", FlagKind::kInt, "", 3600}}, .action = [&seen](Context& c) {
         seen = c.Int("n");
         return Error();
       }}};
  struct Case {
    std::vector<std::string> words;
    int64_t want;
  } cases[] = {{{"t", "get"}, 3600}, {{"t", "get", "-n", "0"}, 0}, {{"t", "get", "-n=7"}, 7}};
  for (const auto& c : cases) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(cli::Run(app, c.words, {sink, sink}), 0) << c.words.size();
    std::fclose(sink);
    EXPECT_EQ(seen, c.want) << c.words.back();
  }
}

}  // namespace
// IsSet tells a flag given with its empty value apart from an absent one.
TEST(ContextTest, IsSetSeesGivenFlagsWhateverTheirValue) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // IsSet of "n", "o" (by its other form "output")
  } cases[] = {
      {{"t", "get"}, "00"},
      {{"t", "get", "-n", "0"}, "10"},
      {{"t", "get", "--o="}, "01"},
      {{"t", "get", "x", "--n=3", "-output", "f"}, "11"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, because the action appends to it.
    std::string seen;
    App app{.name = "t"};
    app.commands = {{.name = "get",
                     .flags = {{"output, o", FlagKind::kString, ""}, {"n", FlagKind::kInt, ""}},
                     .action = [&seen](Context& ctx) {
                       // The order of the names gives the order of the digits in want. "--o="
                       // yields "01": the flag is given with an empty value, under its other form,
                       // and still counts. In the last case both flags come after the argument x
                       // and are seen all the same, giving "11".
                       for (const char* f : {"n", "output"}) {
                         seen += ctx.IsSet(f) ? "1" : "0";
                       }
                       return Error();
                     }}};
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(cli::Run(app, c.words, {sink, sink}), 0) << Join(c.words);
    std::fclose(sink);
    EXPECT_EQ(seen, c.want) << Join(c.words);
  }
}

// A read of a name the command does not declare, by any reader, ends the
// process with the command and the name; the same name declared reads fine.
TEST(ContextDeathTest, UndeclaredFlagEndsTheProcess) {
  // In this style the child process starts the test binary again and repeats this test up to the
  // statement that should end it, so the steps before that statement must have the same effect
  // each time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One entry for each reader that takes a flag name, so a reader that skips the check for
  // undeclared names would stand out by its label.
  const std::vector<std::pair<const char*, std::function<void(Context&)>>> readers = {
      {"String", [](Context& c) { (void)c.String("nosuch"); }},
      {"Int", [](Context& c) { (void)c.Int("nosuch"); }},
      {"Bool", [](Context& c) { (void)c.Bool("nosuch"); }},
      {"StringList", [](Context& c) { (void)c.StringList("nosuch"); }},
      {"IsSet", [](Context& c) { (void)c.IsSet("nosuch"); }},
  };
  for (const auto& [label, read] : readers) {
    App app{.name = "t"};
    // The command declares just "output, o", so reading "nosuch" breaks the rule. The action keeps
    // its own copy of the reader.
    app.commands = {{.name = "get",
                     .flags = {{"output, o", FlagKind::kString, ""}},
                     .action = [read = read](Context& c) {
                       read(c);
                       return Error();
                     }}};
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // The call runs in the child, and its standard error is matched against the pattern. Both
    // streams handed to Run are the temporary file, so the message has to reach the real standard
    // error to be found. The parent goes on with the app unchanged.
    EXPECT_DEATH(cli::Run(app, {"t", "get"}, {sink, sink}),
                 "get: the action reads the flag \"nosuch\", which it does not declare")
        << label;
    // The counterpart: the same action on the same app succeeds once the name is declared, so it
    // was the missing declaration that ended the process. One switch flag serves all five readers,
    // because a read of another kind gives the empty value and no failure.
    app.commands[0].flags.push_back({"nosuch", FlagKind::kBool, ""});
    EXPECT_EQ(cli::Run(app, {"t", "get"}, {sink, sink}), 0) << label;
    std::fclose(sink);
  }
}

}  // namespace lumo::cli
