// What an object written by a command carries beside its bytes and content
// type: headers, user metadata, storage class, tags, ACL, server-side
// encryption, and the modification time of the file it came from.
#ifndef LUMO_LIBRARY_OBJECT_HEADERS_H_
#define LUMO_LIBRARY_OBJECT_HEADERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/s3/records.h"

namespace lumo {

// The user metadata entry that holds a file's modification time: seconds
// since the epoch with a fraction ("1700000000.123456789").
inline constexpr char kMtimeMetadata[] = "mtime";
// S3's bound on the user metadata of one object: names and values, in bytes.
inline constexpr size_t kMaxMetadataBytes = 2048;

// A customer's encryption key (SSE-C) as its requests carry it: the 32-byte
// key and its MD5, both in base64.
struct CustomerKey {
  std::string key_base64{};
  std::string md5_base64{};
};

// The customer key of the 32 bytes key; an error naming where for a key of
// another length.
Result<CustomerKey> CustomerKeyOf(std::string_view key, std::string_view where);

// What the flags of a command that writes objects give each object. Unset
// members leave the service's defaults (or on a copy, the source's).
struct ObjectHeaders {
  std::optional<std::string> cache_control{}, content_disposition{}, content_encoding{},
      content_language{};
  s3::Metadata metadata{};  // names without the x-amz-meta- prefix
  std::optional<std::string> storage_class{}, acl{};
  std::vector<std::pair<std::string, std::string>> tags{};
  std::optional<std::string> sse{}, sse_kms_key_id{};  // "AES256" or "aws:kms"
  // The key of the objects written, and read: every request on them carries it.
  std::optional<CustomerKey> customer_key{};
  // The key of the source of a copy on the service.
  std::optional<CustomerKey> source_customer_key{};

  // Whether a copy on the service must replace the source's headers and
  // metadata (MetadataDirective REPLACE): a header or metadata is given.
  bool ReplacesMetadata() const;
  // Whether it must replace the source's tags (TaggingDirective REPLACE).
  bool ReplacesTags() const { return !tags.empty(); }
};

// An error, before any request, for headers no service may be sent: a value
// with a control character (a header would end early, or carry bytes the
// service refuses), a header value that is not ASCII (user metadata and tags
// excepted: they are encoded), a metadata or tag name that is empty or
// holds characters a header name cannot, user metadata of more than
// kMaxMetadataBytes (names and values; the mtime entry uploads add
// counted), an ACL that is not a canned one, an encryption other than
// AES256 or aws:kms, a KMS key without
// aws:kms, or both a service key and a customer key.
Error CheckObjectHeaders(const ObjectHeaders& headers);

// An error, before any request, when a customer key would travel in the
// clear: an endpoint of plain HTTP whose host is not a loopback address
// (127.0.0.0/8, ::1, localhost).
Error CheckCustomerKeyTransport(std::string_view endpoint);

// The tags as S3 takes them in x-amz-tagging: "k=v&k2=v2", each name and
// value URL-encoded.
std::string TaggingText(const std::vector<std::pair<std::string, std::string>>& tags);

// The mtime metadata value of a time in nanoseconds since the epoch:
// "1700000000.123456789" (the nine digits of the fraction always written).
std::string MtimeText(int64_t mtime_ns);
// The time in nanoseconds since the epoch that the mtime entry of metadata
// states (its name matched without regard to case; a value in seconds, with a
// fraction of up to nine digits, more cut off); nullopt when there is none or
// it is not such a number.
std::optional<int64_t> MtimeOfMetadata(const s3::Metadata& metadata);

// base with the entries of over: one of the same name (without regard to
// case, as S3 stores names in lower case) takes the place of base's, the
// others are added in order.
void MergeMetadata(const s3::Metadata& over, s3::Metadata* base);

// Sets on a request the customer key, when given.
template <typename In>
void SetCustomerKey(const std::optional<CustomerKey>& key, In* in) {
  if (!key) return;
  in->SSECustomerAlgorithm = "AES256";
  in->SSECustomerKey = key->key_base64;
  in->SSECustomerKeyMD5 = key->md5_base64;
}

// Sets on a request that writes an object (PutObject, CreateMultipartUpload,
// CopyObject) what headers give it, the customer key included; its metadata
// is merged over what in holds already (MergeMetadata).
template <typename In>
void SetObjectHeaders(const ObjectHeaders& headers, In* in) {
  if (headers.cache_control) in->CacheControl = headers.cache_control;
  if (headers.content_disposition) in->ContentDisposition = headers.content_disposition;
  if (headers.content_encoding) in->ContentEncoding = headers.content_encoding;
  if (headers.content_language) in->ContentLanguage = headers.content_language;
  MergeMetadata(headers.metadata, &in->Metadata);
  if (headers.storage_class) in->StorageClass = headers.storage_class;
  if (headers.acl) in->ACL = headers.acl;
  if (!headers.tags.empty()) in->Tagging = TaggingText(headers.tags);
  if (headers.sse) in->ServerSideEncryption = headers.sse;
  if (headers.sse_kms_key_id) in->SSEKMSKeyId = headers.sse_kms_key_id;
  SetCustomerKey(headers.customer_key, in);
}

// Sets on a copy's request the source's customer key, when given.
template <typename In>
void SetSourceCustomerKey(const std::optional<CustomerKey>& key, In* in) {
  if (!key) return;
  in->CopySourceSSECustomerAlgorithm = "AES256";
  in->CopySourceSSECustomerKey = key->key_base64;
  in->CopySourceSSECustomerKeyMD5 = key->md5_base64;
}

}  // namespace lumo

#endif  // LUMO_LIBRARY_OBJECT_HEADERS_H_
