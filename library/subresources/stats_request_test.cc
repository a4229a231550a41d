// Tests of the statistics request's query, reply decoding and text form.
#include "library/subresources/stats_request.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumo {
namespace {

// Decodes xml into a fresh result the way the client does.
Result<StatsResult> Decode(const std::string& xml) {
  Result<StatsResult> r;
  // Decoding writes into r.value through the captured reference while the outcome goes to r.error,
  // so after a failure the value may be partly filled.
  r.error = s3::ParseXml(xml, [&r](const s3::XmlElement& root) { return r.value.DecodeXml(root); });
  return r;
}

// Shortens the expected values below. The arguments follow the field order of StatsData, which the
// aggregate initialization relies on; days and error are absent unless given.
StatsData Entry(std::optional<int64_t> date, std::optional<int64_t> size,
                std::optional<int64_t> days = std::nullopt,
                std::optional<std::string> error = std::nullopt) {
  return StatsData{date, size, days, std::move(error)};
}

TEST(StatsResultStringTest, Table) {
  struct Case {
    const char* label;
    StatsResult result;
    const char* want;
  };
  StatsResult mixed;
  mixed.Storage = {Entry(20161201, 1024), Entry(20161202, 0)};
  mixed.Usage = {Entry(20161201, -5, 3)};
  mixed.Addition = {Entry(std::nullopt, std::nullopt, std::nullopt, "a<b>&\"c\"\n")};
  StatsResult extremes;
  // The ends of the 64-bit range must be printed without loss of digits, and zero days and an
  // empty error must still appear since they are set.
  extremes.Egress = {
      Entry(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, "")};
  const Case cases[] = {
      {"empty", StatsResult(),
       "{\n"
       "  \"storage\": null,\n"
       "  \"usage\": null,\n"
       "  \"addition\": null,\n"
       "  \"egress\": null\n"
       "}"},
      {"mixed", mixed,
       "{\n"
       "  \"storage\": [\n"
       "    {\n"
       "      \"date\": 20161201,\n"
       "      \"size\": 1024\n"
       "    },\n"
       "    {\n"
       "      \"date\": 20161202,\n"
       "      \"size\": 0\n"
       "    }\n"
       "  ],\n"
       "  \"usage\": [\n"
       "    {\n"
       "      \"date\": 20161201,\n"
       "      \"size\": -5,\n"
       "      \"days\": 3\n"
       "    }\n"
       "  ],\n"
       "  \"addition\": [\n"
       "    {\n"
       "      \"date\": null,\n"
       "      \"size\": null,\n"
       "      \"error_message\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\"\n"
       "    }\n"
       "  ],\n"
       "  \"egress\": null\n"
       "}"},
      {"extremes, zero days and empty error are present", extremes,
       "{\n"
       "  \"storage\": null,\n"
       "  \"usage\": null,\n"
       "  \"addition\": null,\n"
       "  \"egress\": [\n"
       "    {\n"
       "      \"date\": -9223372036854775808,\n"
       "      \"size\": 9223372036854775807,\n"
       "      \"days\": 0,\n"
       "      \"error_message\": \"\"\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : cases) {
    // Compares the whole text, so key order, indentation and the lack of a final line break all
    // count.
    EXPECT_EQ(c.result.String(), c.want) << c.label;
  }
}

TEST(StatsResultDecodeTest, Table) {
  struct Case {
    const char* label;
    std::string xml;
    // Expected lists per wrapper. Blanks around a number are accepted, as in the Egress date of
    // the first case. In the second, Days is an unknown element, so the 9 is dropped, and the Item
    // directly under the root belongs to no list. In the third, two Egress wrappers join into one
    // list, and the empty Error element gives a present but empty text.
    std::vector<StatsData> storage, usage, addition, egress;
  } cases[] = {
      {"all four lists",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StatsLineResult>"
       "<Storage><Item><Date>20240101</Date><Size>1024</Size></Item>"
       "<Item><Date>20240102</Date><Size>1</Size></Item></Storage>"
       "<Usage><Item><Date>20240101</Date><Size>2048</Size><AddtionalDays>3</AddtionalDays>"
       "<Error>late &amp; partial</Error></Item></Usage>"
       "<Addition><Item><Size>-7</Size></Item></Addition>"
       "<Egress><Item><Date> 20240101 </Date><Size>0</Size></Item></Egress>"
       "</StatsLineResult>",
       {Entry(20240101, 1024), Entry(20240102, 1)},
       {Entry(20240101, 2048, 3, "late & partial")},
       {Entry(std::nullopt, -7)},
       {Entry(20240101, 0)}},
      {"missing and empty wrappers, unknown elements",
       "<StatsLineResult><Usage></Usage><Storage><Item><Date>1</Date><Size>2</Size><Days>9</Days>"
       "<Extra>x</Extra></Item><Other/></Storage><Item><Date>5</Date></Item></StatsLineResult>",
       {Entry(1, 2)},
       {},
       {},
       {}},
      {"namespaced elements, repeated wrapper",
       "<s:StatsLineResult xmlns:s=\"urn:x\"><s:Egress><s:Item><s:Date>1</s:Date></s:Item>"
       "</s:Egress><s:Egress><s:Item><s:Error/></s:Item></s:Egress></s:StatsLineResult>",
       {},
       {},
       {},
       {Entry(1, std::nullopt), Entry(std::nullopt, std::nullopt, std::nullopt, "")}},
      {"root only", "<StatsLineResult/>", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Result<StatsResult> r = Decode(c.xml);
    // Stops the test here, since the lists of a failed decode say nothing useful.
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error.message();
    // Compares field by field, as StatsData declares no equality operator. The sizes are compared
    // first, so the index stays within both lists.
    const auto same = [](const std::vector<StatsData>& got, const std::vector<StatsData>& want) {
      if (got.size() != want.size()) return false;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].Date != want[i].Date || got[i].Size != want[i].Size ||
            got[i].Days != want[i].Days || got[i].Error != want[i].Error) {
          return false;
        }
      }
      return true;
    };
    // The decoded result is printed as JSON on a mismatch, which shows all four lists at once.
    EXPECT_TRUE(same(r.value.Storage, c.storage)) << c.label << "\n" << r.value.String();
    EXPECT_TRUE(same(r.value.Usage, c.usage)) << c.label << "\n" << r.value.String();
    EXPECT_TRUE(same(r.value.Addition, c.addition)) << c.label << "\n" << r.value.String();
    EXPECT_TRUE(same(r.value.Egress, c.egress)) << c.label << "\n" << r.value.String();
  }
}

