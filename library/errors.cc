// The library's fixed error values.
#include "library/errors.h"

namespace lumo {

const Error ErrInvalidRegion = Error::New("Invalid vessa storage region");
const Error ErrEmptyRegionName = Error::New("The name of region cannot be empty!");
const Error ErrMissingBucket =
    Error::New("The requested bucket is missing or you do not have access right!");
const Error ErrEmptyBucketName = Error::New("The name of bucket cannot be empty!");
const Error ErrMissingObject =
    Error::New("The requested object is missing or you do not have access right!");
const Error ErrEmptyObjectPrefix = Error::New("Object prefix is required!");
const Error ErrObjectKeyEmpty = Error::New("The name of object cannot be empty!");
const Error ErrDuplicatedObject = Error::New("The object has been existed!");
const Error ErrInvalidCopyArgs = Error::New("Both source and destination are required of copy!");
const Error ErrMissingCopySource = Error::New("Missing source of copy!");
const Error ErrDuplicatedCopyDestination = Error::New("The destination of copy has been existed!");
const Error ErrS3ConfigPath = Error::New("Missing s3 client config local path!");
const Error ErrLumoConfigPath = Error::New("Missing vessa config local path!");

}  // namespace lumo
