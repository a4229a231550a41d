// The JSON files of the configuration: decoding their fields, writing them
// whole, and the messages of a file that cannot be decoded.
#ifndef LUMO_LIBRARY_CONFIG_CONFIG_FILE_H_
#define LUMO_LIBRARY_CONFIG_CONFIG_FILE_H_

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_text.h"
#include "platform/rfc3339.h"

namespace lumo::config_file {

using Json = nlohmann::ordered_json;

// Replaces the file whole: the text goes to a temporary file beside it that is
// renamed over it, so a failed or interrupted write leaves the previous file
// as it was. The file keeps its permission bits (a new one gets 0666 less the
// umask); a symbolic link is replaced at its target and stays a link.
Error WriteWholeFile(const std::string& path, std::string_view text);
// Parses text as a JSON object into *doc; the parser's message, or a type
// error, when it is not one.
Error ParseObject(const std::string& text, Json* doc);
// The members of obj whose key equals name without regard to case, in order.
std::vector<const Json*> Members(const Json& obj, std::string_view name);
// "<field>: want <want>, got <type>" for a value of the wrong JSON type.
Error TypeError(std::string_view field, std::string_view want, const Json& got);
// Each decodes the members named key into *out (the last one wins); a member
// of the wrong type is an error. Absent members leave *out as it is.
Error DecodeText(const Json& obj, std::string_view key, std::string* out);
Error DecodeBool(const Json& obj, std::string_view key, bool* out);
Error DecodeOptionalText(const Json& obj, std::string_view key, std::string_view label,
                         std::optional<std::string>* out);
Error DecodeTime(const Json& obj, std::string_view key, Timestamp* out);
// "decode <filename>: <message>".
Error DecodeError(const std::string& filename, const Error& err);
// Sets *updated_at to now, and *created_at too when it is zero.
void Stamp(Timestamp* created_at, Timestamp* updated_at);
// Writes the text, or null when it has none.
void OptionalText(JsonWriter& w, const std::optional<std::string>& value);

}  // namespace lumo::config_file

#endif  // LUMO_LIBRARY_CONFIG_CONFIG_FILE_H_
