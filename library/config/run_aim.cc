// The application flags that aim one run, and the checks of their values.
#include "library/config/run_aim.h"

#include "platform/url.h"

namespace lumo {

namespace {

constexpr char kEndpointUrlFlag[] = "endpoint-url";
constexpr char kRegionFlag[] = "region";
constexpr char kProfileFlag[] = "profile";
constexpr char kNoSignRequestFlag[] = "no-sign-request";

bool HasControl(std::string_view value) {
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not turn
  // negative where char is signed and fall below 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::vector<cli::Flag> RunAimFlags() {
  // RunAimFrom reads the parsed values by position, so the order here must match its indices 0 to
  // 3. Further application flags can only follow these four.
  return {
      {.name = kEndpointUrlFlag,
       .kind = cli::FlagKind::kString,
       .usage = "the service of this run, such as http://127.0.0.1:9000, over config.json's "
                "endpoint",
       .check = CheckEndpointUrl},
      {.name = kRegionFlag,
       .kind = cli::FlagKind::kString,
       .usage = "the region requests of this run are signed for, over config.json's region",
       .check = CheckRegionName},
      {.name = kProfileFlag,
       .kind = cli::FlagKind::kString,
       .usage = "the profile of the shared credentials file for this run, over AWS_PROFILE",
       .check = CheckProfileName},
      {.name = kNoSignRequestFlag,
       .kind = cli::FlagKind::kBool,
       .usage = "send requests unsigned, for public buckets; no credentials are needed"},
  };
}

RunAim RunAimFrom(const cli::ParsedFlags& parsed) {
  RunAim aim;
  // After a parse error even the values that were accepted are dropped, so a run is never aimed by
  // half of its flags. The size check keeps the four indices below in range.
  if (!parsed.error.empty() || parsed.values.size() < 4) return aim;
  aim.endpoint_url = parsed.values[0].text;
  aim.region = parsed.values[1].text;
  aim.profile = parsed.values[2].text;
  aim.no_sign_request = parsed.values[3].on;
  return aim;
}

std::string CheckEndpointUrl(std::string_view value) {
  // Testing this before parsing gives a value with a line break its own message instead of "not a
  // URL".
  if (HasControl(value)) return "a control character";
  Result<Url> url = ParseUrl(value);
  if (url.error) return "not a URL";
  const Url& u = url.value;
  if (u.scheme != "http" && u.scheme != "https") return "the scheme must be http or https";
  if (!u.has_authority || u.host.empty() || u.host.front() == ':') return "no host";
  if (!u.userinfo.empty()) return "a user part is not supported";
  if (!u.raw_path.empty() && u.raw_path != "/") return "a path is not supported";
  if (!u.query.empty() || !u.fragment.empty() || value.find_first_of("?#") != value.npos) {
    return "a query or fragment is not supported";
  }
  return "";
}

std::string CheckRegionName(std::string_view value) {
  if (value.empty()) return "empty";
  for (char c : value) {
    // Spelled-out ranges keep the test independent of the locale and refuse each byte of a
    // non-ASCII letter.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "a region name holds letters, digits, \"-\" and \"_\" only";
  }
  return "";
}

std::string CheckProfileName(std::string_view value) {
  if (value.empty()) return "empty";
  if (HasControl(value)) return "a control character";
  // Tabs and line breaks were refused just above, so the space is the one blank left to look for.
  // The empty check makes front() and back() valid.
  if (value.front() == ' ' || value.back() == ' ') return "blanks around the name";
  // Brackets enclose the section names of the credentials file, so a name holding one could not be
  // matched plainly.
  if (value.find_first_of("[]") != value.npos) return "\"[\" or \"]\" in the name";
  return "";
}

}  // namespace lumo
