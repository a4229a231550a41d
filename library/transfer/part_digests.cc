// Digests of objects uploaded in parts.
#include "library/transfer/part_digests.h"

#include <fmt/format.h>

#include <algorithm>

#include "library/transfer/transfer_sizes.h"
#include "platform/s3/crypto.h"

namespace lumo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The 16 raw bytes of 32 lowercase hex digits.
std::string RawDigest(std::string_view hex) {
  // Works for lowercase digits only, which is why ParseMultipartTag lowers its input: "5f" gives 5
  // << 4 | 15 = 0x5f.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string raw(hex.size() / 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return raw;
}

}  // namespace

std::optional<MultipartTag> ParseMultipartTag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  const size_t dash = etag.find('-');
  // 32 hex digits, a dash and one to five digits make 34 to 38 characters. The upper bound also
  // keeps parts from overflowing below.
  if (dash != 32 || etag.size() < 34 || etag.size() > 38) return std::nullopt;
  MultipartTag tag;
  for (char c : etag.substr(0, 32)) {
    // Lowered so that the text can be compared with the one PartDigests::Tag builds.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    tag.md5_hex.push_back(c);
  }
  for (char c : etag.substr(33)) {
    if (c < '0' || c > '9') return std::nullopt;
    tag.parts = tag.parts * 10 + (c - '0');
  }
  if (tag.parts < 1 || tag.parts > kMaxParts) return std::nullopt;
  return tag;
}

std::vector<int64_t> CandidatePartSizes(const TransferSizes& sizes, int64_t size, int parts,
                                        size_t max_candidates) {
  // Handled first because high below divides by parts - 1. An empty object gets size 1, as
  // PartDigests divides by the part size.
  if (parts == 1) return {std::max<int64_t>(size, 1)};
  if (size <= 0 || parts < 1) return {};
  // parts - 1 full parts hold less than size bytes, parts full parts at least size.
  const int64_t low = (size + parts - 1) / parts;  // smallest part size
  // For 100 MiB in 13 parts, low is 8065970 and high 8738133, so 8 MiB is the only whole MiB that
  // fits: 12 full parts and one of 4 MiB.
  const int64_t high = (size - 1) / (parts - 1);   // largest part size
  const int64_t first_mib = (low + kMiB - 1) / kMiB;
  const int64_t last_mib = high / kMiB;
  std::vector<int64_t> out;
  auto fits = [&](int64_t bytes) { return bytes >= low && bytes <= high; };
  auto add = [&](int64_t bytes) {
    if (out.size() < max_candidates && fits(bytes) &&
        std::find(out.begin(), out.end(), bytes) == out.end()) {
      out.push_back(bytes);
    }
  };
  // Order matters, as max_candidates cuts the list and MatchesMultipartTag reads the whole object
  // once per candidate. This run's own part size comes first, then some fixed sizes, then each
  // whole MiB in range.
  add(sizes.PartSize(size));
  for (int64_t mib : {8, 16, 5, 64}) add(mib * kMiB);
  for (int64_t mib = first_mib; mib <= last_mib && out.size() < max_candidates; ++mib) {
    add(mib * kMiB);
  }
  return out;
}

struct PartDigests::Part {
  s3::Md5Stream md5;
  int64_t added = 0;
  std::string hex;  // set once the part is whole
};

PartDigests::PartDigests(int64_t size, int64_t part_size) : size_(size), part_size_(part_size) {
  // Rounded up, so 20 bytes in parts of 8 make 3 parts. part_size must be above zero.
  const int64_t count = std::max<int64_t>(1, (size + part_size - 1) / part_size);
  parts_.resize(static_cast<size_t>(count));
}

PartDigests::~PartDigests() = default;

// Parts may be fed in any order, but the bytes within one part must come in order and once, since
// its MD5 is a running one. Data across a boundary is split: with parts of 8, five bytes at offset
// 6 go 2 to part 0 and 3 to part 1.
void PartDigests::Add(int64_t offset, std::string_view data) {
  while (!data.empty()) {
    const int64_t index = offset / part_size_;
    if (index >= static_cast<int64_t>(parts_.size())) return;  // past the object: not counted
    auto& part = parts_[static_cast<size_t>(index)];
    if (part == nullptr) part = std::make_unique<Part>();
    const int64_t end = std::min(size_, (index + 1) * part_size_);
    const auto take =
        static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(data.size())));
    part->md5.Update(data.substr(0, take));
    part->added += static_cast<int64_t>(take);
    // The last part may be short: of 20 bytes in parts of 8 it is whole after 4.
    if (part->added == end - index * part_size_) part->hex = part->md5.FinishHex();
    offset += static_cast<int64_t>(take);
    data.remove_prefix(take);
  }
}

// The MD5 of the parts' raw digests, joined in part order, then the part count. It describes the
// object only once all its bytes were added.
std::string PartDigests::Tag() const {
  s3::Md5Stream all;
  for (const auto& part : parts_) {
    // An empty object has one empty part; a part never fed is the empty one too.
    all.Update(
        RawDigest(part != nullptr && !part->hex.empty() ? part->hex : s3::Md5Stream().FinishHex()));
  }
  return fmt::format("{}-{}", all.FinishHex(), parts_.size());
}

Result<bool> MatchesMultipartTag(
    int64_t size, const MultipartTag& tag, const std::vector<int64_t>& candidates,
    const std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>& read_at) {
  const std::string want = fmt::format("{}-{}", tag.md5_hex, tag.parts);
  std::string buf(size_t{1} << 20, '\0');
  for (int64_t part_size : candidates) {
    PartDigests digests(size, part_size);
    for (int64_t offset = 0; offset < size;) {
      Result<size_t> got = read_at(
          offset, buf.data(),
          static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(buf.size()))));
      // A read failure or early end is returned as an error, not as false: false means that no
      // candidate matched.
      if (got.error) return got.error;
      if (got.value == 0) {
        return Error::New(fmt::format("the bytes ended at {} of {}", offset, size));
      }
      // A short read is fine, as the offset moves by what was really read.
      digests.Add(offset, std::string_view(buf.data(), got.value));
      offset += static_cast<int64_t>(got.value);
    }
    if (digests.Tag() == want) return true;
  }
  return false;
}

}  // namespace lumo
