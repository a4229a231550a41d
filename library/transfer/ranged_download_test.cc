// Tests of downloads to a file: bytes that disagree with the object's ETag
// are fetched again from the start, within the attempts.
#include "library/transfer/ranged_download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "library/testing/unexpected_api.h"
#include "library/transfer/transfer_pool.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string Md5Of(std::string_view data) {
  s3::Md5Stream md5;
  md5.Update(data);
  return md5.FinishHex();
}

// The ETag of an object uploaded in parts of part_size: the MD5 of the
// parts' MD5s, and their count.
std::string MultipartEtag(const std::string& data, int64_t part_size) {
  std::string digests;
  int parts = 0;
  for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += part_size, ++parts) {
    digests += s3::HexDecode(Md5Of(std::string_view(data).substr(at, part_size)));
  }
  return fmt::format("\"{}-{}\"", Md5Of(digests), parts);
}

// One object served as a service serves it: Content-Length, ETag and, for a
// range, Content-Range; a failed If-Match; and one byte flipped in the
// replies chosen. The client's own digest check of a whole reply is not
// made here: what is checked is what the download checks itself.
class OneObject : public UnexpectedApi {
 public:
  OneObject(std::string data, std::string etag) : data_(std::move(data)), etag_(std::move(etag)) {}

  Error GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                  s3::GetObjectOutput* out) override {
    const int reply = static_cast<int>(ranges.size()) + 1;
    ranges.push_back(in.Range.value_or(""));
    int64_t first = 0;
    int64_t last = static_cast<int64_t>(data_.size()) - 1;
    if (in.Range) {
      const std::string& range = *in.Range;
      const size_t dash = range.find('-');
      const char* end = range.data() + range.size();
      if (!range.starts_with("bytes=") || dash == std::string::npos ||
          std::from_chars(range.data() + 6, range.data() + dash, first).ec != std::errc() ||
          std::from_chars(range.data() + dash + 1, end, last).ptr != end) {
        return Error::New("unexpected range " + range);
      }
    }
    if (in.IfMatch && *in.IfMatch != etag_) {
      return Error::WithCode("PreconditionFailed: (status code 412)", "PreconditionFailed", 412);
    }
    std::string body =
        data_.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    // A quarter in, so that the damage falls within the first part of a
    // first reply that is cut after it.
    if (damaged.count(reply) > 0)
      body[body.size() / 4] = static_cast<char>(body[body.size() / 4] ^ 1);
    out->meta.status_code = in.Range ? 206 : 200;
    out->meta.headers = {{"Content-Length", std::to_string(body.size())}, {"ETag", etag_}};
    if (in.Range) {
      out->meta.headers.emplace_back("Content-Range",
                                     fmt::format("bytes {}-{}/{}", first, last, data_.size()));
    }
    out->ETag = etag_;
    if (Error err = sink->Begin(out->meta.headers)) return err;
    for (size_t at = 0; at < body.size(); at += 64 << 10) {
      if (Error err = sink->Write(std::string_view(body).substr(at, 64 << 10))) return err;
    }
    return Error();
  }

  std::vector<std::string> ranges;  // the Range of each GET in order, "" for none
  std::set<int> damaged;            // the replies (1 for the first) with a flipped byte

 private:
  const std::string data_;
  const std::string etag_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GetObjectToFileTest, DamagedBytesAreFetchedAgainFromTheStartWithinTheAttempts) {
  std::mt19937 random(7);
  std::string data(static_cast<size_t>(3 * kMiB + 5), '\0');
  for (char& c : data) c = static_cast<char>(random());
  const std::string small = data.substr(0, static_cast<size_t>(2 * kMiB + 100));
  const std::string plain = "\"" + Md5Of(data) + "\"";
  const std::set<int> every = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<std::string> in_ranges = {"", "bytes=1048576-2097151", "bytes=2097152-3145727",
                                              "bytes=3145728-3145732"};
  struct Case {
    const char* label;
    bool whole_small;  // the small object in one reply, else data in ranges
    bool multipart;    // an ETag of parts of 1 MiB, else the plain MD5
    std::set<int> damaged;
    int attempts;
    const char* error;  // the start of the error; "" for success
    size_t fetches;     // times the object was asked for from its start
  } cases[] = {
      {"ranges, a range damaged once", false, false, {3}, 3, "", 2},
      {"ranges, the first part damaged once", false, false, {1}, 3, "", 2},
      {"parts in ranges, a part damaged once", false, true, {4}, 3, "", 2},
      {"parts in one reply, damaged once", true, true, {1}, 3, "", 2},
      {"ranges, damaged on every fetch", false, false, every, 3,
       "BadDigest: the MD5 of the bytes received for bkt/k is ", 3},
      {"parts in ranges, damaged on every fetch", false, true, every, 2,
       "BadDigest: the MD5s of the parts received for bkt/k give the ETag ", 2},
      {"parts in one reply, damaged on every fetch", true, true, every, 3,
       "BadDigest: the MD5s of the parts received for bkt/k give the ETag ", 3},
      {"one attempt",
       false,
       false,
       {2},
       1,
       "BadDigest: the MD5 of the bytes received for bkt/k",
       1},
  };
  for (const Case& c : cases) {
    const std::string& object = c.whole_small ? small : data;
    OneObject service(object, c.multipart ? MultipartEtag(object, kMiB) : plain);
    service.damaged = c.damaged;
    TransferSizes sizes;
    sizes.threshold = c.whole_small ? kMultipartThreshold : kMiB;
    sizes.min_part = kMiB;
    sizes.download_attempts = c.attempts;
    Budget budget(1, sizes);
    TempDir dir("lumo_ranged");
    Result<std::unique_ptr<AtomicFile>> file = AtomicFile::Create(dir.path() + "/out");
    ASSERT_FALSE(file.error) << file.error.message();
    FileReply reply;
    Error err =
        GetObjectToFile(service, budget, {.Bucket = "bkt", .Key = "k"}, *file.value, &reply);
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << c.label << ": " << err.message();
      EXPECT_TRUE(Read(file.value->temp_path()) == object) << c.label << ": the file is intact";
    } else {
      EXPECT_TRUE(err.message().starts_with(c.error)) << c.label << ": " << err.message();
      EXPECT_TRUE(s3::IsDigestMismatch(err)) << c.label;
    }
    // Each fetch asks for the whole object first, then for its ranges.
    std::vector<std::string> want;
    for (size_t i = 0; i < c.fetches; ++i) {
      if (c.whole_small) {
        want.emplace_back("");
      } else {
        want.insert(want.end(), in_ranges.begin(), in_ranges.end());
      }
    }
    EXPECT_EQ(service.ranges, want) << c.label;
  }
}

}  // namespace
}  // namespace lumo
