// Syncing a directory tree and a bucket prefix, or two prefixes: both sides
// as streams of entries sorted by name, the rule that decides what moves, and
// the run that moves and deletes.
#ifndef LUMO_LIBRARY_SYNC_ENTRIES_H_
#define LUMO_LIBRARY_SYNC_ENTRIES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/transfer/progress.h"
#include "platform/error.h"
#include "platform/s3/records.h"

namespace lumo {

namespace s3 {
class Api;
}
namespace log {
class Logger;
}
class FilterFunc;
class ListingPages;

// One file or object of a side, named relative to the side's root.
struct SyncEntry {
  std::string name;   // "/"-separated path below the directory, or key below the prefix
  int64_t size = 0;   // bytes
  int64_t mtime = 0;  // whole seconds since the epoch: modification time or LastModified
  std::string etag;   // an object's ETag as listed, quotes kept; "" for a file
  // Why a local entry cannot be sent (a name that is not UTF-8, a fifo,
  // socket or device); "" for an entry that can.
  std::string unsendable{};
};

// Entries of one side in strictly ascending byte order of name.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  // The next entry into *entry: true when there was one, false at the end.
  // An error ends the stream.
  virtual Result<bool> Next(SyncEntry* entry) = 0;
};

// The regular files below root, in byte order of their relative paths (a
// directory's contents sort as its name followed by "/"), and the entries
// that cannot be sent, with the reason set (fifos, sockets, devices, names
// that are not UTF-8). Symbolic links and the temporary files of downloads
// are passed over, links never followed. Holds the names of one
// directory per level of the walk, never the whole tree. A root that does not
// exist gives no entries when missing_ok, and an error otherwise.
class LocalTreeStream : public EntryStream {
 public:
  LocalTreeStream(std::string root, bool missing_ok);
  ~LocalTreeStream() override;
  LocalTreeStream(const LocalTreeStream&) = delete;
  LocalTreeStream& operator=(const LocalTreeStream&) = delete;
  Result<bool> Next(SyncEntry* entry) override;

 private:
  struct Level;
  // Reads and sorts the directory rel, open as dirfd (owned from here on).
  Error Enter(int dirfd, std::string rel);

  std::string root_;
  bool missing_ok_;
  bool started_ = false;
  std::vector<std::unique_ptr<Level>> stack_;
};

// The objects whose keys begin with prefix, listed page by page (1,000 keys a
// page) through client (borrowed), each named by its key without the prefix.
// Keys ending in "/" (folder markers) are passed over. A listing failure, a
// truncated page whose marker does not advance, or a key out of order is an
// error.
class ListingStream : public EntryStream {
 public:
  ListingStream(s3::Api& client, std::string bucket, std::string prefix);
  ~ListingStream() override;
  ListingStream(const ListingStream&) = delete;
  ListingStream& operator=(const ListingStream&) = delete;
  Result<bool> Next(SyncEntry* entry) override;

 private:
  std::string bucket_;
  std::string prefix_;
  std::unique_ptr<ListingPages> pages_;
  s3::ListObjectsOutput page_;
  size_t index_ = 0;
};

// What becomes of a name after comparing its two sides.
enum class SyncVerdict {
  kTransfer,      // missing from the destination, or different
  kUnchanged,     // the destination is up to date
  kCheckContent,  // same size; the contents decide (checksum mode)
  kDestOnly,      // only the destination has it: deleted with --delete
};

// The verdict for one name; src or dst may be null, not both. Without
// checksum the source moves when the sizes differ or it is newer (whole
// seconds); with checksum, equal sizes leave it to the contents.
SyncVerdict CompareEntries(const SyncEntry* src, const SyncEntry* dst, bool checksum);

// The hex MD5 an ETag stands for when it is a plain MD5 (32 hex digits,
// quotes allowed); "" for others, such as those of multipart uploads.
std::string PlainMd5OfETag(std::string_view etag);

// Walks both streams in step, passing names the filter skips, and calls visit
// once per remaining name with the entries of the sides that have it (null
// for the other). A stream error, an entry out of order, or a failed visit
// stops the walk and is returned.
Error MergeEntryStreams(
    EntryStream& src, EntryStream& dst, const FilterFunc& filter,
    const std::function<Error(const SyncEntry* src, const SyncEntry* dst)>& visit);

// One side of a sync: a local directory (absolute path) or a bucket prefix
// (empty, or ending in "/").
struct SyncSide {
  bool local = false;
  std::string dir{};
  std::string bucket{};
  std::string prefix{};
  // The side's root for messages: the directory, or "lumo://bucket/prefix".
  std::string Text() const;
  // The entry name at this side: the file path, or "lumo://bucket/key".
  std::string EntryText(std::string_view name) const;
};

// An error when the two sides overlap, so that one run would read what it
// writes (or delete what it reads): the same bucket with one prefix holding
// the other, or two local directories one of which is or holds the other
// (symbolic links resolved; a directory not made yet counts by the path it
// will have). No request is sent. The filters are not considered: a pattern
// cannot be shown to exclude every name below a prefix.
Error CheckSidesApart(const SyncSide& src, const SyncSide& dst);

// The hex MD5 of an entry's contents: a file's, read whole, or an object's
// plain-MD5 ETag ("" when it has none).
Result<std::string> ContentMd5(const SyncSide& side, const SyncEntry& entry);
// Whether two entries of equal size hold the same bytes by their MD5s; a
// file and an object uploaded in parts by the MD5s of its parts (the part
// size found from their number, see CandidatePartSizes); true when an object
// has no ETag that can be checked, since its size alone must then decide.
Result<bool> SameContent(const SyncSide& src, const SyncEntry& s, const SyncSide& dst,
                         const SyncEntry& d);

struct SyncOptions {
  bool delete_extra = false;  // remove destination entries the source lacks
  bool dry_run = false;       // only report what would be done
  bool checksum = false;      // size and MD5 decide instead of size and time
  int jobs = 1;               // transfers in flight at once
};

struct SyncCounts {
  int64_t transferred = 0;
  int64_t unchanged = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
};

// A console line of a sync run: a failure, a key passed over, or (dry run)
// an action that would be taken.
struct SyncNote {
  enum class Level { kInfo, kWarning, kError } level = Level::kInfo;
  std::string text;
};
// Told of each note as it happens, from any thread of the run.
using SyncReporter = std::function<void(const SyncNote&)>;

// Brings dst in step with src (at least one a bucket side): entries the
// destination lacks or has older or different are transferred, up to
// options.jobs at once through client (borrowed); with delete_extra, the
// destination's entries the source lacks are removed once every transfer has
// succeeded, and never after any failure. The filter selects names on both
// sides. Each transfer and removal is audited ("copy(%s, %s): OK!",
// "remove(%s): OK!" or the error); failures and passed-over keys are also
// reported. A transfer failure does not stop the others; counts holds the
// tallies. Each transfer and removal is planned on progress as the sides are
// compared, and ended there when it ends. Returns the
// listing failure that stopped the run, or an error counting the failures.
Error RunSync(s3::Api& client, const SyncSide& src, const SyncSide& dst, const FilterFunc& filter,
              const SyncOptions& options, log::Logger& auditlog, const SyncReporter& report,
              SyncCounts* counts, EntryProgress& progress = MeterProgress());

}  // namespace lumo

#endif  // LUMO_LIBRARY_SYNC_ENTRIES_H_
