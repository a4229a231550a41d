// Paging through a bucket listing with markers.
#ifndef LUMO_LIBRARY_TRANSFER_LISTING_H_
#define LUMO_LIBRARY_TRANSFER_LISTING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/records.h"

namespace lumo {

namespace log {
class Logger;
}
namespace s3 {
class Api;
}
class FilterFunc;
class EntryProgress;
struct Run;

// The marker of the page after a truncated reply that was requested with
// marker: the reply's NextMarker when set and not empty, else the key of the
// page's last object (S3 sends NextMarker only with a delimiter). An error
// when that marker does not advance past the one requested, so that a page is
// never asked for twice.
Result<std::string> NextListingMarker(const s3::ListObjectsOutput& reply, std::string_view marker);

// The pages of one bucket listing, in order: the first asked for with the
// request given, each following one with the marker NextListingMarker takes
// from the truncated page before it.
class ListingPages {
 public:
  ListingPages(s3::Api& client, s3::ListObjectsInput first);

  // The next page into *page: true when there was one, false once the
  // listing is over. An error when a request failed, or when a truncated
  // page's marker would not advance (given after that page itself); the
  // listing is over after an error.
  Result<bool> Next(s3::ListObjectsOutput* page);
  // The request of the page last asked for.
  const s3::ListObjectsInput& request() const { return request_; }
  // After Next gave a page: whether another follows, and its marker.
  bool has_next() const { return next_marker_.has_value(); }
  const std::string& next_marker() const { return *next_marker_; }

 private:
  s3::Api& client_;
  s3::ListObjectsInput request_;
  bool started_ = false;
  bool over_ = false;
  std::optional<std::string> next_marker_;
  Error pending_;
};

// Lists the bucket page by page on run.client (page_keys keys, the filter's prefix when it has
// one, the marker sent also when empty) and calls visit with every listed
// key that is not empty and not filtered out, in reply order. With a range,
// the listing begins at its start (MarkerBefore) and ends, asking for no
// further page, at the first key past its end. After each page
// that another follows, logs "OK! {NextMarker: ..., IsTruncated: true}" to
// run.audit. Each key visited is planned on run.progress (one object of its listed
// size), and the plan ends with the listing. Stops at
// the first listing failure or failed visit and returns it.
// page_keys is the page size asked for (removals ask for the 1,000 a
// deletion request takes).
Error ForEachSelectedKey(const Run& run, std::string_view bucket, const FilterFunc& filter,
                         const std::function<Error(const std::string& key)>& visit,
                         int64_t page_keys = 100);

// The objects below a prefix and their total size in bytes.
struct PrefixUsage {
  std::string prefix;
  int64_t objects = 0;
  int64_t bytes = 0;
};

// Counts the objects of the listing that first asks for (every page, one at
// a time, so memory stays flat in the number of keys) and sums their sizes:
// the result is the whole listing's under first's prefix. With a delimiter,
// the keys that hold it after the prefix are also summed by their common
// prefix (the key up to and including that delimiter), and each common
// prefix is given to on_prefix once its last key has been listed, in listing
// order; keys sorted byte-wise keep each common prefix's keys together. The
// listing's failure when a page cannot be had.
Result<PrefixUsage> SumListing(s3::Api& client, s3::ListObjectsInput first,
                               std::string_view delimiter,
                               const std::function<void(const PrefixUsage&)>& on_prefix);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_LISTING_H_
