// A half-open range of names, [from, to) compared as bytes, that cuts one
// copy or sync into pieces that together do the whole.
#ifndef LUMO_LIBRARY_KEY_RANGE_H_
#define LUMO_LIBRARY_KEY_RANGE_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

// The names n with from <= n < to, byte-wise; an empty bound leaves that side
// open, so the default range holds every name. Names are those the run
// compares: keys below the prefix, or relative paths of a local tree.
struct KeyRange {
  std::string from{};
  std::string to{};

  bool whole() const { return from.empty() && to.empty(); }
  // Whether name lies in the range.
  bool Contains(std::string_view name) const {
    return (from.empty() || name >= from) && (to.empty() || name < to);
  }
  // Whether name, and so every name after it in byte order, is past the end.
  bool PastEnd(std::string_view name) const { return !to.empty() && name >= to; }
};

// An error, naming the flag, when a bound is not valid UTF-8 (no key could
// equal it) or when both are set and from does not sort before to.
Error CheckKeyRange(const KeyRange& range);

// The ListObjects marker that makes a listing begin at start: the service
// lists only keys strictly after the marker. Empty for an empty start.
std::string MarkerBefore(std::string_view start);

}  // namespace lumo

#endif  // LUMO_LIBRARY_KEY_RANGE_H_
