// Tests of the fixed error values.
#include "library/errors.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

TEST(InitTest, FixedErrorsAreDistinctByIdentity) {
  Error copy = ErrEmptyBucketName;
  EXPECT_TRUE(copy == ErrEmptyBucketName);
  EXPECT_FALSE(copy == Error::New(ErrEmptyBucketName.message()));
  EXPECT_FALSE(ErrMissingBucket == ErrMissingObject);
  EXPECT_EQ(ErrEmptyObjectPrefix.message(), "Object prefix is required!");
}

}  // namespace
}  // namespace lumo
