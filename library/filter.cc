// The selection filter.
#include "library/filter.h"

#include <re2/re2.h>

#include <utility>

namespace lumo {

namespace {

// An empty list matches nothing, while an empty pattern matches every name.
bool AnyMatches(const std::vector<std::unique_ptr<re2::RE2>>& patterns, std::string_view name) {
  const re2::StringPiece text(name.data(), name.size());
  for (const auto& re : patterns) {
    if (re2::RE2::PartialMatch(text, *re)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Defined here because destroying the pattern lists needs the complete RE2 type, which the header
// only declares.
Filter::Filter() = default;
Filter::~Filter() = default;

bool Filter::IsFiltered(std::string_view name) const {
  if (!prefix_.empty() && name.substr(0, prefix_.size()) != prefix_) {
    return true;
  }
  // The name is known to begin with the prefix here, so substr cannot start past its end.
  if (!range_.Contains(name.substr(prefix_.size()))) {
    return true;
  }
  if (include_.empty() && exclude_.empty()) {
    return false;
  }
  // Patterns see the whole name, prefix included. An include that does not match skips nothing by
  // itself; the excludes still decide.
  if (AnyMatches(include_, name)) {
    return false;
  }
  return AnyMatches(exclude_, name);
}

FilterBuild NewFilter(const std::vector<std::string>& include,
                      const std::vector<std::string>& exclude) {
  return NewFilterWithPrefix("", include, exclude);
}

FilterBuild NewFilterWithPrefix(std::string_view prefix, const std::vector<std::string>& include,
                                const std::vector<std::string>& exclude, KeyRange range) {
  FilterBuild out;
  // The constructor is private and open to this friend, so make_unique could not call it.
  std::unique_ptr<Filter> filter(new Filter());
  filter->prefix_ = std::string(prefix);
  filter->range_ = std::move(range);
  for (auto* list : {&include, &exclude}) {
    auto& compiled = list == &include ? filter->include_ : filter->exclude_;
    for (const std::string& pattern : *list) {
      auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
      if (!re->ok()) {
        out.error = Error::New(re->error());
        out.pattern = pattern;
        // Returning here leaves out.filter null, so a half-built filter does not get out.
        return out;
      }
      compiled.push_back(std::move(re));
    }
  }
  out.filter = std::move(filter);
  return out;
}

}  // namespace lumo
