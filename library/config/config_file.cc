// Decoding and writing the JSON files of the configuration.
#include "library/config/config_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace lumo::config_file {
namespace {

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

}  // namespace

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

Error DecodeError(const std::string& filename, const Error& err) {
  return Error::New(fmt::format("decode {}: {}", filename, err.message()));
}

void Stamp(Timestamp* created_at, Timestamp* updated_at) {
  *updated_at = Timestamp::Now();
  if (created_at->IsZero()) *created_at = *updated_at;
}

void OptionalText(JsonWriter& w, const std::optional<std::string>& value) {
  if (value.has_value()) {
    w.String(*value);
  } else {
    w.Null();
  }
}

}  // namespace lumo::config_file
