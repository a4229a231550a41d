// Error values: a cheap handle where the default value means success.
#ifndef LUMO_PLATFORM_ERROR_H_
#define LUMO_PLATFORM_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lumo {

// An error value. A default-constructed Error is success; a failed Error
// carries a message text and optionally a machine-readable code and an HTTP
// status (for service errors), or the errno it came from. Copies share one
// record. Errors are told apart by code (the fixed errors of the library
// carry one), never by identity, so a copy retold with context is still the
// same failure.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new failure with the given text. Each call makes a distinct identity.
  static Error New(std::string message);
  // A new failure with a code (such as an S3 error code) and an HTTP status
  // (0 when there is none) besides its full text.
  static Error WithCode(std::string message, std::string code, int status);
  // A new failure from an errno value: "<op> <path>: <strerror>", or
  // "<op>: <strerror>" when path is empty. code() is the symbolic errno text
  // ("ENOENT"), sys_errno() the value.
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true on failure

  // The error's text; empty for success.
  const std::string& message() const;
  // The code given at construction; empty when none.
  const std::string& code() const;
  // HTTP status given at construction; 0 when none.
  int status() const;
  // The errno of FromErrno; 0 otherwise.
  int sys_errno() const;

  // The same failure told with message instead of its text (which message
  // usually holds, with context around it): code, status and errno are
  // kept. Success stays success.
  Error WithMessage(std::string message) const;

 private:
  struct Rep {
    std::string message;
    std::string code;
    int status = 0;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error, for functions that produce one of the two: made from a
// value (success) or from a failed Error (the value is then T's empty value),
// never from both, so that a caller cannot read a value beside an error.
template <typename T>
struct [[nodiscard]] Result {
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& v) : value(std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : error(std::move(e)) {}      // NOLINT(google-explicit-constructor)
  // T's empty value and success, for results filled in step by step.
  Result() = default;

  bool ok() const { return error.ok(); }

  T value{};
  Error error;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_ERROR_H_
