// Tests of the catalogue request's query and reply decoding.
#include "library/subresources/catalogue_request.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

// Checks that an unset input differs from an empty one in the query, and that parsed XML replies
// end up as the expected region list. Each decoding case starts from a result that already holds a
// region, which shows whether decoding replaced the old content or left it alone. Replies pass
// through the real XML parser, so entities, CDATA and namespaces are covered as well.
TEST(GlobalConfigInputTest, Query) {
  EXPECT_TRUE(QueryOf(GlobalConfigInput{}).empty());
  EXPECT_EQ(QueryOf(GlobalConfigInput{""}), (QueryParams{{"globalConfig", ""}}));
}

TEST(CatalogueResultTest, DecodesRegionsInOrder) {
  struct Case {
    const char* label;
    const char* xml;
    // An absent element is expected as nullopt and an empty one as \"\": the region with only a
    // Host has no name, while z has an empty host. Regions inside Wrap are not direct children of
    // the root, so "deep" must not appear.
    std::vector<RegionData> want;
  } cases[] = {
      {"three regions",
       "<?xml version=\"1.0\"?>\n<ServiceCliConfigResult>"
       "<Regions><Name>cn-east-1</Name><Host>https://east</Host></Regions>"
       "<Regions><Host>https://hostonly</Host></Regions>"
       "<Regions><Name>z</Name><Host></Host><Extra>x</Extra></Regions>"
       "</ServiceCliConfigResult>",
       {{"cn-east-1", "https://east"}, {std::nullopt, "https://hostonly"}, {"z", ""}}},
      {"none", "<ServiceCliConfigResult><Other/></ServiceCliConfigResult>", {}},
      {"nested deeper",
       "<ServiceCliConfigResult><Wrap><Regions><Name>deep</Name></Regions></Wrap>"
       "<Regions><Name>top</Name></Regions></ServiceCliConfigResult>",
       {{"top", std::nullopt}}},
      {"texts kept as sent",
       "<ServiceCliConfigResult><Regions><Name> a &amp; b </Name>"
       "<Host><![CDATA[http://h/<x>]]></Host></Regions></ServiceCliConfigResult>",
       {{" a & b ", "http://h/<x>"}}},
      {"namespaced root",
       "<c:ServiceCliConfigResult xmlns:c=\"urn:c\"><c:Regions><c:Name>n</c:Name></c:Regions>"
       "</c:ServiceCliConfigResult>",
       {{"n", std::nullopt}}},
  };
  for (const auto& c : cases) {
    CatalogueResult result;
    // Must be gone afterwards, even in the case whose reply holds no regions.
    result.Regions = {{"stale", "http://stale"}};
    // The root is handed to the callback while parsing runs, and the callback's error is expected
    // back as the result of ParseXml.
    Error err =
        s3::ParseXml(c.xml, [&](const s3::XmlElement& root) { return result.DecodeXml(root); });
    EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
    EXPECT_EQ(result.Regions, c.want) << c.label;
  }
}

// A reply to another request is refused and leaves the previous regions.
TEST(CatalogueResultTest, OtherRootsAreErrors) {
  struct Case {
    const char* xml;
    // The full message, which names both the root found and the root wanted. The StatsLineResult
    // case holds a well-formed Regions element, so it is the root alone that gets it refused.
    const char* want;
  } cases[] = {
      {"<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Buckets>"
       "<Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>",
       "the root element is <ListAllMyBucketsResult>, not <ServiceCliConfigResult>"},
      {"<StatsLineResult><Regions><Name>r</Name></Regions></StatsLineResult>",
       "the root element is <StatsLineResult>, not <ServiceCliConfigResult>"},
      {"<Error><Code>InternalError</Code></Error>",
       "the root element is <Error>, not <ServiceCliConfigResult>"},
  };
  for (const auto& c : cases) {
    CatalogueResult result;
    result.Regions = {{"kept", "http://kept"}};
    Error err =
        s3::ParseXml(c.xml, [&](const s3::XmlElement& root) { return result.DecodeXml(root); });
    EXPECT_EQ(err.message(), c.want) << c.xml;
    // The region set beforehand must survive, which holds only if the root is checked before the
    // list is cleared.
    EXPECT_EQ(result.Regions, (std::vector<RegionData>{{"kept", "http://kept"}})) << c.xml;
  }
}

}  // namespace
}  // namespace lumo
