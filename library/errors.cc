// The library's fixed error values.
#include "library/errors.h"

#include <string>

namespace lumo {
namespace {

// A fixed error: its text, and the code "lumo.<name>" that identifies it
// however it is wrapped or copied.
Error Fixed(const char* message, const char* name) {
  // The prefix is turned into a std::string first because two C strings cannot be joined with +.
  // ErrMissingBucket thus gets the code "lumo.MissingBucket". The status is 0, as no service reply
  // is involved.
  return Error::WithCode(message, std::string(kFixedErrorPrefix) + name, 0);
}

}  // namespace

// Texts are not compared. The test for an empty code keeps two errors that both lack a code from
// counting as the same.
bool ErrorIs(const Error& err, const Error& fixed) {
  return !err.ok() && !fixed.code().empty() && err.code() == fixed.code();
}

// These are built at run time during static initialisation, so initialisers of statics in other
// source files must not rely on them. Each name must stay unique, since ErrorIs tells the errors
// apart by it alone.
const Error ErrInvalidRegion = Fixed("Invalid vessa storage region", "InvalidRegion");
const Error ErrEmptyRegionName = Fixed("The name of region cannot be empty!", "EmptyRegionName");
const Error ErrMissingBucket =
    Fixed("The requested bucket is missing or you do not have access right!", "MissingBucket");
const Error ErrEmptyBucketName = Fixed("The name of bucket cannot be empty!", "EmptyBucketName");
const Error ErrMissingObject =
    Fixed("The requested object is missing or you do not have access right!", "MissingObject");
const Error ErrEmptyObjectPrefix = Fixed("Object prefix is required!", "EmptyObjectPrefix");
const Error ErrObjectKeyEmpty = Fixed("The name of object cannot be empty!", "ObjectKeyEmpty");
const Error ErrDuplicatedObject = Fixed("The object has been existed!", "DuplicatedObject");
const Error ErrInvalidCopyArgs =
    Fixed("Both source and destination are required of copy!", "InvalidCopyArgs");
const Error ErrMissingCopySource = Fixed("Missing source of copy!", "MissingCopySource");
const Error ErrDuplicatedCopyDestination =
    Fixed("The destination of copy has been existed!", "DuplicatedCopyDestination");
const Error ErrClientConfigPath = Fixed("Missing s3 client config local path!", "ClientConfigPath");
const Error ErrRegionCataloguePath =
    Fixed("Missing vessa config local path!", "RegionCataloguePath");

const Error ErrMissingSyncSource = Fixed("Missing source of sync!", "MissingSyncSource");
// An error that adds the details of the change must keep this code, or ErrorIs will not recognise
// it.
const Error ErrFileChanged =
    Fixed("FileChanged: the file changed while it was read", "FileChanged");

}  // namespace lumo
