// The selection filter of a copy run: a name prefix and include/exclude
// patterns in RE2 syntax.
#ifndef LUMO_LIBRARY_FILTER_H_
#define LUMO_LIBRARY_FILTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/key_range.h"
#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace lumo {

struct FilterBuild;

// The predicate the copy engines ask about each candidate name.
class FilterFunc {
 public:
  virtual ~FilterFunc() = default;
  // True when the name is to be skipped.
  virtual bool IsFiltered(std::string_view name) const = 0;
  // The prefix every kept name begins with; empty when there is none.
  virtual std::string Prefix() const = 0;
  // The range that kept names lie in once the prefix is taken off them; the
  // whole range when there is none.
  virtual KeyRange Range() const { return KeyRange(); }
};

// A prefix test, then a range test of the name without its prefix, then include patterns that
// protect a name, then exclude patterns that skip it. Patterns match anywhere in the name unless
// they anchor themselves. Immutable once built.
class Filter : public FilterFunc {
 public:
  ~Filter() override;
  // Not copyable: it owns compiled patterns.
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Skipped when a non-empty prefix does not begin the name (byte-wise) or
  // the rest of the name lies outside the range; otherwise kept when there are no patterns or an
  // include pattern matches; otherwise skipped when an exclude pattern matches; otherwise kept.
  bool IsFiltered(std::string_view name) const override;
  std::string Prefix() const override { return prefix_; }
  KeyRange Range() const override { return range_; }

 private:
  friend FilterBuild NewFilterWithPrefix(std::string_view prefix,
                                         const std::vector<std::string>& include,
                                         const std::vector<std::string>& exclude, KeyRange range);
  Filter();

  std::string prefix_;
  KeyRange range_;
  std::vector<std::unique_ptr<re2::RE2>> include_;
  std::vector<std::unique_ptr<re2::RE2>> exclude_;
};

// The outcome of building a filter: the filter, or (filter null) the error of
// the first pattern that does not compile, whose text is the compiler's
// message, together with that pattern.
struct FilterBuild {
  std::unique_ptr<Filter> filter;
  Error error;
  std::string pattern;
  bool ok() const { return error.ok(); }
};

// A filter with no prefix. Include patterns are compiled first, each list in
// its order.
FilterBuild NewFilter(const std::vector<std::string>& include,
                      const std::vector<std::string>& exclude);
// NewFilter with its prefix and range set (either may be empty or whole).
FilterBuild NewFilterWithPrefix(std::string_view prefix, const std::vector<std::string>& include,
                                const std::vector<std::string>& exclude,
                                KeyRange range = KeyRange());

}  // namespace lumo

#endif  // LUMO_LIBRARY_FILTER_H_
