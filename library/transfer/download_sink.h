// The body sink of a download into a file: chunks go to its temporary file.
#ifndef LUMO_LIBRARY_TRANSFER_DOWNLOAD_SINK_H_
#define LUMO_LIBRARY_TRANSFER_DOWNLOAD_SINK_H_

#include <cstdint>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/s3/http.h"

namespace lumo {

// Hands each body chunk to file (borrowed; must outlive the sink), counting
// what arrived and keeping the write failure that stopped the transfer.
class DownloadSink : public s3::BodySink {
 public:
  explicit DownloadSink(AtomicFile& file) : file_(file) {}
  Error Write(std::string_view chunk) override {
    bytes_ += static_cast<int64_t>(chunk.size());
    error_ = file_.Write(chunk);
    return error_;
  }
  int64_t bytes() const { return bytes_; }
  const Error& error() const { return error_; }

 private:
  AtomicFile& file_;
  int64_t bytes_ = 0;
  Error error_;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_DOWNLOAD_SINK_H_
