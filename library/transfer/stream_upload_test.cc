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
  std::chrono::milliseconds part_time{20};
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
    std::this_thread::sleep_for(part_time);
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

TEST(StreamPartSizeTest, DoublesEveryThousandPartsUpToTheLargestPart) {
  const TransferSizes standard;  // parts of 16 MiB
  TransferSizes five = standard;
  five.min_part = 5 * kMiB;
  constexpr int64_t kGiB = int64_t{1} << 30;
  const struct {
    const TransferSizes& sizes;
    int number;
    int64_t size;
  } cases[] = {
      {standard, 1, 16 * kMiB},    {standard, 1000, 16 * kMiB}, {standard, 1001, 32 * kMiB},
      {standard, 2000, 32 * kMiB}, {standard, 2001, 64 * kMiB}, {standard, 8001, 4 * kGiB},
      {standard, 9000, 4 * kGiB},  {standard, 9001, 5 * kGiB},  // 8 GiB, capped
      {standard, 10000, 5 * kGiB}, {five, 1, 5 * kMiB},         {five, 9001, 2560 * kMiB},
      {five, 10000, 2560 * kMiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamPartSize(c.sizes, c.number), c.size)
        << c.sizes.min_part << " part " << c.number;
  }
  // Every part but the last may be as small as S3's smallest part, and none
  // larger than its largest.
  for (int number = 1; number <= kMaxParts; ++number) {
    ASSERT_GE(StreamPartSize(five, number), 5 * kMiB) << number;
    ASSERT_LE(StreamPartSize(standard, number), kMaxStreamPartSize) << number;
  }
}

TEST(StreamPartSizeTest, AStreamOfFiveTebibytesFitsInTheMostParts) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  TransferSizes sizes;
  // 16 MiB x 1,000 x (1 + 2 + ... + 256) in the first 9,000 parts, then
  // 1,000 parts of 5 GiB.
  EXPECT_EQ(StreamCapacity(sizes), 16 * kMiB * 1000 * 511 + (int64_t{5} << 30) * 1000);
  EXPECT_GE(StreamCapacity(sizes), 5 * kTiB);
  sizes.min_part = 6 * kMiB;
  EXPECT_GE(StreamCapacity(sizes), 5 * kTiB);
  sizes.min_part = 5 * kMiB;  // 5 MiB x 1,000 x 1,023: just short
  EXPECT_EQ(StreamCapacity(sizes), 5 * kMiB * 1000 * 1023);
  EXPECT_LT(StreamCapacity(sizes), 5 * kTiB);
}

// Parts of 1 KiB (below S3's smallest, which the fake does not check) so
// that the stream passes two doublings in a few MiB.
TEST(StreamPartSizeTest, TheStreamIsCutInGrowingParts) {
  TransferSizes sizes;
  sizes.min_part = 1024;
  sizes.threshold = 0;
  const int64_t length = int64_t{1024} * 1000 + int64_t{2048} * 1000 + int64_t{4096} * 3 + 17;
  std::string data(static_cast<size_t>(length), '\0');
  std::mt19937 random(5);
  for (char& c : data) c = static_cast<char>(random());
  StreamApi api;
  api.part_time = std::chrono::milliseconds(0);
  Result<s3::PutObjectOutput> put = Stream(api, sizes, data);
  ASSERT_FALSE(put.error) << put.error.message();
  EXPECT_TRUE(api.stored == data);
  ASSERT_EQ(api.parts.size(), 2004u);
  for (const auto& [number, part] : api.parts) {
    const size_t want = number == 2004 ? 17 : static_cast<size_t>(StreamPartSize(sizes, number));
    ASSERT_EQ(part.size(), want) << "part " << number;
  }
  EXPECT_EQ(api.parts.at(1000).size(), 1024u);
  EXPECT_EQ(api.parts.at(1001).size(), 2048u);
  EXPECT_EQ(api.parts.at(2001).size(), 4096u);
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
