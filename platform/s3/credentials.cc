// Credentials from the environment or from the INI-style shared credentials file.
#include "platform/s3/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/file_io.h"
#include "platform/text.h"

namespace lumo::s3 {
namespace {

constexpr const char* kKeyIdVar = "AWS_ACCESS_KEY_ID";
constexpr const char* kSecretVar = "AWS_SECRET_ACCESS_KEY";
constexpr const char* kTokenVar = "AWS_SESSION_TOKEN";

// The variable's value, or "" when unset.
std::string Get(const EnvGetter& getenv, const char* name) {
  std::optional<std::string> v = getenv(name);
  return v ? *v : std::string();
}

// Whether text holds a byte below 0x20 or DEL. Credentials go into request
// headers, where a line break would end the header and start another.
bool HasControlByte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// The error for a credential that holds a control character; where names the
// variable or the file and line. The value itself is never shown.
Error ControlCharacterError(const std::string& where, std::string_view name) {
  return Error::WithCode(fmt::format("{}: {} holds a control character; credentials must be "
                                     "printable text",
                                     where, name),
                         std::string(kCredentialControlCharacter), 0);
}

// A value of a profile and the line of the file it was read from.
struct ProfileValue {
  std::string text;
  int line = 0;
};

// The key = value pairs of one [profile] section (keys lowercased), or
// nullopt when the file has no such section. Comment lines start with "#" or
// ";"; lines that are neither a section, a comment nor key = value are
// skipped. A section given twice is read as one. Lines end at a line feed;
// white space around names and values, a carriage return of CR LF files
// included, is not part of them.
std::optional<std::map<std::string, ProfileValue>> ParseProfile(std::string_view text,
                                                                std::string_view profile) {
  std::optional<std::map<std::string, ProfileValue>> found;
  bool in_profile = false;
  for (int number = 1; !text.empty(); ++number) {
    const size_t eol = text.find('\n');
    std::string_view line = TrimAsciiSpace(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      in_profile = TrimAsciiSpace(line.substr(1, line.size() - 2)) == profile;
      if (in_profile && !found) found.emplace();
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_profile || eq == std::string_view::npos) continue;
    (*found)[AsciiLower(TrimAsciiSpace(line.substr(0, eq)))] =
        ProfileValue{std::string(TrimAsciiSpace(line.substr(eq + 1))), number};
  }
  return found;
}

// HOME in place of a leading "~" ("~" or "~/..."); other paths as given.
std::string ExpandHome(const EnvGetter& getenv, const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const std::string home = Get(getenv, "HOME");
  return home.empty() ? path : home + path.substr(1);
}

}  // namespace

Result<Credentials> LoadCredentials(const EnvGetter& getenv, const std::string& default_file) {
  Result<Credentials> r;
  const std::string env_id = Get(getenv, kKeyIdVar);
  const std::string env_secret = Get(getenv, kSecretVar);
  if (!env_id.empty() && !env_secret.empty()) {
    r.value = {env_id, env_secret, Get(getenv, kTokenVar)};
    for (const auto& [name, value] : {std::pair{kKeyIdVar, &r.value.access_key_id},
                                      std::pair{kSecretVar, &r.value.secret_access_key},
                                      std::pair{kTokenVar, &r.value.session_token}}) {
      if (HasControlByte(*value)) {
        r.error = ControlCharacterError("the environment", name);
        r.value = {};
        return r;
      }
    }
    return r;
  }
  if (!env_id.empty() || !env_secret.empty()) {
    const char* set = env_id.empty() ? kSecretVar : kKeyIdVar;
    const char* unset = env_id.empty() ? kKeyIdVar : kSecretVar;
    r.error = Error::New(fmt::format("{} is set but {} is empty or unset", set, unset));
    return r;
  }

  std::string path = Get(getenv, "AWS_SHARED_CREDENTIALS_FILE");
  path = path.empty() ? default_file : ExpandHome(getenv, path);
  std::string profile = Get(getenv, "AWS_PROFILE");
  if (profile.empty()) profile = "default";

  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    // A file refused for what it is (not a regular file, too large) has no errno.
    r.error = text.error.sys_errno() != 0
                  ? Error::FromErrno("cannot read the shared credentials file", path,
                                     text.error.sys_errno())
                  : Error::New("cannot read the shared credentials file " + path + ": " +
                               text.error.message());
    return r;
  }
  const auto values = ParseProfile(text.value, profile);
  if (!values) {
    r.error = Error::New(
        fmt::format("profile \"{}\" not found in the shared credentials file {}", profile, path));
    return r;
  }
  for (const char* key : {"aws_access_key_id", "aws_secret_access_key", "aws_session_token"}) {
    const auto it = values->find(key);
    if (it != values->end() && HasControlByte(it->second.text)) {
      r.error = ControlCharacterError(
          fmt::format("the shared credentials file {}, line {}", path, it->second.line), key);
      return r;
    }
  }
  const auto value_of = [&](const char* key) {
    const auto it = values->find(key);
    return it == values->end() ? std::string() : it->second.text;
  };
  r.value = {value_of("aws_access_key_id"), value_of("aws_secret_access_key"),
             value_of("aws_session_token")};
  for (const auto& [key, value] :
       {std::pair{"aws_access_key_id", &r.value.access_key_id},
        std::pair{"aws_secret_access_key", &r.value.secret_access_key}}) {
    if (value->empty()) {
      r.error = Error::New(
          fmt::format("profile \"{}\" in the shared credentials file {} has no value for {}",
                      profile, path, key));
      r.value = {};
      return r;
    }
  }
  return r;
}

Error CheckCredentialText(const EnvGetter& getenv, const std::string& default_file) {
  Result<Credentials> loaded = LoadCredentials(getenv, default_file);
  if (loaded.error.code() == kCredentialControlCharacter) return loaded.error;
  return Error();
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace lumo::s3
