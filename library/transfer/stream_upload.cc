// Uploads of a stream read to its end.
#include "library/transfer/stream_upload.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "library/transfer/multipart_upload.h"
#include "library/transfer/transfer_pool.h"
#include "library/transfer/transfer_sizes.h"
#include "platform/interrupt.h"
#include "platform/s3/http.h"
#include "platform/thread_annotations.h"

namespace lumo {
namespace {

constexpr size_t kReadPiece = size_t{1} << 20;
constexpr int kPollMs = 200;  // how often a blocked read looks for an interrupt

// Counts the part buffers alive; Take waits while all are.
class BufferBudget {
 public:
  explicit BufferBudget(int buffers) : free_(buffers) {}
  void Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (free_ <= 0) freed_.Wait(mu_);
    --free_;
  }
  void Give() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++free_;
    }
    freed_.Signal();
  }

 private:
  Mutex mu_;
  CondVar freed_;
  int free_ GUARDED_BY(mu_);
};

// One part's bytes, its budget slot given back when the buffer goes.
class PartBuffer {
 public:
  PartBuffer(BufferBudget& budget, size_t capacity) : budget_(budget) {
    budget_.Take();
    data.reserve(capacity);
  }
  ~PartBuffer() { budget_.Give(); }
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;
  std::string data;

 private:
  BufferBudget& budget_;
};

Error Interrupted(const std::string& name) {
  return Error::WithCode("Interrupted: the reading of " + name + " was stopped by a signal",
                         "Interrupted", 0);
}

// Appends to *buf from fd until it holds want bytes or fd ends: true at the
// end. Waits in poll, so that an interrupt stops a read that no byte comes
// for. An end met after an interrupt is the interrupt: the writer of a pipe
// often dies of the same signal, and what it wrote is then not the whole.
Result<bool> Fill(int fd, std::string* buf, size_t want, const std::string& name) {
  while (buf->size() < want) {
    if (InterruptRequested()) return Interrupted(name);
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = poll(&ready, 1, kPollMs);
    if (polled < 0 && errno != EINTR) return Error::FromErrno("poll", name, errno);
    if (polled <= 0) continue;
    const size_t old = buf->size();
    buf->resize(old + std::min(kReadPiece, want - old));
    const ssize_t got = read(fd, buf->data() + old, buf->size() - old);
    const int err = errno;
    buf->resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) {
      if (InterruptRequested()) return Interrupted(name);
      return true;
    }
    if (got < 0 && err != EINTR && err != EAGAIN) return Error::FromErrno("read", name, err);
  }
  return false;
}

// A body over the whole of the buffers, in order.
class BuffersBody : public s3::BodySource {
 public:
  explicit BuffersBody(const std::vector<std::unique_ptr<PartBuffer>>& parts) : parts_(parts) {}
  int64_t Size() const override {
    int64_t size = 0;
    for (const auto& part : parts_) size += static_cast<int64_t>(part->data.size());
    return size;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    while (index_ < parts_.size() && offset_ == parts_[index_]->data.size()) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == parts_.size()) return size_t{0};
    const std::string& data = parts_[index_]->data;
    const size_t count = std::min(n, data.size() - offset_);
    std::copy_n(data.data() + offset_, count, buf);
    offset_ += count;
    return count;
  }
  Error Rewind() override {
    index_ = 0;
    offset_ = 0;
    return Error();
  }
  std::optional<std::string> Sha256Hex() override { return std::nullopt; }

 private:
  const std::vector<std::unique_ptr<PartBuffer>>& parts_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

}  // namespace

int64_t StreamPartSize(const TransferSizes& sizes, int number) {
  const int doublings = std::max(0, number - 1) / kStreamPartsPerSize;
  // Past 2^32 times any part size is larger than the largest part.
  if (doublings >= 32) return kMaxStreamPartSize;
  return std::min(kMaxStreamPartSize, sizes.min_part << doublings);
}

int64_t StreamCapacity(const TransferSizes& sizes) {
  int64_t bytes = 0;
  for (int first = 1; first <= kMaxParts; first += kStreamPartsPerSize) {
    bytes += StreamPartSize(sizes, first) * std::min(kStreamPartsPerSize, kMaxParts - first + 1);
  }
  return bytes;
}

int StreamBuffers(const TransferSizes& sizes) {
  const int64_t head = sizes.threshold / sizes.min_part + 1;  // buffers of threshold + 1 bytes
  return static_cast<int>(std::max<int64_t>(kStreamPartsInFlight + 1, head));
}

