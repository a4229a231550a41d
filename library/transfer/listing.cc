// Paging through a bucket listing with markers.
#include "library/transfer/listing.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "library/filter.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace lumo {

// Walks a bucket listing page by page and feeds its keys to two loops, one that filters and visits
// them and one that adds up their sizes. Both loops call ListingPages::Next until it gives false
// or an error, and Next works out the following marker while the current page is at hand. A
// PageInFlight carries one request on its own thread, and Next takes that reply instead of asking
// again when the two requests are equal. A thread taken from the budget goes back to it when the
// request's thread is joined.
Result<std::string> NextListingMarker(const s3::ListObjectsOutput& reply, std::string_view marker) {
  std::string next;
  if (reply.NextMarker.has_value() && !reply.NextMarker->empty()) {
    next = *reply.NextMarker;
  } else {
    // The last listed key; entries without one are passed over.
    for (auto it = reply.Contents.rbegin(); it != reply.Contents.rend(); ++it) {
      if (it->Key.has_value()) {
        next = *it->Key;
        break;
      }
    }
  }
  // Keys are listed in ascending byte order, so a following page starts
  // strictly after the marker.
  if (next <= marker) {
    return Error::New(
        fmt::format("truncated listing does not advance past the marker \"{}\"", marker));
  }
  return next;
}

namespace {

// The fields are compared as they stand, so an unset Marker and an empty one make two different
// requests.
bool SameRequest(const s3::ListObjectsInput& a, const s3::ListObjectsInput& b) {
  return std::tie(a.Bucket, a.Delimiter, a.Marker, a.Prefix, a.MaxKeys) ==
         std::tie(b.Bucket, b.Delimiter, b.Marker, b.Prefix, b.MaxKeys);
}

}  // namespace

PageInFlight::PageInFlight(s3::Api& client, Budget& budget, s3::ListObjectsInput in)
    : budget_(budget), in_(std::move(in)) {
  // Leaves thread_ not joinable, so Wait and the destructor have nothing to join or give back.
  if (!budget_.TakeThread(budget_.jobs())) return;
  try {
    thread_ = std::thread([this, &client] { error_ = client.ListObjects(in_, &page_); });
    started_ = true;
  } catch (const std::system_error&) {
    // Wait gives a thread back only after a join, so the one taken above has to be returned here.
    budget_.ReturnThread();  // not sent: the caller asks itself
  }
}

PageInFlight::~PageInFlight() { Wait(); }

// May be called repeatedly: after the join thread_ is no longer joinable, so Take followed by the
// destructor returns the budget's thread once.
void PageInFlight::Wait() {
  if (thread_.joinable()) {
    thread_.join();
    budget_.ReturnThread();
  }
}

Error PageInFlight::Take(s3::ListObjectsOutput* page) {
  Wait();
  *page = std::move(page_);
  return std::exchange(error_, Error());
}

ListingHeadStart::ListingHeadStart(s3::Api& client, Budget& budget, s3::ListObjectsInput first)
    : connection_(client.NewConnection()) {
  if (connection_ != nullptr) {
    page_ = std::make_unique<PageInFlight>(*connection_, budget, std::move(first));
  }
}

std::unique_ptr<s3::Api> ListingHeadStart::TakeConnection() {
  // The request's thread still uses the connection until it is joined. page_ stays, so the reply
  // can be taken after the connection has gone.
  if (page_ != nullptr) page_->Wait();
  return std::move(connection_);
}

ListingPages::ListingPages(s3::Api& client, s3::ListObjectsInput first, PageInFlight* head)
    : client_(client), request_(std::move(first)), head_(head) {}

void ListingPages::AskNextAhead(Budget& budget) {
  // Does nothing unless a page follows, and keeps at most one request ahead.
  if (!next_marker_ || ahead_ || pending_ || over_) return;
  s3::ListObjectsInput in = request_;
  in.Marker = *next_marker_;
  ahead_ = std::make_unique<PageInFlight>(client_, budget, std::move(in));
  // Dropping an unsent request makes Next send it itself.
  if (!ahead_->started()) ahead_.reset();
}

Result<bool> ListingPages::Next(s3::ListObjectsOutput* page) {
  // The marker error was held back for one call, so that the page it came with could be given
  // first.
  if (pending_) {
    over_ = true;
    return std::exchange(pending_, Error());
  }
  if (over_) return false;
  if (started_) {
    if (!next_marker_) {
      over_ = true;
      return false;
    }
    request_.Marker = *next_marker_;
  }
  started_ = true;
  // Cleared before the request, so has_next() is false if it fails.
  next_marker_.reset();
  *page = s3::ListObjectsOutput();
  // A page asked for ahead (or the head start) carries this very request.
  std::unique_ptr<PageInFlight> ahead = std::move(ahead_);
  // The head is considered for the first page only and forgotten then, even when its request
  // differs and the page is asked for anew.
  PageInFlight* sent = ahead ? ahead.get() : std::exchange(head_, nullptr);
  Error err = sent != nullptr && SameRequest(sent->request(), request_)
                  ? sent->Take(page)
                  : client_.ListObjects(request_, page);
  if (err) {
    over_ = true;
    return err;
  }
  // A reply without IsTruncated counts as the last page.
  if (page->IsTruncated.value_or(false)) {
    Result<std::string> next = NextListingMarker(*page, request_.Marker.value_or(""));
    if (next.error) {
      pending_ = next.error;
    } else {
      next_marker_ = std::move(next.value);
    }
  }
  return true;
}

