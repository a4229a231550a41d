// A test's check that an error came through unchanged.
#ifndef LUMO_PLATFORM_TESTING_SAME_ERROR_H_
#define LUMO_PLATFORM_TESTING_SAME_ERROR_H_

#include "platform/error.h"

namespace lumo {

// Whether a and b tell the same: both success, or failures of one text, code,
// status and errno.
inline bool SameError(const Error& a, const Error& b) {
  return a.ok() == b.ok() && a.message() == b.message() && a.code() == b.code() &&
         a.status() == b.status() && a.sys_errno() == b.sys_errno();
}

}  // namespace lumo

#endif  // LUMO_PLATFORM_TESTING_SAME_ERROR_H_
