// Tests of the man page and completion writer against the program's own
// command tree and the command-line framework that runs it.
#include "main/docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "main/command_tree.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace lumo::docs {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " " + word;
  return text;
}

// The real command tree, with every action replaced by one that only counts
// its runs: a command line meant to show help must never reach an action.
class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = log::Logger::Open("null");
    ASSERT_TRUE(opened.ok()) << opened.error.message();
    logger_ = std::move(opened.value);
    app_ = BuildApp(client_, *logger_, s3config_, lumoconfig_, TransferSizes());
    for (cli::Command& command : app_.commands) CountRuns(command);
  }

  void CountRuns(cli::Command& command) {
    command.action = [this](cli::Context&) {
      ++actions_run_;
      return Error();
    };
    for (cli::Command& sub : command.subcommands) CountRuns(sub);
  }

  // Runs the app on the words after the program name.
  Outcome Run(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {app_.name};
    argv.insert(argv.end(), words.begin(), words.end());
    char* out_text = nullptr;
    char* err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    Outcome outcome;
    outcome.status = cli::Run(app_, argv, {out, err});
    std::fclose(out);
    std::fclose(err);
    outcome.out.assign(out_text, out_size);
    outcome.err.assign(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    return outcome;
  }

  s3::Client client_{s3::ClientSettings{}};
  std::unique_ptr<log::Logger> logger_;
  ClientConfig s3config_;
  RegionCatalogue lumoconfig_;
  cli::App app_;
  int actions_run_ = 0;
};

TEST(RoffEscapeTest, EscapesWhatRoffWouldReadAsMarkup) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"--max-keys", "\\-\\-max\\-keys"},
      {"cn-east-1", "cn\\-east\\-1"},
      {"C:\\dir\\file", "C:\\edir\\efile"},
      {"\\fBnot bold", "\\efBnot bold"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'starts with a quote", "\\&'starts with a quote"},
      {"first\n.second\n'third", "first\n\\&.second\n\\&'third"},
      {"a dot. and a quote's middle", "a dot. and a quote's middle"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RoffEscape(c.text), c.want) << c.text;
}

// Every word Walk says names a command does, at its level, and leads to the
// command of that path: its help is the same as under the command's name.
TEST_F(DocsTest, EveryCommandWordIsAcceptedWhereWalkPutsIt) {
  const std::vector<CommandDoc> docs = Walk(app_);
  ASSERT_FALSE(docs.empty());
  for (const CommandDoc& doc : docs) {
    std::vector<std::string> help = doc.path;
    help.emplace_back("--help");
    const Outcome want = Run(help);
    EXPECT_EQ(want.status, 0) << Words(help) << "\n" << want.out << want.err;
    EXPECT_EQ(want.out.rfind("NAME:\n", 0), 0u) << Words(help) << "\n" << want.out;
    for (const std::string& alias : doc.aliases) {
      std::vector<std::string> words = help;
      words[doc.path.size() - 1] = alias;
      const Outcome got = Run(words);
      EXPECT_EQ(got.status, 0) << Words(words);
      EXPECT_EQ(got.out, want.out) << Words(words);
    }
  }
  EXPECT_EQ(actions_run_, 0);
}

// The words a level offers are exactly the commands Walk lists below it.
TEST_F(DocsTest, LevelWordsAreTheCommandsBelow) {
  const std::vector<CommandDoc> docs = Walk(app_);
  for (const CommandDoc& level : docs) {
    std::vector<std::string> below;
    for (const CommandDoc& doc : docs) {
      if (doc.path.size() != level.path.size() + 1 ||
          !std::equal(level.path.begin(), level.path.end(), doc.path.begin())) {
        continue;
      }
      below.push_back(doc.path.back());
      below.insert(below.end(), doc.aliases.begin(), doc.aliases.end());
    }
    EXPECT_EQ(level.words, below) << Words(level.path);
  }
  EXPECT_EQ(docs.front().words,
            (std::vector<std::string>{"config", "list", "ls", "copy", "cp", "sync", "bucket",
                                      "object", "stats", "help", "h"}));
}

// Every flag form Walk lists is accepted at its level, and reads a value
// exactly when Walk says so: with the value (if any) and --help after it, the
// command line shows the same help as --help alone and runs nothing. A flag
// marked as a switch that reads a value, or the other way round, would leave
// a word that runs the action or makes an error.
TEST_F(DocsTest, EveryFlagFormIsAcceptedAndReadsAValueAsWalkSays) {
  for (const CommandDoc& doc : Walk(app_)) {
    std::vector<std::string> help = doc.path;
    help.emplace_back("--help");
    const Outcome want = Run(help);
    for (const FlagDoc& flag : doc.flags) {
      for (const std::string& form : flag.forms) {
        std::vector<std::string> words = doc.path;
        words.push_back((form.size() == 1 ? "-" : "--") + form);
        // "1" suits every value but a service's address, which is checked.
        if (flag.takes_value) words.emplace_back(form == "endpoint-url" ? "http://h:1" : "1");
        const bool is_help = form == "help" || form == "h";
        if (!is_help) words.emplace_back("--help");
        const Outcome got = Run(words);
        EXPECT_EQ(got.status, 0) << Words(words) << "\n" << got.out;
        EXPECT_EQ(got.out, want.out) << Words(words);
      }
    }
  }
  EXPECT_EQ(actions_run_, 0);
}

