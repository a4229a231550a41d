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
#include <unordered_set>

#include "library/location.h"
#include "library/object_headers.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace lumo {

struct UploadResume;

namespace s3 {
class Api;
}
namespace log {
class Logger;
}
class EntryProgress;
struct Run;

// One file of a copy or sync to send: the absolute path of the file and the
// object it becomes; the object's content type is CopyContentType(key, mime).
// A file that cannot be opened is audited too when audit_open_failure is set.
// What the object carries beside its type is headers (borrowed, may be null);
// the file's modification time goes with it as the mtime metadata entry.
struct FileToObject {
  std::string file{};
  Location to{};
  std::string_view mime{};
  bool audit_open_failure = false;
  // How an upload in parts takes up an earlier run's (see FileUpload).
  const UploadResume* resume = nullptr;
  const ObjectHeaders* headers = nullptr;
};

// Sends the file with PutFile (PutObject, or a multipart upload of as many
// parts at a time as run.budget allows above the multipart threshold; a file
// changed while read, or stored damaged, is sent once more and then fails) on
// run.client; the outcome is audited. Every audited outcome ends the entry on
// run.progress.
Error UploadFile(const Run& run, const FileToObject& step);

// One object of a copy or sync to fetch: the object, the local file it
// becomes, and the modification time (seconds since the epoch) the file
// gets, when given; otherwise the object's own mtime metadata entry, or else
// its LastModified from the reply. A failure before any of the body arrived is
// the request's own and leaves no audit line unless audit_every_failure. An
// object encrypted with a customer's key is read with customer_key.
// target_absent tells that the caller's lstat found nothing at target just
// now, so the download asks no more about it.
struct ObjectToFile {
  Location from{};
  std::string target{};
  std::optional<int64_t> mtime{};
  bool audit_every_failure = false;
  std::optional<CustomerKey> customer_key{};
  bool target_absent = false;
  // A download in ranges that fails keeps what it flushed beside the target
  // (KeptRanges), and one that finds such bytes of the same object takes
  // them up; without it nothing is kept and kept bytes are left alone.
  bool resume = false;
};

// Downloads the object to its target through a temporary file beside it on
// run.client; an object larger than the multipart threshold arrives in
// ranges, as many at a time as run.budget allows (GetObjectToFile). A failure
// while the body was coming is the copy's. Every audited outcome ends the
// entry on run.progress.
Error DownloadObject(const Run& run, const ObjectToFile& step);

// An error naming target when it exists and is neither a regular file nor
// a directory (a fifo, socket or device): a download never opens one, since
// writing into it may never end or reach no file.
Error RefuseSpecialTarget(const std::string& target);

// Removes, once per run and directory, the temporary files that killed runs
// left in the directory of target (see RemoveStaleTemporaryFiles).
void CleanStaleTemporaryFiles(const std::string& target);

// One object of a copy to copy on the service: from and to, the content
// type chosen by mime, and what the copy carries over the source's headers
// (borrowed, may be null; see CopyObjectOnService).
struct ObjectOnService {
  Location from{};
  Location to{};
  std::string_view mime{};
  const ObjectHeaders* headers = nullptr;
  // How a copy in ranges takes up an earlier run's (see ObjectCopy).
  const UploadResume* resume = nullptr;
};

// Copies step.from to step.to on the service with CopyObject on run.client;
// an object the service refuses to copy in one request for its size is
// copied in ranges, as many at a time as run.budget allows
// (CopyObjectInParts), and a choice the ranged copy made is a warning on
// run.notes. Without mime and without headers or metadata in step.headers,
// the copy keeps the source's content type, headers and metadata (COPY);
// otherwise it replaces them (REPLACE) with the source's (from a HeadObject
// first) under what mime (CopyContentType(to.key, mime)) and step.headers
// give. Tags in step.headers replace the source's the same way, over the
// source's own (GetObjectTagging). Storage class, ACL and encryption are the
// copy's own. The outcome is audited and ends the entry on run.progress.
Error CopyObjectOnService(const Run& run, const ObjectOnService& step);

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

// The directories (relative to a download's destination) that a run has made
// or found to be directories, from any thread.
class KnownDirs {
 public:
  bool Has(std::string_view dir) const EXCLUDES(mu_);
  void Add(std::string_view dir) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_set<std::string> dirs_ GUARDED_BY(mu_);
};

// MakeDirsBelow(root, rel, last_is_file, 0755, file_absent) for the path of
// a key, with the same errors, but a key whose directory known holds checks
// only its own name; a directory made or found whole is added to known.
Error MakeDirsOfKey(KnownDirs& known, const std::string& root, std::string_view rel,
                    bool last_is_file, bool* file_absent);

// Creates the directory and its missing parents with mode (less the umask).
// An existing directory is fine; an existing non-directory is ENOTDIR.
Error MakeDirAll(const std::string& path, mode_t mode);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_OBJECT_TRANSFER_H_
