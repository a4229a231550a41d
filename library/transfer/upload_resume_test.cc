// Tests of the record an upload in parts is created with.
#include "library/transfer/upload_resume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumo {
namespace {

TEST(UploadRecordTest, TextRoundTripsAndOtherTextIsRefused) {
  const UploadRecord record{.size = 1073741824, .mtime_ns = 1700000000123456789, .part_size = 5};
  const std::string text = FormatUploadRecord(record);
  EXPECT_EQ(text, "size=1073741824;mtime=1700000000123456789;part=5");
  EXPECT_EQ(ParseUploadRecord(text), record);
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
  };
  for (const char* text_refused : refused) {
    EXPECT_EQ(ParseUploadRecord(text_refused), std::nullopt) << text_refused;
  }
}

}  // namespace
}  // namespace lumo
