// The two sides of a sync as streams of entries sorted by name, and the rule
// that decides what moves.
#ifndef LUMO_LIBRARY_SYNC_ENTRIES_H_
#define LUMO_LIBRARY_SYNC_ENTRIES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/key_range.h"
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
// Keys ending in "/" (folder markers) are passed over. With a range of names,
// the listing begins at its start (MarkerBefore) and ends, asking for no
// further page, at the first name past its end; names before its start are
// passed over. A listing failure, a truncated page whose marker does not
// advance, or a key out of order is an error.
class ListingStream : public EntryStream {
 public:
  ListingStream(s3::Api& client, std::string bucket, std::string prefix,
                KeyRange range = KeyRange());
  ~ListingStream() override;
  ListingStream(const ListingStream&) = delete;
  ListingStream& operator=(const ListingStream&) = delete;
  Result<bool> Next(SyncEntry* entry) override;

 private:
  std::string bucket_;
  std::string prefix_;
  KeyRange range_;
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

}  // namespace lumo

#endif  // LUMO_LIBRARY_SYNC_ENTRIES_H_