// A help command takes its level's command words as topics.
TEST_F(DocsTest, HelpTopicsAreAccepted) {
  int help_commands = 0;
  for (const CommandDoc& doc : Walk(app_)) {
    if (!doc.builtin) {
      EXPECT_TRUE(doc.topics.empty()) << Words(doc.path);
      continue;
    }
    ++help_commands;
    EXPECT_FALSE(doc.topics.empty()) << Words(doc.path);
    for (const std::string& topic : doc.topics) {
      std::vector<std::string> words = doc.path;
      words.push_back(topic);
      const Outcome got = Run(words);
      EXPECT_EQ(got.status, 0) << Words(words) << "\n" << got.err;
      EXPECT_EQ(got.err, "") << Words(words);
    }
  }
  // The top level, config, bucket and object.
  EXPECT_EQ(help_commands, 4);
  EXPECT_EQ(actions_run_, 0);
}

// The application's flags, then those the framework adds, and the help
// command, as Walk describes them, appear in the framework's own help with
// the same texts.
TEST_F(DocsTest, BuiltinsMatchTheFrameworksHelp) {
  const std::vector<CommandDoc> docs = Walk(app_);
  const Outcome help = Run({"--help"});
  ASSERT_EQ(help.status, 0);
  const std::vector<FlagDoc>& top = docs.front().flags;
  ASSERT_GE(top.size(), 2u);
  EXPECT_TRUE(top[top.size() - 2].builtin && top.back().builtin);
  for (const FlagDoc& flag : top) {
    EXPECT_EQ(flag.builtin, &flag >= &top[top.size() - 2]) << flag.synopsis;
    EXPECT_NE(help.out.find("   " + flag.synopsis + "  "), std::string::npos) << flag.synopsis;
    EXPECT_NE(help.out.find("  " + flag.usage + "\n"), std::string::npos) << flag.usage;
  }
  const CommandDoc& help_command = docs.back();
  ASSERT_EQ(help_command.path, std::vector<std::string>{"help"});
  EXPECT_NE(help.out.find("     help, h  "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  " + help_command.usage + "\n"), std::string::npos) << help.out;
}

// The man page holds every command the help lists, with its aliases, usage
// and the flags it declares; the help commands of groups are not listed.
TEST_F(DocsTest, ManPageListsEveryCommandAndFlag) {
  const std::string page = ManPage(app_, "9.8.7");
  EXPECT_EQ(page.find("\n.TH \"LUMOCLI\" 1 \"\" \"lumocli 9.8.7\""),
            page.find('\n'))  // the second line
      << page.substr(0, 200);
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL OPTIONS", "COMMANDS",
                              "FILES", "ENVIRONMENT", "EXAMPLES", "EXIT STATUS"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  int headings = 0;
  for (const CommandDoc& doc : Walk(app_)) {
    if (doc.path.empty()) continue;
    std::string heading;
    for (const std::string& name : doc.path) heading += (heading.empty() ? "" : " ") + name;
    for (const std::string& alias : doc.aliases) heading += ", " + alias;
    const size_t at = page.find(".SS \"" + RoffEscape(heading) + "\"\n");
    if (doc.builtin && doc.path.size() > 1) {
      EXPECT_EQ(at, std::string::npos) << heading;
      continue;
    }
    ++headings;
    ASSERT_NE(at, std::string::npos) << heading;
    const size_t end = page.find("\n.S", at + 1);
    const std::string section = page.substr(at, end - at + 1);  // with its last newline
    EXPECT_NE(section.find("\n" + RoffEscape(doc.usage) + "\n"), std::string::npos) << heading;
    for (const FlagDoc& flag : doc.flags) {
      const std::string tag = "\\fB" + RoffEscape("--" + flag.forms.front()) + "\\fR";
      if (flag.builtin) {
        EXPECT_EQ(section.find(tag), std::string::npos) << heading << " " << tag;
      } else {
        EXPECT_NE(section.find("\n.TP\n" + tag), std::string::npos) << heading << " " << tag;
        EXPECT_NE(section.find("\n" + RoffEscape(flag.usage) + "\n"), std::string::npos)
            << heading << " " << flag.usage;
      }
    }
  }
  // 7 commands, 4 + 8 + 5 subcommands and the help command.
  EXPECT_EQ(headings, 25);
}

}  // namespace
}  // namespace lumo::docs
