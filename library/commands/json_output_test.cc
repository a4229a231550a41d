// Tests of the --json records: members, their names and what is left out.
#include "library/commands/json_output.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo::commands {
namespace {

TEST(JsonOutputTest, ObjectRecordsUnquoteTheETagAndLeaveOutWhatIsMissing) {
  s3::Object full{.ETag = "\"9b2cf535f27731c974343645a3985328\"",
                  .Key = "caf\xc3\xa9 \"q\"\n\xff",
                  .LastModified = s3::Time{1700000000, 123000000},
                  .Size = 42,
                  .StorageClass = "STANDARD"};
  // The expected order is that of the calls in ObjectRecord, not of the fields above. The
  // 123000000 nanoseconds print as .123, without trailing zeros.
  EXPECT_EQ(ObjectRecord(full),
            "{\"key\":\"caf\xc3\xa9 \\\"q\\\"\\n\\udcff\",\"size\":42,"
            "\"etag\":\"9b2cf535f27731c974343645a3985328\","
            "\"last_modified\":\"2023-11-14T22:13:20.123Z\",\"storage_class\":\"STANDARD\"}\n");
  // A multipart ETag keeps its suffix; an unquoted one is as it came.
  EXPECT_EQ(ObjectRecord({.ETag = "\"abc-3\"", .Key = "k"}),
            "{\"key\":\"k\",\"etag\":\"abc-3\"}\n");
  EXPECT_EQ(ObjectRecord({.ETag = "abc", .Key = "k"}), "{\"key\":\"k\",\"etag\":\"abc\"}\n");
  // A tab is escaped, but the slashes of a prefix stay as they are.
  EXPECT_EQ(PrefixRecord("a/\tb/"), "{\"prefix\":\"a/\\tb/\"}\n");
}

TEST(JsonOutputTest, SummariesAndInfo) {
  EXPECT_EQ(
      UsageRecord("b", {.prefix = "p/", .objects = 3, .bytes = 10}, true),
      "{\"bucket\":\"b\",\"prefix\":\"p/\",\"objects\":3,\"size_bytes\":10,\"total\":true}\n");
  EXPECT_EQ(UploadRecord({.Key = "k", .UploadId = "u"}, std::nullopt),
            "{\"key\":\"k\",\"upload_id\":\"u\",\"initiated\":null}\n");
  // Time zero is present here, so it prints as 1970 and not as null, unlike the zero time in
  // ConfigRecord. The false must show as well.
  EXPECT_EQ(UploadRecord({.Key = "k", .UploadId = "u", .Initiated = s3::Time{0, 0}}, false),
            "{\"key\":\"k\",\"upload_id\":\"u\",\"initiated\":\"1970-01-01T00:00:00Z\","
            "\"aborted\":false}\n");
  s3::HeadObjectOutput head;
  // A length of 0 is a known size and must not be left out as missing.
  head.ContentLength = 0;
  // The second name sorts before the first but is expected after it, so the order given is kept.
  // Its quote checks that names are escaped like values.
  head.Metadata = {{"mtime", "1"}, {"a\"b", "c"}};
  EXPECT_EQ(ObjectInfoRecord({"b", "k"}, head),
            "{\"bucket\":\"b\",\"key\":\"k\",\"size\":0,\"metadata\":{\"mtime\":\"1\","
            "\"a\\\"b\":\"c\"}}\n");
  // The counts not set here are expected as 0, not left out.
  EXPECT_EQ(SyncSummaryRecord("d", "lumo://b", true, {.transferred = 1, .unchanged = 2}, true),
            "{\"source\":\"d\",\"destination\":\"lumo://b\",\"dry_run\":true,\"transferred\":1,"
            "\"unchanged\":2,\"deleted\":0,\"failed\":0,\"ok\":true}\n");
  EXPECT_EQ(
      CopySummaryRecord({.source = "a", .destination = "b", .objects = 2, .bytes = 8, .ok = false}),
      "{\"source\":\"a\",\"destination\":\"b\",\"objects\":2,\"size_bytes\":8,\"ok\":false}\n");
}

}  // namespace
}  // namespace lumo::commands
