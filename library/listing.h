// Paging through a bucket listing with markers.
#ifndef LUMO_LIBRARY_LISTING_H_
#define LUMO_LIBRARY_LISTING_H_

#include <functional>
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

// The marker of the page after a truncated reply that was requested with
// marker: the reply's NextMarker when set and not empty, else the key of the
// page's last object (S3 sends NextMarker only with a delimiter). An error
// when that marker does not advance past the one requested, so that a page is
// never asked for twice.
Result<std::string> NextListingMarker(const s3::ListObjectsOutput& reply, std::string_view marker);

// Lists the bucket page by page (100 keys, the filter's prefix when it has
// one, the marker sent also when empty) and calls visit with every listed
// key that is not empty and not filtered out, in reply order. After each page
// that another follows, logs "OK! {NextMarker: ..., IsTruncated: true}" to
// auditlog. Stops at the first listing failure or failed visit and returns it.
Error ForEachSelectedKey(s3::Api& client, std::string_view bucket, const FilterFunc& filter,
                         log::Logger& auditlog,
                         const std::function<Error(const std::string& key)>& visit);

}  // namespace lumo

#endif  // LUMO_LIBRARY_LISTING_H_
