// The per-object steps of the copy engines, shared with sync: one upload,
// one download, one service-side copy, and the rules that map keys to local
// paths.
#ifndef LUMO_LIBRARY_TRANSFER_OBJECT_TRANSFER_H_
#define LUMO_LIBRARY_TRANSFER_OBJECT_TRANSFER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

namespace s3 {
class Api;
}
namespace log {
class Logger;
}
class EntryProgress;

// Sends the file absfile as bucket/key with PutFile (PutObject, or a
// multipart upload of up to jobs parts at a time above the multipart
// threshold; a file changed while read, or stored damaged, is sent once more
// and then fails); the outcome is audited. A file that cannot be opened is
// audited too when audit_open_failure is set. Every audited outcome ends the
// entry on progress. The object's content type is CopyContentType(key, mime).
Error UploadFile(s3::Api& client, const std::string& absfile, std::string_view bucket,
                 const std::string& key, log::Logger& auditlog, EntryProgress& progress,
                 bool audit_open_failure, int jobs = 1, std::string_view mime = {});

// Downloads bucket/key to target through a temporary file beside it, which
// gets the modification time mtime (seconds since the epoch) when given; an
// object larger than the multipart threshold arrives in ranges, up to jobs at a
// time (GetObjectToFile). A failure before any of the body arrived is the
// request's own and leaves no audit line unless audit_every_failure; one
// while the body was coming is the copy's. Every audited outcome ends the
// entry on progress.
Error DownloadObject(s3::Api& client, std::string_view bucket, std::string_view key,
                     const std::string& target, log::Logger& auditlog, EntryProgress& progress,
                     bool audit_every_failure = false, std::optional<int64_t> mtime = std::nullopt,
                     int jobs = 1);

// An error naming target when it exists and is neither a regular file nor
// a directory (a fifo, socket or device): a download never opens one, since
// writing into it may never end or reach no file.
Error RefuseSpecialTarget(const std::string& target);

// Removes, once per run and directory, the temporary files that killed runs
// left in the directory of target (see RemoveStaleTemporaryFiles).
void CleanStaleTemporaryFiles(const std::string& target);

// Copies srcbucket/srckey to dstbucket/dstkey on the service with CopyObject;
// an object the service refuses to copy in one request for its size is
// copied in ranges, up to jobs at a time (CopyObjectInParts). Without mime the
// copy keeps the source's content type; with it the copy gets
// CopyContentType(dstkey, mime) and the source's other headers and metadata
// (from a HeadObject first). The outcome is audited and ends the entry on progress. warn, when
// given, is told of a choice the ranged copy made (a warning to show).
using CopyWarner = std::function<void(const std::string&)>;
Error CopyObjectOnService(s3::Api& client, std::string_view srcbucket, std::string_view srckey,
                          std::string_view dstbucket, std::string_view dstkey,
                          log::Logger& auditlog, EntryProgress& progress, int jobs = 1,
                          const CopyWarner& warn = {}, std::string_view mime = {});

// Why a local entry of a source tree is not sent, or "" when it can be: a
// name that is not valid UTF-8 (no key can hold it), or not a regular file
// (a fifo, socket or device, whose reading may never end).
std::string UnsendableReason(std::string_view rel, mode_t mode);

// name with each byte that is not part of valid UTF-8 written as "\xHH", so
// that a warning shows which bytes the name holds.
std::string EscapeBadUtf8(std::string_view name);

// True when key names a local path of its own below a directory: not empty,
// no "." or ".." elements, no empty elements (a leading "/" or "//"), so no
// two keys can name the same file and none can climb out.
bool MapsToLocalPath(std::string_view key);

// True for a failure of a key's own local path, which passes over the key
// and not the download: a symbolic link met inside the destination, or a name
// too long for the file system.
bool IsPathOfKeyRefused(const Error& err);

// Creates the directory and its missing parents with mode (less the umask).
// An existing directory is fine; an existing non-directory is ENOTDIR.
Error MakeDirAll(const std::string& path, mode_t mode);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_OBJECT_TRANSFER_H_
