// The bytes of a download in ranges kept beside its target for a later run.
#include "library/transfer/kept_download.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/file_io.h"

namespace lumo {

namespace {

// Keeps a small text record of which byte ranges of a download are already on disk, so that a
// later run can take them up. KeptRanges reads the record when built; Matches then accepts it for
// the current object or starts an empty one, and until Matches is called Add flushes the file but
// records nothing. Each Add writes the whole record anew through its own AtomicFile. Parsing is
// all or nothing: one bad field, such as a number given as "5x" or "-1", makes the record count as
// absent. One mutex guards the record and the matched flag.
bool ParseNumber(std::string_view text, int64_t* value) {
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && at == text.data() + text.size() && *value >= 0;
}

// The value of the line "name=value" that text begins with, the line taken
// off text; nullopt when text begins otherwise.
std::optional<std::string_view> TakeLine(std::string_view* text, std::string_view name) {
  const size_t end = text->find('\n');
  // The line feed is required, so a record cut off within its last line is refused.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text->substr(0, end);
  text->remove_prefix(end + 1);
  // The byte after the name must be "=", so "sizes=5" is not taken for size. For a line that is
  // just the name, substr gives an empty view and the test fails without reading past the end.
  if (!line.starts_with(name) || line.substr(name.size(), 1) != "=") return std::nullopt;
  return line.substr(name.size() + 1);
}

}  // namespace

std::string FormatKeptRecord(const KeptRecord& record) {
  std::string ranges;
  for (const auto& [from, to] : record.ranges) {
    if (!ranges.empty()) ranges += ',';
    ranges += fmt::format("{}-{}", from, to);
  }
  return fmt::format("etag={}\nsize={}\npart={}\nranges={}\n", record.etag, record.size,
                     record.part_size, ranges);
}

std::optional<KeptRecord> ParseKeptRecord(std::string_view text) {
  KeptRecord record;
  const std::optional<std::string_view> etag = TakeLine(&text, "etag");
  const std::optional<std::string_view> size = TakeLine(&text, "size");
  const std::optional<std::string_view> part = TakeLine(&text, "part");
  const std::optional<std::string_view> ranges = TakeLine(&text, "ranges");
  // Each TakeLine call takes the first line off text, so the four lines must come in this order
  // with nothing after them. Empty ranges are allowed, an empty ETag is not.
  if (!etag || etag->empty() || !size || !part || !ranges || !text.empty()) return std::nullopt;
  record.etag = std::string(*etag);
  if (!ParseNumber(*size, &record.size) || !ParseNumber(*part, &record.part_size) ||
      record.part_size < 1) {
    return std::nullopt;
  }
  for (std::string_view rest = *ranges; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Without this test "0-1," would end the loop as if the list were complete.
    if (comma != std::string_view::npos && rest.empty()) return std::nullopt;
    const size_t dash = one.find('-');
    int64_t from = 0, to = 0;
    // Both ends are inclusive: with size 5 the last valid byte is 4, so "0-4" passes and "0-5"
    // does not.
    if (dash == std::string_view::npos || !ParseNumber(one.substr(0, dash), &from) ||
        !ParseNumber(one.substr(dash + 1), &to) || from > to || to >= record.size) {
      return std::nullopt;
    }
    record.ranges.emplace_back(from, to);
  }
  return record;
}

KeptPaths KeptPathsOf(const std::string& target) {
  // The slash stays with dir, so the kept files land in the target's own directory.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Cut so that the names stay within the usual 255-byte limit.
  const std::string stem = dir + std::string(kKeptFilePrefix) + base.substr(0, 200);
  return {.bytes = stem + ".bytes", .record = stem + ".record"};
}

KeptRanges::KeptRanges(KeptPaths paths) : paths_(std::move(paths)) {
  Result<std::string> text = ReadWholeFile(paths_.record);
  // A record that cannot be read is treated like a damaged one: no range counts as kept.
  if (!text.ok()) return;
  if (std::optional<KeptRecord> found = ParseKeptRecord(text.value)) {
    MutexLock lock(mu_);
    record_ = std::move(*found);
  }
}

bool KeptRanges::Matches(const std::string& etag, int64_t size, int64_t part_size) {
  MutexLock lock(mu_);
  // Set on a mismatch as well, since record_ describes the current object from here on.
  matched_ = true;
  if (record_.etag == etag && record_.size == size && record_.part_size == part_size) return true;
  // Only the record in memory starts over; the one on disk stays until Add replaces it or Forget
  // or Drop removes it.
  record_ = KeptRecord{.etag = etag, .size = size, .part_size = part_size};
  return false;
}

bool KeptRanges::Has(int64_t from) const {
  MutexLock lock(mu_);
  // The start alone identifies a range once Matches has confirmed that size and part size are the
  // same.
  return std::any_of(record_.ranges.begin(), record_.ranges.end(),
                     [from](const auto& range) { return range.first == from; });
}

Error KeptRanges::Add(AtomicFile& file, int64_t from, int64_t to) {
  // The bytes first, then the record that says they are there.
  if (Error err = file.Flush()) return err;
  // Taken after the flush, so other threads do not wait for the disk there, and held through the
  // commit, so that an older record cannot replace a newer one.
  MutexLock lock(mu_);
  if (!matched_) return Error();
  // The range stays in memory even if writing the record fails below, so the next Add that
  // succeeds records it too.
  record_.ranges.emplace_back(from, to);
  Result<std::unique_ptr<AtomicFile>> out = AtomicFile::Create(paths_.record);
  if (out.error) return out.error;
  if (Error err = out.value->Write(FormatKeptRecord(record_))) return err;
  if (Error err = out.value->Flush()) return err;
  return out.value->Commit();
}

bool KeptRanges::Empty() const {
  MutexLock lock(mu_);
  return record_.ranges.empty();
}

size_t KeptRanges::Count() const {
  MutexLock lock(mu_);
  return record_.ranges.size();
}

void KeptRanges::Forget() {
  MutexLock lock(mu_);
  // ETag, sizes and the matched flag stay, so later calls to Add can record new ranges of the same
  // object.
  record_.ranges.clear();
  unlink(paths_.record.c_str());
}

void KeptRanges::Drop() const {
  // The record goes first: a stop between the two calls leaves bytes without a record, not a
  // record of bytes that are gone.
  unlink(paths_.record.c_str());
  unlink(paths_.bytes.c_str());
}

}  // namespace lumo
