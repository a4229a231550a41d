// The catalogue request's query and reply, and the sub-resource query form.
#include "library/subresources/catalogue_request.h"

namespace lumo {

// Turns optional input fields into query pairs and copies the regions of an XML reply into a list.
// An unset field and an empty one stay distinct in both directions.
void AddQueryParam(QueryParams& query, const char* name, const std::optional<std::string>& value) {
  if (value) query.emplace_back(name, *value);
}

void AddQueryParam(QueryParams& query, const char* name, std::optional<bool> value) {
  if (value) query.emplace_back(name, *value ? "true" : "false");
}

QueryParams QueryOf(const GlobalConfigInput& in) {
  QueryParams query;
  AddQueryParam(query, "globalConfig", in.GlobalConfig);
  return query;
}

Error CatalogueResult::DecodeXml(const s3::XmlElement& root) {
  if (Error err = s3::ExpectRoot(root, kCatalogueRoot)) return err;
  // Cleared only once the root is accepted, and needed because a result may be decoded into again;
  // otherwise old regions would precede the new ones.
  Regions.clear();
  for (const s3::XmlElement& region : root.Children("Regions")) {
    Regions.push_back(RegionData{region.ChildText("Name"), region.ChildText("Host")});
  }
  return Error();
}

}  // namespace lumo
