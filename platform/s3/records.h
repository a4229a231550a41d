// Request and reply records of the S3 operations, with their two text forms.
#ifndef LUMO_PLATFORM_S3_RECORDS_H_
#define LUMO_PLATFORM_S3_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::s3 {

class BodySource;

// An instant in UTC: seconds since the Unix epoch and nanoseconds in [0, 1e9).
struct Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// t as RFC 3339 in UTC: "2016-10-21T09:05:33Z", with a fraction (trailing
// zeros dropped) only when the nanoseconds are non-zero.
std::string FormatTime(const Time& t);

// Name/value pairs in the order received (user metadata of an object).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The raw reply of one call, kept also when the call failed after a reply came.
struct ResponseMeta {
  int status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // as received
  std::string request_id{};
  // The first value of the header, name matched without regard to case; ""
  // when absent.
  std::string Header(std::string_view name) const;
};

// Fields are named as the S3 members; every optional member is a
// std::optional so that "set" and "unset" stay apart. Every member has an
// initializer, so designated initializers may leave any out. The meta member
// of a reply is not part of its text forms.

struct Owner {
  std::optional<std::string> DisplayName{}, ID{};
};

struct ListBucketsInput {};
struct BucketEntry {
  std::optional<std::string> Name{};
  std::optional<Time> CreationDate{};
};
struct ListBucketsOutput {
  std::vector<BucketEntry> Buckets{};
  std::optional<s3::Owner> Owner{};
  ResponseMeta meta{};
};

struct CreateBucketInput {
  std::string Bucket{};
};
struct CreateBucketOutput {
  std::optional<std::string> Location{};
  ResponseMeta meta{};
};

struct HeadBucketInput {
  std::string Bucket{};
};
struct HeadBucketOutput {
  ResponseMeta meta{};
};

// GET "/bucket?location": the bucket's region as the service names it. An
// empty LocationConstraint means us-east-1.
struct GetBucketLocationInput {
  std::string Bucket{};
};
struct GetBucketLocationOutput {
  std::optional<std::string> LocationConstraint{};
  ResponseMeta meta{};
};

struct DeleteBucketInput {
  std::string Bucket{};
};
struct DeleteBucketOutput {
  ResponseMeta meta{};
};

struct ListObjectsInput {
  std::string Bucket{};
  std::optional<std::string> Delimiter{}, Marker{}, Prefix{};
  std::optional<int64_t> MaxKeys{};
};
struct CommonPrefix {
  std::optional<std::string> Prefix{};
};
struct Object {
  std::optional<std::string> ETag{}, Key{};
  std::optional<Time> LastModified{};
  std::optional<s3::Owner> Owner{};
  std::optional<int64_t> Size{};
  std::optional<std::string> StorageClass{};
};
struct ListObjectsOutput {
  std::vector<CommonPrefix> CommonPrefixes{};
  std::vector<Object> Contents{};
  std::optional<std::string> Delimiter{}, EncodingType{};
  std::optional<bool> IsTruncated{};
  std::optional<std::string> Marker{};
  std::optional<int64_t> MaxKeys{};
  std::optional<std::string> Name{}, NextMarker{}, Prefix{};
  ResponseMeta meta{};
};

// The members of a request that writes an object (PutObject,
// CreateMultipartUpload, CopyObject) beside its content type: the other
// representation headers, user metadata (names without the x-amz-meta-
// prefix), storage class, tags (the URL-encoded query form "k=v&k2=v2"), a
// canned ACL and server-side encryption ("AES256" or "aws:kms", with a KMS
// key id).
#define LUMO_S3_WRITE_MEMBERS                                                          \
  std::optional<std::string> CacheControl{}, ContentDisposition{}, ContentEncoding{},  \
      ContentLanguage{};                                                               \
  s3::Metadata Metadata{};                                                             \
  std::optional<std::string> StorageClass{}, Tagging{}, ACL{}, ServerSideEncryption{}, \
      SSEKMSKeyId {}
// The customer's key of an object encrypted with it (SSE-C): the algorithm
// ("AES256"), the 32-byte key in base64 and its MD5 in base64. Every request
// that reads or writes such an object carries them.
#define LUMO_S3_CUSTOMER_KEY_MEMBERS \
  std::optional<std::string> SSECustomerAlgorithm{}, SSECustomerKey{}, SSECustomerKeyMD5 {}
