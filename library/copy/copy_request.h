// What one copy is about: its two sides and how entries are chosen and sent.
#ifndef LUMO_LIBRARY_COPY_COPY_REQUEST_H_
#define LUMO_LIBRARY_COPY_COPY_REQUEST_H_

#include <functional>
#include <string>

#include "library/location.h"
#include "library/object_headers.h"

namespace lumo {

class FilterFunc;
struct UploadResume;
class ListingHeadStart;

// The source of one entry a copy completed: a local file (path) or an
// object (object, when path is empty).
struct CopiedSource {
  std::string path{};
  Location object{};
};

// A copy's request, the same for every engine: each reads the sides of its
// direction (a local path, or a Location whose empty key names a whole
// bucket) and ignores the others. filter is borrowed and must outlive the
// copy; it selects the entries of a recursive copy and carries its key range.
struct CopyRequest {
  std::string source_path{};
  Location source{};
  std::string destination_path{};
  Location destination{};
  bool recursive = false;
  const FilterFunc* filter = nullptr;
  // The content types of what is sent: see CopyContentType.
  std::string mime{};
  // When set, called with each entry's source once its copy is complete and
  // checked (the absolute path of a file, or the object), from any thread of
  // the run: a move removes the source there. Never called for an entry
  // that was not copied.
  std::function<void(const CopiedSource&)> copied{};
  // How uploads in parts take up an earlier run's; borrowed, nullptr: never.
  const UploadResume* resume = nullptr;
  // Downloads keep their bytes for a later run, and take up an earlier one's
  // (--resume; see ObjectToFile::resume).
  bool resume_downloads = false;
  // What each object written carries, and the customer keys of the objects
  // read and written.
  ObjectHeaders headers{};
  // The first page of the source bucket's listing, already asked for by the
  // command (borrowed; must outlive the copy); nullptr: the engine asks.
  ListingHeadStart* listing_head = nullptr;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_COPY_COPY_REQUEST_H_
