// The S3 operations as an interface, and the client that sends them over HTTP.
#ifndef LUMO_PLATFORM_S3_CLIENT_H_
#define LUMO_PLATFORM_S3_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/s3/acked_bytes.h"
#include "platform/s3/curl_transport.h"
#include "platform/s3/http.h"
#include "platform/s3/rate_limit.h"
#include "platform/s3/records.h"
#include "platform/s3/retry.h"
#include "platform/s3/xml.h"

namespace lumo {
class TransferMeter;
}

namespace lumo::s3 {

// Changes a caller makes to a request before it is signed and sent.
struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

// The S3 operations; implemented by Client and by in-memory fakes in tests.
// Each fills the output's fields and its meta (also on a failure after a
// reply came) and returns the error of the call. Service errors carry the
// S3 code (Error::code()), the HTTP status and the text
// "Code: Message (status code N, request id ID)".
class Api {
 public:
  virtual ~Api() = default;
  virtual Error ListBuckets(const ListBucketsInput& in, ListBucketsOutput* out) = 0;
  virtual Error CreateBucket(const CreateBucketInput& in, const RequestOptions& options,
                             CreateBucketOutput* out) = 0;
  virtual Error HeadBucket(const HeadBucketInput& in, HeadBucketOutput* out) = 0;
  virtual Error DeleteBucket(const DeleteBucketInput& in, DeleteBucketOutput* out) = 0;
  virtual Error ListObjects(const ListObjectsInput& in, ListObjectsOutput* out) = 0;
  virtual Error PutObject(const PutObjectInput& in, PutObjectOutput* out) = 0;
  // Streams the body of a 2xx reply into sink (borrowed for the call).
  virtual Error GetObject(const GetObjectInput& in, BodySink* sink, GetObjectOutput* out) = 0;
  virtual Error HeadObject(const HeadObjectInput& in, HeadObjectOutput* out) = 0;
  virtual Error DeleteObject(const DeleteObjectInput& in, DeleteObjectOutput* out) = 0;
  // Like every operation whose reply is a document (ListBuckets,
  // ListObjects, the sub-resources), a 2xx reply that carries an <Error>
  // body, another document or none is an error.
  virtual Error CopyObject(const CopyObjectInput& in, CopyObjectOutput* out) = 0;
  // Signed GET "/" (no bucket) with the given query parameters; a 2xx XML
  // reply is decoded into result. meta may be nullptr.
  virtual Error GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>& query,
                                      XmlDecodable* result, ResponseMeta* meta) = 0;
  // Multipart uploads. A client of a service without them answers every one
  // with the service's own refusal: NotImplemented, status 501.
  virtual Error CreateMultipartUpload(const CreateMultipartUploadInput& in,
                                      CreateMultipartUploadOutput* out);
  virtual Error UploadPart(const UploadPartInput& in, UploadPartOutput* out);
  // Like CopyObject, a 2xx reply with an <Error> body is an error.
  virtual Error UploadPartCopy(const UploadPartCopyInput& in, UploadPartCopyOutput* out);
  virtual Error CompleteMultipartUpload(const CompleteMultipartUploadInput& in,
                                        CompleteMultipartUploadOutput* out);
  virtual Error AbortMultipartUpload(const AbortMultipartUploadInput& in,
                                     AbortMultipartUploadOutput* out);
  // The bucket's region as the service names it; a client of a service
  // without it answers NotImplemented, status 501.
  virtual Error GetBucketLocation(const GetBucketLocationInput& in, GetBucketLocationOutput* out);
  // One page of the unfinished multipart uploads; NotImplemented, status
  // 501, from a client of a service without multipart uploads.
  virtual Error ListMultipartUploads(const ListMultipartUploadsInput& in,
                                     ListMultipartUploadsOutput* out);
  // Removes up to kMaxDeleteObjectsKeys keys of one bucket in one request
  // (with the Content-MD5 the service requires); out names each key removed
  // and each key refused with its code. An error when the request as a
  // whole failed, in which case no key is known to be gone. A client of a
  // service without it answers NotImplemented, status 501.
  virtual Error DeleteObjects(const DeleteObjectsInput& in, DeleteObjectsOutput* out);
  // One page of an unfinished upload's parts; NotImplemented, status 501,
  // from a client of a service without multipart uploads.
  virtual Error ListParts(const ListPartsInput& in, ListPartsOutput* out);
  // The object's tags; NotImplemented, status 501, from a client of a
  // service without them.
  virtual Error GetObjectTagging(const GetObjectTaggingInput& in, GetObjectTaggingOutput* out);
  // A URL that fetches bucket/key with a plain GET for expires_s seconds
  // (1 to kMaxPresignExpiresS) after now, query-signed with the client's
  // credentials; nothing is sent. An error when the credentials cannot be
  // loaded or the endpoint is invalid; NotImplemented, status 501, from a
  // client that cannot sign.
  virtual Result<std::string> PresignGetObject(const std::string& bucket, const std::string& key,
                                               int64_t expires_s,
                                               std::chrono::system_clock::time_point now);
  // Another client of the same service and settings with a connection of
  // its own, to send requests at the same time as this one from another
  // thread (one thread at a time per client); nullptr when this client
  // cannot make one.
  virtual std::unique_ptr<Api> NewConnection() { return nullptr; }
  // The meter this client counts the bytes of bodies on (the run's), or
  // nullptr when it counts none.
  virtual TransferMeter* Meter() { return nullptr; }
  // The bytes this client and every client made from it sent that their
  // peers acknowledged (requests' headers included), over the run so far:
  // what the link carried of the uploads. nullopt when the connections
  // cannot tell.
  virtual std::optional<int64_t> BytesAcked() { return std::nullopt; }
  // The endpoint requests go to ("" when this client has none of its own),
  // for checks of what may travel over it.
  virtual std::string EndpointUrl() const { return ""; }
  // Holds the bodies sent and received by this client and every client made
  // from it to rates (bytes a second each way, 0: none) for the rest of the
  // run; called before the transfers start. A client without a network
  // ignores it.
  virtual void LimitBandwidth(const Rates& rates) { (void)rates; }
};

