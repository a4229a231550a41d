// Tests of the catalogue request's query and reply decoding.
#include "library/subresources.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

// Compares the query of an unset input with that of an empty one, then parses sample replies and
// compares the regions found. The parser passes the root element to DecodeXml, whose error comes
// back through ParseXml, so one check covers both steps.
TEST(GlobalConfigInputTest, Query) {
  EXPECT_TRUE(QueryOf(GlobalConfigInput{}).empty());
  EXPECT_EQ(QueryOf(GlobalConfigInput{""}), (QueryParams{{"globalConfig", ""}}));
}

TEST(CatalogueResultTest, DecodesRegionsInOrder) {
  struct Case {
    const char* label;
    const char* xml;
    // Regions are expected in document order, with nullopt for a missing element and \"\" for an
    // empty one. Blanks around a name are kept, and &amp; arrives as a plain &.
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
      {"nested deeper and other root name",
       "<X><Wrap><Regions><Name>deep</Name></Regions></Wrap><Regions><Name>top</Name></Regions></"
       "X>",
       {{"top", std::nullopt}}},
      {"texts kept as sent",
       "<X><Regions><Name> a &amp; b </Name><Host><![CDATA[http://h/<x>]]></Host></Regions></X>",
       {{" a & b ", "http://h/<x>"}}},
  };
  for (const auto& c : cases) {
    CatalogueResult result;
    // Old content that decoding has to replace; were it only appended to, each case would show one
    // region too many.
    result.Regions = {{"stale", "http://stale"}};
    Error err =
        s3::ParseXml(c.xml, [&](const s3::XmlElement& root) { return result.DecodeXml(root); });
    EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
    EXPECT_EQ(result.Regions, c.want) << c.label;
  }
}

}  // namespace
}  // namespace lumo
