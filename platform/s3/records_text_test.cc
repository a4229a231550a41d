// Tests of the multi-line and one-line text forms of the S3 records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "platform/s3/records.h"

namespace lumo::s3 {
namespace {

// Checks the text forms from two sides. The first test compares the full output for sample records
// with literal strings, covering unset and empty values, nesting, lists, times and escaping. The
// second fills whole reply records and checks only the member names, which TopLevelNames picks out
// of the multi-line form, for their count, order and uniqueness. Together they catch a changed
// layout as well as a member forgotten or misplaced in the renderer's member lists.
TEST(RecordTextTest, Table) {
  ListObjectsOutput listing;
  listing.CommonPrefixes = {CommonPrefix{"a/"}, CommonPrefix{"b/"}};
  // Set to false, not left unset, so it has to appear in the output, while MaxKeys and the other
  // untouched members must not.
  listing.IsTruncated = false;
  listing.Name = "bkt";
  Object object;
  // The ETag value includes its own double quotes, so they appear escaped inside the quotes that
  // the text form adds.
  object.ETag = "\"9bb58f26192e4ba00f01e2e7b136bbd8\"";
  object.Key = "a/x";
  object.LastModified = Time{1477040733, 0};
  object.Owner = Owner{"x", "y"};
  object.Size = 12;
  listing.Contents = {object};

  HeadObjectOutput head;
  head.ContentLength = 3;
  // 120,000,000 nanoseconds are 0.12 seconds, printed as "33.12Z" with the trailing zeros dropped.
  head.LastModified = Time{1477040733, 120000000};
  head.Metadata = {{"color", "blue"}, {"k\"", "v\n"}};

  // Each optional holds an empty or zero value, which must still be printed because it is set.
  ListObjectsInput all_empty;
  all_empty.Bucket = "b";
  all_empty.Delimiter = "";
  all_empty.Marker = "";
  all_empty.MaxKeys = 0;
  all_empty.Prefix = "";

  CopyObjectOutput copy;
  // The epoch itself is a set time and prints as 1970-01-01T00:00:00Z; it must not be mistaken for
  // a missing one.
  copy.CopyObjectResult = CopyObjectResult{"\"e\"", Time{0, 0}};

  // The lambdas that capture do so by reference, so the records above must stay alive and
  // unchanged until the loop below has run.
  struct Case {
    const char* label;
    std::function<std::string()> render;
    const char* want;
  } cases[] = {
      {"empty record", [] { return ToString(DeleteObjectOutput{}); }, "{\n}"},
      {"empty record, one line", [] { return GoString(DeleteObjectOutput{}); },
       "s3.DeleteObjectOutput{}"},
      {"input with empty values, one line", [&] { return GoString(all_empty); },
       "s3.ListObjectsInput{Bucket: \"b\", Delimiter: \"\", Marker: \"\", MaxKeys: 0, "
       "Prefix: \"\"}"},
      {"unset members left out", [] { return GoString(ListObjectsInput{.Bucket = "b"}); },
       "s3.ListObjectsInput{Bucket: \"b\"}"},
      {"object with nested owner", [&] { return ToString(object); },
       "{\n"
       "  ETag: \"\\\"9bb58f26192e4ba00f01e2e7b136bbd8\\\"\",\n"
       "  Key: \"a/x\",\n"
       "  LastModified: 2016-10-21T09:05:33Z,\n"
       "  Owner: {\n"
       "    DisplayName: \"x\",\n"
       "    ID: \"y\"\n"
       "  },\n"
       "  Size: 12\n"
       "}"},
      {"object, one line", [&] { return GoString(object); },
       "s3.Object{ETag: \"\\\"9bb58f26192e4ba00f01e2e7b136bbd8\\\"\", Key: \"a/x\", "
       "LastModified: 2016-10-21T09:05:33Z, Owner: s3.Owner{DisplayName: \"x\", ID: \"y\"}, "
       "Size: 12}"},
      {"lists of records", [&] { return ToString(listing); },
       "{\n"
       "  CommonPrefixes: [{\n"
       "      Prefix: \"a/\"\n"
       "    },{\n"
       "      Prefix: \"b/\"\n"
       "    }],\n"
       "  Contents: [{\n"
       "      ETag: \"\\\"9bb58f26192e4ba00f01e2e7b136bbd8\\\"\",\n"
       "      Key: \"a/x\",\n"
       "      LastModified: 2016-10-21T09:05:33Z,\n"
       "      Owner: {\n"
       "        DisplayName: \"x\",\n"
       "        ID: \"y\"\n"
       "      },\n"
       "      Size: 12\n"
       "    }],\n"
       "  IsTruncated: false,\n"
       "  Name: \"bkt\"\n"
       "}"},
      {"lists, one line",
       [] {
         // The second element has no set member, yet it keeps its place in the list as
         // "s3.CommonPrefix{}".
         ListObjectsOutput out;
         out.CommonPrefixes = {CommonPrefix{"a/"}, CommonPrefix{}};
         return GoString(out);
       },
       "s3.ListObjectsOutput{CommonPrefixes: [s3.CommonPrefix{Prefix: \"a/\"}, "
       "s3.CommonPrefix{}]}"},
      {"metadata, fraction of a second, escaping", [&] { return ToString(head); },
       "{\n"
       "  ContentLength: 3,\n"
       "  LastModified: 2016-10-21T09:05:33.12Z,\n"
       "  Metadata: {\n"
       "    \"color\": \"blue\",\n"
       "    \"k\\\"\": \"v\\n\"\n"
       "  }\n"
       "}"},
      {"escaped control characters",
       [] { return GoString(CommonPrefix{std::string("t\tb\\q\"\x01\x7f\xc3\xb1", 10)}); },
       "s3.CommonPrefix{Prefix: \"t\\tb\\\\q\\\"\\x01\\x7f\xc3\xb1\"}"},
      {"escaped C1 control characters",
       [] {
         // The literal is split after \x9b because a hex escape takes in all hex digits that
         // follow, and the 1 would become part of it. The bytes c2 a0, a no-break space just past
         // the C1 range, must come through unescaped.
         return GoString(
             CommonPrefix{std::string("\x1b[2J\xc2\x9b"
                                      "1m\xc2\xa0")});
       },
       "s3.CommonPrefix{Prefix: \"\\x1b[2J\\x9b1m\xc2\xa0\"}"},
      {"nested record, zero time", [&] { return ToString(copy); },
       "{\n"
       "  CopyObjectResult: {\n"
       "    ETag: \"\\\"e\\\"\",\n"
       "    LastModified: 1970-01-01T00:00:00Z\n"
       "  }\n"
       "}"},
      {"body of a put is not shown",
       [] {
         PutObjectInput in;
         in.Bucket = "b";
         in.Key = "k";
         in.ContentType = "text/plain";
         return GoString(in);
       },
       "s3.PutObjectInput{Bucket: \"b\", ContentType: \"text/plain\", Key: \"k\"}"},
      {"copy source as is",
       [] { return GoString(CopyObjectInput{.Bucket = "d", .Key = "k", .CopySource = "/s/a b"}); },
       "s3.CopyObjectInput{Bucket: \"d\", CopySource: \"/s/a b\", Key: \"k\"}"},
  };
  for (const auto& c : cases) {
    // render returns a std::string, so the comparison with want is by content and not by pointer.
    EXPECT_EQ(c.render(), c.want) << c.label;
  }
}

// The member names of a multi-line form at the top level, in order.
std::vector<std::string> TopLevelNames(const std::string& text) {
  std::vector<std::string> names;
  size_t pos = 0;
  // A member line at the top level starts with a newline and exactly two spaces. Newlines inside
  // values are escaped by the renderer and cannot look like a line start.
  while ((pos = text.find("\n  ", pos)) != std::string::npos) {
    pos += 3;
    // On deeper lines this character is a third space, and on the closing line of a nested record
    // it is a brace. The cast is needed because isalpha is undefined for negative char values.
    if (!std::isalpha(static_cast<unsigned char>(text[pos]))) continue;  // nested lines, "}"
    names.push_back(text.substr(pos, text.find(':', pos) - pos));
  }
  return names;
}

TEST(RecordTextTest, EveryMemberInNameOrder) {
  GetObjectOutput get;
  HeadObjectOutput head;
  // A generic lambda, since the two reply types share these member names but no base class.
  auto fill = [](auto& r) {
    r.AcceptRanges = r.CacheControl = r.ContentDisposition = r.ContentEncoding = r.ContentLanguage =
        r.ContentType = r.ETag = r.Expiration = r.ReplicationStatus = r.RequestCharged = r.Restore =
            r.SSECustomerAlgorithm = r.SSECustomerKeyMD5 = r.SSEKMSKeyId = r.ServerSideEncryption =
                r.StorageClass = r.VersionId = r.WebsiteRedirectLocation = "s";
    r.ContentLength = r.MissingMeta = r.PartsCount = 1;
    r.DeleteMarker = true;
    // A default Time is still a value, so both members count as set.
    r.Expires = r.LastModified = Time{};
    r.Metadata = {{"m", "v"}};
  };
  fill(get);
  fill(head);
  // These two members exist only in GetObjectOutput and account for its 27 names against the 25 of
  // HeadObjectOutput.
  get.ContentRange = "bytes 0-0/1";
  get.TagCount = 2;
  PutObjectOutput put;
  put.ETag = put.Expiration = put.RequestCharged = put.SSECustomerAlgorithm =
      put.SSECustomerKeyMD5 = put.SSEKMSKeyId = put.ServerSideEncryption = put.VersionId = "s";
  CopyObjectOutput copy;
  // Holds a result with nothing set in it, which still counts as a member of the outer record and
  // adds no nested names.
  copy.CopyObjectResult = CopyObjectResult{};
  copy.CopySourceVersionId = copy.Expiration = copy.RequestCharged = copy.SSECustomerAlgorithm =
      copy.SSECustomerKeyMD5 = copy.SSEKMSKeyId = copy.ServerSideEncryption = copy.VersionId = "s";

  struct Case {
    const char* label;
    std::string text;
    // Counted by hand: a member added to one of these records needs a new number here, besides a
    // value above and an entry in the renderer.
    size_t members;
  } cases[] = {
      {"GetObjectOutput", ToString(get), 27},
      {"HeadObjectOutput", ToString(head), 25},
      {"PutObjectOutput", ToString(put), 8},
      {"CopyObjectOutput", ToString(copy), 9},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names = TopLevelNames(c.text);
    EXPECT_EQ(names.size(), c.members) << c.label << "\n" << c.text;
    // Compares bytes, so capitals sort before small letters, the same order the renderer's lists
    // follow.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << c.label << "\n" << c.text;
    // is_sorted accepts equal neighbours, so a member listed twice is caught here; in a sorted
    // list duplicates are adjacent.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << c.label;
  }
}

}  // namespace
}  // namespace lumo::s3
