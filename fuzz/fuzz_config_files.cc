// Fuzzes the config.json and global.json readers (Refresh), with a Flush round trip.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "platform/error.h"
#include "platform/rfc3339.h"

namespace lumo::fuzz {
namespace {

// ASCII letters alone are folded; other bytes, such as those of UTF-8 text, must match exactly.
// The sizes are compared first because the loop indexes b by the length of a.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // 'B' is 66, so adding 32 gives 98, which is 'b'; a character outside A to Z comes back
    // unchanged.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when text is a JSON object with a member whose name is key in any
// ASCII letter case.
bool MentionsKey(std::string_view text, std::string_view key) {
  // The last argument turns exceptions off, so malformed text yields a discarded value and counts
  // as mentioning nothing.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return true;
  }
  return false;
}

// Prints the same seven fields that SameValues compares, so the message of a failed comparison
// shows whichever one differs.
std::string Describe(const ClientConfig& c) {
  return "{endpoint " + Show(c.Endpoint) + ", region " + Show(c.Region) + ", bucket " +
         Show(c.Bucket) + ", auditlog " + Show(c.Auditlog) + ", debug " +
         (c.Debug ? "true" : "false") + ", created " + c.CreatedAt.FormatRfc3339Nano() +
         ", updated " + c.UpdatedAt.FormatRfc3339Nano() + "}";
}

// The bound file name is left out on purpose: a record bound to a directory has to compare equal
// to a default-constructed one.
bool SameValues(const ClientConfig& a, const ClientConfig& b) {
  return a.Endpoint == b.Endpoint && a.Region == b.Region && a.Bucket == b.Bucket &&
         a.Auditlog == b.Auditlog && a.Debug == b.Debug && a.CreatedAt == b.CreatedAt &&
         a.UpdatedAt == b.UpdatedAt;
}

// Regions are compared in order, entry by entry, so a reordered catalogue counts as different.
bool SameValues(const RegionCatalogue& a, const RegionCatalogue& b) {
  return a.Regions == b.Regions && a.CreatedAt == b.CreatedAt && a.UpdatedAt == b.UpdatedAt;
}

// dir must already hold text as its config.json, since Refresh reads the file and text serves only
// to look for the bucket key. On an accepted input the file is overwritten by Flush.
void CheckS3Config(const std::string& dir, std::string_view text) {
  ClientConfig config = NewClientConfigWithLocalPath(dir);
  const std::string bound = config.filename();
  config.Bucket = "bucket-in-force";  // a value a file without "bucket" must leave alone
  const Error err = config.Refresh();
  // Tested before the result is looked at, so it holds for accepted and rejected files alike.
  FUZZ_CHECK(config.filename() == bound, "Refresh changed the binding to " + config.filename());
  if (!err.ok()) {
    FUZZ_CHECK(!err.message().empty(), "config decode error without a text");
    FUZZ_CHECK(config.IsDefault(), "a rejected config.json left the record non-default");
    // The bucket set before Refresh must be gone as well: a rejected file resets the whole record
    // and keeps neither old values nor half-read ones.
    FUZZ_CHECK(SameValues(config, ClientConfig()),
               "a rejected config.json left " + Describe(config) + ", not the built-in values");
    return;
  }
  FUZZ_CHECK(!config.IsDefault(), "an accepted config.json left the record default");
  // A member spelled "BUCKET" counts as a mention too, so the old value is demanded only where no
  // spelling of the key could have replaced it.
  if (!MentionsKey(text, "bucket")) {
    FUZZ_CHECK(config.Bucket == "bucket-in-force",
               "a file without bucket changed it to " + Show(config.Bucket));
  }

  // What Flush writes reads back as the same record.
  ClientConfig saved = config;
  // Flush runs on the copy and the comparison below uses that copy afterwards, so a field that
  // Flush itself sets would not show up as a difference.
  const Error flushed = saved.Flush();
  FUZZ_CHECK(flushed.ok(), "Flush failed: " + flushed.message());
  // A fresh record is used so that the values compared come from the file and not from memory.
  ClientConfig back = NewClientConfigWithLocalPath(dir);
  const Error reread = back.Refresh();
  FUZZ_CHECK(reread.ok(), "the flushed config.json does not load: " + reread.message());
  FUZZ_CHECK(SameValues(back, saved),
             "flushed " + Describe(saved) + " but read back " + Describe(back));
}

// Rebuilds the expected answers directly from Regions and holds the query functions to them.
void CheckCatalogueQueries(const RegionCatalogue& config) {
  std::vector<std::string> names;
  for (const RegionData& region : config.Regions) {
    // Entries without a name are skipped; order and repeated names are kept, and AvailableRegions
    // must match both.
    if (region.Name) names.push_back(*region.Name);
  }
  FUZZ_CHECK(AvailableRegions(config) == names, "AvailableRegions differs from the named regions");
  for (const std::string& name : names) {
    const RegionCatalogue::HostLookup lookup = config.HostByRegion(name);
    FUZZ_CHECK(lookup.found || lookup.host.empty(), "a host for a region not found: " + Show(name));
    // The implication runs one way: a region that HasRegion reports needs a non-empty host, while
    // a named entry without a host may be unknown to HasRegion.
    if (config.HasRegion(name)) {
      FUZZ_CHECK(lookup.found && !lookup.host.empty(),
                 "HasRegion(" + Show(name) + ") but HostByRegion finds no usable host");
    }
  }
  // The leading control byte makes a clash with a name in the input unlikely. The loop below still
  // looks for one and gives up if it is there.
  const std::string absent = "\x01region-not-in-the-catalogue";
  for (const std::string& name : names) {
    if (name == absent) return;
  }
  FUZZ_CHECK(!config.HasRegion(absent), "HasRegion of an absent name");
  const RegionCatalogue::HostLookup fallback = config.HostByRegion(absent);
  // An unknown name falls back to the first entry, even one without a name. With an empty
  // catalogue, or a first entry that has no host, nothing may be found.
  const bool first_has_host = !config.Regions.empty() && config.Regions.front().Host.has_value();
  FUZZ_CHECK(fallback.found == first_has_host,
             "HostByRegion of an absent name ignored the first entry");
  if (first_has_host) {
    FUZZ_CHECK(fallback.host == *config.Regions.front().Host,
               "HostByRegion of an absent name gave " + Show(fallback.host));
  }
}

// Needs the input in global.json beforehand, and like CheckS3Config rewrites the file through
// Flush once it is accepted.
void CheckLumoConfig(const std::string& dir) {
  RegionCatalogue config = NewRegionCatalogueWithLocalPath(dir);
  const std::string bound = config.filename();
  // A marker entry that the built-in catalogue comparison would notice if a rejected file left it
  // behind.
  config.Regions.push_back({"region-in-force", std::nullopt});
  const Error err = config.Refresh();
  FUZZ_CHECK(config.filename() == bound, "Refresh changed the binding to " + config.filename());
  if (!err.ok()) {
    FUZZ_CHECK(!err.message().empty(), "catalogue decode error without a text");
    FUZZ_CHECK(SameValues(config, RegionCatalogue()),
               "a rejected global.json did not put the built-in catalogue back");
    return;
  }
  CheckCatalogueQueries(config);

  RegionCatalogue saved = config;
  const Error flushed = saved.Flush();
  FUZZ_CHECK(flushed.ok(), "Flush failed: " + flushed.message());
  RegionCatalogue back = NewRegionCatalogueWithLocalPath(dir);
  const Error reread = back.Refresh();
  FUZZ_CHECK(reread.ok(), "the flushed global.json does not load: " + reread.message());
  FUZZ_CHECK(SameValues(back, saved), "the flushed catalogue reads back otherwise");
}

}  // namespace
}  // namespace lumo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  const std::string_view text = AsText(data, size);
  ScratchDir& dir = ScratchDir::Get();
  // Both files get every input: the two decoders share the JSON reading.
  dir.Write("config.json", text);
  // Both files are written anew for each input, because the checks may have replaced the previous
  // contents with flushed ones.
  dir.Write("global.json", text);
  CheckS3Config(dir.path(), text);
  CheckLumoConfig(dir.path());
  return 0;
}
