// Where one run is aimed: the application flags that choose the service,
// the signing region and the credentials profile for this run only.
#ifndef LUMO_LIBRARY_CONFIG_RUN_AIM_H_
#define LUMO_LIBRARY_CONFIG_RUN_AIM_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.h"
#include "platform/cli/flag_set.h"

namespace lumo {

// The aim of one run; an empty text leaves that part to config.json and the
// environment. Nothing of it is written back.
struct RunAim {
  std::string endpoint_url;      // the service, "http://127.0.0.1:9000"
  std::string region;            // the signing region
  std::string profile;           // the credentials profile, over AWS_PROFILE
  bool no_sign_request = false;  // requests go unsigned; no credentials are read
};

// The application flags of RunAim, each with the check of its value.
std::vector<cli::Flag> RunAimFlags();

// The aim given by parsed, the outcome of cli::ParseAppFlags over flags that
// begin with RunAimFlags(). The empty aim when parsed holds an error.
RunAim RunAimFrom(const cli::ParsedFlags& parsed);

// Why a value is refused as an endpoint URL (not http or https, no host, a
// path, query, fragment or user part, a control character); "" when it is
// accepted.
std::string CheckEndpointUrl(std::string_view value);
// Why a value is refused as a region name (empty, or a byte outside a-z,
// A-Z, 0-9, "-" and "_"); "" when accepted.
std::string CheckRegionName(std::string_view value);
// Why a value is refused as a profile name (empty, blanks around it, a
// control character, "[" or "]"); "" when accepted.
std::string CheckProfileName(std::string_view value);

// An environment getter that answers AWS_PROFILE with profile when it is not
// empty and asks getenv for everything else.
template <typename Getter>
auto WithProfile(Getter getenv, std::string profile) {
  return [getenv = std::move(getenv),
          profile = std::move(profile)](const char* name) -> std::optional<std::string> {
    if (!profile.empty() && std::string_view(name) == "AWS_PROFILE") return profile;
    return getenv(name);
  };
}

}  // namespace lumo

#endif  // LUMO_LIBRARY_CONFIG_RUN_AIM_H_
