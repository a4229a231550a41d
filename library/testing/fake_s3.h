// An in-memory S3 service for unit tests: buckets of objects, a record of
// every call, and failures on demand.
#ifndef LUMO_LIBRARY_TESTING_FAKE_S3_H_
#define LUMO_LIBRARY_TESTING_FAKE_S3_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

// Behaves like a small S3 service: keys listed in byte order, NoSuchBucket /
// NoSuchKey / NotFound errors with their statuses, and (as S3 does) no
// NextMarker on a truncated listing without a delimiter. Calls may come from
// several threads (through NewConnection); each is served whole under one
// lock, after the delay, which is spent outside it.
class FakeS3 : public s3::Api {
 public:
  struct StoredObject {
    std::string data;
    std::string content_type;
  };
  struct StoredBucket {
    std::map<std::string, StoredObject> objects;
    std::string region;  // the X-Amz-Region header of HeadBucket; none when empty
    std::vector<std::pair<std::string, std::string>> create_headers;  // sent with CreateBucket
  };
  // One call as received: the operation's S3 name and the fields it was given.
  struct Call {
    std::string op;
    std::string bucket, key;
    std::optional<std::string> marker, prefix, delimiter;
    std::optional<int64_t> max_keys;
    std::optional<std::string> content_type;
    std::string copy_source;
    std::vector<std::string> keys;  // the keys of a DeleteObjects
  };
  // Decides the fate of a call before it is served: a failure, or success to
  // let it through.
  using Rule = std::function<Error(const Call&)>;

  FakeS3() = default;
  // A fresh service in place of an old one (not while calls are served).
  FakeS3& operator=(FakeS3&& other) noexcept;
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;
  ~FakeS3() override = default;

  // Adds an empty bucket (kept when it exists).
  void AddBucket(const std::string& bucket, const std::string& region = "");
  // Stores an object, creating its bucket when missing.
  void Store(const std::string& bucket, const std::string& key, std::string data,
             std::string content_type = "");
  // The stored object, or nullptr.
  const StoredObject* Find(const std::string& bucket, const std::string& key) const;
  // The bucket, or nullptr.
  const StoredBucket* FindBucket(const std::string& bucket) const;
  // The keys of the bucket in listing order; empty for a missing bucket.
  std::vector<std::string> Keys(const std::string& bucket) const;

  // Every call so far, in order.
  const std::vector<Call>& calls() const { return calls_; }
  // The ops of the calls so far, in order.
  std::vector<std::string> Ops() const;

  // Calls of op for key (any key when key is empty) fail with err.
  void FailOn(const std::string& op, const std::string& key, const Error& err);
  // Adds a rule consulted for every call after the recording.
  void AddRule(Rule rule) { rules_.push_back(std::move(rule)); }
  // GetObject of key delivers the first n bytes of the body and then fails
  // as a broken transfer would (status 200 already received).
  void BreakBodyAfter(const std::string& key, size_t n) { breaks_[key] = n; }
  // Bytes handed to a sink per Write call of GetObject.
  void set_chunk_size(size_t n) { chunk_size_ = n; }
  // DeleteObjects answers key with an Error element of code (and does not
  // remove it) instead of removing it.
  void RefuseInBatch(const std::string& key, const std::string& code) {
    batch_refusals_[key] = code;
  }
  // Sends NextMarker with every truncated listing, delimiter or not.
  void set_next_marker_always(bool on) { next_marker_always_ = on; }
  // Edits each listing reply before it is returned (for malformed pages).
  void set_list_hook(std::function<void(const s3::ListObjectsInput&, s3::ListObjectsOutput*)> h) {
    list_hook_ = std::move(h);
  }
  // Every call waits this long before it is served, as on a distant
  // service; the wait holds no lock, so concurrent calls overlap.
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  // The most calls that were being served at one time.
  int max_in_flight() const { return max_in_flight_.load(); }
  // Clients made with NewConnection.
  int connections_made() const { return connections_made_.load(); }
  // The XML that GetServiceSubresource decodes; unset gives NotImplemented.
  void set_service_xml(std::string xml) { service_xml_ = std::move(xml); }

  // A service error as the client reports it: "Code: Message (status code
  // N, request id FAKE)" with the code and status.
  static Error ServiceError(const std::string& code, const std::string& message, int status);

  Error ListBuckets(const s3::ListBucketsInput& in, s3::ListBucketsOutput* out) override;
  Error CreateBucket(const s3::CreateBucketInput& in, const s3::RequestOptions& options,
                     s3::CreateBucketOutput* out) override;
  Error HeadBucket(const s3::HeadBucketInput& in, s3::HeadBucketOutput* out) override;
  Error DeleteBucket(const s3::DeleteBucketInput& in, s3::DeleteBucketOutput* out) override;
  Error ListObjects(const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) override;
  Error PutObject(const s3::PutObjectInput& in, s3::PutObjectOutput* out) override;
  Error GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                  s3::GetObjectOutput* out) override;
  Error HeadObject(const s3::HeadObjectInput& in, s3::HeadObjectOutput* out) override;
  Error DeleteObject(const s3::DeleteObjectInput& in, s3::DeleteObjectOutput* out) override;
  Error CopyObject(const s3::CopyObjectInput& in, s3::CopyObjectOutput* out) override;
  Error DeleteObjects(const s3::DeleteObjectsInput& in, s3::DeleteObjectsOutput* out) override;
  Error GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>& query,
                              s3::XmlDecodable* result, s3::ResponseMeta* meta) override;
  // A client that sends every call to this fake.
  std::unique_ptr<s3::Api> NewConnection() override;

 private:
  // Counts a call in flight for its whole life and spends the delay first.
  class Serving {
   public:
    explicit Serving(FakeS3& fake);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    FakeS3& fake_;
  };

  // Records the call and applies the rules; a failure fills meta's status.
  Error Receive(Call call, s3::ResponseMeta* meta);

  std::map<std::string, StoredBucket> buckets_;
  std::vector<Call> calls_;
  std::vector<Rule> rules_;
  std::map<std::string, size_t> breaks_;
  std::map<std::string, std::string> batch_refusals_;
  size_t chunk_size_ = 1000;
  bool next_marker_always_ = false;
  std::function<void(const s3::ListObjectsInput&, s3::ListObjectsOutput*)> list_hook_;
  std::optional<std::string> service_xml_;
  std::chrono::milliseconds delay_{0};
  std::recursive_mutex mu_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> connections_made_{0};
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TESTING_FAKE_S3_H_
