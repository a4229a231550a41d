// Loading and saving the client configuration and the region catalogue, the
// credentials check and the audit logger.
#include "library/config/client_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/path.h"
#include "platform/text.h"

namespace lumo {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kCredentialsSample[] =
    "[default]\n"
    "aws_access_key_id = <VESSA-ACCESS-KEY>\n"
    "aws_secret_access_key = <VESSA-SECRET-KEY>";

// Replaces the file whole: the text goes to a temporary file beside it that is
// renamed over it, so a failed or interrupted write leaves the previous file
// as it was. The file keeps its permission bits (a new one gets 0666 less the
// umask); a symbolic link is replaced at its target and stays a link.
Error WriteWholeFile(const std::string& path, std::string_view text) {
  Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(path);
  if (file.error) return file.error;
  if (Error err = file.value->Write(text)) return err;
  return file.value->Commit();
}

// Collects the parser's message for a text that failed to parse.
class ParseErrorCapture : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
  std::string message;
};

// The parser's own description of why the text is not JSON, without the
// library's "[json.exception...]" tag.
std::string ParseErrorText(std::string_view text) {
  ParseErrorCapture capture;
  Json::sax_parse(text, &capture);
  std::string message = capture.message.empty() ? "invalid JSON" : capture.message;
  if (message.rfind("[json.exception.", 0) == 0) {
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// The members of obj that a field named `name` takes: every key equal to the
// name ignoring ASCII letter case, in file order. Each is applied in turn, so
// the last one that sets a value wins.
std::vector<const Json*> Members(const Json& obj, std::string_view name) {
  std::vector<const Json*> found;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualsIgnoreAsciiCase(it.key(), name)) found.push_back(&it.value());
  }
  return found;
}

Error TypeError(std::string_view field, std::string_view want, const Json& got) {
  return Error::New(fmt::format("{}: expected {}, got {}", field, want, got.type_name()));
}

// A text field: absent or null keeps the value in force.
Error DecodeText(const Json& obj, std::string_view key, std::string* out) {
  for (const Json* v : Members(obj, key)) {
    if (v->is_null()) continue;
    if (!v->is_string()) return TypeError(key, "a string", *v);
    *out = v->get<std::string>();
  }
  return {};
}

// A boolean field: absent or null keeps the value in force.
Error DecodeBool(const Json& obj, std::string_view key, bool* out) {
  for (const Json* v : Members(obj, key)) {
    if (v->is_null()) continue;
    if (!v->is_boolean()) return TypeError(key, "true or false", *v);
    *out = v->get<bool>();
  }
  return {};
}

// An optional text field: absent keeps the value, null clears it.
Error DecodeOptionalText(const Json& obj, std::string_view key, std::string_view label,
                         std::optional<std::string>* out) {
  for (const Json* v : Members(obj, key)) {
    if (v->is_null()) {
      out->reset();
    } else if (v->is_string()) {
      *out = v->get<std::string>();
    } else {
      return TypeError(label, "a string or null", *v);
    }
  }
  return {};
}

// A time field: absent keeps the value; anything but an RFC 3339 string fails.
Error DecodeTime(const Json& obj, std::string_view key, Timestamp* out) {
  for (const Json* v : Members(obj, key)) {
    if (!v->is_string()) return TypeError(key, "an RFC 3339 time string", *v);
    Result<Timestamp> parsed = ParseRfc3339(v->get<std::string>());
    if (!parsed.ok()) return Error::New(fmt::format("{}: {}", key, parsed.error.message()));
    *out = parsed.value;
  }
  return {};
}

// Parses the text and checks that it is one JSON object.
Error ParseObject(const std::string& text, Json* doc) {
  *doc = Json::parse(text, nullptr, false);
  if (doc->is_discarded()) return Error::New(ParseErrorText(text));
  if (!doc->is_object()) return TypeError("top level", "an object", *doc);
  return {};
}

