// Paging through a bucket listing with markers.
#include "library/listing.h"

#include <fmt/format.h>

#include "library/filter.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"

namespace lumo {

// Steps through a bucket listing page by page, passing selected keys to a callback.
// ForEachSelectedKey requests a page, visits its keys, and asks NextListingMarker where the next
// one starts while the reply is marked truncated. The marker in the request is the only state
// carried between pages, and it must grow each time, which keeps the loop from repeating a page.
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

Error ForEachSelectedKey(s3::Api& client, std::string_view bucket, const FilterFunc& filter,
                         log::Logger& auditlog,
                         const std::function<Error(const std::string& key)>& visit) {
  const std::string prefix = filter.Prefix();
  s3::ListObjectsInput list;
  list.Bucket = std::string(bucket);
  // Set even for the first page, because the marker is dereferenced below when computing the next
  // one.
  list.Marker = "";
  list.MaxKeys = 100;
  if (!prefix.empty()) {
    list.Prefix = prefix;
  }
  for (;;) {
    s3::ListObjectsOutput page;
    if (Error err = client.ListObjects(list, &page)) {
      return err;
    }
    for (const s3::Object& object : page.Contents) {
      const std::string key = object.Key.value_or("");
      if (key.empty() || filter.IsFiltered(key)) {
        continue;
      }
      if (Error err = visit(key)) {
        return err;
      }
    }
    if (!page.IsTruncated.value_or(false)) {
      return Error();
    }
    Result<std::string> next = NextListingMarker(page, *list.Marker);
    if (next.error) {
      return next.error;
    }
    list.Marker = next.value;
    auditlog.Infof("OK! {{NextMarker: {}, IsTruncated: {}}}", next.value, true);
  }
}

}  // namespace lumo
