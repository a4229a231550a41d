// The in-memory S3 service of the unit tests.
#include "library/testing/fake_s3.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/s3/forwarding_api.h"

namespace lumo {

namespace {

// Serves S3 calls from maps in memory, so code written against s3::Api can be tested without a
// network. An S3 operation takes one path: a Serving counts it and waits out the delay, the lock
// is taken, Receive records the call and asks the rules, and then the buckets are read or changed
// and the status is filled in. Helpers such as Store and Find reach the same maps without a lock
// or a record, so they must not overlap calls from other threads. A FakeConnection sends its calls
// back to the fake that made it, so connections share one state.
constexpr s3::Time kCreated{1477040733, 0};  // 2016-10-21T09:05:33Z

void Reply(s3::ResponseMeta* meta, int status) {
  meta->status_code = status;
  meta->request_id = "FAKE";
}

FakeS3::Call NewCall(std::string op, std::string bucket = "", std::string key = "") {
  FakeS3::Call c;
  c.op = std::move(op);
  c.bucket = std::move(bucket);
  c.key = std::move(key);
  return c;
}

// Keeps the optional fields as given, so a test can tell a marker that was not sent from an empty
// one; ListObjects applies the defaults later. The key stays empty, so FailOn matches a listing
// only when it is given no key.
FakeS3::Call ListCall(const s3::ListObjectsInput& in) {
  FakeS3::Call c = NewCall("ListObjects", in.Bucket);
  c.marker = in.Marker;
  c.prefix = in.Prefix;
  c.delimiter = in.Delimiter;
  c.max_keys = in.MaxKeys;
  return c;
}

// An unset type and an empty one stay distinct in the record, although PutObject stores both as an
// empty string.
FakeS3::Call WithType(FakeS3::Call c, const std::optional<std::string>& content_type) {
  c.content_type = content_type;
  return c;
}

FakeS3::Call CopyCall(const s3::CopyObjectInput& in) {
  FakeS3::Call c = WithType(NewCall("CopyObject", in.Bucket, in.Key), in.ContentType);
  c.copy_source = in.CopySource;
  return c;
}

// Hashes the contents with std::hash and pads to 16 hex digits inside double quotes: a hash of
// 0x2a becomes 14 zeros and 2a. Equal contents get equal tags within a run, but the value is no
// MD5 and should not be written into a test as a constant.
std::string ETagOf(const std::string& data) {
  return fmt::format("\"{:016x}\"", std::hash<std::string>{}(data));
}

}  // namespace

// Moves the state into this object in place, so connections made earlier still refer to it and see
// the new buckets. The mutex and the count of calls in flight stay as they are, which is why no
// call may be running.
FakeS3& FakeS3::operator=(FakeS3&& other) noexcept {
  buckets_ = std::move(other.buckets_);
  calls_ = std::move(other.calls_);
  rules_ = std::move(other.rules_);
  breaks_ = std::move(other.breaks_);
  batch_refusals_ = std::move(other.batch_refusals_);
  chunk_size_ = other.chunk_size_;
  next_marker_always_ = other.next_marker_always_;
  list_hook_ = std::move(other.list_hook_);
  service_xml_ = std::move(other.service_xml_);
  delay_ = other.delay_;
  // An atomic cannot be moved, so the counters are read and stored as plain values.
  max_in_flight_ = other.max_in_flight_.load();
  connections_made_ = other.connections_made_.load();
  return *this;
}

Error FakeS3::ServiceError(const std::string& code, const std::string& message, int status) {
  return Error::WithCode(
      fmt::format("{}: {} (status code {}, request id FAKE)", code, message, status), code, status);
}

void FakeS3::AddBucket(const std::string& bucket, const std::string& region) {
  StoredBucket& b = buckets_[bucket];
  // An empty region leaves the one set earlier, so adding a bucket again does not wipe it.
  if (!region.empty()) {
    b.region = region;
  }
}

void FakeS3::Store(const std::string& bucket, const std::string& key, std::string data,
                   std::string content_type) {
  buckets_[bucket].objects[key] = {std::move(data), std::move(content_type)};
}

// The pointer leads into the map: it survives the storing of other keys, but not the removal of
// this object or its bucket. Storing the same key again changes the object it points to.
const FakeS3::StoredObject* FakeS3::Find(const std::string& bucket, const std::string& key) const {
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return nullptr;
  auto o = b->second.objects.find(key);
  return o == b->second.objects.end() ? nullptr : &o->second;
}

const FakeS3::StoredBucket* FakeS3::FindBucket(const std::string& bucket) const {
  auto b = buckets_.find(bucket);
  return b == buckets_.end() ? nullptr : &b->second;
}

std::vector<std::string> FakeS3::Keys(const std::string& bucket) const {
  std::vector<std::string> keys;
  if (const StoredBucket* b = FindBucket(bucket)) {
    for (const auto& [key, object] : b->objects) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> FakeS3::Ops() const {
  std::vector<std::string> ops;
  for (const Call& c : calls_) ops.push_back(c.op);
  return ops;
}

void FakeS3::FailOn(const std::string& op, const std::string& key, const Error& err) {
  // The rule outlives this call, so it captures copies. Calls are matched on their key field
  // alone: a DeleteObjects call has its keys in another field, so a failure for one of them needs
  // AddRule.
  AddRule([op, key, err](const Call& c) {
    return c.op == op && (key.empty() || c.key == key) ? err : Error();
  });
}

Error FakeS3::Receive(Call call, s3::ResponseMeta* meta) {
  // Recorded before the rules run, so calls that are made to fail show up in calls() too.
  calls_.push_back(std::move(call));
  for (const Rule& rule : rules_) {
    // Rules are asked in the order they were added, and the first failure wins; later rules are
    // then not consulted.
    if (Error err = rule(calls_.back())) {
      if (meta != nullptr) Reply(meta, err.status());
      return err;
    }
  }
  return Error();
}

Error FakeS3::ListBuckets(const s3::ListBucketsInput&, s3::ListBucketsOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("ListBuckets"), &out->meta)) return err;
  for (const auto& [name, bucket] : buckets_) {
    out->Buckets.push_back({name, kCreated});
  }
  out->Owner = s3::Owner{"fake", "FAKEID"};
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::CreateBucket(const s3::CreateBucketInput& in, const s3::RequestOptions& options,
                           s3::CreateBucketOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("CreateBucket", in.Bucket), &out->meta)) return err;
  // Checked before the map is touched, so a repeated creation keeps the bucket's objects and its
  // first headers.
  if (buckets_.count(in.Bucket) != 0) {
    Reply(&out->meta, 409);
    return ServiceError("BucketAlreadyOwnedByYou",
                        "Your previous request to create the named "
                        "bucket succeeded and you already own it.",
                        409);
  }
  buckets_[in.Bucket].create_headers = options.extra_headers;
  out->Location = "/" + in.Bucket;
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::HeadBucket(const s3::HeadBucketInput& in, s3::HeadBucketOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("HeadBucket", in.Bucket), &out->meta)) return err;
  const StoredBucket* b = FindBucket(in.Bucket);
  if (b == nullptr) {
    Reply(&out->meta, 404);
    // A HEAD reply has no body to carry a code such as NoSuchBucket, so the error has only the
    // general one.
    return ServiceError("NotFound", "Not Found", 404);
  }
  if (!b->region.empty()) out->meta.headers.emplace_back("X-Amz-Region", b->region);
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::DeleteBucket(const s3::DeleteBucketInput& in, s3::DeleteBucketOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("DeleteBucket", in.Bucket), &out->meta)) return err;
  auto b = buckets_.find(in.Bucket);
  if (b == buckets_.end()) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchBucket", "The specified bucket does not exist", 404);
  }
  if (!b->second.objects.empty()) {
    Reply(&out->meta, 409);
    return ServiceError("BucketNotEmpty", "The bucket you tried to delete is not empty", 409);
  }
  buckets_.erase(b);
  Reply(&out->meta, 204);
  return Error();
}