Error DecodeS3Config(const std::string& text, S3Config* config) {
  Json doc;
  if (Error err = ParseObject(text, &doc)) return err;
  S3Config next = *config;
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

// One "regions" value: null empties the list, an array replaces it.
Error DecodeRegionList(const Json& v, std::vector<RegionData>* regions) {
  if (v.is_null()) {
    regions->clear();
    return {};
  }
  if (!v.is_array()) return TypeError("regions", "an array or null", v);
  std::vector<RegionData> list;
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    RegionData region;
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
  for (const Json* v : Members(doc, "regions")) {
    if (Error err = DecodeRegionList(*v, regions)) return err;
  }
  return {};
}

Error DecodeLumoConfig(const std::string& text, LumoConfig* config) {
  Json doc;
  if (Error err = ParseObject(text, &doc)) return err;
  LumoConfig next = *config;
  for (Error err :
       {DecodeRegions(doc, &next.Regions), DecodeTime(doc, "created_at", &next.CreatedAt),
        DecodeTime(doc, "updated_at", &next.UpdatedAt)}) {
    if (err) return err;
  }
  *config = std::move(next);
  return {};
}

Error DecodeError(const std::string& filename, const Error& err) {
  return Error::New(fmt::format("decode {}: {}", filename, err.message()));
}

void Stamp(Timestamp* created_at, Timestamp* updated_at) {
  *updated_at = Timestamp::Now();
  if (created_at->IsZero()) *created_at = *updated_at;
}

std::string EncodeS3Config(const S3Config& c) {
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

void OptionalText(JsonWriter& w, const std::optional<std::string>& value) {
  if (value.has_value()) {
    w.String(*value);
  } else {
    w.Null();
  }
}

std::string EncodeLumoConfig(const LumoConfig& c) {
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

void S3Config::WithLocalPath(std::string_view dir) { filename_ = JoinPath(dir, "config.json"); }

Error S3Config::Refresh() {
  if (filename_.empty()) return ErrS3ConfigPath;
  Result<std::string> file = ReadWholeFile(filename_);
  if (file.error.sys_errno() == ENOENT) return {};  // no file: the values in force stay
  if (file.error) return file.error;
  if (Error err = DecodeS3Config(file.value, this)) {
    std::string filename = std::move(filename_);
    *this = S3Config();
    filename_ = std::move(filename);
    return DecodeError(filename_, err);
  }
  is_default_ = false;
  return {};
}

Error S3Config::Flush() {
  Stamp(&CreatedAt, &UpdatedAt);
  return WriteWholeFile(filename_, EncodeS3Config(*this));
}

std::string AuditLogName(std::chrono::system_clock::time_point when) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.log", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Result<std::unique_ptr<log::Logger>> S3Config::NewAuditLogger() const {
  const bool discard = Auditlog.empty();
  Result<std::unique_ptr<log::Logger>> opened = log::Logger::Open(
      discard ? "null" : JoinPath(Auditlog, AuditLogName(std::chrono::system_clock::now())));
  if (!opened.ok()) return opened;
  if (discard) {
    if (Error err = opened.value->SetLevel("panic")) return err;
  }
  opened.value->SetFlags(log::kDate | log::kTime);
  opened.value->SetColor(false);
  return opened;
}

S3Config NewS3ConfigWithLocalPath(std::string_view dir) {
  S3Config config;
  config.WithLocalPath(dir);
  return config;
}

void LumoConfig::WithLocalPath(std::string_view dir) { filename_ = JoinPath(dir, "global.json"); }

Error LumoConfig::Refresh() {
  if (filename_.empty()) return ErrLumoConfigPath;
  Result<std::string> file = ReadWholeFile(filename_);
  if (file.error.sys_errno() == ENOENT) return {};  // no file: the values in force stay
  if (file.error) return file.error;
  if (Error err = DecodeLumoConfig(file.value, this)) {
    std::string filename = std::move(filename_);
    *this = LumoConfig();
    filename_ = std::move(filename);
    return DecodeError(filename_, err);
  }
  return {};
}

Error LumoConfig::Flush() {
  Stamp(&CreatedAt, &UpdatedAt);
  return WriteWholeFile(filename_, EncodeLumoConfig(*this));
}

LumoConfig::HostLookup LumoConfig::HostByRegion(std::string_view name) const {
  if (Regions.empty()) return {"", false};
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

bool LumoConfig::HasRegion(std::string_view name) const {
  for (const RegionData& region : Regions) {
    if (region.Name.has_value() && *region.Name == name) {
      return region.Host.has_value() && !region.Host->empty();
    }
  }
  return false;
}

LumoConfig NewLumoConfigWithLocalPath(std::string_view dir) {
  LumoConfig config;
  config.WithLocalPath(dir);
  return config;
}

Error EnsureS3Credentions(std::string_view credentials_path) {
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
  return Error::New(fmt::format(
      "Please ensure that you've configured s3 credentials in {}!\nThe credentials config might "
      "look like:\n\n{}",
      path, kCredentialsSample));
}

std::vector<std::string> AvailableRegions(const LumoConfig& config) {
  std::vector<std::string> names;
  for (const RegionData& region : config.Regions) {
    if (region.Name.has_value()) names.push_back(*region.Name);
  }
  return names;
}

}  // namespace lumo
