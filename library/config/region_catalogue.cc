// Loading and saving the region catalogue (global.json).
#include "library/config/region_catalogue.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "library/config/config_file.h"
#include "library/errors.h"
#include "platform/file_io.h"
#include "platform/path.h"

namespace lumo {
namespace {

using config_file::DecodeError;
using config_file::DecodeOptionalText;
using config_file::DecodeTime;
using config_file::Json;
using config_file::Members;
using config_file::OptionalText;
using config_file::ParseObject;
using config_file::Stamp;
using config_file::TypeError;
using config_file::WriteWholeFile;

// One "regions" value: null empties the list, an array replaces it.
Error DecodeRegionList(const Json& v, std::vector<RegionData>* regions) {
  // A null list is a real value and not the same as an absent member: it empties the catalogue
  // instead of keeping what was there. EncodeRegionCatalogue writes an empty list as null, so the
  // two round-trip.
  if (v.is_null()) {
    regions->clear();
    return {};
  }
  if (!v.is_array()) return TypeError("regions", "an array or null", v);
  // The entries gather in a local list that replaces *regions only at the end, so an error at a
  // later entry leaves the caller's list as it was.
  std::vector<RegionData> list;
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    RegionData region;
    // A null item passes both branches and is still appended, as an entry with neither name nor
    // host. So [null, {"name": "a"}] gives two entries, the first one blank.
    if (item.is_object()) {
      const std::string prefix = fmt::format("regions[{}].", i);
      if (Error err = DecodeOptionalText(item, "name", prefix + "name", &region.Name)) return err;
      if (Error err = DecodeOptionalText(item, "host", prefix + "host", &region.Host)) return err;
    } else if (!item.is_null()) {
      return TypeError(fmt::format("regions[{}]", i), "an object", item);
    }
    list.push_back(std::move(region));
  }
  *regions = std::move(list);
  return {};
}

Error DecodeRegions(const Json& doc, std::vector<RegionData>* regions) {
  // Without a "regions" member the loop does not run and the list stays. With several, each
  // replaces the list before it, so the last one wins.
  for (const Json* v : Members(doc, "regions")) {
    if (Error err = DecodeRegionList(*v, regions)) return err;
  }
  return {};
}

Error DecodeRegionCatalogue(const std::string& text, RegionCatalogue* config) {
  Json doc;
  if (Error err = ParseObject(text, &doc)) return err;
  // Decoding starts from a copy of the current values, so members absent from the file keep them,
  // and a failure halfway leaves *config untouched.
  RegionCatalogue next = *config;
  // The braced list runs all three decoders, left to right, before the loop looks at the first
  // result. When several fail, the error returned is the first in this order.
  for (Error err :
       {DecodeRegions(doc, &next.Regions), DecodeTime(doc, "created_at", &next.CreatedAt),
        DecodeTime(doc, "updated_at", &next.UpdatedAt)}) {
    if (err) return err;
  }
  *config = std::move(next);
  return {};
}

std::string EncodeRegionCatalogue(const RegionCatalogue& c) {
  JsonWriter w("    ");
  w.BeginObject().Key("regions");
  if (c.Regions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const RegionData& region : c.Regions) {
      w.BeginObject().Key("name");
      OptionalText(w, region.Name);
      w.Key("host");
      OptionalText(w, region.Host);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("created_at")
      .String(c.CreatedAt.FormatRfc3339Nano())
      .Key("updated_at")
      .String(c.UpdatedAt.FormatRfc3339Nano())
      .EndObject();
  return w.text();
}

}  // namespace

void RegionCatalogue::WithLocalPath(std::string_view dir) {
  filename_ = JoinPath(dir, "global.json");
}

Error RegionCatalogue::Refresh() {
  if (filename_.empty()) return ErrRegionCataloguePath;
  Result<std::string> file = ReadWholeFile(filename_);
  // This test has to come before the general one below, or a missing file would be returned as a
  // read error.
  if (file.error.sys_errno() == ENOENT) return {};  // no file: the values in force stay
  if (file.error) return file.error;
  if (Error err = DecodeRegionCatalogue(file.value, this)) {
    // Assigning a fresh catalogue also clears filename_, so the path is set aside first and put
    // back. Without that, a later Refresh would fail with ErrRegionCataloguePath.
    std::string filename = std::move(filename_);
    *this = RegionCatalogue();
    filename_ = std::move(filename);
    return DecodeError(filename_, err);
  }
  return {};
}

Error RegionCatalogue::Flush() {
  // Stamping comes before encoding so that the written text carries the new times.
  Stamp(&CreatedAt, &UpdatedAt);
  return WriteWholeFile(filename_, EncodeRegionCatalogue(*this));
}

RegionCatalogue::HostLookup RegionCatalogue::HostByRegion(std::string_view name) const {
  if (Regions.empty()) return {"", false};
  // The first entry is the fallback for an unknown name: with the built-in regions, "nowhere"
  // yields the host of cn-east-1 with found true. Callers that must tell the two apart ask
  // HasRegion.
  const RegionData* chosen = &Regions.front();
  for (const RegionData& region : Regions) {
    if (region.Name.has_value() && *region.Name == name) {
      chosen = &region;
      break;
    }
  }
  if (!chosen->Host.has_value()) return {"", false};
  return {*chosen->Host, true};
}

bool RegionCatalogue::HasRegion(std::string_view name) const {
  for (const RegionData& region : Regions) {
    if (region.Name.has_value() && *region.Name == name) {
      // The first entry of that name settles the answer; a later duplicate with a host is not
      // looked at.
      return region.Host.has_value() && !region.Host->empty();
    }
  }
  return false;
}

RegionCatalogue NewRegionCatalogueWithLocalPath(std::string_view dir) {
  RegionCatalogue config;
  config.WithLocalPath(dir);
  return config;
}

std::vector<std::string> AvailableRegions(const RegionCatalogue& config) {
  std::vector<std::string> names;
  for (const RegionData& region : config.Regions) {
    if (region.Name.has_value()) names.push_back(*region.Name);
  }
  return names;
}

}  // namespace lumo