Error FakeS3::ListObjects(const s3::ListObjectsInput& in, s3::ListObjectsOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(ListCall(in), &out->meta)) {
    return err;
  }
  const StoredBucket* b = FindBucket(in.Bucket);
  if (b == nullptr) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchBucket", "The specified bucket does not exist", 404);
  }
  const std::string prefix = in.Prefix.value_or("");
  const std::string marker = in.Marker.value_or("");
  const std::string delimiter = in.Delimiter.value_or("");
  const int64_t max_keys = in.MaxKeys.value_or(1000);
  int64_t count = 0;
  std::string last;
  bool truncated = false;
  // The marker itself is excluded: with keys a, b and c and the marker b, the page starts at c. An
  // empty marker starts at the front.
  for (auto it = b->objects.upper_bound(marker); it != b->objects.end(); ++it) {
    const std::string& key = it->first;
    // Skips rather than stops, because the scan begins at the marker and may first pass keys that
    // sort before the prefix.
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string common;
    if (!delimiter.empty()) {
      // The search starts after the prefix, so delimiters within the prefix do not group. With
      // prefix "p/" and delimiter "/", key "p/x/y" falls under "p/x/", while "p/z" is listed as an
      // object.
      size_t at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) common = key.substr(0, at + delimiter.size());
    }
    // Keys with the same common prefix are neighbours in the sorted map, so comparing with the
    // last group is enough. This comes before the limit check, so a group on a full page still
    // takes in its remaining keys and moves last past them.
    if (!common.empty() && !out->CommonPrefixes.empty() &&
        out->CommonPrefixes.back().Prefix == common) {
      last = key;
      continue;
    }
    // Tested only when a further entry turns up, so a page that holds exactly the last max_keys
    // entries is not marked truncated. Groups and objects both count as entries.
    if (count == max_keys) {
      truncated = true;
      break;
    }
    ++count;
    last = key;
    if (!common.empty()) {
      out->CommonPrefixes.push_back({common});
      continue;
    }
    s3::Object o;
    o.Key = key;
    o.ETag = ETagOf(it->second.data);
    o.LastModified = kCreated;
    o.Size = static_cast<int64_t>(it->second.data.size());
    o.StorageClass = "STANDARD";
    out->Contents.push_back(std::move(o));
  }
  out->Name = in.Bucket;
  out->Prefix = prefix;
  out->Marker = marker;
  out->MaxKeys = max_keys;
  if (in.Delimiter) out->Delimiter = in.Delimiter;
  out->IsTruncated = truncated;
  // The marker is the last key consumed, not the group's name. With keys a/1, a/2 and b, delimiter
  // "/" and a limit of 1, the page holds "a/" and the next marker is a/2, so the next page starts
  // at b.
  if (truncated && (!delimiter.empty() || next_marker_always_)) out->NextMarker = last;
  Reply(&out->meta, 200);
  // Runs last, so the hook sees the finished page and its edits are what the caller gets.
  if (list_hook_) list_hook_(in, out);
  return Error();
}

