// The library's fixed error values.
#ifndef LUMO_LIBRARY_ERRORS_H_
#define LUMO_LIBRARY_ERRORS_H_

#include "platform/error.h"

namespace lumo {

// The code prefix of the fixed errors below, which no S3 code has.
inline constexpr const char kFixedErrorPrefix[] = "lumo.";

// Whether err is the fixed error given (or one made from it with more
// context): they share the fixed error's code. Never true for success.
bool ErrorIs(const Error& err, const Error& fixed);

// Fixed errors, compared with ErrorIs.
extern const Error ErrInvalidRegion;
extern const Error ErrEmptyRegionName;
extern const Error ErrMissingBucket;
extern const Error ErrEmptyBucketName;
extern const Error ErrMissingObject;
extern const Error ErrEmptyObjectPrefix;
extern const Error ErrObjectKeyEmpty;
extern const Error ErrDuplicatedObject;
extern const Error ErrInvalidCopyArgs;
extern const Error ErrMissingCopySource;
extern const Error ErrDuplicatedCopyDestination;
extern const Error ErrClientConfigPath;
extern const Error ErrRegionCataloguePath;
extern const Error ErrMissingSyncSource;
// A file changed while it was read (made with the details of the change).
extern const Error ErrFileChanged;

}  // namespace lumo

#endif  // LUMO_LIBRARY_ERRORS_H_
