// The entry streams of sync's two sides, the comparison of one name, and the
// walk of two sorted streams in step.
#include "library/sync/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/transfer/listing.h"
#include "library/transfer/object_transfer.h"
#include "platform/atomic_file.h"
#include "platform/s3/client.h"
#include "platform/unique_fd.h"

namespace lumo {

// One directory of the walk: its entries sorted, and the next to give.
struct LocalTreeStream::Level {
  struct Item {
    std::string sort_key;  // the name, with "/" after a directory's
    std::string name;
    bool dir = false;
    bool regular = false;
    mode_t mode = 0;
    int64_t size = 0;
    int64_t mtime = 0;
  };
  // Kept open while the level is on the stack, because its entries are examined and its
  // subdirectories opened relative to it.
  UniqueFd fd;
  // Path below the root without a slash at either end; empty for the root itself.
  std::string rel;
  std::vector<Item> items;
  size_t next = 0;
};

LocalTreeStream::LocalTreeStream(std::string root, bool missing_ok)
    : root_(std::move(root)), missing_ok_(missing_ok) {}

// Defined here because Level is complete only in this file, and destroying the stack needs the
// full type.
LocalTreeStream::~LocalTreeStream() = default;

// Takes ownership of dirfd, reads the whole directory and sorts it. The level is pushed only after
// that succeeded, so a failure leaves the stack as it was.
Error LocalTreeStream::Enter(int dirfd, std::string rel) {
  auto level = std::make_unique<Level>();
  level->fd = UniqueFd(dirfd);
  level->rel = std::move(rel);
  const std::string path = level->rel.empty() ? root_ : root_ + "/" + level->rel;
  // fdopendir takes the descriptor it is given; the level keeps its own.
  DIR* dir = fdopendir(dup(level->fd.get()));
  if (dir == nullptr) {
    return Error::FromErrno("open", path, errno);
  }
  for (;;) {
    // A null from readdir means either the end or a failure; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const struct dirent* d = readdir(dir);
    if (d == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      closedir(dir);
      if (err != 0) return Error::FromErrno("readdir", path, err);
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(level->fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      // Gone since the directory was read (another run's temporary file,
      // renamed into place): not part of the tree.
      if (err == ENOENT) continue;
      closedir(dir);
      return Error::FromErrno("lstat", path + "/" + std::string(name), err);
    }
    Level::Item item;
    item.name = std::string(name);
    item.dir = S_ISDIR(st.st_mode);
    item.regular = S_ISREG(st.st_mode);
    item.mode = st.st_mode;
    // The slash makes directories sort where their contents belong in a listing of full keys. For
    // a directory a and a file a.txt, the key a.txt comes before a/x because '.' is below '/';
    // sorting by the bare name would give a/x first and break the merge.
    item.sort_key = item.dir ? item.name + "/" : item.name;
    item.size = static_cast<int64_t>(st.st_size);
    item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    // Links and temporary files of this program are left out. Other special files stay, and their
    // mode goes to UnsendableReason later.
    if (S_ISLNK(st.st_mode) || (item.regular && IsTemporaryFileName(item.name))) continue;
    level->items.push_back(std::move(item));
  }
  std::sort(level->items.begin(), level->items.end(),
            [](const Level::Item& a, const Level::Item& b) { return a.sort_key < b.sort_key; });
  stack_.push_back(std::move(level));
  return Error();
}

Result<bool> LocalTreeStream::Next(SyncEntry* entry) {
  if (!started_) {
    // Set before the open, so after a failure here a further call finds an empty stack and reports
    // the end.
    started_ = true;
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // A missing root then counts as an empty tree, not as an error.
      if (err == ENOENT && missing_ok_) return false;
      return Error::FromErrno("open", root_, err);
    }
    if (Error err = Enter(fd, "")) return err;
  }
  while (!stack_.empty()) {
    Level& top = *stack_.back();
    if (top.next == top.items.size()) {
      // Also closes the directory's descriptor; the walk goes on in the parent at its saved
      // position.
      stack_.pop_back();
      continue;
    }
    // The position moves on before a subdirectory is entered, so the parent resumes behind it.
    // Both references outlast the push in Enter, because the stack holds pointers to levels and
    // not the levels themselves.
    const Level::Item& item = top.items[top.next++];
    const std::string rel = top.rel.empty() ? item.name : top.rel + "/" + item.name;
    if (item.dir) {
      // O_NOFOLLOW: a directory swapped for a link since it was listed is
      // refused, not followed out of the tree.
      const int fd =
          openat(top.fd.get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Error::FromErrno("open", root_ + "/" + rel, errno);
      if (Error err = Enter(fd, rel)) return err;
      continue;
    }
    entry->name = rel;
    entry->size = item.size;
    entry->mtime = item.mtime;
    // The caller may reuse one entry for many calls, so fields without a value here have to be
    // cleared.
    entry->etag.clear();
    entry->unsendable = UnsendableReason(rel, item.mode);
    return true;
  }
  return false;
}

ListingStream::ListingStream(s3::Api& client, std::string bucket, std::string prefix,
                             KeyRange range)
    : bucket_(std::move(bucket)), prefix_(std::move(prefix)), range_(std::move(range)) {
  s3::ListObjectsInput first;
  first.Bucket = bucket_;
  // A listing starts after its marker, so the marker has to lie before the first wanted key. Keys
  // that still come too early are dropped in Next.
  first.Marker = range_.from.empty() ? "" : MarkerBefore(prefix_ + range_.from);
  first.MaxKeys = 1000;
  if (!prefix_.empty()) first.Prefix = prefix_;
  pages_ = std::make_unique<ListingPages>(client, std::move(first));
}

ListingStream::~ListingStream() = default;

Result<bool> ListingStream::Next(SyncEntry* entry) {
  for (;;) {
    while (index_ < page_.Contents.size()) {
      const s3::Object& object = page_.Contents[index_++];
      if (!object.Key.has_value()) continue;
      const std::string& key = *object.Key;
      // Skips the prefix itself, keys outside it and keys that end in a slash. With the prefix p/,
      // the key p/a gives the name a, while p/ and p/d/ give nothing.
      if (key.size() <= prefix_.size() || key.compare(0, prefix_.size(), prefix_) != 0 ||
          key.back() == '/') {
        continue;
      }
      const std::string_view name = std::string_view(key).substr(prefix_.size());
      // Keys ascend, so nothing further can be in range. Dropping the pages saves more requests
      // and makes later calls report the end. The name points into the page and must not be used
      // once that is replaced.
      if (range_.PastEnd(name)) {
        page_ = s3::ListObjectsOutput();
        index_ = 0;
        pages_.reset();
        return false;
      }
      if (!range_.Contains(name)) continue;
      entry->name = std::string(name);
      entry->size = object.Size.value_or(0);
      // A missing time becomes 0, the oldest, so as a destination it loses to a source with any
      // later time.
      entry->mtime = object.LastModified ? object.LastModified->unix_seconds : 0;
      entry->etag = object.ETag.value_or("");
      entry->unsendable.clear();
      return true;
    }
    if (!pages_) return false;  // ended at the range's end
    Result<bool> got = pages_->Next(&page_);
    if (got.error) {
      return Error::New(std::string("s3client.ListObjects(") + LocationText(bucket_, prefix_) +
                        "): " + got.error.message());
    }
    if (!got.value) return false;
    index_ = 0;
  }
}

SyncVerdict CompareEntries(const SyncEntry* src, const SyncEntry* dst, bool checksum) {
  if (dst == nullptr) return SyncVerdict::kTransfer;
  if (src == nullptr) return SyncVerdict::kDestOnly;
  // Differing sizes settle the matter before content or time is looked at. With equal sizes,
  // checksum leaves the times out of account; without it, only a strictly newer source is sent, so
  // equal seconds count as unchanged.
  if (src->size != dst->size) return SyncVerdict::kTransfer;
  if (checksum) return SyncVerdict::kCheckContent;
  return src->mtime > dst->mtime ? SyncVerdict::kTransfer : SyncVerdict::kUnchanged;
}

std::string PlainMd5OfETag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  // An MD5 is 32 hex digits. The ETag of a multipart upload has a dash and the part count after
  // them, so it is too long and gives an empty result. Upper-case digits are lowered below so that
  // texts compare equal.
  if (etag.size() != 32) return "";
  std::string hex;
  for (char c : etag) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    hex.push_back(c);
  }
  return hex;
}

