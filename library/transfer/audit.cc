// The audit lines of copied entries and the copy failure texts.
#include "library/transfer/audit.h"

#include <fmt/format.h>

#include <string>

#include "platform/log/logger.h"
#include "platform/text.h"

namespace lumo {

// Puts the outcome of copies into words, for the console, for the audit log and for the error that
// ends a copy.
std::string CopyFailureText(std::string_view src, std::string_view dst, const Error& err) {
  return fmt::format("copy({}, {}): {}", src, dst, err.message());
}

void AuditCopy(log::Logger& auditlog, std::string_view src, std::string_view dst,
               const Error& err) {
  // Escaped as the console shows them: a line feed in a key would otherwise
  // start a line of its own (the logger escapes the other controls).
  const std::string from = EscapeControls(src), to = EscapeControls(dst);
  if (err) {
    auditlog.Errorf("copy({}, {}): {}", from, to, err.message());
  } else {
    auditlog.Infof("copy({}, {}): OK!", from, to);
  }
}

Error NotCopiedError(int64_t count, std::string_view noun) {
  // The plural s is joined to the verb, so noun must take a plain s: 2 and "object" give "2
  // objects were not copied".
  return Error::New(std::to_string(count) + " " + std::string(noun) +
                    (count == 1 ? " was" : "s were") + " not copied");
}

}  // namespace lumo
