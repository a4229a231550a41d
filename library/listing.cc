// Paging through a bucket listing with markers.
#include "library/listing.h"

#include <fmt/format.h>

namespace lumo {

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
    return {"", Error::New(fmt::format("truncated listing does not advance past the marker \"{}\"",
                                       marker))};
  }
  return {std::move(next), Error()};
}

}  // namespace lumo