s3::ListObjectsInput SelectedKeysListing(std::string_view bucket, const FilterFunc& filter) {
  const std::string prefix = filter.Prefix();
  const KeyRange range = filter.Range();
  s3::ListObjectsInput list;
  list.Bucket = std::string(bucket);
  // A marker is exclusive, so it has to sort before the range's first key or that key would be
  // skipped. The range's bounds are names below the prefix, hence the prefix in front.
  list.Marker = range.from.empty() ? "" : MarkerBefore(prefix + range.from);
  list.MaxKeys = 100;
  if (!prefix.empty()) {
    list.Prefix = prefix;
  }
  return list;
}

Error ForEachSelectedKey(const Run& run, std::string_view bucket, const FilterFunc& filter,
                         const std::function<Error(const std::string& key)>& visit,
                         PageInFlight* head) {
  log::Logger& auditlog = run.audit;
  EntryProgress& progress = run.progress;
  const std::string prefix = filter.Prefix();
  const KeyRange range = filter.Range();
  // One job is a plain loop: each page is asked for when the one before is done.
  const bool ahead = run.budget.jobs() > 1;
  // The range is tested on the key without its prefix: with prefix "p/", the key "p/0101" is
  // tested as "0101". A key outside the prefix never counts as past the end.
  auto past_range = [&](const std::string& key) {
    return key.compare(0, prefix.size(), prefix) == 0 &&
           range.PastEnd(std::string_view(key).substr(prefix.size()));
  };
  ListingPages pages(run.client, SelectedKeysListing(bucket, filter), ahead ? head : nullptr);
  s3::ListObjectsOutput page;
  for (;;) {
    Result<bool> got = pages.Next(&page);
    if (got.error) return got.error;
    if (!got.value) {
      progress.PlanEnded();
      return Error();
    }
    // A page whose last key is past the range's end is the listing's last.
    if (ahead && !page.Contents.empty() && !past_range(page.Contents.back().Key.value_or(""))) {
      // Sent before the visits below, so that the round trip overlaps them.
      pages.AskNextAhead(run.budget);
    }
    for (const s3::Object& object : page.Contents) {
      const std::string key = object.Key.value_or("");
      if (past_range(key)) {
        // Keys come in byte order: none after this one is in the range.
        progress.PlanEnded();
        return Error();
      }
      if (key.empty() || filter.IsFiltered(key)) {
        continue;
      }
      progress.Planned(1, object.Size.value_or(0));
      if (Error err = visit(key)) {
        // Leaving here destroys pages, which first waits for a request still in flight.
        return err;
      }
    }
    if (pages.has_next()) {
      auditlog.Infof("OK! {{NextMarker: {}, IsTruncated: {}}}", pages.next_marker(), true);
    }
  }
}

Result<PrefixUsage> SumListing(s3::Api& client, s3::ListObjectsInput first,
                               std::string_view delimiter,
                               const std::function<void(const PrefixUsage&)>& on_prefix) {
  PrefixUsage total{.prefix = first.Prefix.value_or("")};
  PrefixUsage group;  // the common prefix being summed, while open
  bool open = false;
  // Does nothing when no group is open, so it can be called at each possible end of a group.
  const auto close_group = [&] {
    if (open) on_prefix(group);
    open = false;
  };
  ListingPages pages(client, std::move(first));
  s3::ListObjectsOutput page;
  for (;;) {
    Result<bool> got = pages.Next(&page);
    if (got.error) return got.error;
    if (!got.value) break;
    for (const s3::Object& object : page.Contents) {
      const std::string_view key = object.Key ? std::string_view(*object.Key) : "";
      const int64_t size = object.Size.value_or(0);
      // Entries without a key count in the total too.
      ++total.objects;
      total.bytes += size;
      if (delimiter.empty()) continue;
      // The search starts behind the prefix, whose own delimiters do not count. With prefix "d/"
      // and delimiter "/", "d/a/3/x" has its delimiter at 3 and the common prefix "d/a/".
      const size_t at = key.starts_with(total.prefix) ? key.find(delimiter, total.prefix.size())
                                                      : std::string::npos;
      if (at == std::string::npos) {
        close_group();  // a key of the prefix itself: the group before it has ended
        continue;
      }
      const std::string_view common = key.substr(0, at + delimiter.size());
      if (open && group.prefix != common) close_group();
      if (!open) {
        group = PrefixUsage{.prefix = std::string(common)};
        open = true;
      }
      ++group.objects;
      group.bytes += size;
    }
  }
  // No later key closes the last group. After a failed page this is not reached, and the open
  // group is not reported.
  close_group();
  return total;
}

}  // namespace lumo