namespace {

// Reads the next entry the filter keeps, checking that names ascend.
class KeptEntries {
 public:
  KeptEntries(EntryStream& stream, const FilterFunc& filter, const char* side)
      : stream_(stream), filter_(filter), side_(side) {}

  // Moves to the next kept entry; an error when the stream fails or goes
  // back in order (comparing unsorted sides would transfer or delete the
  // wrong entries).
  Error Advance() {
    for (;;) {
      Result<bool> got = stream_.Next(&entry_);
      if (got.error) return got.error;
      if (!got.value) {
        over_ = true;
        return Error();
      }
      // Checked before the filter, so excluded names have to be in order too. A repeated name is
      // refused as well: after b, both a and another b are errors.
      if (started_ && entry_.name <= last_) {
        return Error::New(std::string("the ") + side_ + " lists \"" + entry_.name + "\" after \"" +
                          last_ + "\", out of order (nothing compared past it)");
      }
      started_ = true;
      last_ = entry_.name;
      if (!filter_.IsFiltered(entry_.name)) return Error();
    }
  }
  bool over() const { return over_; }
  // Overwritten by the next Advance, and meaningful only while over() is false.
  const SyncEntry& entry() const { return entry_; }

 private:
  EntryStream& stream_;
  const FilterFunc& filter_;
  const char* side_;
  SyncEntry entry_;
  std::string last_;
  bool started_ = false;
  bool over_ = false;
};

}  // namespace

Error MergeEntryStreams(
    EntryStream& src, EntryStream& dst, const FilterFunc& filter,
    const std::function<Error(const SyncEntry* src, const SyncEntry* dst)>& visit) {
  KeptEntries s(src, filter, "source");
  KeptEntries d(dst, filter, "destination");
  // Both sides need a current entry before the first comparison. Source a, b and destination b, c
  // then give the visits (a, null), (b, b) and (null, c).
  if (Error err = s.Advance()) return err;
  if (Error err = d.Advance()) return err;
  while (!s.over() || !d.over()) {
    int order = 0;  // < 0: only the source has the name; > 0: only the destination
    if (s.over()) {
      order = 1;
    } else if (d.over()) {
      order = -1;
    } else {
      // Compares bytes, the same order that Advance demands of each side.
      order = s.entry().name.compare(d.entry().name);
    }
    // The pointers lead into the two readers and hold only during the visit, as the steps below
    // overwrite the entries. At least one of them is set.
    if (Error err = visit(order <= 0 ? &s.entry() : nullptr, order >= 0 ? &d.entry() : nullptr)) {
      return err;
    }
    // Only the side that was visited moves on, and both do when the names were equal; moving the
    // other would skip its entry unseen.
    if (order <= 0) {
      if (Error err = s.Advance()) return err;
    }
    if (order >= 0) {
      if (Error err = d.Advance()) return err;
    }
  }
  return Error();
}

}  // namespace lumo
