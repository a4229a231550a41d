// Finding the S3 credentials: environment variables, then the shared credentials file.
#ifndef LUMO_PLATFORM_S3_CREDENTIALS_H_
#define LUMO_PLATFORM_S3_CREDENTIALS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/signer.h"

namespace lumo::s3 {

// Reads an environment variable: its value, or nullopt when unset.
using EnvGetter = std::function<std::optional<std::string>(const char*)>;

// The credentials from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (plus
// AWS_SESSION_TOKEN) when both are non-empty; otherwise from the shared
// credentials file AWS_SHARED_CREDENTIALS_FILE (a leading "~" is HOME), else
// default_file, profile AWS_PROFILE or "default". An empty variable counts as
// unset. Fails with a readable text when only one of the two key variables is
// set, the file cannot be read, the profile is absent, or the profile lacks a
// non-empty aws_access_key_id or aws_secret_access_key. A key, secret or
// token in use that holds a control character (a byte below 0x20, or DEL)
// fails with the code kCredentialControlCharacter and a text that names the
// variable, or the file, line and name, never the value: it would go into
// request headers, where a line break starts a header of its own.
Result<Credentials> LoadCredentials(const EnvGetter& getenv, const std::string& default_file);

// The code of the error for credentials that hold a control character.
inline constexpr std::string_view kCredentialControlCharacter = "InvalidCredentials";

// The start-up check of the credentials LoadCredentials would find: their
// refusal for a control character, or success (credentials that are missing
// or incomplete are reported by the first request that needs them).
Error CheckCredentialText(const EnvGetter& getenv, const std::string& default_file);

// The process environment as an EnvGetter.
std::optional<std::string> ProcessEnv(const char* name);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_CREDENTIALS_H_
