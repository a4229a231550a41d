// The debug dump of S3 requests and replies: header lines with secrets redacted.
#ifndef LUMO_PLATFORM_S3_DEBUG_DUMP_H_
#define LUMO_PLATFORM_S3_DEBUG_DUMP_H_

#include <string>
#include <string_view>

namespace lumo::s3 {

// A dump line ("> Name: value" or "< Name: value", or a request or status
// line) with secrets replaced by "<redacted>": the Signature of an
// Authorization value, and the whole value of the session token, the
// customer encryption keys, proxy credentials and cookies; whatever follows
// "Signature=" in any header; and the whole of a line that is neither a
// request or status line nor "Name: value" (the rest of a value cut by a
// line break, which can hold any part of a secret).
std::string RedactHeaderLine(std::string_view line);

// Writes the redacted line and a line feed to stderr.
void DumpToStderr(std::string_view line);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_DEBUG_DUMP_H_