// True when key can travel in a DeleteObjects request: XML 1.0 cannot carry
// the control characters other than tab, line feed and carriage return, so
// such a key is removed with DeleteObject.
bool DeleteObjectsCanCarry(std::string_view key);

// What a Client is made with.
struct ClientSettings {
  std::string endpoint;  // "https://host" or "http://127.0.0.1:9000"; no scheme means https
  std::string region;    // the signing region; empty means "us-east-1"
  bool debug = false;    // dump request and reply headers to stderr, secrets redacted
  // Attempts in all for a request that fails transiently (1: no retry).
  int max_attempts = 5;
  // A PEM file of certificate authorities trusted instead of the system's.
  std::string ca_bundle;
  std::string credentials_file;  // the shared credentials file used when no variable names one
  // Requests go without Authorization (public buckets): no credentials are
  // read, and a presigned URL is the object's plain URL.
  bool unsigned_requests = false;
  std::function<std::optional<std::string>(const char*)> getenv;  // empty: the process environment
  long connect_timeout_ms = 10000;
  // Less than a byte a second for this long ends an attempt as stalled (a
  // stalled upload included, its body sent again); a request is not tried
  // again after its second attempt that timed out.
  long stall_timeout_s = 60;
  std::string user_agent;  // empty: none sent
  // Where the debug dump goes instead of stderr: each line redacted, with its
  // line feed, from the thread of the request.
  std::function<void(std::string_view text)> debug_output;
  // Makes the transport of each connection from its settings; empty: a
  // CurlTransport. Tests give scripted transports.
  std::function<std::unique_ptr<HttpTransport>(HttpSettings)> new_transport;
  // The clock, sleep and jitter of backoff, Retry-After and the pace.
  RetryTiming timing;
  // Where the body bytes this client and the connections made from it move
  // are counted (borrowed; must outlive them); nullptr: nowhere.
  TransferMeter* meter = nullptr;
  // The bandwidth limits of the run, shared by the client and every client
  // made from it; nullptr: the client makes its own, without limits.
  std::shared_ptr<Bandwidth> bandwidth;
  // The sockets of the client and of every client made from it, for
  // BytesAcked; nullptr: the client makes its own.
  std::shared_ptr<AckedBytes> acked;
};

