// Tests of the record an upload in parts is created with.
#include "library/transfer/upload_resume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumo {
namespace {

TEST(UploadRecordTest, TextRoundTripsAndOtherTextIsRefused) {
  const UploadRecord record{.size = 1073741824, .mtime_ns = 1700000000123456789, .part_size = 5};
  const std::string text = FormatUploadRecord(record);
  EXPECT_EQ(text, "size=1073741824;mtime=1700000000123456789;part=5");
  EXPECT_EQ(ParseUploadRecord(text), record);
  UploadRecord with_headers = record;
  with_headers.headers = "0123456789abcdef";
  EXPECT_EQ(FormatUploadRecord(with_headers),
            "size=1073741824;mtime=1700000000123456789;part=5;head=0123456789abcdef");
  EXPECT_EQ(ParseUploadRecord(FormatUploadRecord(with_headers)), with_headers);
  const char* refused[] = {
      "",
      "size=1;mtime=2",
      "size=1;mtime=2;part=0",  // no part of nothing
      "size=1;mtime=2;part=3;",
      "size=-1;mtime=2;part=3",
      "mtime=2;size=1;part=3",
      "size=1;mtime=2;part=3x",
      "size=1;mtime=;part=3",
      "SIZE=1;mtime=2;part=3",
      "size=1;mtime=2;part=3;head=",
      "size=1;mtime=2;part=3;other=4",
  };
  for (const char* text_refused : refused) {
    EXPECT_EQ(ParseUploadRecord(text_refused), std::nullopt) << text_refused;
  }
}

// A copy's record holds the source's ETag where a file's holds its time, and
// the two never read as each other.
TEST(UploadRecordTest, ACopysRecordHoldsTheSourcesEtag) {
  const UploadRecord copy{.size = 42,
                          .part_size = 16,
                          .source_etag = "9b2cf535f27731c974343645a3985328-3",
                          .headers = "0123456789abcdef"};
  const std::string text = FormatUploadRecord(copy);
  EXPECT_EQ(text, "size=42;etag=9b2cf535f27731c974343645a3985328-3;part=16;head=0123456789abcdef");
  EXPECT_EQ(ParseUploadRecord(text), copy);
  const UploadRecord file{.size = 42, .part_size = 16, .headers = "0123456789abcdef"};
  EXPECT_NE(ParseUploadRecord(FormatUploadRecord(file)), copy);
  const char* refused[] = {
      "size=42;etag=;part=16",      "size=42;etag=\"abc\";part=16",
      "size=42;etag=ab;cd;part=16", "size=42;etag=abc;mtime=1;part=16",
      "etag=abc;size=42;part=16",
  };
  for (const char* text_refused : refused) {
    EXPECT_EQ(ParseUploadRecord(text_refused), std::nullopt) << text_refused;
  }
}

// An upload asked to carry other headers, metadata, tags or encryption is
// another upload: its digest differs, so a later run does not take it up
// and leave the object with the earlier run's.
TEST(UploadRecordTest, WhatTheObjectCarriesIsInTheDigest) {
  const s3::CreateMultipartUploadInput plain{.Bucket = "b", .Key = "k"};
  const std::string digest = HeadersDigest(plain);
  EXPECT_EQ(digest.size(), 16u);
  EXPECT_EQ(HeadersDigest(plain), digest);
  std::vector<s3::CreateMultipartUploadInput> others(6, plain);
  others[0].ContentType = "text/plain";
  others[1].ACL = "public-read";
  others[2].Metadata = {{"a", "b"}};
  others[3].StorageClass = "STANDARD_IA";
  others[4].Tagging = "k=v";
  others[5].ServerSideEncryption = "AES256";
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_NE(HeadersDigest(others[i]), digest) << i;
  }
  // Neither the bucket nor the key is in it: they are the upload's own.
  s3::CreateMultipartUploadInput elsewhere = plain;
  elsewhere.Key = "other";
  EXPECT_EQ(HeadersDigest(elsewhere), digest);
}

}  // namespace
}  // namespace lumo
