// The bytes of a download in ranges kept beside its target for a later run
// (--resume), and the record that says what they hold.
#ifndef LUMO_LIBRARY_TRANSFER_KEPT_DOWNLOAD_H_
#define LUMO_LIBRARY_TRANSFER_KEPT_DOWNLOAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace lumo {

// What kept bytes are of: the object's ETag and size, the size of its
// ranges, and the byte ranges (first and last byte) written and flushed.
struct KeptRecord {
  std::string etag{};
  int64_t size = 0;
  int64_t part_size = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges{};
  bool operator==(const KeptRecord&) const = default;
};
// "etag=E\nsize=S\npart=P\nranges=F-L,F-L\n".
std::string FormatKeptRecord(const KeptRecord& record);
// The record of that text; nullopt when it is anything else (a damaged
// record), or a range does not fit the size.
std::optional<KeptRecord> ParseKeptRecord(std::string_view text);

// The kept bytes of a target and their record beside it: names beginning
// kKeptFilePrefix.
struct KeptPaths {
  std::string bytes, record;
};
KeptPaths KeptPathsOf(const std::string& target);

// The kept bytes of one download as it goes: what the record found said
// they hold, and each range added as it is flushed. Called from the
// download's threads.
class KeptRanges {
 public:
  // Reads the record at paths.record, if any.
  explicit KeptRanges(KeptPaths paths);
  KeptRanges(const KeptRanges&) = delete;
  KeptRanges& operator=(const KeptRanges&) = delete;

  const KeptPaths& paths() const { return paths_; }
  // Whether the bytes kept are of this object cut into these ranges; when
  // not, they are forgotten and the record starts over with this object.
  bool Matches(const std::string& etag, int64_t size, int64_t part_size) EXCLUDES(mu_);
  // Whether the range beginning at from was kept.
  bool Has(int64_t from) const EXCLUDES(mu_);
  // Flushes file and records the range [from, to] as written.
  Error Add(AtomicFile& file, int64_t from, int64_t to) EXCLUDES(mu_);
  // Whether any range is recorded, and how many are.
  bool Empty() const EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  // Forgets every range (the file was emptied) and removes the record.
  void Forget() EXCLUDES(mu_);
  // Removes the record and the kept bytes.
  void Drop() const;

 private:
  const KeptPaths paths_;
  mutable Mutex mu_;
  KeptRecord record_ GUARDED_BY(mu_);
  bool matched_ GUARDED_BY(mu_) = false;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_KEPT_DOWNLOAD_H_
