// Checking objects uploaded in parts: the ETag of such an object is the MD5
// of its parts' MD5s followed by "-" and the number of parts.
#ifndef LUMO_LIBRARY_TRANSFER_PART_DIGESTS_H_
#define LUMO_LIBRARY_TRANSFER_PART_DIGESTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/transfer/transfer_sizes.h"
#include "platform/error.h"

namespace lumo {

namespace s3 {
class Md5Stream;
}

// The parts of a multipart ETag ("<32 hex digits>-N", quotes allowed).
struct MultipartTag {
  std::string md5_hex;  // lowercase
  int parts = 0;
};
// nullopt when etag is not a multipart ETag.
std::optional<MultipartTag> ParseMultipartTag(std::string_view etag);

// The part sizes, in whole MiB, that cut size bytes into exactly parts parts
// (all full but the last), the likeliest first: the part size this program
// uploads with by sizes, then those common tools use (8, 16, 5, 64 MiB), then the
// others in ascending order, at most max_candidates in all. For one part,
// size itself (any part size at least as large gives the same part).
std::vector<int64_t> CandidatePartSizes(const TransferSizes& sizes, int64_t size, int parts,
                                        size_t max_candidates = 8);

// The MD5 of each part of an object of size bytes cut every part_size bytes,
// taken as the bytes arrive. Each part must be fed in order, by one thread at
// a time; different parts may be fed by different threads at once.
class PartDigests {
 public:
  PartDigests(int64_t size, int64_t part_size);
  ~PartDigests();
  PartDigests(const PartDigests&) = delete;
  PartDigests& operator=(const PartDigests&) = delete;

  // Adds data found at offset of the object; it may span several parts.
  void Add(int64_t offset, std::string_view data);
  // The multipart ETag the parts make: "<hex>-N" (no quotes). Only once
  // every byte was added.
  std::string Tag() const;
  int64_t part_size() const { return part_size_; }

 private:
  struct Part;
  int64_t size_;
  int64_t part_size_;
  std::vector<std::unique_ptr<Part>> parts_;
};

// Whether the bytes read by read_at (fills up to n bytes at an offset, or
// fails) match the multipart tag with one of the candidate part sizes,
// reading the bytes once per candidate tried. An error when reading failed.
Result<bool> MatchesMultipartTag(
    int64_t size, const MultipartTag& tag, const std::vector<int64_t>& candidates,
    const std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>& read_at);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_PART_DIGESTS_H_