// The same for the source of a copy.
#define LUMO_S3_COPY_SOURCE_KEY_MEMBERS                                                    \
  std::optional<std::string> CopySourceSSECustomerAlgorithm{}, CopySourceSSECustomerKey{}, \
      CopySourceSSECustomerKeyMD5 {}

struct PutObjectInput {
  std::string Bucket{}, Key{};
  BodySource* Body = nullptr;  // borrowed for the call; nullptr sends an empty body
  std::optional<std::string> ContentType{};
  LUMO_S3_WRITE_MEMBERS;
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
};
struct PutObjectOutput {
  std::optional<std::string> ETag{}, Expiration{}, RequestCharged{}, SSECustomerAlgorithm{},
      SSECustomerKeyMD5{}, SSEKMSKeyId{}, ServerSideEncryption{}, VersionId{};
  ResponseMeta meta{};
};

struct GetObjectInput {
  std::string Bucket{}, Key{};
  std::optional<std::string> IfMatch{};  // the If-Match header: an ETag the object must have
  std::optional<std::string> Range{};    // the Range header, "bytes=a-b"
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
};
struct GetObjectOutput {
  std::optional<std::string> AcceptRanges{}, CacheControl{}, ContentDisposition{},
      ContentEncoding{}, ContentLanguage{};
  std::optional<int64_t> ContentLength{};
  std::optional<std::string> ContentRange{}, ContentType{};
  std::optional<bool> DeleteMarker{};
  std::optional<std::string> ETag{}, Expiration{};
  std::optional<Time> Expires{}, LastModified{};
  s3::Metadata Metadata{};  // from x-amz-meta-* headers, names without the prefix
  std::optional<int64_t> MissingMeta{}, PartsCount{};
  std::optional<std::string> ReplicationStatus{}, RequestCharged{}, Restore{},
      SSECustomerAlgorithm{}, SSECustomerKeyMD5{}, SSEKMSKeyId{}, ServerSideEncryption{},
      StorageClass{};
  std::optional<int64_t> TagCount{};
  std::optional<std::string> VersionId{}, WebsiteRedirectLocation{};
  ResponseMeta meta{};
};

struct HeadObjectInput {
  std::string Bucket{}, Key{};
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
};
struct HeadObjectOutput {
  std::optional<std::string> AcceptRanges{}, CacheControl{}, ContentDisposition{},
      ContentEncoding{}, ContentLanguage{};
  std::optional<int64_t> ContentLength{};
  std::optional<std::string> ContentType{};
  std::optional<bool> DeleteMarker{};
  std::optional<std::string> ETag{}, Expiration{};
  std::optional<Time> Expires{}, LastModified{};
  s3::Metadata Metadata{};  // from x-amz-meta-* headers, names without the prefix
  std::optional<int64_t> MissingMeta{}, PartsCount{};
  std::optional<std::string> ReplicationStatus{}, RequestCharged{}, Restore{},
      SSECustomerAlgorithm{}, SSECustomerKeyMD5{}, SSEKMSKeyId{}, ServerSideEncryption{},
      StorageClass{}, VersionId{}, WebsiteRedirectLocation{};
  ResponseMeta meta{};
};

struct DeleteObjectInput {
  std::string Bucket{}, Key{};
};
struct DeleteObjectOutput {
  std::optional<bool> DeleteMarker{};
  std::optional<std::string> RequestCharged{}, VersionId{};
  ResponseMeta meta{};
};

// DeleteObjects: up to kMaxDeleteObjectsKeys keys of one bucket in one
// request, each answered on its own (the verbose form: every key removed is
// named in the reply as well as every key refused).
inline constexpr size_t kMaxDeleteObjectsKeys = 1000;
struct DeleteObjectsInput {
  std::string Bucket{};
  std::vector<std::string> Keys{};
};
struct DeletedObject {
  std::optional<std::string> Key{};
};
struct DeleteObjectsError {
  std::optional<std::string> Key{}, Code{}, Message{};
};
struct DeleteObjectsOutput {
  std::vector<DeletedObject> Deleted{};
  std::vector<DeleteObjectsError> Errors{};
  ResponseMeta meta{};
};

