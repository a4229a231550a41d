// The line storage statistics request: its input, its reply record and the
// reply's JSON text form.
#ifndef LUMO_LIBRARY_SUBRESOURCES_STATS_REQUEST_H_
#define LUMO_LIBRARY_SUBRESOURCES_STATS_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/subresources/catalogue_request.h"
#include "platform/error.h"
#include "platform/s3/xml.h"

namespace lumo {

// Input of the statistics request; the stats command sets all four fields.
struct StatsInput {
  std::optional<bool> Stats, Line;
  std::optional<std::string> Start, End;
};

// The query of the statistics request: each set field by its lower-case name.
QueryParams QueryOf(const StatsInput& in);

// One-line rendering with the type name and the set fields in name order, for
// failure lines: lumo.StatsInput{End: "", Line: true, Start: "", Stats: true}.
std::string GoString(const StatsInput& in);

// One dated entry of a statistics list; every field may be absent.
struct StatsData {
  std::optional<int64_t> Date, Size, Days;
  std::optional<std::string> Error;
};

// The statistics reply. Decoded from a root <StatsLineResult> (any
// namespace; another root is an error and changes nothing) holding the
// optional wrappers "Storage", "Usage", "Addition" and "Egress" of "Item"
// elements with "Date", "Size", "AddtionalDays" (into Days) and "Error".
class StatsResult : public s3::XmlDecodable {
 public:
  std::vector<StatsData> Storage, Usage, Addition, Egress;

  // Replaces the lists with those of the reply; an error naming the element
  // when an integer element is not a signed 64-bit decimal.
  lumo::Error DecodeXml(const s3::XmlElement& root) override;

  // JSON indented by two spaces: the keys "storage", "usage", "addition",
  // "egress", each an array of entries or null when empty; each entry with
  // "date" and "size" (null when absent), then "days" and "error_message"
  // only when present; "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
  // No final line break.
  std::string String() const;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_SUBRESOURCES_STATS_REQUEST_H_
