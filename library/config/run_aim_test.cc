// Tests of the per-run aim: the checks of its values and its reading.
#include "library/config/run_aim.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo {
namespace {

TEST(RunAimTest, EndpointUrls) {
  struct Case {
    const char* value;
    const char* why;  // "" when accepted
  } cases[] = {
      {"http://127.0.0.1:9000", ""},
      {"https://s3.example.com", ""},
      {"https://s3.example.com/", ""},
      {"http://[::1]:8080", ""},
      {"ftp://h", "the scheme must be http or https"},
      {"127.0.0.1:9000", "not a URL"},
      {"", "not a URL"},
      {"http://", "no host"},
      {"http:h", "no host"},
      {"http://h/bucket", "a path is not supported"},
      {"http://h/?x=1", "a query or fragment is not supported"},
      {"http://h#f", "a query or fragment is not supported"},
      {"http://u:p@h", "a user part is not supported"},
      {"http://h\r\nX: y", "a control character"},
      {"http://h h", "not a URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckEndpointUrl(c.value), c.why) << c.value;
}

TEST(RunAimTest, RegionAndProfileNames) {
  EXPECT_EQ(CheckRegionName("cn-east-1"), "");
  EXPECT_EQ(CheckRegionName("us_WEST_2"), "");
  EXPECT_EQ(CheckRegionName(""), "empty");
  // Only refusal matters here, not its wording. The last value is one accented letter in UTF-8,
  // two bytes that both lie outside the accepted ranges.
  for (const char* bad : {"a b", "a/b", "a\nb", "\xc3\xa9"}) {
    EXPECT_NE(CheckRegionName(bad), "") << bad;
  }
  EXPECT_EQ(CheckProfileName("work"), "");
  // A blank inside a name is accepted; the list below shows that one at either end is not.
  EXPECT_EQ(CheckProfileName("my profile"), "");
  for (const char* bad : {"", " work", "work ", "[work]", "a\tb", "a\x7f"}) {
    EXPECT_NE(CheckProfileName(bad), "") << bad;
  }
}

TEST(RunAimTest, ReadFromTheApplicationFlags) {
  const std::vector<cli::Flag> flags = RunAimFlags();
  // Both spellings, "--flag=value" and "--flag value", are covered. The second "--region" stands
  // after the command word "list", so it is not an application flag and the region stays "r1".
  cli::ParsedFlags parsed = cli::ParseAppFlags(
      flags, {"lumocli", "--endpoint-url=http://h:1", "--region", "r1", "--profile", "p",
              "--no-sign-request", "list", "--region", "ignored"});
  ASSERT_EQ(parsed.error, "");
  RunAim aim = RunAimFrom(parsed);
  EXPECT_EQ(aim.endpoint_url, "http://h:1");
  EXPECT_EQ(aim.region, "r1");
  EXPECT_EQ(aim.profile, "p");
  EXPECT_TRUE(aim.no_sign_request);

  RunAim none = RunAimFrom(cli::ParseAppFlags(flags, {"lumocli", "list"}));
  EXPECT_EQ(none.endpoint_url, "");
  EXPECT_FALSE(none.no_sign_request);

  // The region is valid and comes before the refused endpoint, so the last check proves that an
  // accepted value is discarded along with the bad one.
  parsed = cli::ParseAppFlags(flags, {"lumocli", "--region", "r1", "--endpoint-url", "x"});
  EXPECT_EQ(parsed.error, "invalid value \"x\" for flag -endpoint-url: not a URL");
  EXPECT_EQ(RunAimFrom(parsed).region, "") << "no part of a refused aim is used";
}

TEST(RunAimTest, ProfileAnswersAwsProfileOnly) {
  // This getter answers with the name it was asked for, which shows whether a lookup reached it or
  // was answered by WithProfile.
  const auto env = [](const char* name) -> std::optional<std::string> {
    return std::string("env:") + name;
  };
  auto with = WithProfile(env, "second");
  EXPECT_EQ(with("AWS_PROFILE"), "second");
  EXPECT_EQ(with("AWS_ACCESS_KEY_ID"), "env:AWS_ACCESS_KEY_ID");
  // An empty profile means no override, so even AWS_PROFILE goes through to the getter.
  auto without = WithProfile(env, "");
  EXPECT_EQ(without("AWS_PROFILE"), "env:AWS_PROFILE");
}

}  // namespace
}  // namespace lumo
