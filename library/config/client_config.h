// The client configuration (config.json), the credentials check and the
// per-run audit logger.
#ifndef LUMO_LIBRARY_CONFIG_CLIENT_CONFIG_H_
#define LUMO_LIBRARY_CONFIG_CLIENT_CONFIG_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "library/config/region_catalogue.h"
#include "platform/error.h"
#include "platform/log/logger.h"
#include "platform/rfc3339.h"

namespace lumo {

// The client configuration record and its file. Copies are independent.
class ClientConfig {
 public:
  std::string Endpoint = kDefaultRegionHost, Region = kDefaultRegion, Bucket, Auditlog;
  bool Debug = false;
  Timestamp CreatedAt, UpdatedAt;

  // Binds the record to dir/config.json (joined and cleaned).
  void WithLocalPath(std::string_view dir);
  // Loads the bound file over the record. ErrClientConfigPath when unbound; no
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
ClientConfig NewClientConfigWithLocalPath(std::string_view dir);

// File name of an audit log started at `when`, from its local time:
// "YYYY-MM-DDTHH-MM-SS.log".
std::string AuditLogName(std::chrono::system_clock::time_point when);

// No error when the shared credentials file exists (its content is not read),
// or when it is missing and may_be_missing (the keys are in the environment,
// or requests go unsigned); the guidance text with a sample when it is
// missing otherwise; any other status error, or a file that cannot be read,
// as it is.
Error EnsureCredentialsFile(std::string_view credentials_path, bool may_be_missing = false);

}  // namespace lumo

#endif  // LUMO_LIBRARY_CONFIG_CLIENT_CONFIG_H_
