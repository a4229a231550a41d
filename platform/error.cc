// Error values.
#include "platform/error.h"

#include <cstring>

namespace lumo {

// Builds each failure as a new record behind a shared pointer to const, with a null pointer
// standing for success. The factories fill the record before wrapping it, and copies then share it
// unchanged; the accessors fall back to empty text or 0 for success.
Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::WithCode(std::string message, std::string code, int status) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->code = std::move(code);
  rep->status = status;
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  auto rep = std::make_shared<Rep>();
  rep->message.append(op);
  if (!path.empty()) {
    rep->message.append(" ").append(path);
  }
  rep->message.append(": ").append(std::strerror(err));
  // strerrorname_np returns null for an unknown errno value, and a string cannot be assigned from
  // null.
  const char* name = strerrorname_np(err);
  rep->code = name != nullptr ? name : "";
  rep->sys_errno = err;
  return Error(std::move(rep));
}

Error Error::WithMessage(std::string message) const {
  if (rep_ == nullptr) return Error();
  // Copies the record instead of editing it, since other Error values may share it.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->message = std::move(message);
  return Error(std::move(rep));
}

namespace {
const std::string& Empty() {
  // Never freed, so references returned for success stay valid even during static destruction.
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

const std::string& Error::message() const { return rep_ ? rep_->message : Empty(); }
const std::string& Error::code() const { return rep_ ? rep_->code : Empty(); }
int Error::status() const { return rep_ ? rep_->status : 0; }
int Error::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

}  // namespace lumo
