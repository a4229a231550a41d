// Paging through a bucket listing with markers.
#ifndef LUMO_LIBRARY_TRANSFER_LISTING_H_
#define LUMO_LIBRARY_TRANSFER_LISTING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/s3/records.h"

namespace lumo {

namespace log {
class Logger;
}
namespace s3 {
class Api;
}
class Budget;
class FilterFunc;
class EntryProgress;
struct Run;

// The marker of the page after a truncated reply that was requested with
// marker: the reply's NextMarker when set and not empty, else the key of the
// page's last object (S3 sends NextMarker only with a delimiter). An error
// when that marker does not advance past the one requested, so that a page is
// never asked for twice.
Result<std::string> NextListingMarker(const s3::ListObjectsOutput& reply, std::string_view marker);

// One ListObjects request sent on a thread of its own (one of budget's), so
// that its round trip passes while the caller does something else. Without a
// thread to be had it is not sent: started() is false and the caller sends
// it itself.
class PageInFlight {
 public:
  // Sends in on client (borrowed, like budget; both must outlive this, and
  // client must take requests from another thread).
  PageInFlight(s3::Api& client, Budget& budget, s3::ListObjectsInput in);
  // Waits for the reply.
  ~PageInFlight();
  PageInFlight(const PageInFlight&) = delete;
  PageInFlight& operator=(const PageInFlight&) = delete;

  bool started() const { return started_; }
  const s3::ListObjectsInput& request() const { return in_; }
  // Waits for the reply, which Take then gives.
  void Wait();
  // Waits for the reply and moves it to *page: the request's failure, if any.
  // Only once, and only when started.
  Error Take(s3::ListObjectsOutput* page);

 private:
  Budget& budget_;
  const s3::ListObjectsInput in_;
  s3::ListObjectsOutput page_;  // written by the thread, read after it ended
  Error error_;
  bool started_ = false;
  std::thread thread_;
};

// The first page of a bucket listing asked for on a connection of its own
// (client.NewConnection()) as soon as this is made, so that it travels at the
// same time as the requests the command sends before its transfers begin
// (the bucket check). Nothing is sent when client gives no connection or
// budget no thread; the listing then asks as usual.
class ListingHeadStart {
 public:
  ListingHeadStart(s3::Api& client, Budget& budget, s3::ListObjectsInput first);

  // The first page in flight, or nullptr when none was sent.
  PageInFlight* page() { return page_ && page_->started() ? page_.get() : nullptr; }
  // Waits for the first page and gives up the connection it came on (to a
  // pool, so that it carries the run's next requests); nullptr when there is
  // none.
  std::unique_ptr<s3::Api> TakeConnection();

 private:
  std::unique_ptr<s3::Api> connection_;
  std::unique_ptr<PageInFlight> page_;  // ended before connection_ goes
};

// The pages of one bucket listing, in order: the first asked for with the
// request given, each following one with the marker NextListingMarker takes
// from the truncated page before it.
class ListingPages {
 public:
  // With head, the first page is the one that head holds when head was sent
  // with the same request (head borrowed; must outlive this).
  ListingPages(s3::Api& client, s3::ListObjectsInput first, PageInFlight* head = nullptr);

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
  // After Next gave a page that another follows: sends the request of that
  // next page now, on a thread of budget's, so that it travels while the
  // caller works through this one; Next then waits for it. Without a thread
  // nothing changes. The client must take requests from several threads.
  void AskNextAhead(Budget& budget);

 private:
  s3::Api& client_;
  s3::ListObjectsInput request_;
  PageInFlight* head_;
  std::unique_ptr<PageInFlight> ahead_;
  bool started_ = false;
  bool over_ = false;
  std::optional<std::string> next_marker_;
  Error pending_;
};

// The first request of ForEachSelectedKey's listing of bucket under filter.
s3::ListObjectsInput SelectedKeysListing(std::string_view bucket, const FilterFunc& filter);

// Lists the bucket page by page on run.client (100 keys, the filter's prefix when it has
// one, the marker sent also when empty) and calls visit with every listed
// key that is not empty and not filtered out, in reply order. With a range,
// the listing begins at its start (MarkerBefore) and ends, asking for no
// further page, at the first key past its end. After each page
// that another follows, logs "OK! {NextMarker: ..., IsTruncated: true}" to
// run.audit. Each key visited is planned on run.progress (one object of its listed
// size), and the plan ends with the listing. Stops at
// the first listing failure or failed visit and returns it. With more than one
// job in run.budget, each following page is asked for as soon as the page
// before it has arrived (AskNextAhead), and head, when given, holds the first
// page already in flight (SelectedKeysListing's request).
Error ForEachSelectedKey(const Run& run, std::string_view bucket, const FilterFunc& filter,
                         const std::function<Error(const std::string& key)>& visit,
                         PageInFlight* head = nullptr);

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
