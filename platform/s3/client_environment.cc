// AWS_MAX_ATTEMPTS and AWS_CA_BUNDLE.
#include "platform/s3/client_environment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/s3/retry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace lumo::s3 {
namespace {

// A bundle larger than this is no list of authorities.
constexpr off_t kMostCaBundleBytes = off_t{64} << 20;

// The number of PEM certificates in text that OpenSSL can read.
int PemCertificates(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return count;
}

// The bundle is opened without blocking (a fifo would hang the start-up)
// and must be a regular file that can be read and holds at least one PEM
// certificate: an empty, DER or other file would fail every connection as
// if the network had.
Error CheckCaBundle(const std::string& path) {
  auto refuse = [&path](std::string_view why) {
    return Error::New(fmt::format("AWS_CA_BUNDLE=\"{}\": {}", EscapeControls(path), why));
  };
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return refuse(std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_size > kMostCaBundleBytes) return refuse("too large for a file of certificates");
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t got = read(fd.get(), buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse(std::strerror(errno));
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (static_cast<off_t>(text.size()) > kMostCaBundleBytes) {
      return refuse("too large for a file of certificates");
    }
  }
  if (text.empty()) return refuse("the file is empty; it must hold PEM certificates");
  if (PemCertificates(text) == 0) {
    return refuse("no PEM certificate in the file (a DER file must be converted to PEM)");
  }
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
