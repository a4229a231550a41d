// Syncing a directory tree and a bucket prefix, or two prefixes: the sides,
// their content checks, and the run that moves and deletes.
#ifndef LUMO_LIBRARY_SYNC_SYNC_H_
#define LUMO_LIBRARY_SYNC_SYNC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/object_headers.h"
#include "library/sync/entries.h"
#include "library/transfer/transfer_sizes.h"
#include "platform/error.h"

namespace lumo {

class FilterFunc;
struct Run;
struct UploadResume;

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
// size found from their number and sizes, see CandidatePartSizes); true when
// an object has no ETag that can be checked, since its size alone must then
// decide.
Result<bool> SameContent(const SyncSide& src, const SyncEntry& s, const SyncSide& dst,
                         const SyncEntry& d, const TransferSizes& sizes);

struct SyncOptions {
  bool delete_extra = false;  // remove destination entries the source lacks
  bool dry_run = false;       // only report what would be done
  bool checksum = false;      // size and MD5 decide instead of size and time
  std::string mime{};         // content types of what is sent: see CopyContentType
  // With delete_extra: more removals than this refuse them all (the run
  // ends with an error and deletes nothing); unset: no bound.
  std::optional<int64_t> max_delete{};
  // How uploads in parts take up an earlier run's; borrowed, nullptr: never.
  const UploadResume* resume = nullptr;
  bool resume_downloads = false;  // see CopyRequest::resume_downloads
  ObjectHeaders headers{};        // what each object written carries, and the customer keys
};

struct SyncCounts {
  int64_t transferred = 0;
  int64_t unchanged = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
};

// What one sync is about: its sides, the names it selects (filter, borrowed,
// must outlive the run; its range also bounds both listings) and how.
struct SyncRequest {
  SyncSide src{};
  SyncSide dst{};
  const FilterFunc* filter = nullptr;
  SyncOptions options{};
};

// Brings request.dst in step with request.src (at least one a bucket side):
// entries the destination lacks or has older or different are transferred,
// up to run.budget's jobs at once through run.client; with delete_extra, the
// destination's entries the source lacks are removed once every transfer has
// succeeded, and never after any failure. The filter selects names on both
// sides; its range also bounds both listings, so that a ranged run lists,
// moves and deletes only inside its range. Each transfer and removal is
// audited on run.audit ("copy(%s, %s): OK!", "remove(%s): OK!" or the
// error); failures and passed-over keys are also noted on run.notes, as are
// the actions of a dry run. A transfer failure does not stop the others;
// counts holds the tallies. Each transfer and removal is planned on
// run.progress as the sides are compared, and ended there when it ends.
// A local file removed takes with it each directory above it (below the
// destination directory) that it leaves empty.
// Returns the listing failure that stopped the run, or an error counting the
// failures.
Error RunSync(const Run& run, const SyncRequest& request, SyncCounts* counts);

}  // namespace lumo

#endif  // LUMO_LIBRARY_SYNC_SYNC_H_
