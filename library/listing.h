// Paging through a bucket listing with markers.
#ifndef LUMO_LIBRARY_LISTING_H_
#define LUMO_LIBRARY_LISTING_H_

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/records.h"

namespace lumo {

// The marker of the page after a truncated reply that was requested with
// marker: the reply's NextMarker when set and not empty, else the key of the
// page's last object (S3 sends NextMarker only with a delimiter). An error
// when that marker does not advance past the one requested, so that a page is
// never asked for twice.
Result<std::string> NextListingMarker(const s3::ListObjectsOutput& reply, std::string_view marker);

}  // namespace lumo

#endif  // LUMO_LIBRARY_LISTING_H_
