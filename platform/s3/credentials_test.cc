// Tests of finding credentials in the environment and the shared credentials file.
#include "platform/s3/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace lumo::s3 {
namespace {

// Replaces every "{dir}" in s with dir.
std::string Expand(std::string s, const std::string& dir) {
  // The search restarts at the beginning after each replacement and stops when no mark is left, so
  // dir must not itself contain "{dir}", or the loop would never end. The 5 is the length of the
  // mark.
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

// A temporary directory holding "default" (the default file) and "other".
class CredentialsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so files written by one test are not seen by
  // the next.
  void SetUp() override { dir_ = temp_.path(); }
  // Replaces the file if it exists, so a test can call it repeatedly. Binary mode and a
  // std::string written by its size keep CR LF and zero bytes exactly as given. The stream is a
  // temporary that closes at the end of the statement, so the text is on disk before a later Load
  // reads it.
  void Write(const char* name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // Runs LoadCredentials with env as the whole environment: variables of the real process cannot
  // change a result. Values go through Expand because the directory's name is known only at run
  // time. The getter refers to expanded, which outlives the call.
  Result<Credentials> Load(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> expanded;
    for (const auto& [k, v] : env) expanded[k] = Expand(v, dir_);
    return LoadCredentials(
        [&](const char* name) -> std::optional<std::string> {
          // A name that is absent gives nullopt, while one mapped to "" gives an empty string. The
          // two must stay distinct here, since a case below checks that LoadCredentials treats
          // them alike.
          auto it = expanded.find(name);
          if (it == expanded.end()) return std::nullopt;
          return it->second;
        },
        dir_ + "/default");
  }
  TempDir temp_{"lumo_credentials"};
  std::string dir_;
};

// The two profiles differ in each value, and only "work" has a token, so a result shows which
// section it came from. One is written with blanks around "=" and the other without, which covers
// both spellings.
constexpr char kFile[] =
    "[default]\n"
    "aws_access_key_id = FILEID\n"
    "aws_secret_access_key = FILESECRET\n"
    "\n"
    "[work]\n"
    "aws_access_key_id=WORKID\n"
    "aws_secret_access_key=WORKSECRET\n"
    "aws_session_token=WORKTOKEN\n";

TEST_F(CredentialsTest, Found) {
  Write("default", kFile);
  // Has values of its own under the same profile name, so that reading the wrong file cannot pass.
  Write("other", "[default]\naws_access_key_id = OTHERID\naws_secret_access_key = OTHERSECRET\n");
  // The first case also sets AWS_PROFILE, to show that a complete pair of key variables wins even
  // when a profile is chosen. The second sets a session token beside empty keys and wants an empty
  // token: a token from the environment must not be joined to keys from the file.
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    Credentials want;
  } cases[] = {
      {"environment before the file",
       {{"AWS_ACCESS_KEY_ID", "ENVID"},
        {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
        {"AWS_SESSION_TOKEN", "ENVTOKEN"},
        {"AWS_PROFILE", "work"}},
       {"ENVID", "ENVSECRET", "ENVTOKEN"}},
      {"empty variables count as unset",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_SESSION_TOKEN", "X"}},
       {"FILEID", "FILESECRET", ""}},
      {"default profile", {}, {"FILEID", "FILESECRET", ""}},
      {"AWS_PROFILE", {{"AWS_PROFILE", "work"}}, {"WORKID", "WORKSECRET", "WORKTOKEN"}},
      {"AWS_SHARED_CREDENTIALS_FILE",
       {{"AWS_SHARED_CREDENTIALS_FILE", "{dir}/other"}},
       {"OTHERID", "OTHERSECRET", ""}},
      {"AWS_SHARED_CREDENTIALS_FILE under HOME",
       {{"AWS_SHARED_CREDENTIALS_FILE", "~/other"}, {"HOME", "{dir}"}},
       {"OTHERID", "OTHERSECRET", ""}},
  };
  for (const auto& c : cases) {
    Result<Credentials> r = Load(c.env);
    // A failed load has no values worth comparing, so the test stops here.
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error.message();
    EXPECT_EQ(r.value.access_key_id, c.want.access_key_id) << c.label;
    EXPECT_EQ(r.value.secret_access_key, c.want.secret_access_key) << c.label;
    EXPECT_EQ(r.value.session_token, c.want.session_token) << c.label;
  }
}

TEST_F(CredentialsTest, CommentsBlanksAndCase) {
  // The secret under [other] must not be taken for the default profile, nor the values in lines
  // that begin with ";" or "#" after blanks. The key id line yields "ID1" despite its mixed case,
  // the tab before "=" and the blanks after the value. The secret keeps its final "==", because
  // only the first "=" separates name from value. The last line has no "=" and is passed over.
  Write("default",
        "# leading comment\r\n"
        "[other]\r\n"
        "aws_secret_access_key = NOTTHIS\r\n"
        "\r\n"
        "  [default]  \r\n"
        "; aws_access_key_id = OLDID\r\n"
        "   AWS_Access_Key_ID\t=   ID1   \r\n"
        "\r\n"
        "    # aws_secret_access_key = OLDSECRET\r\n"
        "aws_secret_access_key=abc/def+ghi==\r\n"
        "not a key value line\r\n");
  Result<Credentials> r = Load({});
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.access_key_id, "ID1");
  EXPECT_EQ(r.value.secret_access_key, "abc/def+ghi==");
  EXPECT_EQ(r.value.session_token, "");
}

TEST_F(CredentialsTest, Errors) {
  // [default] and [leaky] lack a secret but are followed by sections, and the one after [leaky]
  // holds just a secret: a reader that ran past the next header would wrongly complete the
  // profile.
  Write("default",
        "[default]\n"
        "aws_access_key_id = ID\n"
        "[nosecret]\n"
        "aws_access_key_id = ID\n"
        "[emptyid]\n"
        "aws_access_key_id =\n"
        "aws_secret_access_key = S\n"
        "[leaky]\n"
        "aws_access_key_id = ID\n"
        "[after-leaky]\n"
        "aws_secret_access_key = S\n");
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"only the key id variable",
       {{"AWS_ACCESS_KEY_ID", "ENVID"}, {"AWS_PROFILE", "emptyid"}},
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is empty or unset"},
      {"only the secret variable",
       {{"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}},
       "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is empty or unset"},
      {"missing secret",
       {{"AWS_PROFILE", "nosecret"}},
       "profile \"nosecret\" in the shared credentials file {dir}/default has no value for "
       "aws_secret_access_key"},
      {"default without secret",
       {},
       "profile \"default\" in the shared credentials file "
       "{dir}/default has no value for aws_secret_access_key"},
      {"empty key id",
       {{"AWS_PROFILE", "emptyid"}},
       "profile \"emptyid\" in the shared credentials file {dir}/default has no value for "
       "aws_access_key_id"},
      {"a later section's keys are not the profile's",
       {{"AWS_PROFILE", "leaky"}},
       "profile \"leaky\" in the shared credentials file {dir}/default has no value for "
       "aws_secret_access_key"},
      {"profile missing",
       {{"AWS_PROFILE", "nope"}},
       "profile \"nope\" not found in the shared credentials file {dir}/default"},
      {"file missing",
       {{"AWS_SHARED_CREDENTIALS_FILE", "{dir}/absent"}},
       "cannot read the shared credentials file {dir}/absent: No such file or directory"},
      {"file is a directory",
       {{"AWS_SHARED_CREDENTIALS_FILE", "{dir}"}},
       "cannot read the shared credentials file {dir}: Is a directory"},
  };
  for (const auto& c : cases) {
    Result<Credentials> r = Load(c.env);
    EXPECT_FALSE(r.ok()) << c.label;
    // The expected texts carry "{dir}" too, so they are expanded the same way as the environment.
    EXPECT_EQ(r.error.message(), Expand(c.want, dir_)) << c.label;
    // A failure must not hand out a partial result: profile "emptyid" does have the secret "S",
    // yet none may come back.
    EXPECT_EQ(r.value.secret_access_key, "") << c.label;
  }
}

// Every byte below 0x20 and DEL inside a key, secret or token is refused,
// from the environment and from the file, with a text that names where it
// was and never holds the value; printable and non-ASCII bytes pass, and so
// do the blanks and the CR of a CR LF file around a value.
TEST_F(CredentialsTest, ControlCharactersRefusedWithoutShowingTheValue) {
  // The zero byte needs the count constructor, since a plain "\0" literal would convert to an
  // empty string. 0x1f is the last value below 0x20.
  const std::string kBytes[] = {"\r",   "\n",  std::string(1, '\0'), "\t", "\x7f", "\x1b",
                                "\x01", "\x1f"};
  // Pairs each variable with its name in the file, so one pass tests the same field from both
  // sources.
  const std::pair<const char*, const char*> kVariables[] = {
      {"AWS_ACCESS_KEY_ID", "aws_access_key_id"},
      {"AWS_SECRET_ACCESS_KEY", "aws_secret_access_key"},
      {"AWS_SESSION_TOKEN", "aws_session_token"}};
  for (const std::string& byte : kBytes) {
    for (const auto& [variable, file_key] : kVariables) {
      // "v4lue" is the mark searched for in the error text below; what follows the byte looks like
      // a header line.
      const std::string value = "v4lue" + byte + "X-Evil: 1";
      // The byte is shown as a number, 127 for DEL, because it would be unreadable in the output.
      const std::string label = std::string(variable) + " with byte " +
                                std::to_string(static_cast<unsigned char>(byte[0]));
      // Both keys start out valid, so the byte under test is the only reason to fail; with one key
      // alone the error would be about the missing other.
      std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", "ENVID"},
                                                {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}};
      env[variable] = value;
      Result<Credentials> r = Load(env);
      EXPECT_EQ(r.error.message(), std::string("the environment: ") + variable +
                                       " holds a control character; credentials must be "
                                       "printable text")
          << label;
      EXPECT_EQ(r.error.code(), kCredentialControlCharacter) << label;
      EXPECT_EQ(r.value.secret_access_key, "") << label;

      std::map<std::string, std::string> lines = {{"aws_access_key_id", "FILEID"},
                                                  {"aws_secret_access_key", "FILESECRET"}};
      lines[file_key] = value;
      Write("default", std::string("# credentials\r\n[default]\r\n") +
                           "aws_access_key_id = " + lines["aws_access_key_id"] +
                           "\r\naws_secret_access_key = " + lines["aws_secret_access_key"] +
                           "\r\naws_session_token = " +
                           lines.try_emplace("aws_session_token", "TOKEN").first->second + "\r\n");
      // A line feed ends the line: what follows is a line of its own.
      const int line = std::string(file_key) == "aws_access_key_id"       ? 3
                       : std::string(file_key) == "aws_secret_access_key" ? 4
                                                                          : 5;
      r = Load({});
      // The value is cut to "v4lue" and the rest, "X-Evil: 1", has no "=", so it is ignored and
      // the load succeeds. The checks of the refusal below do not apply.
      if (byte == "\n") {
        EXPECT_TRUE(r.ok()) << label << ": " << r.error.message();
        continue;
      }
      EXPECT_EQ(r.error.message(), Expand("the shared credentials file {dir}/default, line " +
                                              std::to_string(line) + ": " + file_key +
                                              " holds a control character; credentials must "
                                              "be printable text",
                                          dir_))
          << label;
      EXPECT_EQ(r.error.message().find("v4lue"), std::string::npos) << label;
      // With no variables set, the start-up check reads the same file and must give the very same
      // text as the load.
      EXPECT_EQ(CheckCredentialText(
                    [](const char*) -> std::optional<std::string> { return std::nullopt; },
                    dir_ + "/default")
                    .message(),
                r.error.message())
          << label;
    }
  }
  // Printable and non-ASCII text, blanks and CR LF around values, are taken.
  Write("default",
        "[default]\r\naws_access_key_id = \tID\xc3\xa9 \r\naws_secret_access_key=S/+=\r\n");
  // The tab before "ID" is trimmed as a blank, though a tab inside a value is refused. The bytes
  // 0xc3 and 0xa9 are negative where char is signed, so a comparison with 0x20 has to be made on
  // unsigned values to let them pass.
  Result<Credentials> r = Load({});
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.access_key_id, "ID\xc3\xa9");
  EXPECT_EQ(r.value.secret_access_key, "S/+=");
  // The start-up check leaves other failures to the first request.
  EXPECT_TRUE(
      CheckCredentialText([](const char*) -> std::optional<std::string> { return std::nullopt; },
                          dir_ + "/absent")
          .ok());
}

}  // namespace
}  // namespace lumo::s3