struct CopyObjectInput {
  std::string Bucket{}, Key{};
  std::string CopySource{};  // "/bucket/key" as plain text; sent percent-encoded per segment
  std::optional<std::string> ContentType{};
  // "REPLACE": the copy takes the headers and metadata below instead of the
  // source's (a service ignores them otherwise); unset: the source's are kept.
  // TaggingDirective does the same for the tags.
  std::optional<std::string> MetadataDirective{}, TaggingDirective{};
  LUMO_S3_WRITE_MEMBERS;
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
  LUMO_S3_COPY_SOURCE_KEY_MEMBERS;
};
struct CopyObjectResult {
  std::optional<std::string> ETag{};
  std::optional<Time> LastModified{};
};
struct CopyObjectOutput {
  std::optional<s3::CopyObjectResult> CopyObjectResult{};
  std::optional<std::string> CopySourceVersionId{}, Expiration{}, RequestCharged{},
      SSECustomerAlgorithm{}, SSECustomerKeyMD5{}, SSEKMSKeyId{}, ServerSideEncryption{},
      VersionId{};
  ResponseMeta meta{};
};

// Multipart uploads: one object sent as numbered parts, put together by
// CompleteMultipartUpload, or dropped with its parts by AbortMultipartUpload.
struct CreateMultipartUploadInput {
  std::string Bucket{}, Key{};
  std::optional<std::string> ContentType{};
  LUMO_S3_WRITE_MEMBERS;
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
};
struct CreateMultipartUploadOutput {
  std::optional<std::string> Bucket{}, Key{}, UploadId{};
  ResponseMeta meta{};
};
struct UploadPartInput {
  std::string Bucket{}, Key{}, UploadId{};
  int PartNumber = 0;          // 1 to 10,000
  BodySource* Body = nullptr;  // borrowed for the call
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
};
struct UploadPartOutput {
  std::optional<std::string> ETag{};
  ResponseMeta meta{};
};
struct UploadPartCopyInput {
  std::string Bucket{}, Key{}, UploadId{};
  int PartNumber = 0;
  std::string CopySource{};  // "/bucket/key" as plain text, like CopyObjectInput's
  std::optional<std::string> CopySourceIfMatch{};  // the source must still have this ETag
  std::optional<std::string> CopySourceRange{};    // "bytes=a-b" of the source
  LUMO_S3_CUSTOMER_KEY_MEMBERS;
  LUMO_S3_COPY_SOURCE_KEY_MEMBERS;
};
struct UploadPartCopyOutput {
  std::optional<std::string> ETag{};  // of the CopyPartResult document
  std::optional<Time> LastModified{};
  ResponseMeta meta{};
};
struct CompletedPart {
  int PartNumber = 0;
  std::string ETag{};
};
struct CompleteMultipartUploadInput {
  std::string Bucket{}, Key{}, UploadId{};
  std::vector<CompletedPart> Parts{};  // in part-number order
};
struct CompleteMultipartUploadOutput {
  std::optional<std::string> Bucket{}, ETag{}, Key{}, Location{}, VersionId{};
  ResponseMeta meta{};
};
struct AbortMultipartUploadInput {
  std::string Bucket{}, Key{}, UploadId{};
};
struct AbortMultipartUploadOutput {
  ResponseMeta meta{};
};
// Unfinished multipart uploads of a bucket, a page at a time (1,000 at most),
// in order of key and then of start.
struct ListMultipartUploadsInput {
  std::string Bucket{};
  std::optional<std::string> Prefix{}, KeyMarker{}, UploadIdMarker{};
};
struct MultipartUpload {
  std::optional<std::string> Key{}, UploadId{};
  std::optional<Time> Initiated{};
};
struct ListMultipartUploadsOutput {
  std::optional<std::string> EncodingType{};
  std::optional<bool> IsTruncated{};
  std::optional<std::string> NextKeyMarker{}, NextUploadIdMarker{};
  std::vector<MultipartUpload> Uploads{};
  ResponseMeta meta{};
};
// The parts stored so far of one unfinished upload, a page at a time
// (1,000 at most), in order of part number.
struct ListPartsInput {
  std::string Bucket{}, Key{}, UploadId{};
  std::optional<int> PartNumberMarker{};  // the page begins after this part
};
struct Part {
  int PartNumber = 0;
  std::optional<std::string> ETag{};
  std::optional<int64_t> Size{};
};
struct ListPartsOutput {
  std::optional<std::string> Bucket{}, EncodingType{}, Key{}, UploadId{};
  std::optional<bool> IsTruncated{};
  std::optional<int> NextPartNumberMarker{};
  std::vector<Part> Parts{};
  ResponseMeta meta{};
};