Error FakeS3::PutObject(const s3::PutObjectInput& in, s3::PutObjectOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err =
          Receive(WithType(NewCall("PutObject", in.Bucket, in.Key), in.ContentType), &out->meta)) {
    return err;
  }
  std::string data;
  if (in.Body != nullptr) {
    char buf[4096];
    for (;;) {
      Result<size_t> n = in.Body->Read(buf, sizeof buf);
      // A body that fails to read stores nothing and leaves the status unset, since no reply was
      // made.
      if (n.error) return n.error;
      if (n.value == 0) break;
      data.append(buf, n.value);
    }
  }
  // Looked up after the body has been read, so the body is consumed even when the bucket is
  // missing.
  auto b = buckets_.find(in.Bucket);
  if (b == buckets_.end()) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchBucket", "The specified bucket does not exist", 404);
  }
  out->ETag = ETagOf(data);
  b->second.objects[in.Key] = {std::move(data), in.ContentType.value_or("")};
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                        s3::GetObjectOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("GetObject", in.Bucket, in.Key), &out->meta)) {
    return err;
  }
  const StoredObject* o = Find(in.Bucket, in.Key);
  if (o == nullptr) {
    Reply(&out->meta, 404);
    return FindBucket(in.Bucket) == nullptr
               ? ServiceError("NoSuchBucket", "The specified bucket does not exist", 404)
               : ServiceError("NoSuchKey", "The specified key does not exist.", 404);
  }
  // Set before the body is sent, so a transfer that breaks or a sink that fails still leaves
  // status 200 and the full ContentLength.
  Reply(&out->meta, 200);
  out->ContentLength = static_cast<int64_t>(o->data.size());
  out->ContentType = o->content_type;
  out->ETag = ETagOf(o->data);
  // A view into the stored object, not a copy, so the object must stay unchanged until the loop
  // ends.
  std::string_view body = o->data;
  auto broken = breaks_.find(in.Key);
  if (broken != breaks_.end()) body = body.substr(0, broken->second);
  // A body of 2500 bytes in chunks of 1000 arrives as 1000, 1000 and 500; broken after 1500, it
  // arrives as 1000 and 500 and then fails. An empty body causes no Write. The chunk size must be
  // above zero, or the loop would not advance.
  for (size_t at = 0; sink != nullptr && at < body.size(); at += chunk_size_) {
    if (Error err = sink->Write(body.substr(at, chunk_size_))) return err;
  }
  if (broken != breaks_.end()) {
    return Error::WithCode("RequestError: connection reset by peer", "RequestError", 0);
  }
  return Error();
}

Error FakeS3::HeadObject(const s3::HeadObjectInput& in, s3::HeadObjectOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("HeadObject", in.Bucket, in.Key), &out->meta)) {
    return err;
  }
  const StoredObject* o = Find(in.Bucket, in.Key);
  if (o == nullptr) {
    Reply(&out->meta, 404);
    return ServiceError("NotFound", "Not Found", 404);
  }
  out->ContentLength = static_cast<int64_t>(o->data.size());
  out->ContentType = o->content_type;
  out->ETag = ETagOf(o->data);
  out->LastModified = kCreated;
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::DeleteObject(const s3::DeleteObjectInput& in, s3::DeleteObjectOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(NewCall("DeleteObject", in.Bucket, in.Key), &out->meta)) {
    return err;
  }
  auto b = buckets_.find(in.Bucket);
  if (b == buckets_.end()) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchBucket", "The specified bucket does not exist", 404);
  }
  // Erasing a key that is not there does nothing, and the reply is 204 all the same, as in S3.
  b->second.objects.erase(in.Key);
  Reply(&out->meta, 204);
  return Error();
}

