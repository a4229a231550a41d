// AWS_MAX_ATTEMPTS and AWS_CA_BUNDLE.
#include "platform/s3/client_environment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/s3/retry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace lumo::s3 {
namespace {

// The bundle is opened without blocking (a fifo would hang the start-up)
// and must be a regular file that can be read.
Error CheckCaBundle(const std::string& path) {
  auto refuse = [&path](std::string_view why) {
    return Error::New(fmt::format("AWS_CA_BUNDLE=\"{}\": {}", EscapeControls(path), why));
  };
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return refuse(std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  char byte;
  if (read(fd.get(), &byte, 1) < 0) return refuse(std::strerror(errno));
  return Error();
}

}  // namespace

Error ApplyClientEnvironment(const EnvGetter& getenv, ClientSettings* settings) {
  Result<int> attempts = MaxAttemptsFromEnv(getenv);
  if (!attempts.ok()) return attempts.error;
  std::string bundle = getenv("AWS_CA_BUNDLE").value_or("");
  if (!bundle.empty()) {
    if (Error err = CheckCaBundle(bundle)) return err;
  }
  settings->max_attempts = attempts.value;
  settings->ca_bundle = std::move(bundle);
  return Error();
}

}  // namespace lumo::s3