// The S3 client: path-style requests signed with SigV4 on one libcurl handle,
// so a client uses one keep-alive connection (NewConnection gives more). Credentials are loaded at
// the first request and kept. Made once and borrowed by its users; non-copyable because it owns the
// connection.
//
// A request that fails transiently (IsTransient) is sent again, up to max_attempts in all, after a
// backoff with full jitter (or what Retry-After asks, when longer), its body rewound. A GetObject
// whose reply broke after some bytes asks for the rest (Range from the byte reached, If-Match on
// the ETag it began with) and its sink goes on from there. The requests of a client and of every
// client made from it (NewConnection) share one RequestPacer, which slows them all to the rate a
// throttling service admits, and one set of TLS sessions.
class Client : public Api {
 public:
  explicit Client(ClientSettings settings);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error ListBuckets(const ListBucketsInput& in, ListBucketsOutput* out) override;
  Error CreateBucket(const CreateBucketInput& in, const RequestOptions& options,
                     CreateBucketOutput* out) override;
  Error HeadBucket(const HeadBucketInput& in, HeadBucketOutput* out) override;
  Error DeleteBucket(const DeleteBucketInput& in, DeleteBucketOutput* out) override;
  Error ListObjects(const ListObjectsInput& in, ListObjectsOutput* out) override;
  Error PutObject(const PutObjectInput& in, PutObjectOutput* out) override;
  Error GetObject(const GetObjectInput& in, BodySink* sink, GetObjectOutput* out) override;
  Error HeadObject(const HeadObjectInput& in, HeadObjectOutput* out) override;
  Error DeleteObject(const DeleteObjectInput& in, DeleteObjectOutput* out) override;
  Error CopyObject(const CopyObjectInput& in, CopyObjectOutput* out) override;
  Error GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>& query,
                              XmlDecodable* result, ResponseMeta* meta) override;
  Error CreateMultipartUpload(const CreateMultipartUploadInput& in,
                              CreateMultipartUploadOutput* out) override;
  Error UploadPart(const UploadPartInput& in, UploadPartOutput* out) override;
  Error UploadPartCopy(const UploadPartCopyInput& in, UploadPartCopyOutput* out) override;
  Error CompleteMultipartUpload(const CompleteMultipartUploadInput& in,
                                CompleteMultipartUploadOutput* out) override;
  Error AbortMultipartUpload(const AbortMultipartUploadInput& in,
                             AbortMultipartUploadOutput* out) override;
  Error GetBucketLocation(const GetBucketLocationInput& in, GetBucketLocationOutput* out) override;
  Error ListMultipartUploads(const ListMultipartUploadsInput& in,
                             ListMultipartUploadsOutput* out) override;
  Error DeleteObjects(const DeleteObjectsInput& in, DeleteObjectsOutput* out) override;
  Error ListParts(const ListPartsInput& in, ListPartsOutput* out) override;
  Error GetObjectTagging(const GetObjectTaggingInput& in, GetObjectTaggingOutput* out) override;
  Result<std::string> PresignGetObject(const std::string& bucket, const std::string& key,
                                       int64_t expires_s,
                                       std::chrono::system_clock::time_point now) override;
  // Shares the credentials once loaded, so that they are read once a run.
  std::unique_ptr<Api> NewConnection() override;
  TransferMeter* Meter() override;
  std::optional<int64_t> BytesAcked() override;
  std::string EndpointUrl() const override;
  void LimitBandwidth(const Rates& rates) override;

 private:
  // A client sharing the pace and the TLS sessions of the one it is made from.
  Client(ClientSettings settings, std::shared_ptr<RequestPacer> pacer,
         std::shared_ptr<HttpShare> share);
  struct Call;
  struct Reply;
  // Signs and sends call with retries; fills reply. Returns the call's error.
  Error Send(const Call& call, Reply* reply);
  // Loads the credentials at the first call and keeps them; their error.
  Error LoadCredentialsOnce();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_CLIENT_H_
