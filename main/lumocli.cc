// lumocli entry: start-up, then one command.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "library/config/run_aim.h"
#include "library/transfer/progress.h"
#include "library/transfer/transfer_sizes.h"
#include "main/command_tree.h"
#include "platform/cli/flag_set.h"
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
  // Backs the strings of the record: pw.pw_dir points into this buffer, so it must live until the
  // path has been copied out. A record that does not fit makes the lookup fail with ERANGE instead
  // of being cut short.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The error number comes back as the return value, not through errno, which is why rc is what
  // goes into the error below.
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) {
    return lumo::Error::FromErrno("user: lookup userid " + std::to_string(getuid()), "", rc);
  }
  // A lookup that finds no record still returns 0; only the null result tells, and pw.pw_dir must
  // not be read then.
  if (found == nullptr) {
    return lumo::Error::New("user: unknown userid " + std::to_string(getuid()));
  }
  return std::string(pw.pw_dir);
}

// Reports the usage error of the application's flags as the command line
// does ("Incorrect Usage.", the help, the word it could not read) and
// returns its exit status. Nothing is read from or written to the home: the
// tree is built on the built-in configuration only for its help.
int ReportUsageError(lumo::log::Logger& console, const std::vector<std::string>& args,
                     const lumo::TransferSizes& sizes) {
  lumo::s3::Client unused_client(lumo::s3::ClientSettings{});
  lumo::ClientConfig unused_config;
  lumo::RegionCatalogue unused_catalogue = lumo::NewRegionCatalogueWithLocalPath("");
  lumo::cli::App app =
      lumo::BuildApp(unused_client, console, unused_config, unused_catalogue, sizes);
  return lumo::cli::Run(app, args);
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

  // The aim of this run, from the flags before the command. A bad one is a
  // usage error, which the command line reports below.
  const std::vector<std::string> args(argv, argv + argc);
  const lumo::cli::ParsedFlags app_flags = lumo::cli::ParseAppFlags(lumo::RunAimFlags(), args);
  const lumo::RunAim aim = lumo::RunAimFrom(app_flags);
  if (!app_flags.error.empty()) return ReportUsageError(console, args, sizes.value);
  const lumo::s3::EnvGetter getenv = lumo::WithProfile(lumo::s3::ProcessEnv, aim.profile);

  auto home = CurrentUserHome();
  if (!home.ok()) {
    console.Fatal("user.Current(): " + home.error.message());
  }

  const std::string credentials = lumo::JoinPath(home.value, ".aws", "credentials");
  // Keys in the environment are used before any file, and unsigned requests
  // need none: then a missing file is no reason to stop.
  const bool keys_in_environment = !getenv("AWS_ACCESS_KEY_ID").value_or("").empty() &&
                                   !getenv("AWS_SECRET_ACCESS_KEY").value_or("").empty();
  if (lumo::Error err =
          lumo::EnsureCredentialsFile(credentials, keys_in_environment || aim.no_sign_request)) {
    console.Fatal(err.message());
  }
  // A key, secret or token with a line break would smuggle headers into
  // every request: refused before any is sent.
  if (lumo::Error err = lumo::s3::CheckCredentialText(getenv, credentials);
      err && !aim.no_sign_request) {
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
  if (!aim.endpoint_url.empty()) settings.endpoint = aim.endpoint_url;
  if (!aim.region.empty()) settings.region = aim.region;
  settings.unsigned_requests = aim.no_sign_request;
  settings.getenv = getenv;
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
  const int status = lumo::cli::Run(app, args);
  // A command that wound down after an interrupt ends by the signal, as a
  // shell expects.
  lumo::RaiseDeferredInterrupt();
  return status;
}
