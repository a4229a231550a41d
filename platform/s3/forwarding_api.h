// An s3::Api that hands every call to another client chosen per call.
#ifndef LUMO_PLATFORM_S3_FORWARDING_API_H_
#define LUMO_PLATFORM_S3_FORWARDING_API_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/s3/client.h"

namespace lumo::s3 {

// Each operation becomes one call of Forward with a function that sends it
// on the client given; a subclass decides which client that is and what
// happens around the call (taking a connection from a pool, say).
class ForwardingApi : public Api {
 public:
  using Send = std::function<Error(Api&)>;

  // The lambda captures the parameters by reference, here and in the methods below, so it is valid
  // only until the method returns: Forward must not store send or leave it running on another
  // thread. Forward must also not pass this same object to send, as the virtual call would come
  // straight back here and recurse without end.
  Error ListBuckets(const ListBucketsInput& in, ListBucketsOutput* out) override {
    // The result is whatever Forward returns. A subclass that fails before it runs send can return
    // an error of its own, and then nothing here has touched out.
    return Forward([&](Api& c) { return c.ListBuckets(in, out); });
  }
  Error CreateBucket(const CreateBucketInput& in, const RequestOptions& options,
                     CreateBucketOutput* out) override {
    return Forward([&](Api& c) { return c.CreateBucket(in, options, out); });
  }
  Error HeadBucket(const HeadBucketInput& in, HeadBucketOutput* out) override {
    return Forward([&](Api& c) { return c.HeadBucket(in, out); });
  }
  Error DeleteBucket(const DeleteBucketInput& in, DeleteBucketOutput* out) override {
    return Forward([&](Api& c) { return c.DeleteBucket(in, out); });
  }
  // One call forwards one listing request; nothing here follows further pages, and successive
  // calls may land on different clients.
  Error ListObjects(const ListObjectsInput& in, ListObjectsOutput* out) override {
    return Forward([&](Api& c) { return c.ListObjects(in, out); });
  }
  Error PutObject(const PutObjectInput& in, PutObjectOutput* out) override {
    return Forward([&](Api& c) { return c.PutObject(in, out); });
  }
  // The sink is not reset between sends. If Forward runs send twice, the second try gets the same
  // sink, with whatever the first already wrote to it.
  Error GetObject(const GetObjectInput& in, BodySink* sink, GetObjectOutput* out) override {
    return Forward([&](Api& c) { return c.GetObject(in, sink, out); });
  }
  Error HeadObject(const HeadObjectInput& in, HeadObjectOutput* out) override {
    return Forward([&](Api& c) { return c.HeadObject(in, out); });
  }
  Error DeleteObject(const DeleteObjectInput& in, DeleteObjectOutput* out) override {
    return Forward([&](Api& c) { return c.DeleteObject(in, out); });
  }
  Error CopyObject(const CopyObjectInput& in, CopyObjectOutput* out) override {
    return Forward([&](Api& c) { return c.CopyObject(in, out); });
  }
  // Takes its query and two outputs directly instead of an input and output struct. The pointers
  // are passed on unchecked, so a null reaches the chosen client as it is.
  Error GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>& query,
                              XmlDecodable* result, ResponseMeta* meta) override {
    return Forward([&](Api& c) { return c.GetServiceSubresource(query, result, meta); });
  }
  // The steps of one multipart upload are forwarded separately, so each may go out on a different
  // client. This class keeps no record that ties them together.
  Error CreateMultipartUpload(const CreateMultipartUploadInput& in,
                              CreateMultipartUploadOutput* out) override {
    return Forward([&](Api& c) { return c.CreateMultipartUpload(in, out); });
  }
  // The class has no data members, so whether several threads may send parts at once depends on
  // Forward and the clients it picks.
  Error UploadPart(const UploadPartInput& in, UploadPartOutput* out) override {
    return Forward([&](Api& c) { return c.UploadPart(in, out); });
  }
  Error UploadPartCopy(const UploadPartCopyInput& in, UploadPartCopyOutput* out) override {
    return Forward([&](Api& c) { return c.UploadPartCopy(in, out); });
  }
  Error CompleteMultipartUpload(const CompleteMultipartUploadInput& in,
                                CompleteMultipartUploadOutput* out) override {
    return Forward([&](Api& c) { return c.CompleteMultipartUpload(in, out); });
  }
  Error AbortMultipartUpload(const AbortMultipartUploadInput& in,
                             AbortMultipartUploadOutput* out) override {
    return Forward([&](Api& c) { return c.AbortMultipartUpload(in, out); });
  }
  Error GetBucketLocation(const GetBucketLocationInput& in, GetBucketLocationOutput* out) override {
    return Forward([&](Api& c) { return c.GetBucketLocation(in, out); });
  }
  Error ListMultipartUploads(const ListMultipartUploadsInput& in,
                             ListMultipartUploadsOutput* out) override {
    return Forward([&](Api& c) { return c.ListMultipartUploads(in, out); });
  }
  // The returned Error is about the request as a whole. S3 can list keys it failed to delete
  // inside a successful reply, and this method does not look into out for them.
  Error DeleteObjects(const DeleteObjectsInput& in, DeleteObjectsOutput* out) override {
    return Forward([&](Api& c) { return c.DeleteObjects(in, out); });
  }
  Error ListParts(const ListPartsInput& in, ListPartsOutput* out) override {
    return Forward([&](Api& c) { return c.ListParts(in, out); });
  }
  // An operation reaches Forward only through an override like these, so one added to Api needs
  // its own here.
  Error GetObjectTagging(const GetObjectTaggingInput& in, GetObjectTaggingOutput* out) override {
    return Forward([&](Api& c) { return c.GetObjectTagging(in, out); });
  }

 protected:
  // Sends the call on a client of the subclass's choice.
  virtual Error Forward(const Send& send) = 0;
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_FORWARDING_API_H_
