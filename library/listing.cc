// Paging through a bucket listing with markers.
#include "library/listing.h"

#include <fmt/format.h>

namespace lumo {

Result<std::string> NextListingMarker(const s3::ListObjectsOutput& reply, std::string_view marker) {
  std::string next;
  if (reply.NextMarker.has_value() && !reply.NextMarker->empty()) {
    next = *reply.NextMarker;
  } else if (!reply.Contents.empty() && reply.Contents.back().Key.has_value()) {
    next = *reply.Contents.back().Key;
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
