// Tests of uploads of a stream: one PutObject up to the threshold, parts of
// the minimum part size above it, sent at the same time from a bounded set of
// buffers, and an abort on a failed part.
#include "library/transfer/stream_upload.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "library/testing/unexpected_api.h"
#include "library/transfer/transfer_sizes.h"

namespace lumo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The body's bytes, read to its end.
std::string ReadBody(s3::BodySource* body) {
  std::string out;
  char buf[65536];
  for (;;) {
    Result<size_t> n = body->Read(buf, sizeof buf);
    if (n.error || n.value == 0) return out;
    out.append(buf, n.value);
  }
}

// A service of one bucket that takes one object or one multipart upload, from
// any thread; parts take a little while, so that several are in flight.
class StreamApi : public UnexpectedApi {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<int, std::string> parts;
  std::string stored;
  int fail_part = 0;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  Error PutObject(const s3::PutObjectInput& in, s3::PutObjectOutput* out) override {
    std::string data = ReadBody(in.Body);
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("PutObject " + std::to_string(data.size()));
    stored = std::move(data);
    out->ETag = "\"single\"";
    return Error();
  }
  Error CreateMultipartUpload(const s3::CreateMultipartUploadInput& in,
                              s3::CreateMultipartUploadOutput* out) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("CreateMultipartUpload " + in.ContentType.value_or(""));
    out->UploadId = "up";
    return Error();
  }
  Error UploadPart(const s3::UploadPartInput& in, s3::UploadPartOutput* out) override {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string data = ReadBody(in.Body);
    --in_flight;
    std::lock_guard<std::mutex> lock(mu);
    if (in.PartNumber == fail_part) {
      return Error::WithCode("AccessDenied: Access Denied", "AccessDenied", 403);
    }
    parts[in.PartNumber] = std::move(data);
    out->ETag = "\"" + std::string(32, 'a') + "\"";
    return Error();
  }
  Error CompleteMultipartUpload(const s3::CompleteMultipartUploadInput& in,
                                s3::CompleteMultipartUploadOutput* out) override {
    std::lock_guard<std::mutex> lock(mu);
    std::string numbers;
    for (const s3::CompletedPart& part : in.Parts) {
      numbers += " " + std::to_string(part.PartNumber);
      stored += parts[part.PartNumber];
    }
    calls.push_back("CompleteMultipartUpload" + numbers);
    out->ETag = "\"whole-" + std::to_string(in.Parts.size()) + "\"";
    return Error();
  }
  Error AbortMultipartUpload(const s3::AbortMultipartUploadInput&,
                             s3::AbortMultipartUploadOutput*) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back("AbortMultipartUpload");
    return Error();
  }
  Error HeadObject(const s3::HeadObjectInput&, s3::HeadObjectOutput*) override {
    return Error::WithCode("NotFound: Not Found", "NotFound", 404);
  }
  // Connections of the same service, for the parts sent at the same time.
  std::unique_ptr<s3::Api> NewConnection() override { return std::make_unique<Connection>(*this); }

 private:
  class Connection : public UnexpectedApi {
   public:
    explicit Connection(StreamApi& api) : api_(api) {}
    Error UploadPart(const s3::UploadPartInput& in, s3::UploadPartOutput* out) override {
      return api_.UploadPart(in, out);
    }
    Error AbortMultipartUpload(const s3::AbortMultipartUploadInput& in,
                               s3::AbortMultipartUploadOutput* out) override {
      return api_.AbortMultipartUpload(in, out);
    }

   private:
    StreamApi& api_;
  };
};

// Streams data through a socket (a writer that a stopped reader cannot
// block for ever) into PutStream.
Result<s3::PutObjectOutput> Stream(StreamApi& api, const TransferSizes& sizes,
                                   const std::string& data) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&data, fd = fds[1]] {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader is gone
      at += static_cast<size_t>(n);
    }
    close(fd);
  });
  Result<s3::PutObjectOutput> put = PutStream(
      api, sizes,
      {.bucket = "b", .key = "k", .content_type = "text/plain", .fd = fds[0], .name = "it"});
  close(fds[0]);
  writer.join();
  return put;
}

