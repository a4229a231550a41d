// Reading S3 replies into records: XML bodies, reply headers and service errors.
#ifndef LUMO_PLATFORM_S3_REPLIES_H_
#define LUMO_PLATFORM_S3_REPLIES_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/records.h"

namespace lumo::s3 {

// "2016-10-21T09:05:33.000Z" (RFC 3339, any offset) as an instant; nullopt
// when malformed.
std::optional<Time> ParseIsoTime(std::string_view text);
// An HTTP date, "Fri, 21 Oct 2016 09:05:33 GMT"; nullopt when malformed.
std::optional<Time> ParseHttpDate(std::string_view text);

// The error of a failed reply: code, message and request id from an XML
// <Error> body, else the reason phrase of meta's status without blanks as
// the code ("NotFound") and as it is as the message ("Not Found"). The
// x-amz-request-id header wins over the body's RequestId, which fills
// meta->request_id when the header is absent. Text "Code: Message (status
// code N, request id ID)".
Error ServiceError(std::string_view body, ResponseMeta* meta);

// The error for a 2xx reply whose body could not be decoded; detail says why.
Error DecodeError(const Error& detail, const ResponseMeta& meta);

// Success when body holds anything but white space; otherwise the detail of
// the decode error for a 2xx reply that lacks the document it should carry.
Error RequireDocument(std::string_view body);

// True when the body is an XML document whose root element is <Error>.
bool IsErrorDocument(std::string_view body);

// XML reply bodies. Each must be a document whose root element is the one
// its request expects (ListAllMyBucketsResult, ListBucketResult,
// CopyObjectResult; any namespace); a blank body, another root, a listing
// without IsTruncated or a malformed document or element is an error that
// says which. A listing whose EncodingType is "url" has its names (keys,
// prefixes, markers, the delimiter) decoded, so callers see the bytes of the
// keys; a listing without EncodingType is read as it stands.
Error DecodeListBuckets(std::string_view body, ListBucketsOutput* out);
Error DecodeListObjects(std::string_view body, ListObjectsOutput* out);
// ListMultipartUploadsResult; IsTruncated may be absent here.
Error DecodeListMultipartUploads(std::string_view body, ListMultipartUploadsOutput* out);
// ListPartsResult; IsTruncated may be absent here, and a part needs its number.
Error DecodeListParts(std::string_view body, ListPartsOutput* out);
Error DecodeCopyObject(std::string_view body, CopyObjectOutput* out);
// DeleteResult: a Deleted element per key removed and an Error element (key,
// code, message) per key refused; either without a Key is an error.
Error DecodeDeleteObjects(std::string_view body, DeleteObjectsOutput* out);
// InitiateMultipartUploadResult (an UploadId is required), CopyPartResult.
Error DecodeCreateMultipartUpload(std::string_view body, CreateMultipartUploadOutput* out);
Error DecodeUploadPartCopy(std::string_view body, UploadPartCopyOutput* out);
// The completed upload under any root but Error: services name it
// CompleteMultipartUploadResult, or CompleteMultipartUploadResponse; an
// empty ETag element is taken as none.
Error DecodeCompleteMultipartUpload(std::string_view body, CompleteMultipartUploadOutput* out);
// LocationConstraint, its text the region ("" for us-east-1).
Error DecodeGetBucketLocation(std::string_view body, GetBucketLocationOutput* out);
// Tagging: its TagSet's tags in document order.
Error DecodeGetObjectTagging(std::string_view body, GetObjectTaggingOutput* out);

// The MD5 an ETag states, lowercase; nullopt when the ETag is not a plain
// MD5: a multipart ETag ("...-N"), or any object the service encrypts with a
// key of KMS or of the customer, whose ETag is not the MD5 of its content.
std::optional<std::string> EtagMd5(const std::optional<std::string>& etag,
                                   const ResponseMeta& meta);

// Reply headers (out->meta must be filled). Values that do not parse (a
// malformed date or number) leave their field unset.
void DecodeHeaders(CreateBucketOutput* out);
void DecodeHeaders(PutObjectOutput* out);
void DecodeHeaders(GetObjectOutput* out);
void DecodeHeaders(HeadObjectOutput* out);
void DecodeHeaders(DeleteObjectOutput* out);
void DecodeHeaders(CopyObjectOutput* out);
void DecodeHeaders(UploadPartOutput* out);
void DecodeHeaders(CompleteMultipartUploadOutput* out);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_REPLIES_H_
