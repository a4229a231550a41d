// The library's fixed error values, the location scheme and the built-in
// region hosts.
#ifndef LUMO_LIBRARY_ERRORS_H_
#define LUMO_LIBRARY_ERRORS_H_

#include "platform/error.h"

namespace lumo {

// Scheme prefix of service locations.
inline constexpr const char kDefaultCliScheme[] = "lumo://";

// Built-in region names and hosts; the first is also the built-in endpoint.
inline constexpr const char kDefaultRegion[] = "cn-east-1";
inline constexpr const char kDefaultRegionHost[] = "https://s3-cn-east-1.vessacloud.com";
inline constexpr const char kSecondRegion[] = "cn-north-1";
inline constexpr const char kSecondRegionHost[] = "https://s3-cn-north-1.vessacloud.com";

// Fixed errors, made once and compared by identity.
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
extern const Error ErrS3ConfigPath;
extern const Error ErrLumoConfigPath;

}  // namespace lumo

#endif  // LUMO_LIBRARY_ERRORS_H_
