// An s3::Api for unit tests that expect only a few operations: every
// operation a test does not override fails the test and the call.
#ifndef LUMO_LIBRARY_TESTING_UNEXPECTED_API_H_
#define LUMO_LIBRARY_TESTING_UNEXPECTED_API_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

// Each default operation hands its own S3 name to Unexpected, which records a test failure and
// builds the error that the operation returns. The code under test therefore sees an ordinary
// failed call and runs its error path. A test derives from this class and overrides the operations
// it expects. The defaults ignore their arguments and leave the output records as the caller made
// them.
class UnexpectedApi : public s3::Api {
 public:
  Error ListBuckets(const s3::ListBucketsInput&, s3::ListBucketsOutput*) override {
    return Unexpected("ListBuckets");
  }
  Error CreateBucket(const s3::CreateBucketInput&, const s3::RequestOptions&,
                     s3::CreateBucketOutput*) override {
    return Unexpected("CreateBucket");
  }
  Error HeadBucket(const s3::HeadBucketInput&, s3::HeadBucketOutput*) override {
    return Unexpected("HeadBucket");
  }
  Error DeleteBucket(const s3::DeleteBucketInput&, s3::DeleteBucketOutput*) override {
    return Unexpected("DeleteBucket");
  }
  Error ListObjects(const s3::ListObjectsInput&, s3::ListObjectsOutput*) override {
    return Unexpected("ListObjects");
  }
  Error PutObject(const s3::PutObjectInput&, s3::PutObjectOutput*) override {
    return Unexpected("PutObject");
  }
  // The sink gets no Write call, so the caller sees a failed transfer with no bytes delivered.
  Error GetObject(const s3::GetObjectInput&, s3::BodySink*, s3::GetObjectOutput*) override {
    return Unexpected("GetObject");
  }
  Error HeadObject(const s3::HeadObjectInput&, s3::HeadObjectOutput*) override {
    return Unexpected("HeadObject");
  }
  Error DeleteObject(const s3::DeleteObjectInput&, s3::DeleteObjectOutput*) override {
    return Unexpected("DeleteObject");
  }
  Error CopyObject(const s3::CopyObjectInput&, s3::CopyObjectOutput*) override {
    return Unexpected("CopyObject");
  }
  Error GetServiceSubresource(const std::vector<std::pair<std::string, std::string>>&,
                              s3::XmlDecodable*, s3::ResponseMeta*) override {
    return Unexpected("GetServiceSubresource");
  }

 protected:
  static Error Unexpected(const std::string& operation) {
    // ADD_FAILURE is non-fatal, so control goes on to the return below; FAIL would not compile in
    // a function that returns a value.
    ADD_FAILURE() << "unexpected request " << operation;
    return Error::New("unexpected request " + operation);
  }
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TESTING_UNEXPECTED_API_H_