TEST(StatsResultDecodeTest, BadRepliesFail) {
  struct Case {
    const char* xml;
    // The exact message, naming the element and quoting its text. The value 9223372036854775808 is
    // one above the largest signed 64-bit number, so it is refused rather than wrapped. An empty
    // AddtionalDays is an error, although a missing one is merely absent.
    const char* error;
  } cases[] = {
      {"<ServiceCliConfigResult><Storage><Item><Date>1</Date></Item></Storage>"
       "</ServiceCliConfigResult>",
       "the root element is <ServiceCliConfigResult>, not <StatsLineResult>"},
      {"<Error><Code>InternalError</Code></Error>",
       "the root element is <Error>, not <StatsLineResult>"},
      {"<StatsLineResult><Storage><Item><Date>2024-01-01</Date></Item></Storage></StatsLineResult>",
       "element Date: \"2024-01-01\" is not a decimal integer"},
      {"<StatsLineResult><Usage><Item><Date>1</Date><Size>9223372036854775808</Size></Item></"
       "Usage></StatsLineResult>",
       "element Size: \"9223372036854775808\" is not a decimal integer"},
      {"<StatsLineResult><Egress><Item><AddtionalDays></AddtionalDays></Item></Egress></"
       "StatsLineResult>",
       "element AddtionalDays: \"\" is not a decimal integer"},
      {"<StatsLineResult><Addition><Item><Size>1.5</Size></Item></Addition></StatsLineResult>",
       "element Size: \"1.5\" is not a decimal integer"},
  };
  for (const auto& c : cases) {
    // The first two cases fail at the root, before their content is looked at, so the valid Date
    // in the first does not help.
    EXPECT_EQ(Decode(c.xml).error.message(), c.error) << c.xml;
  }
}

TEST(StatsInputTest, QueryAndRendering) {
  StatsInput in;
  // Unset fields leave no trace in either form, not even an empty parameter.
  EXPECT_TRUE(QueryOf(in).empty());
  EXPECT_EQ(GoString(in), "lumo.StatsInput{}");

  in.Stats = true;
  in.Line = true;
  // Empty but set, so both dates must still be sent and shown.
  in.Start = "";
  in.End = "";
  EXPECT_EQ(QueryOf(in),
            (QueryParams{{"end", ""}, {"line", "true"}, {"start", ""}, {"stats", "true"}}));
  EXPECT_EQ(GoString(in), "lumo.StatsInput{End: \"\", Line: true, Start: \"\", Stats: true}");

  // A set false is sent as line=false; it is not treated like an unset field.
  in.Line = false;
  in.Start = "2016-12-01";
  in.End = "a\"b\\";
  // The query holds the raw text, with its quote and backslash unescaped; encoding it for the URL
  // is not the task of QueryOf.
  EXPECT_EQ(QueryOf(in),
            (QueryParams{
                {"end", "a\"b\\"}, {"line", "false"}, {"start", "2016-12-01"}, {"stats", "true"}}));
  // The rendering, by contrast, escapes the same text: the quote and the backslash each gain a
  // backslash in front.
  EXPECT_EQ(
      GoString(in),
      "lumo.StatsInput{End: \"a\\\"b\\\\\", Line: false, Start: \"2016-12-01\", Stats: true}");
}

}  // namespace
}  // namespace lumo
