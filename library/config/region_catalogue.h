// The region catalogue (global.json): the regions lumo serves and the host
// of each.
#ifndef LUMO_LIBRARY_CONFIG_REGION_CATALOGUE_H_
#define LUMO_LIBRARY_CONFIG_REGION_CATALOGUE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/rfc3339.h"

namespace lumo {

// Built-in region names and hosts; the first is also the built-in endpoint.
inline constexpr const char kDefaultRegion[] = "cn-east-1";
inline constexpr const char kDefaultRegionHost[] = "https://s3-cn-east-1.vessacloud.com";
inline constexpr const char kSecondRegion[] = "cn-north-1";
inline constexpr const char kSecondRegionHost[] = "https://s3-cn-north-1.vessacloud.com";

// One region of the catalogue; either part may be absent.
struct RegionData {
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  friend bool operator==(const RegionData&, const RegionData&) = default;
};

// The region catalogue and its file. Copies are independent.
class RegionCatalogue {
 public:
  std::vector<RegionData> Regions = {{kDefaultRegion, kDefaultRegionHost},
                                     {kSecondRegion, kSecondRegionHost}};
  Timestamp CreatedAt, UpdatedAt;

  // Binds the catalogue to dir/global.json (joined and cleaned).
  void WithLocalPath(std::string_view dir);
  // Loads the bound file over the catalogue. ErrRegionCataloguePath when unbound;
  // no error and no change when the file is missing; the read error when it
  // cannot be read; a decode error, with the built-in catalogue put back (the
  // binding kept), when its content is not a valid catalogue.
  Error Refresh();
  // Stamps UpdatedAt (and CreatedAt when zero) with the local time and
  // replaces the whole file. Returns the write error; the stamps stay either
  // way.
  Error Flush();

  // Result of HostByRegion.
  struct HostLookup {
    std::string host;
    bool found;
  };
  // The Host of the first region whose Name equals `name` byte for byte, or
  // else of the first region. found is false, and host empty, when that entry
  // has no Host or the catalogue is empty.
  HostLookup HostByRegion(std::string_view name) const;
  // True when the first entry whose Name equals `name` byte for byte has a
  // non-empty Host, so HostByRegion finds a usable host for it.
  bool HasRegion(std::string_view name) const;

  // The bound file path; empty when unbound.
  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
};

// The built-in catalogue bound to dir/global.json.
RegionCatalogue NewRegionCatalogueWithLocalPath(std::string_view dir);

// Region names in catalogue order; entries without a name are skipped.
std::vector<std::string> AvailableRegions(const RegionCatalogue& config);

}  // namespace lumo

#endif  // LUMO_LIBRARY_CONFIG_REGION_CATALOGUE_H_
