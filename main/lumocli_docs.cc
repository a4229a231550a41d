// lumocli_docs: writes the man page and the bash completion of lumocli from
// its command tree at build time. Usage: lumocli_docs MAN_PAGE COMPLETION.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "library/config/client_config.h"
#include "library/config/region_catalogue.h"
#include "main/command_tree.h"
#include "main/docs.h"
#include "main/version.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace {

// Writes text to path, replacing the file; false (and a message) on failure,
// leaving no partial file behind.
bool WriteFile(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "lumocli_docs: open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "lumocli_docs: write %s: %s\n", path.c_str(),
                 std::strerror(written ? errno : write_errno));
    std::remove(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumocli_docs MAN_PAGE COMPLETION\n");
    return 2;
  }
  auto logger = lumo::log::Logger::Open("null");
  if (!logger.ok()) {
    std::fprintf(stderr, "lumocli_docs: %s\n", logger.error.message().c_str());
    return 1;
  }
  // The actions are bound but never run: the client sends no request and the
  // configurations keep their built-in values, so usage texts that list
  // regions show the built-in catalogue.
  lumo::s3::Client client(lumo::s3::ClientSettings{});
  lumo::ClientConfig s3config;
  lumo::RegionCatalogue lumoconfig;
  const lumo::cli::App app =
      lumo::BuildApp(client, *logger.value, s3config, lumoconfig, lumo::TransferSizes());

  if (!WriteFile(argv[1], lumo::docs::ManPage(app, lumo::kVersion))) return 1;
  if (!WriteFile(argv[2], lumo::docs::BashCompletion(app))) return 1;
  return 0;
}
