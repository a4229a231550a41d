// Fuzzes the shared credentials file reader (LoadCredentials), profile taken from the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/error.h"
#include "platform/s3/credentials.h"
#include "platform/s3/signer.h"

namespace lumo::fuzz {
namespace {

// Loads the credentials of profile (nullopt: AWS_PROFILE unset) from the
// shared credentials file `file`, with no key variables set.
Result<s3::Credentials> Load(const std::string& file, const std::optional<std::string>& profile) {
  const s3::EnvGetter env = [&](const char* name) -> std::optional<std::string> {
    const std::string_view n = name;
    if (n == "AWS_SHARED_CREDENTIALS_FILE") return file;
    if (n == "AWS_PROFILE") return profile;
    return std::nullopt;
  };
  return s3::LoadCredentials(env, "/nonexistent/default-credentials-file");
}

bool Same(const Result<s3::Credentials>& a, const Result<s3::Credentials>& b) {
  return a.ok() == b.ok() && a.value.access_key_id == b.value.access_key_id &&
         a.value.secret_access_key == b.value.secret_access_key &&
         a.value.session_token == b.value.session_token;
}

std::string Describe(const Result<s3::Credentials>& r) {
  if (!r.ok()) return "error " + Show(r.error.message());
  return "{" + Show(r.value.access_key_id) + ", " + Show(r.value.secret_access_key) + ", " +
         Show(r.value.session_token) + "}";
}

}  // namespace
}  // namespace lumo::fuzz

// The input is the file; when it holds a NUL byte, the text before the first
// one is the profile name (an empty one reads as unset) and the rest the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  std::string_view text = AsText(data, size);
  std::optional<std::string> profile;
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    profile = std::string(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  ScratchDir& dir = ScratchDir::Get();
  dir.Write("credentials", text);
  const lumo::Result<lumo::s3::Credentials> r = Load(dir.File("credentials"), profile);
  if (r.ok()) {
    FUZZ_CHECK(!r.value.access_key_id.empty() && !r.value.secret_access_key.empty(),
               "credentials with an empty key: " + Describe(r));
    // A value is one line of the file.
    for (const std::string* v :
         {&r.value.access_key_id, &r.value.secret_access_key, &r.value.session_token}) {
      FUZZ_CHECK(v->find('\n') == std::string::npos, "a value spans lines: " + Describe(r));
    }
  } else {
    FUZZ_CHECK(!r.error.message().empty(), "a credentials error without a text");
  }

  // A comment line in front changes nothing.
  dir.Write("credentials", "# written by the fuzz target\n" + std::string(text));
  const lumo::Result<lumo::s3::Credentials> commented = Load(dir.File("credentials"), profile);
  FUZZ_CHECK(Same(r, commented),
             "a leading comment line turned " + Describe(r) + " into " + Describe(commented));
  return 0;
}
