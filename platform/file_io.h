// Reading a whole file.
#ifndef LUMO_PLATFORM_FILE_IO_H_
#define LUMO_PLATFORM_FILE_IO_H_

#include <sys/stat.h>

#include <string>

#include "platform/error.h"

namespace lumo {

// The largest file ReadWholeFile reads: settings files are far smaller.
inline constexpr long long kMaxWholeFile = 1LL << 20;

// Why the file at path, as stat shows it, cannot be read whole: not a
// regular file (a fifo or device, whose reading may never end) or larger
// than kMaxWholeFile; "" when it can. Links are followed.
std::string UnreadableSettingsFile(const struct stat& st);

// The whole content of the regular file at path. On failure an
// Error::FromErrno of the failed "open" or "read" (sys_errno() tells ENOENT
// apart), or "read <path>: <why>" for a file UnreadableSettingsFile refuses.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumo

#endif  // LUMO_PLATFORM_FILE_IO_H_
