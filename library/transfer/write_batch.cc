// Chunks of a body gathered into fewer, larger writes.
#include "library/transfer/write_batch.h"

#include <cstring>

namespace lumo {

// Copies small chunks into one buffer and writes it out when the next chunk would overfill it or,
// if positioned, does not continue it; a chunk of a batch's size or more then goes straight to the
// file.
Error WriteBatch::Add(int64_t offset, std::string_view chunk) {
  if (held_ > 0 && (held_ + chunk.size() > kWriteBatchBytes ||
                    (positioned_ && offset != at_ + static_cast<int64_t>(held_)))) {
    if (Error err = Flush()) return err;
  }
  if (chunk.size() >= kWriteBatchBytes) {
    return positioned_ ? file_.WriteAt(offset, chunk) : file_.Write(chunk);
  }
  if (buffer_ == nullptr) buffer_ = std::make_unique<char[]>(kWriteBatchBytes);
  if (held_ == 0) at_ = offset;
  std::memcpy(buffer_.get() + held_, chunk.data(), chunk.size());
  held_ += chunk.size();
  return Error();
}

Error WriteBatch::Flush() {
  if (held_ == 0) return Error();
  const std::string_view bytes(buffer_.get(), held_);
  // Cleared before the write, so a later Flush does not repeat bytes whose write failed.
  held_ = 0;
  return positioned_ ? file_.WriteAt(at_, bytes) : file_.Write(bytes);
}

}  // namespace lumo
