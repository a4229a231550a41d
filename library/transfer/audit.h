// The audit lines of copied entries, and what a recursive copy says of the
// entries it did not copy.
#ifndef LUMO_LIBRARY_TRANSFER_AUDIT_H_
#define LUMO_LIBRARY_TRANSFER_AUDIT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

namespace log {
class Logger;
}

// An entry that a recursive copy did not copy: a failed copy (an error) or an
// entry passed over on purpose (a warning, such as a key that names no local
// path of its own). text is the console line that says which and why.
struct CopySkip {
  bool warning = false;
  std::string text;
};
// Told of each CopySkip as it happens; may be empty. The copy goes on after
// it and ends with an error that counts the entries not copied.
using SkipReporter = std::function<void(const CopySkip&)>;

// The error that ends a copy which did not copy count entries (count > 0):
// "1 file was not copied", "3 objects were not copied"; noun is singular.
Error NotCopiedError(int64_t count, std::string_view noun);

// "copy(src, dst): <message>", the line that names a failed copy of an entry.
std::string CopyFailureText(std::string_view src, std::string_view dst, const Error& err);

// Writes the audit line of one entry copied from src to dst: "copy(src,
// dst): OK!" at INFO, or with the error's message at ERROR.
void AuditCopy(log::Logger& auditlog, std::string_view src, std::string_view dst, const Error& err);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_AUDIT_H_
