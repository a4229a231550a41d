// lumocli entry: start-up, then one command.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/transfer/progress.h"
#include "library/transfer/transfer_sizes.h"
#include "main/command_tree.h"
#include "platform/error.h"
#include "platform/interrupt.h"
#include "platform/log/logger.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/s3/client_environment.h"
#include "platform/s3/credentials.h"
#include "platform/std_streams.h"
#include "platform/terminal.h"

namespace {

// The current user's home directory from the account record.
lumo::Result<std::string> CurrentUserHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) {
    return lumo::Error::FromErrno("user: lookup userid " + std::to_string(getuid()), "", rc);
  }
  if (found == nullptr) {
    return lumo::Error::New("user: unknown userid " + std::to_string(getuid()));
  }
  return std::string(pw.pw_dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed 0, 1 or 2 gets the null device,
  // so that no connection or file takes its place.
  const bool std_streams_ok = lumo::OpenClosedStdStreams();
  auto opened = lumo::log::Logger::Open("stderr");
  if (!opened.ok()) {
    return 1;
  }
  lumo::log::Logger& console = *opened.value;
  console.SetFlags(lumo::log::kDate | lumo::log::kTime);
  console.SetColor(
      lumo::log::ConsoleColorWanted(lumo::s3::ProcessEnv(lumo::log::kNoColorVariable)));
  // The progress of long transfers, kept below the log lines on a terminal.
  console.AllowStatusLine(
      lumo::ProgressWanted(lumo::IsTerminal(STDERR_FILENO), lumo::s3::ProcessEnv));
  if (!std_streams_ok) {
    console.Fatal("a closed standard descriptor cannot be given the null device /dev/null");
  }
  const lumo::Result<lumo::TransferSizes> sizes = lumo::TransferSizesFromEnv(lumo::s3::ProcessEnv);
  if (!sizes.ok()) {
    console.Fatal(sizes.error.message());
  }

  auto home = CurrentUserHome();
  if (!home.ok()) {
    console.Fatal("user.Current(): " + home.error.message());
  }

  const std::string credentials = lumo::JoinPath(home.value, ".aws", "credentials");
  if (lumo::Error err = lumo::EnsureCredentialsFile(credentials)) {
    console.Fatal(err.message());
  }
  // A key, secret or token with a line break would smuggle headers into
  // every request: refused before any is sent.
  if (lumo::Error err = lumo::s3::CheckCredentialText(lumo::s3::ProcessEnv, credentials)) {
    console.Fatal(err.message());
  }

  const std::string config_dir = lumo::JoinPath(home.value, ".aws");
  lumo::ClientConfig client_config = lumo::NewClientConfigWithLocalPath(config_dir);
  if (lumo::Error err = client_config.Refresh()) {
    console.Fatal(err.message());
  }
  if (client_config.IsDefault()) {
    console.Info("Initialize s3 client with default configuration.");
  }

  lumo::RegionCatalogue region_catalogue = lumo::NewRegionCatalogueWithLocalPath(config_dir);
  if (lumo::Error err = region_catalogue.Refresh()) {
    console.Warnf("Refresh lumo service config: {}", err.message());
  }

  lumo::s3::ClientSettings settings;
  settings.endpoint = client_config.Endpoint;
  settings.region = client_config.Region;
  settings.debug = client_config.Debug;
  // Through the logger, so that the dump never mixes with the progress line.
  settings.debug_output = [&console](std::string_view text) { console.WriteRaw(text); };
  settings.credentials_file = credentials;
  if (lumo::Error err = lumo::s3::ApplyClientEnvironment(lumo::s3::ProcessEnv, &settings)) {
    console.Fatal(err.message());
  }
  lumo::Result<long> stall = lumo::StallTimeoutFromEnv(lumo::s3::ProcessEnv);
  if (!stall.ok()) {
    console.Fatal(stall.error.message());
  }
  settings.stall_timeout_s = stall.value;
  lumo::TransferSizes transfer_sizes = sizes.value;
  transfer_sizes.download_attempts = settings.max_attempts;
  lumo::s3::Client s3client(std::move(settings));

  lumo::cli::App app =
      lumo::BuildApp(s3client, console, client_config, region_catalogue, transfer_sizes);
  const int status = lumo::cli::Run(app, std::vector<std::string>(argv, argv + argc));
  // A command that wound down after an interrupt ends by the signal, as a
  // shell expects.
  lumo::RaiseDeferredInterrupt();
  return status;
}
