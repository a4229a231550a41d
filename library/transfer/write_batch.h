// Chunks of a body gathered into fewer, larger writes to its file.
#ifndef LUMO_LIBRARY_TRANSFER_WRITE_BATCH_H_
#define LUMO_LIBRARY_TRANSFER_WRITE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/error.h"

namespace lumo {

// The most a batch holds before it writes. The client hands a body over in
// pieces of 16 KiB; a write call per piece costs more system time than one
// copy into this buffer, and with many ranges of one file arriving at once
// the writes also wait for each other on the file. Each range in flight holds
// one buffer, so it stays small beside the memory bound of a run.
inline constexpr size_t kWriteBatchBytes = size_t{128} << 10;

// Gathers the chunks of one body that follow each other in file (borrowed;
// must outlive the batch) and writes them together: at their offsets when
// positioned (AtomicFile::WriteAt), else at the file's end (Write). Bytes
// reach the file when the buffer is full, when a chunk does not follow the
// last, and at Flush. Used by one thread at a time.
class WriteBatch {
 public:
  WriteBatch(AtomicFile& file, bool positioned) : file_(file), positioned_(positioned) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Adds chunk, found at offset of the file (not read when not positioned);
  // the failure of a write this caused.
  Error Add(int64_t offset, std::string_view chunk);
  // Writes what is held; the failure of the write.
  Error Flush();
  // Forgets what is held, unwritten (the file starts over).
  void Drop() { held_ = 0; }

 private:
  AtomicFile& file_;
  const bool positioned_;
  std::unique_ptr<char[]> buffer_;  // made at the first chunk
  size_t held_ = 0;
  int64_t at_ = 0;  // the offset of the first byte held
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_WRITE_BATCH_H_