class StreamUploadTest : public testing::Test {
 protected:
  // A threshold of 5 MiB and parts of 5 MiB: several parts stay small.
  void SetUp() override {
    Result<TransferSizes> five =
        TransferSizesFromEnv([](const char*) -> std::optional<std::string> { return "5"; });
    ASSERT_FALSE(five.error) << five.error.message();
    sizes_ = five.value;
  }
  TransferSizes sizes_;
};

TEST_F(StreamUploadTest, OneObjectUpToTheThresholdThenPartsInOrder) {
  std::mt19937 random(23);
  std::string data(60 * kMiB + 3, '\0');
  for (char& c : data) c = static_cast<char>(random());
  struct Case {
    int64_t size;
    std::string first;     // the first call
    std::string complete;  // the last call of an upload in parts, "" for none
  } cases[] = {
      {0, "PutObject 0", ""},
      {1, "PutObject 1", ""},
      {5 * kMiB, "PutObject 5242880", ""},
      {5 * kMiB + 1, "CreateMultipartUpload text/plain", "CompleteMultipartUpload 1 2"},
      {10 * kMiB, "CreateMultipartUpload text/plain", "CompleteMultipartUpload 1 2"},
      // More parts than buffers: each is used again once its part is sent.
      {60 * kMiB + 3, "CreateMultipartUpload text/plain",
       "CompleteMultipartUpload 1 2 3 4 5 6 7 8 9 10 11 12 13"},
  };
  for (const Case& c : cases) {
    StreamApi api;
    const std::string sent = data.substr(0, static_cast<size_t>(c.size));
    Result<s3::PutObjectOutput> put = Stream(api, sizes_, sent);
    ASSERT_FALSE(put.error) << c.size << ": " << put.error.message();
    EXPECT_EQ(api.calls.front(), c.first) << c.size;
    EXPECT_TRUE(api.stored == sent) << c.size;
    if (c.complete.empty()) {
      EXPECT_EQ(api.calls.size(), 1u) << c.size;
      continue;
    }
    EXPECT_EQ(api.calls.back(), c.complete) << c.size;
    for (const auto& [number, part] : api.parts) {
      if (number < static_cast<int>(api.parts.size())) {
        EXPECT_EQ(static_cast<int64_t>(part.size()), 5 * kMiB) << c.size << " part " << number;
      }
    }
    EXPECT_LE(api.max_in_flight.load(), kStreamPartsInFlight) << c.size;
  }
  // The long stream had parts in flight at the same time.
  StreamApi api;
  ASSERT_FALSE(Stream(api, sizes_, data).error);
  EXPECT_GT(api.max_in_flight.load(), 1);
}

TEST_F(StreamUploadTest, AFailedPartAbortsTheUpload) {
  StreamApi api;
  api.fail_part = 3;
  Result<s3::PutObjectOutput> put = Stream(api, sizes_, std::string(40 * kMiB, 'x'));
  EXPECT_EQ(put.error.code(), "AccessDenied");
  EXPECT_EQ(api.calls.back(), "AbortMultipartUpload");
  EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "AbortMultipartUpload"), 1);
  EXPECT_TRUE(api.stored.empty());
}

TEST_F(StreamUploadTest, BuffersCoverTheThresholdAndThePartsInFlight) {
  EXPECT_EQ(StreamBuffers(sizes_), kStreamPartsInFlight + 1);
  const Result<TransferSizes> wider =
      TransferSizesFromEnv([](const char* name) -> std::optional<std::string> {
        return std::string(name) == "LUMOCLI_MULTIPART_THRESHOLD_MIB" ? "100" : "5";
      });
  ASSERT_FALSE(wider.error) << wider.error.message();
  EXPECT_EQ(StreamBuffers(wider.value), 21);  // 100 MiB and one byte in parts of 5 MiB
}

}  // namespace
}  // namespace lumo
