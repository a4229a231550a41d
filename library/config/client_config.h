// The client configuration (config.json), the region catalogue
// (global.json), the credentials check and the per-run audit logger.
#ifndef LUMO_LIBRARY_CONFIG_CLIENT_CONFIG_H_
#define LUMO_LIBRARY_CONFIG_CLIENT_CONFIG_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/errors.h"
#include "platform/error.h"
#include "platform/log/logger.h"
#include "platform/rfc3339.h"

namespace lumo {

// One region of the catalogue; either part may be absent.
struct RegionData {
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  friend bool operator==(const RegionData&, const RegionData&) = default;
};

// The client configuration record and its file. Copies are independent.
class S3Config {
 public:
  std::string Endpoint = kDefaultRegionHost, Region = kDefaultRegion, Bucket, Auditlog;
  bool Debug = false;
  Timestamp CreatedAt, UpdatedAt;

  // Binds the record to dir/config.json (joined and cleaned).
  void WithLocalPath(std::string_view dir);
  // Loads the bound file over the record. ErrS3ConfigPath when unbound; no
  // error and no change when the file is missing; the read error when it
  // cannot be read; a decode error, with the built-in values put back (the
  // binding kept), when its content is not a valid configuration. On success
  // the record is no longer the default one.
  Error Refresh();
  // True while no file has been read into the record.
  bool IsDefault() const { return is_default_; }
  // Stamps UpdatedAt (and CreatedAt when zero) with the local time and writes
  // the whole file in one write (truncating it; the directory is not made).
  // Returns the open or write error; the stamps stay either way.
  Error Flush();
  // The bound file path; empty when unbound.
  const std::string& filename() const { return filename_; }

  // The audit logger of one copy run: with no Auditlog, a logger on the null
  // device with threshold "panic"; otherwise one appending to
  // Auditlog/AuditLogName(now). Header flags 3, colour off. The error is the
  // logger's open error as it is.
  Result<std::unique_ptr<log::Logger>> NewAuditLogger() const;

 private:
  std::string filename_;
  bool is_default_ = true;
};

// The built-in configuration bound to dir/config.json.
S3Config NewS3ConfigWithLocalPath(std::string_view dir);

// File name of an audit log started at `when`, from its local time:
// "YYYY-MM-DDTHH-MM-SS.log".
std::string AuditLogName(std::chrono::system_clock::time_point when);

// The region catalogue and its file. Copies are independent.
class LumoConfig {
 public:
  std::vector<RegionData> Regions = {{kDefaultRegion, kDefaultRegionHost},
                                     {kSecondRegion, kSecondRegionHost}};
  Timestamp CreatedAt, UpdatedAt;

  // Binds the catalogue to dir/global.json (joined and cleaned).
  void WithLocalPath(std::string_view dir);
  // Loads the bound file over the catalogue. ErrLumoConfigPath when unbound;
  // no error and no change when the file is missing; the read error when it
  // cannot be read; a decode error, with the built-in catalogue put back (the
  // binding kept), when its content is not a valid catalogue.
  Error Refresh();
  // As S3Config::Flush, for global.json.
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
LumoConfig NewLumoConfigWithLocalPath(std::string_view dir);

// No error when the shared credentials file exists (its content is not read);
// the guidance text with a sample when it is missing; any other status error
// as it is.
Error EnsureS3Credentions(std::string_view credentials_path);

// Region names in catalogue order; entries without a name are skipped.
std::vector<std::string> AvailableRegions(const LumoConfig& config);

}  // namespace lumo

#endif  // LUMO_LIBRARY_CONFIG_CLIENT_CONFIG_H_
