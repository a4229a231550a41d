// The region catalogue request on the service root: its input, query and
// reply decoding, and the query form shared with the statistics request.
#ifndef LUMO_LIBRARY_SUBRESOURCES_CATALOGUE_REQUEST_H_
#define LUMO_LIBRARY_SUBRESOURCES_CATALOGUE_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "platform/error.h"
#include "platform/s3/xml.h"

namespace lumo {

// Query parameters of a sub-resource request, as (name, value) pairs; the
// client sends them sorted by name.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Adds name=value for a set text (name= alone for an empty one) and
// name=true/false for a set boolean; an unset field adds nothing.
void AddQueryParam(QueryParams& query, const char* name, const std::optional<std::string>& value);
void AddQueryParam(QueryParams& query, const char* name, std::optional<bool> value);

// The root elements of the catalogue and statistics replies (any namespace).
// A reply with another root answers some other request and is an error.
inline constexpr std::string_view kCatalogueRoot = "ServiceCliConfigResult";
inline constexpr std::string_view kStatsRoot = "StatsLineResult";

// Input of the catalogue request; the program always sets GlobalConfig to "".
struct GlobalConfigInput {
  std::optional<std::string> GlobalConfig;
};

// The query of the catalogue request: "globalConfig" when set.
QueryParams QueryOf(const GlobalConfigInput& in);

// The catalogue reply: every "Regions" element directly under the root
// <ServiceCliConfigResult>, in document order, each with its optional "Name"
// and "Host" texts. No "Regions" element gives an empty list.
class CatalogueResult : public s3::XmlDecodable {
 public:
  std::vector<RegionData> Regions;

  // Replaces Regions with those of the reply; an error, Regions untouched,
  // when the root is not kCatalogueRoot.
  Error DecodeXml(const s3::XmlElement& root) override;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_SUBRESOURCES_CATALOGUE_REQUEST_H_