Result<s3::PutObjectOutput> PutStream(s3::Api& client, const TransferSizes& sizes,
                                      const StreamUpload& stream) {
  // An interrupt stops the reading and the parts in flight; the upload is
  // then aborted before the process ends by the signal.
  InterruptDeferral deferral;
  const auto part_size = [&sizes](int number) {
    return static_cast<size_t>(StreamPartSize(sizes, number));
  };
  BufferBudget budget(StreamBuffers(sizes));

  // The stream up to the threshold and one byte more, in part buffers.
  std::vector<std::unique_ptr<PartBuffer>> head;
  int64_t total = 0;
  bool ended = false;
  while (!ended && total <= sizes.threshold) {
    const size_t size = part_size(static_cast<int>(head.size()) + 1);
    head.push_back(std::make_unique<PartBuffer>(budget, size));
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size), sizes.threshold + 1 - total));
    Result<bool> filled = Fill(stream.fd, &head.back()->data, want, stream.name);
    if (filled.error) return filled.error;
    ended = filled.value;
    total += static_cast<int64_t>(head.back()->data.size());
  }
  if (ended && total <= sizes.threshold) {
    BuffersBody body(head);
    s3::PutObjectInput in{.Bucket = stream.bucket, .Key = stream.key, .Body = &body};
    in.ContentType = stream.content_type;
    if (stream.headers != nullptr) SetObjectHeaders(*stream.headers, &in);
    s3::PutObjectOutput out;
    if (Error err = client.PutObject(in, &out)) return err;
    return out;
  }

  s3::CreateMultipartUploadInput create{
      .Bucket = stream.bucket, .Key = stream.key, .ContentType = stream.content_type};
  if (stream.headers != nullptr) SetObjectHeaders(*stream.headers, &create);
  const std::optional<CustomerKey> customer_key =
      stream.headers != nullptr ? stream.headers->customer_key : std::nullopt;
  s3::CreateMultipartUploadOutput created;
  if (Error err = client.CreateMultipartUpload(create, &created)) return err;
  const std::string& upload_id = *created.UploadId;
  std::vector<s3::CompletedPart> done(kMaxParts);
  int parts = 0;
  Error err;
  {
    // The stream's own budget: its parts in flight are all it sends.
    Budget parts_budget(kStreamPartsInFlight, sizes);
    TransferPool pool(client, parts_budget);
    const auto send = [&](std::shared_ptr<PartBuffer> part) -> Error {
      if (parts == kMaxParts) {
        return Error::New(fmt::format(
            "{} is longer than {} parts of up to {} bytes ({} bytes), the most one object may be "
            "made of",
            stream.name, kMaxParts, part_size(kMaxParts), StreamCapacity(sizes)));
      }
      const int number = ++parts;
      return pool.Submit([&, number, part = std::move(part)]() mutable -> Error {
        // The buffer's slot is given back as soon as the part is sent.
        const std::shared_ptr<PartBuffer> mine = std::move(part);
        s3::StringBody body(std::move(mine->data));
        s3::UploadPartInput in{.Bucket = stream.bucket,
                               .Key = stream.key,
                               .UploadId = upload_id,
                               .PartNumber = number,
                               .Body = &body};
        SetCustomerKey(customer_key, &in);
        s3::UploadPartOutput out;
        if (Error failed = pool.client().UploadPart(in, &out)) return failed;
        if (!out.ETag) {
          return Error::New(fmt::format("{}/{}: the service gave part {} no ETag", stream.bucket,
                                        stream.key, number));
        }
        done[static_cast<size_t>(number - 1)] = {.PartNumber = number, .ETag = *out.ETag};
        return Error();
      });
    };
    // The head's buffers are full parts but the last, which is filled up
    // first; then the rest of the stream, a part at a time.
    std::shared_ptr<PartBuffer> reading(std::move(head.back()));
    head.pop_back();
    for (auto& full : head) {
      if (!err) err = send(std::shared_ptr<PartBuffer>(std::move(full)));
    }
    head.clear();
    while (!err) {
      // Parts are sent in the order they are read: this one is the next.
      Result<bool> filled = Fill(stream.fd, &reading->data, part_size(parts + 1), stream.name);
      if (filled.error) {
        err = filled.error;
        break;
      }
      if (!reading->data.empty()) err = send(std::move(reading));
      reading.reset();
      if (filled.value || err) break;
      reading = std::make_shared<PartBuffer>(budget, part_size(parts + 1));
    }
    reading.reset();
    if (Error finished = pool.Finish(); finished && !err) err = finished;
  }
  if (!err && InterruptRequested()) err = Interrupted(stream.name);
  if (err) return AbortUpload(client, stream.bucket, stream.key, upload_id, err);
  done.resize(static_cast<size_t>(parts));
  Result<s3::CompleteMultipartUploadOutput> completed =
      CompleteUpload(client,
                     {.bucket = stream.bucket,
                      .key = stream.key,
                      .upload_id = upload_id,
                      .customer_key = customer_key},
                     std::move(done));
  if (!completed.ok()) return completed.error;
  return PutOutputOf(std::move(completed.value));
}

}  // namespace lumo