// GET "/bucket/key?tagging": the object's tags.
struct GetObjectTaggingInput {
  std::string Bucket{}, Key{};
};
struct Tag {
  std::optional<std::string> Key{}, Value{};
};
struct GetObjectTaggingOutput {
  std::vector<Tag> TagSet{};
  std::optional<std::string> VersionId{};
  ResponseMeta meta{};
};

// Text forms. ToString gives the multi-line form: "{", one "  Name: value"
// line per set member in member-name order (commas between), "}"; strings
// quoted and escaped, numbers and booleans plain, times as FormatTime,
// nested records indented two more, empty lists left out. GoString gives the
// one-line form with the type name: s3.Owner{DisplayName: "x", ID: "y"}.
std::string ToString(const Owner& r);
std::string GoString(const Owner& r);
std::string ToString(const ListBucketsInput& r);
std::string GoString(const ListBucketsInput& r);
std::string ToString(const BucketEntry& r);
std::string GoString(const BucketEntry& r);
std::string ToString(const ListBucketsOutput& r);
std::string GoString(const ListBucketsOutput& r);
std::string ToString(const CreateBucketInput& r);
std::string GoString(const CreateBucketInput& r);
std::string ToString(const CreateBucketOutput& r);
std::string GoString(const CreateBucketOutput& r);
std::string ToString(const HeadBucketInput& r);
std::string GoString(const HeadBucketInput& r);
std::string ToString(const HeadBucketOutput& r);
std::string GoString(const HeadBucketOutput& r);
std::string ToString(const GetBucketLocationInput& r);
std::string GoString(const GetBucketLocationInput& r);
std::string ToString(const GetBucketLocationOutput& r);
std::string GoString(const GetBucketLocationOutput& r);
std::string ToString(const DeleteBucketInput& r);
std::string GoString(const DeleteBucketInput& r);
std::string ToString(const DeleteBucketOutput& r);
std::string GoString(const DeleteBucketOutput& r);
std::string ToString(const ListObjectsInput& r);
std::string GoString(const ListObjectsInput& r);
std::string ToString(const CommonPrefix& r);
std::string GoString(const CommonPrefix& r);
std::string ToString(const Object& r);
std::string GoString(const Object& r);
std::string ToString(const ListObjectsOutput& r);
std::string GoString(const ListObjectsOutput& r);
std::string ToString(const PutObjectInput& r);
std::string GoString(const PutObjectInput& r);
std::string ToString(const PutObjectOutput& r);
std::string GoString(const PutObjectOutput& r);
std::string ToString(const GetObjectInput& r);
std::string GoString(const GetObjectInput& r);
std::string ToString(const GetObjectOutput& r);
std::string GoString(const GetObjectOutput& r);
std::string ToString(const HeadObjectInput& r);
std::string GoString(const HeadObjectInput& r);
std::string ToString(const HeadObjectOutput& r);
std::string GoString(const HeadObjectOutput& r);
std::string ToString(const DeleteObjectInput& r);
std::string GoString(const DeleteObjectInput& r);
std::string ToString(const DeleteObjectOutput& r);
std::string GoString(const DeleteObjectOutput& r);
std::string ToString(const CopyObjectInput& r);
std::string GoString(const CopyObjectInput& r);
std::string ToString(const CopyObjectResult& r);
std::string GoString(const CopyObjectResult& r);
std::string ToString(const CopyObjectOutput& r);
std::string GoString(const CopyObjectOutput& r);
std::string ToString(const GetObjectTaggingInput& r);
std::string GoString(const GetObjectTaggingInput& r);
std::string ToString(const Tag& r);
std::string GoString(const Tag& r);
std::string ToString(const GetObjectTaggingOutput& r);
std::string GoString(const GetObjectTaggingOutput& r);

}  // namespace lumo::s3

#undef LUMO_S3_WRITE_MEMBERS
#undef LUMO_S3_CUSTOMER_KEY_MEMBERS
#undef LUMO_S3_COPY_SOURCE_KEY_MEMBERS

#endif  // LUMO_PLATFORM_S3_RECORDS_H_
