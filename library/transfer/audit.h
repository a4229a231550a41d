// The audit lines of copied entries, and the texts of entries not copied.
#ifndef LUMO_LIBRARY_TRANSFER_AUDIT_H_
#define LUMO_LIBRARY_TRANSFER_AUDIT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

namespace log {
class Logger;
}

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
