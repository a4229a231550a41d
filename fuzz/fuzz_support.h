// Shared pieces of the fuzz targets: a check that ends the run with a message
// libFuzzer records as a crash, input splitting and a scratch directory.
#ifndef LUMO_FUZZ_FUZZ_SUPPORT_H_
#define LUMO_FUZZ_FUZZ_SUPPORT_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumo::fuzz {

// Prints what failed and aborts; libFuzzer saves the input that got here.
[[noreturn]] inline void CheckFailed(const char* expr, const char* file, int line,
                                     const std::string& detail) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED at %s:%d: %s\n  %s\n", file, line, expr,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The bytes of a fuzz input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// s with every byte outside printable ASCII written as \xHH, for failure texts.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The pieces of text between NUL bytes; n NUL bytes give n + 1 pieces.
inline std::vector<std::string> SplitOnNul(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t nul = text.find('\0', start);
    words.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return words;
    start = nul + 1;
  }
}

// True when s is well-formed UTF-8 (no surrogates, no overlong forms).
inline bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    size_t n;
    unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    if (b(i + 1) < lo || b(i + 1) > hi) return false;
    for (size_t k = 2; k <= n; ++k) {
      if (b(i + k) < 0x80 || b(i + k) > 0xbf) return false;
    }
    i += n + 1;
  }
  return true;
}

// A directory of its own under $TMPDIR (else /tmp) for the files a parser
// reads, made on first use and removed with its files when the process exits.
class ScratchDir {
 public:
  // The process-wide instance.
  static ScratchDir& Get() {
    static ScratchDir dir;
    return dir;
  }

  // The directory's path.
  const std::string& path() const { return path_; }
  // dir/name.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Replaces dir/name with text; ends the process when that fails, since no
  // input can be tried without it.
  void Write(std::string_view name, std::string_view text) {
    const std::string path = File(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    while (ok && !text.empty()) {
      const ssize_t n = write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) text.remove_prefix(static_cast<size_t>(n));
    }
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
      std::perror(("fuzz: cannot write " + path).c_str());
      std::_Exit(2);
    }
  }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    pattern += "/lumo_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("fuzz: mkdtemp " + pattern).c_str());
      std::_Exit(2);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    // Whatever is inside goes too, such as a temporary file an atomic
    // replace left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path_;
};

}  // namespace lumo::fuzz

// Ends the run when cond is false; detail (a std::string expression) is built
// only then.
#define FUZZ_CHECK(cond, detail)                                                 \
  do {                                                                           \
    if (!(cond)) ::lumo::fuzz::CheckFailed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

#endif  // LUMO_FUZZ_FUZZ_SUPPORT_H_