Error FakeS3::DeleteObjects(const s3::DeleteObjectsInput& in, s3::DeleteObjectsOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Call call = NewCall("DeleteObjects", in.Bucket);
  call.keys = in.Keys;
  if (Error err = Receive(std::move(call), &out->meta)) return err;
  auto b = buckets_.find(in.Bucket);
  if (b == buckets_.end()) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchBucket", "The specified bucket does not exist", 404);
  }
  // The outcome is told per key while the reply as a whole stays 200. A key that was not stored
  // counts as deleted, and a key given twice is answered twice.
  for (const std::string& key : in.Keys) {
    if (auto refused = batch_refusals_.find(key); refused != batch_refusals_.end()) {
      out->Errors.push_back(
          {.Key = key, .Code = refused->second, .Message = "refused by the fake"});
      continue;
    }
    b->second.objects.erase(key);
    out->Deleted.push_back({.Key = key});
  }
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::CopyObject(const s3::CopyObjectInput& in, s3::CopyObjectOutput* out) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Error err = Receive(CopyCall(in), &out->meta)) {
    return err;
  }
  // CopySource is "/bucket/key".
  const std::string source = in.CopySource.substr(in.CopySource.starts_with("/") ? 1 : 0);
  // Only the first slash separates bucket and key: "/b/dir/k" gives bucket b and key dir/k. A
  // source without one, or in a missing bucket, ends as NoSuchKey.
  const size_t slash = source.find('/');
  const StoredObject* o = slash == std::string::npos
                              ? nullptr
                              : Find(source.substr(0, slash), source.substr(slash + 1));
  if (o == nullptr) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchKey", "The specified key does not exist.", 404);
  }
  auto b = buckets_.find(in.Bucket);
  if (b == buckets_.end()) {
    Reply(&out->meta, 404);
    return ServiceError("NoSuchBucket", "The specified bucket does not exist", 404);
  }
  // A full copy is made before the target is written, so an object can be copied onto itself, for
  // example to change its content type. Without a new type the source's is kept.
  StoredObject copy{o->data, in.ContentType.value_or(o->content_type)};
  out->CopyObjectResult = s3::CopyObjectResult{ETagOf(copy.data), kCreated};
  b->second.objects[in.Key] = std::move(copy);
  Reply(&out->meta, 200);
  return Error();
}

Error FakeS3::GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>& query,
                                    s3::XmlDecodable* result, s3::ResponseMeta* meta) {
  Serving serving(*this);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The query becomes the recorded key, so rules can match on it: the pairs (a, 1) and (b, empty)
  // give "a=1&b=".
  std::string joined;
  for (const auto& [name, value] : query) {
    joined += (joined.empty() ? "" : "&") + name + "=" + value;
  }
  s3::ResponseMeta local;
  // The caller may pass no meta; the local one lets the code below fill in a status regardless.
  s3::ResponseMeta* m = meta != nullptr ? meta : &local;
  if (Error err = Receive(NewCall("GetServiceSubresource", "", joined), m)) return err;
  if (!service_xml_) {
    Reply(m, 501);
    return ServiceError("NotImplemented",
                        "A header you provided implies functionality that is "
                        "not implemented",
                        501);
  }
  Reply(m, 200);
  return s3::ParseXml(*service_xml_,
                      [result](const s3::XmlElement& root) { return result->DecodeXml(root); });
}

// Built before the lock is taken, so the count includes calls that wait for the lock, and delays
// of concurrent calls overlap.
FakeS3::Serving::Serving(FakeS3& fake) : fake_(fake) {
  const int now = ++fake_.in_flight_;
  int seen = fake_.max_in_flight_.load();
  // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and seen at
  // 2, another thread may store 4 first, and the loop then ends without lowering it.
  while (now > seen && !fake_.max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  if (fake_.delay_.count() > 0) std::this_thread::sleep_for(fake_.delay_);
}

FakeS3::Serving::~Serving() { --fake_.in_flight_; }

namespace {

// Forwards every call to the fake it was made from.
class FakeConnection : public s3::ForwardingApi {
 public:
  explicit FakeConnection(FakeS3& fake) : fake_(fake) {}

 protected:
  Error Forward(const Send& send) override { return send(fake_); }

 private:
  // Not owned: the fake must outlive the connections it hands out.
  FakeS3& fake_;
};

}  // namespace

std::unique_ptr<s3::Api> FakeS3::NewConnection() {
  ++connections_made_;
  return std::make_unique<FakeConnection>(*this);
}

}  // namespace lumo
