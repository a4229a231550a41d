// Tests of the fixed error values.
#include "library/errors.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

TEST(ErrorsTest, FixedErrorsAreKnownByTheirCodeEvenWithContext) {
  Error copy = ErrEmptyBucketName;
  EXPECT_TRUE(ErrorIs(copy, ErrEmptyBucketName));
  Error wrapped =
      Error::WithCode("bucket new: " + ErrEmptyBucketName.message(), ErrEmptyBucketName.code(), 0);
  EXPECT_TRUE(ErrorIs(wrapped, ErrEmptyBucketName));
  // Its text alone, or a service error, is not the fixed error.
  EXPECT_FALSE(ErrorIs(Error::New(ErrEmptyBucketName.message()), ErrEmptyBucketName));
  EXPECT_FALSE(ErrorIs(Error::WithCode("no bucket", "NoSuchBucket", 404), ErrMissingBucket));
  EXPECT_FALSE(ErrorIs(ErrMissingBucket, ErrMissingObject));
  EXPECT_FALSE(ErrorIs(Error(), ErrMissingBucket));
  EXPECT_EQ(ErrEmptyObjectPrefix.message(), "Object prefix is required!");
}

}  // namespace
}  // namespace lumo
