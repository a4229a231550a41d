// Reading a whole file.
#ifndef LUMO_PLATFORM_FILE_IO_H_
#define LUMO_PLATFORM_FILE_IO_H_

#include <string>

#include "platform/error.h"

namespace lumo {

// The whole content of the file at path. On failure an Error::FromErrno of
// the failed "open" or "read" (sys_errno() tells ENOENT apart).
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumo

#endif  // LUMO_PLATFORM_FILE_IO_H_
