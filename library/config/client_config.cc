// Loading and saving the client configuration, the credentials check and the
// audit logger.
#include "library/config/client_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "library/config/config_file.h"
#include "library/errors.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/text.h"

namespace lumo {
namespace {

using config_file::DecodeBool;
using config_file::DecodeError;
using config_file::DecodeText;
using config_file::DecodeTime;
using config_file::Json;
using config_file::ParseObject;
using config_file::Stamp;
using config_file::WriteWholeFile;

// Loads config.json into a ClientConfig, writes it back, opens the audit logger the configuration
// asks for, and checks that the credentials file is present. WithLocalPath has to set the file
// name before Refresh, which otherwise returns ErrClientConfigPath. Decoding and encoding use the
// same seven keys, so a new setting must be added to both or a Flush will drop it from the file.
constexpr char kCredentialsSample[] =
    "[default]\n"
    "aws_access_key_id = <VESSA-ACCESS-KEY>\n"
    "aws_secret_access_key = <VESSA-SECRET-KEY>";

Error DecodeClientConfig(const std::string& text, ClientConfig* config) {
  Json doc;
  if (Error err = ParseObject(text, &doc)) return err;
  // Decoding works on a copy, so a bad field leaves the caller's object untouched. The copy also
  // carries over members that are not in the JSON, such as the file name.
  ClientConfig next = *config;
  // The braced list runs all the decoders before the loop starts; the first error in list order is
  // the one returned.
  for (Error err :
       {DecodeText(doc, "endpoint", &next.Endpoint), DecodeText(doc, "region", &next.Region),
        DecodeText(doc, "bucket", &next.Bucket), DecodeText(doc, "auditlog", &next.Auditlog),
        DecodeBool(doc, "debug", &next.Debug), DecodeTime(doc, "created_at", &next.CreatedAt),
        DecodeTime(doc, "updated_at", &next.UpdatedAt)}) {
    if (err) return err;
  }
  *config = std::move(next);
  return {};
}

std::string EncodeClientConfig(const ClientConfig& c) {
  JsonWriter w("    ");
  w.BeginObject()
      .Key("endpoint")
      .String(c.Endpoint)
      .Key("region")
      .String(c.Region)
      .Key("bucket")
      .String(c.Bucket)
      .Key("auditlog")
      .String(c.Auditlog)
      .Key("debug")
      .Bool(c.Debug)
      .Key("created_at")
      .String(c.CreatedAt.FormatRfc3339Nano())
      .Key("updated_at")
      .String(c.UpdatedAt.FormatRfc3339Nano())
      .EndObject();
  return w.text();
}

}  // namespace

void ClientConfig::WithLocalPath(std::string_view dir) { filename_ = JoinPath(dir, "config.json"); }

Error ClientConfig::Refresh() {
  if (filename_.empty()) return ErrClientConfigPath;
  Result<std::string> file = ReadWholeFile(filename_);
  // Tested before the general error check, because a missing file counts as success and leaves
  // is_default_ unchanged.
  if (file.error.sys_errno() == ENOENT) return {};  // no file: the values in force stay
  if (file.error) return file.error;
  if (Error err = DecodeClientConfig(file.value, this)) {
    // A file that cannot be decoded resets every setting to its default. The file name is set
    // aside first, since the assignment would clear it and both the error below and a later Flush
    // need it.
    std::string filename = std::move(filename_);
    *this = ClientConfig();
    filename_ = std::move(filename);
    return DecodeError(filename_, err);
  }
  is_default_ = false;
  return {};
}

Error ClientConfig::Flush() {
  // Stamping comes first because the encoded text includes both times.
  Stamp(&CreatedAt, &UpdatedAt);
  return WriteWholeFile(filename_, EncodeClientConfig(*this));
}

// Names the log after local time, to the second: 5 March 2024, 14:07:09 gives
// "2024-03-05T14-07-09.log". tm_year counts from 1900 and tm_mon from 0, hence the two additions.
// Two calls within the same second give the same name.
std::string AuditLogName(std::chrono::system_clock::time_point when) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.log", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Result<std::unique_ptr<log::Logger>> ClientConfig::NewAuditLogger() const {
  const bool discard = Auditlog.empty();
  Result<std::unique_ptr<log::Logger>> opened = log::Logger::Open(
      discard ? "null" : JoinPath(Auditlog, AuditLogName(std::chrono::system_clock::now())));
  if (!opened.ok()) return opened;
  // With no audit directory the caller still gets a logger, so it need not treat that case apart;
  // the level is raised to panic to drop lesser messages.
  if (discard) {
    if (Error err = opened.value->SetLevel("panic")) return err;
  }
  opened.value->SetFlags(log::kDate | log::kTime);
  opened.value->SetColor(false);
  return opened;
}

ClientConfig NewClientConfigWithLocalPath(std::string_view dir) {
  ClientConfig config;
  config.WithLocalPath(dir);
  return config;
}

Error EnsureCredentialsFile(std::string_view credentials_path, bool may_be_missing) {
  const std::string path(credentials_path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    // Refused here, at start-up, rather than at the first request.
    if (std::string why = UnreadableSettingsFile(st); !why.empty()) {
      return Error::New(fmt::format("read {}: {}", path, why));
    }
    return {};
  }
  const int err = errno;
  if (err != ENOENT) return Error::FromErrno("stat", path, err);
  if (may_be_missing) return {};
  return Error::New(fmt::format(
      "Please ensure that you've configured s3 credentials in {}!\nThe credentials config might "
      "look like:\n\n{}",
      path, kCredentialsSample));
}

}  // namespace lumo
