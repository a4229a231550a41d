// Tests of reading S3 replies: errors, XML listings, reply headers and times.
#include "platform/s3/replies.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/s3/xml.h"

namespace lumo::s3 {
namespace {

// Builds the reply state that the code under test expects to find. The headers go in first because
// request_id is then looked up among them. A case that passes "X-Amz-Request-Id" still expects
// "HDRID", so the lookup has to ignore the case of header names. Without that header request_id is
// "", which is what lets ServiceError take the id from the body.
ResponseMeta Meta(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ResponseMeta meta;
  meta.status_code = status;
  meta.headers = std::move(headers);
  meta.request_id = meta.Header("x-amz-request-id");
  return meta;
}

// Runs ServiceError over the two sources an error can come from. A body whose root is Error
// supplies the code and message whatever its namespace prefix. With an empty body, a well-formed
// HTML page or plain text, the status supplies both: 503 gives the code "ServiceUnavailable" and
// the message "Service Unavailable". Status 599 has no reason phrase, so it falls back to
// "UnknownError" with the number in the message.
TEST(ServiceErrorTest, Table) {
  // Two cases share this body so that only the header differs between them. Without a request id
  // header the result carries BODYID, and with one it carries HDRID, which pins down the
  // precedence.
  const char* kXmlError =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
      "<Message>The specified key does not exist.</Message><Key>k</Key>"
      "<RequestId>BODYID</RequestId></Error>";
  struct Case {
    const char* label;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* code;
    const char* text;
    // The id expected in meta after the call, checked apart from the text because ServiceError
    // also writes the id back into the metadata.
    const char* request_id;
  } cases[] = {
      {"body-less 404",
       404,
       {{"X-Amz-Request-Id", "HDRID"}},
       "",
       "NotFound",
       "NotFound: Not Found (status code 404, request id HDRID)",
       "HDRID"},
      {"body-less 403",
       403,
       {},
       "",
       "Forbidden",
       "Forbidden: Forbidden (status code 403, request id )",
       ""},
      {"body-less 503",
       503,
       {},
       "",
       "ServiceUnavailable",
       "ServiceUnavailable: Service Unavailable (status code 503, request id )",
       ""},
      {"XML body, id from body",
       404,
       {},
       kXmlError,
       "NoSuchKey",
       "NoSuchKey: The specified key does not exist. (status code 404, request id BODYID)",
       "BODYID"},
      {"XML body, header id wins",
       404,
       {{"x-amz-request-id", "HDRID"}},
       kXmlError,
       "NoSuchKey",
       "NoSuchKey: The specified key does not exist. (status code 404, request id HDRID)",
       "HDRID"},
      {"namespaced XML body",
       409,
       {},
       "<s3:Error xmlns:s3=\"urn:x\"><s3:Code>BucketNotEmpty</s3:Code>"
       "<s3:Message>The bucket you tried to delete is not empty</s3:Message></s3:Error>",
       "BucketNotEmpty",
       "BucketNotEmpty: The bucket you tried to delete is not empty (status code 409, request id )",
       ""},
      {"HTML body from a proxy",
       502,
       {},
       "<html><body>Bad Gateway</body></html>",
       "BadGateway",
       "BadGateway: Bad Gateway (status code 502, request id )",
       ""},
      {"not XML at all",
       500,
       {},
       "oops",
       "InternalServerError",
       "InternalServerError: Internal Server Error (status code 500, request id )",
       ""},
      {"unknown status",
       599,
       {},
       "",
       "UnknownError",
       "UnknownError: unknown HTTP status 599 (status code 599, request id )",
       ""},
  };
  for (auto& c : cases) {
    // A fresh, modifiable copy for each case: ServiceError may fill request_id, and an id left
    // over from one case would hide a missing one in the next.
    ResponseMeta meta = Meta(c.status, c.headers);
    Error err = ServiceError(c.body, &meta);
    EXPECT_EQ(err.code(), c.code) << c.label;
    EXPECT_EQ(err.message(), c.text) << c.label;
    EXPECT_EQ(err.status(), c.status) << c.label;
    EXPECT_EQ(meta.request_id, c.request_id) << c.label;
  }
}

// A service can answer with a success status and still send an error document, so the check looks
// at the root element alone and takes no status. An XML declaration and blank lines before the
// root must not matter.
TEST(ServiceErrorTest, ErrorDocumentInOkReply) {
  EXPECT_TRUE(
      IsErrorDocument("<?xml version=\"1.0\"?>\n\n<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(IsErrorDocument(
      "<CopyObjectResult><ETag>\"x\"</ETag><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
      "</CopyObjectResult>"));
  EXPECT_FALSE(IsErrorDocument(""));
  EXPECT_FALSE(IsErrorDocument("<Error>"));  // malformed: not an error document
}

// Bucket entries keep document order, and an optional child that is absent leaves its field unset:
// beta has no CreationDate and must not get a zero time. The default namespace on the root must
// not keep elements from being found by their plain names.
TEST(DecodeListBucketsTest, BucketsAndOwner) {
  ListBucketsOutput out;
  Error err = DecodeListBuckets(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Owner><ID>owner-id</ID><DisplayName>ann</DisplayName></Owner>"
      "<Buckets><Bucket><Name>alpha</Name><CreationDate>2016-10-21T09:05:33.000Z</CreationDate>"
      "</Bucket><Bucket><Name>beta</Name></Bucket></Buckets></ListAllMyBucketsResult>",
      &out);
  // An Error tests true when it holds a failure. The fatal form of the check stops the test here,
  // as the lines below would only report follow-on failures from an output that was never filled.
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(out.Buckets.size(), 2u);
  EXPECT_EQ(out.Buckets[0].Name, "alpha");
  // Time holds whole seconds since 1970 and then nanoseconds. 2016-10-21 is day 17095, so 17095 *
  // 86400 + 32733 seconds for 09:05:33 gives 1477040733.
  EXPECT_EQ(out.Buckets[0].CreationDate, (Time{1477040733, 0}));
  EXPECT_EQ(out.Buckets[1].Name, "beta");
  EXPECT_FALSE(out.Buckets[1].CreationDate);
  ASSERT_TRUE(out.Owner);
  EXPECT_EQ(out.Owner->ID, "owner-id");
  EXPECT_EQ(out.Owner->DisplayName, "ann");
}

// Covers a full page of a listing with a delimiter, where keys and common prefixes arrive as
// separate repeated elements. Prefix occurs both directly under the root and inside
// CommonPrefixes, so the two must be read at their own level: "a/" for the listing, "a/d1/" and
// "a/d2/" for the groups.
TEST(DecodeListObjectsTest, PageWithPrefixesAndNextMarker) {
  ListObjectsOutput out;
  Error err = DecodeListObjects(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>a/</Prefix><Marker></Marker><NextMarker>a/k2</NextMarker>"
      "<MaxKeys>2</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a/k1</Key><LastModified>2016-10-21T09:05:33.250Z</LastModified>"
      "<ETag>&quot;9bb58f26192e4ba00f01e2e7b136bbd8&quot;</ETag><Size>12</Size>"
      "<Owner><ID>id</ID><DisplayName>x</DisplayName></Owner>"
      "<StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key> </Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>a/d1/</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>a/d2/</Prefix></CommonPrefixes>"
      "</ListBucketResult>",
      &out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.Name, "b");
  EXPECT_EQ(out.Prefix, "a/");
  EXPECT_EQ(out.Marker, "");  // present and empty is set
  EXPECT_EQ(out.NextMarker, "a/k2");
  EXPECT_EQ(out.MaxKeys, 2);
  EXPECT_EQ(out.Delimiter, "/");
  EXPECT_EQ(out.IsTruncated, true);
  EXPECT_FALSE(out.EncodingType);
  ASSERT_EQ(out.Contents.size(), 2u);
  const Object& o = out.Contents[0];
  EXPECT_EQ(o.Key, "a/k1");
  // The &quot; references become quote characters, and these stay part of the value. The ETag is
  // kept as the service states it, not stripped down to the bare digest.
  EXPECT_EQ(o.ETag, "\"9bb58f26192e4ba00f01e2e7b136bbd8\"");
  EXPECT_EQ(o.Size, 12);
  // The fraction .250 is a quarter of a second, stored as 250000000 nanoseconds. Reading its
  // digits as a plain number would give 250.
  EXPECT_EQ(o.LastModified, (Time{1477040733, 250000000}));
  EXPECT_EQ(o.StorageClass, "STANDARD");
  ASSERT_TRUE(o.Owner);
  EXPECT_EQ(o.Owner->DisplayName, "x");
  EXPECT_EQ(out.Contents[1].Key, " ");  // white space is a key like any other
  ASSERT_EQ(out.CommonPrefixes.size(), 2u);
  EXPECT_EQ(out.CommonPrefixes[0].Prefix, "a/d1/");
  EXPECT_EQ(out.CommonPrefixes[1].Prefix, "a/d2/");
}

// An absent NextMarker stays unset, which differs from the present but empty Marker of the test
// above. IsTruncated must hold an explicit false, since a listing that lacks the element is
// refused.
TEST(DecodeListObjectsTest, LastPageWithoutNextMarker) {
  ListObjectsOutput out;
  Error err = DecodeListObjects(
      "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>"
      "<Contents><Key>k</Key></Contents></ListBucketResult>",
      &out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(out.NextMarker);
  EXPECT_EQ(out.IsTruncated, false);
  EXPECT_TRUE(out.CommonPrefixes.empty());
  ASSERT_EQ(out.Contents.size(), 1u);
  EXPECT_FALSE(out.Contents[0].Owner);
}

// Apart from the last, each body is well-formed and has an IsTruncated element, so the one bad
// value is what gets reported, together with the name of its element. The last body ends before
// its root is closed and fails in the XML reader, before any element is looked at.
TEST(DecodeListObjectsTest, MalformedReplies) {
  struct Case {
    const char* body;
    const char* want;  // part of the error text
  } cases[] = {
      {"<ListBucketResult><IsTruncated>false</IsTruncated><MaxKeys>many</MaxKeys>"
       "</ListBucketResult>",
       "element MaxKeys: \"many\" is not a decimal integer"},
      {"<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>",
       "element IsTruncated: \"yes\" is not true or false"},
      {"<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Size>1.5</Size></Contents>"
       "</ListBucketResult>",
       "element Size: \"1.5\" is not a decimal integer"},
      {"<ListBucketResult><IsTruncated>false</IsTruncated><Contents>"
       "<LastModified>yesterday</LastModified></Contents></ListBucketResult>",
       "element LastModified: \"yesterday\" is not an ISO 8601 time"},
      {"<ListBucketResult><Name>b</Name>", "malformed XML: "},
  };
  for (const auto& c : cases) {
    ListObjectsOutput out;
    Error err = DecodeListObjects(c.body, &out);
    // Only a part is compared, because what follows "malformed XML: " is the reader's own wording.
    // A decode that wrongly succeeds fails here too: its message is empty and contains none of the
    // wanted texts.
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.body << ": " << err.message();
  }
}

// Names in a listing that says EncodingType url are decoded ("+" a blank,
// "%XX" a byte); without it, the same text is the name as it stands. A
// carriage return, which XML reading would turn into a line feed, survives
// only through the encoding.
TEST(DecodeListObjectsTest, UrlEncodedNames) {
  struct Case {
    const char* encoding;  // the EncodingType element, or nullptr for none
    const char* name;      // as written in the reply
    std::string want;      // every name as the caller sees it
  } cases[] = {
      {"url", "a+b%20c", "a b c"},
      {"url", "cr%0Dname", "cr\rname"},
      {"url", "lf%0Aname%09tab", "lf\nname\ttab"},
      {"url", "plus%2Bsign%25", "plus+sign%"},
      {"url", "caf%C3%A9/", "caf\xc3\xa9/"},
      {"URL", "a+b", "a b"},
      {nullptr, "a+b%20c", "a+b%20c"},
      {nullptr, "cr&#13;name", "cr\rname"},
      {"", "a+b%0D", "a+b%0D"},
  };
  // Puts the same name in each place where a listing can carry one, so a field that misses the
  // decoding shows up by itself. Decoding must be a single pass: "plus%2Bsign%25" becomes
  // "plus+sign%", and the plus sign it produces must not then turn into a blank. The value "URL"
  // counts as "url", while an empty EncodingType element counts as no encoding.
  for (const auto& c : cases) {
    const std::string n = c.name;
    std::string body = "<ListBucketResult><Name>b</Name><IsTruncated>true</IsTruncated>";
    body += "<Prefix>" + n + "</Prefix><Marker>" + n + "</Marker><NextMarker>" + n +
            "</NextMarker><Delimiter>" + n + "</Delimiter>";
    // The element is placed after Prefix, Marker, NextMarker and Delimiter but before Contents.
    // The decoder therefore can't decide while reading from top to bottom: names that come before
    // EncodingType have to be decoded as well.
    if (c.encoding != nullptr)
      body += std::string("<EncodingType>") + c.encoding + "</EncodingType>";
    body += "<Contents><Key>" + n + "</Key><Size>1</Size></Contents>";
    body += "<CommonPrefixes><Prefix>" + n + "</Prefix></CommonPrefixes></ListBucketResult>";
    ListObjectsOutput out;
    Error err = DecodeListObjects(body, &out);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(out.Prefix, c.want) << c.name;
    EXPECT_EQ(out.Marker, c.want) << c.name;
    EXPECT_EQ(out.NextMarker, c.want) << c.name;
    EXPECT_EQ(out.Delimiter, c.want) << c.name;
    ASSERT_EQ(out.Contents.size(), 1u) << c.name;
    EXPECT_EQ(out.Contents[0].Key, c.want) << c.name;
    ASSERT_EQ(out.CommonPrefixes.size(), 1u) << c.name;
    EXPECT_EQ(out.CommonPrefixes[0].Prefix, c.want) << c.name;
    EXPECT_EQ(out.Name, "b") << c.name;  // the bucket's name is never encoded
  }
  // A raw carriage return without the encoding is read as XML reads it.
  ListObjectsOutput raw;
  // XML turns a literal carriage return in the text into a line feed on input, so the key comes
  // out as "cr\nname". The reference &#13; in the table above is exempt from that rule and keeps
  // the carriage return.
  ASSERT_FALSE(
      DecodeListObjects("<ListBucketResult><IsTruncated>false</IsTruncated>"
                        "<Contents><Key>cr\rname</Key></Contents></ListBucketResult>",
                        &raw));
  ASSERT_EQ(raw.Contents.size(), 1u);
  EXPECT_EQ(raw.Contents[0].Key, "cr\nname");
  // A malformed escape in an encoded listing is an error naming the element.
  ListObjectsOutput bad;
  Error err = DecodeListObjects(
      "<ListBucketResult><IsTruncated>false</IsTruncated><EncodingType>url</EncodingType>"
      "<Contents><Key>50%off</Key></Contents></ListBucketResult>",
      &bad);
  // A percent sign needs two hexadecimal digits after it. In "50%off" the next two characters are
  // "of", and "o" is not one, so the message quotes the whole value and then the three characters
  // at fault.
  EXPECT_EQ(err.message(), "element Key: \"50%off\" is not URL-encoded: invalid escape \"%of\"");
}

// Only Key is subject to the URL encoding here. "cr%0Dk+1" becomes a carriage return and a blank
// within the key, while UploadId "id+1" keeps its plus sign. An id changed by decoding would no
// longer be the one the service issued.
TEST(DecodeListPartsTest, PartsAndMarkerReadKeyDecoded) {
  ListPartsOutput out;
  Error err = DecodeListParts(
      "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
      "<EncodingType>url</EncodingType><Key>cr%0Dk+1</Key><UploadId>id+1</UploadId>"
      "<NextPartNumberMarker>2</NextPartNumberMarker><IsTruncated>true</IsTruncated>"
      "<Part><PartNumber>1</PartNumber><ETag>\"aa\"</ETag><Size>5242880</Size></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag><Size>7</Size></Part>"
      "</ListPartsResult>",
      &out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.Key, "cr\rk 1");
  EXPECT_EQ(out.UploadId, "id+1");
  EXPECT_EQ(out.IsTruncated, true);
  EXPECT_EQ(out.NextPartNumberMarker, 2);
  ASSERT_EQ(out.Parts.size(), 2u);
  EXPECT_EQ(out.Parts[0].PartNumber, 1);
  EXPECT_EQ(out.Parts[0].ETag, "\"aa\"");
  EXPECT_EQ(out.Parts[0].Size, 5242880);
  EXPECT_EQ(out.Parts[1].Size, 7);
  // These bodies leave out IsTruncated, which this document may do, so that is not why they fail.
  // The reasons are a part without a number, part number 0 when parts count from 1, a size that is
  // not a number, a negative marker, another root element and a blank body.
  const char* refused[] = {
      "<ListPartsResult><Part><ETag>x</ETag></Part></ListPartsResult>",  // no number
      "<ListPartsResult><Part><PartNumber>0</PartNumber></Part></ListPartsResult>",
      "<ListPartsResult><Part><PartNumber>1</PartNumber><Size>x</Size></Part></ListPartsResult>",
      "<ListPartsResult><NextPartNumberMarker>-1</NextPartNumberMarker></ListPartsResult>",
      "<ListMultipartUploadsResult/>",
      "",
  };
  for (const char* body : refused) {
    ListPartsOutput bad;
    EXPECT_TRUE(DecodeListParts(body, &bad)) << body;
  }
}

TEST(DecodeListMultipartUploadsTest, KeysAndMarkersDecodedUploadIdsKept) {
  // This is a printf format, not the body itself: %s takes the EncodingType element or nothing,
  // and each %% becomes one percent sign. "cr%%0Dk+1" thus reaches the decoder as "cr%0Dk+1". A
  // percent sign added to this text has to be doubled.
  const char* kBody =
      "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Bucket>b</Bucket>%s<NextKeyMarker>cr%%0Dk+2</NextKeyMarker>"
      "<NextUploadIdMarker>id+2%%2B</NextUploadIdMarker><IsTruncated>true</IsTruncated>"
      "<Upload><Key>cr%%0Dk+1</Key><UploadId>id+1%%2B</UploadId>"
      "<Initiated>2016-10-21T09:05:33.000Z</Initiated></Upload>"
      "</ListMultipartUploadsResult>";
  struct Case {
    const char* encoding;
    const char* key;
    const char* next_key_marker;
  } cases[] = {
      {"<EncodingType>url</EncodingType>", "cr\rk 1", "cr\rk 2"},
      {"", "cr%0Dk+1", "cr%0Dk+2"},
  };
  for (const auto& c : cases) {
    // Must hold the expanded body with its terminator. snprintf cuts off what does not fit, and a
    // body cut short would fail below as malformed XML, so enlarge this when the format grows.
    char body[1024];
    std::snprintf(body, sizeof body, kBody, c.encoding);
    ListMultipartUploadsOutput out;
    Error err = DecodeListMultipartUploads(body, &out);
    ASSERT_FALSE(err) << c.encoding << ": " << err.message();
    EXPECT_EQ(out.IsTruncated, true);
    EXPECT_EQ(out.NextKeyMarker, c.next_key_marker) << c.encoding;
    // The ids stay as written under both encodings. Decoding would make "id 2+" out of "id+2%2B",
    // which names no upload the service knows.
    EXPECT_EQ(out.NextUploadIdMarker, "id+2%2B") << c.encoding;
    ASSERT_EQ(out.Uploads.size(), 1u);
    EXPECT_EQ(out.Uploads[0].Key, c.key) << c.encoding;
    EXPECT_EQ(out.Uploads[0].UploadId, "id+1%2B") << c.encoding;
    EXPECT_EQ(out.Uploads[0].Initiated, (Time{1477040733, 0}));
  }
  // Another listing's root element and a blank body are both refused, so a reply to a different
  // request can't pass for a list with no uploads.
  ListMultipartUploadsOutput other;
  EXPECT_TRUE(DecodeListMultipartUploads("<ListBucketResult/>", &other));
  EXPECT_TRUE(DecodeListMultipartUploads("", &other));
}

// One reply may mix keys that were removed with keys that were refused, in any order. The decoder
// sorts them into two lists, each in document order. An Error element below DeleteResult is a
// result for one key and does not fail the decode, unlike an Error element at the root.
TEST(DecodeDeleteObjectsTest, RemovedAndRefusedKeys) {
  const char* kBody =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Deleted><Key>a &amp; b</Key></Deleted>"
      "<Error><Key>locked</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
      "<Deleted><Key>line&#13;break</Key><VersionId>v1</VersionId></Deleted>"
      "</DeleteResult>";
  DeleteObjectsOutput out;
  Error err = DecodeDeleteObjects(kBody, &out);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(out.Deleted.size(), 2u);
  EXPECT_EQ(out.Deleted[0].Key, "a & b");
  // The reference &#13; must give a carriage return, so that the key reported here equals the key
  // that was asked to be deleted.
  EXPECT_EQ(out.Deleted[1].Key, "line\rbreak");
  ASSERT_EQ(out.Errors.size(), 1u);
  EXPECT_EQ(out.Errors[0].Key, "locked");
  EXPECT_EQ(out.Errors[0].Code, "AccessDenied");
  EXPECT_EQ(out.Errors[0].Message, "Access Denied");

  // Everything removed, nothing said: an empty result is a valid answer.
  DeleteObjectsOutput none;
  EXPECT_FALSE(DecodeDeleteObjects("<DeleteResult/>", &none));
  EXPECT_TRUE(none.Deleted.empty() && none.Errors.empty());

  // Names sent URL-encoded are decoded.
  DeleteObjectsOutput encoded;
  ASSERT_FALSE(DecodeDeleteObjects(
      "<DeleteResult><EncodingType>url</EncodingType><Deleted><Key>a%20b</Key></Deleted>"
      "</DeleteResult>",
      &encoded));
  // at() throws when the list is empty, which the test framework reports as a failure, so no
  // separate size check is needed.
  EXPECT_EQ(encoded.Deleted.at(0).Key, "a b");

  // The last two entries lack a Key. Without it the caller could not tell which object the result
  // is about, so the whole reply is refused and the entry is not skipped.
  const struct {
    const char* label;
    const char* body;
  } bad[] = {
      {"blank", ""},
      {"another document", "<ListBucketResult/>"},
      {"an error document", "<Error><Code>InternalError</Code></Error>"},
      {"a removal without its key", "<DeleteResult><Deleted/></DeleteResult>"},
      {"a refusal without its key", "<DeleteResult><Error><Code>X</Code></Error></DeleteResult>"},
  };
  for (const auto& c : bad) {
    DeleteObjectsOutput o;
    EXPECT_TRUE(DecodeDeleteObjects(c.body, &o)) << c.label;
  }
}

// Each decoder accepts only the document its request expects, under any
// namespace; anything else fails with a text saying what came instead.
TEST(DecodeRepliesTest, OnlyTheExpectedDocumentDecodes) {
  using Decode = Error (*)(std::string_view body, bool* filled);
  // The decoders fill different output types, so each is wrapped to a common signature and the
  // table can hold them side by side. A lambda without captures converts to a plain function
  // pointer. What remains of the output is one flag: whether anything was stored.
  const Decode buckets = [](std::string_view body, bool* filled) {
    ListBucketsOutput out;
    Error err = DecodeListBuckets(body, &out);
    *filled = !out.Buckets.empty() || out.Owner;
    return err;
  };
  // Looks at fields of the root as well as at the entries, so a decoder that stores Name before it
  // finds the listing unacceptable is caught even when Contents is still empty.
  const Decode objects = [](std::string_view body, bool* filled) {
    ListObjectsOutput out;
    Error err = DecodeListObjects(body, &out);
    *filled = !out.Contents.empty() || out.IsTruncated || out.Name;
    return err;
  };
  const Decode copy = [](std::string_view body, bool* filled) {
    CopyObjectOutput out;
    Error err = DecodeCopyObject(body, &out);
    *filled = out.CopyObjectResult.has_value();
    return err;
  };
  // The default namespace put on the well-formed replies below. The prefixed case uses another
  // namespace, and the bodies written out in the table partly use none, so acceptance must depend
  // on the local name of the root alone.
  const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  const std::string bucket_list = "<ListAllMyBucketsResult" + ns +
                                  "><Owner><ID>o</ID></Owner><Buckets><Bucket><Name>b</Name>"
                                  "</Bucket></Buckets></ListAllMyBucketsResult>";
  // Serves twice: as the good reply for the listing decoder and as the wrong document for the
  // other two. That shows the refusals come from the mismatch and not from a defect in the body.
  const std::string listing = "<ListBucketResult" + ns +
                              "><Name>b</Name><IsTruncated>false</IsTruncated>"
                              "<Contents><Key>k</Key></Contents></ListBucketResult>";
  const std::string copied =
      "<CopyObjectResult" + ns +
      "><ETag>\"e\"</ETag>"
      "<LastModified>2009-10-12T17:50:30.000Z</LastModified></CopyObjectResult>";
  const std::string error = "<Error><Code>InternalError</Code><Message>m</Message></Error>";
  // Empty bodies and bodies of only white space share this text. They are told apart from
  // malformed XML, so the message says that the document is missing.
  const char* kBlank = "the reply holds no XML document";
  struct Case {
    const char* label;
    Decode decode;
    std::string body;
    std::string want;  // the error text; "" for success
  } cases[] = {
      {"bucket list", buckets, bucket_list, ""},
      {"bucket list, prefixed", buckets,
       "<s3:ListAllMyBucketsResult xmlns:s3=\"urn:s3\"><s3:Buckets><s3:Bucket><s3:Name>b"
       "</s3:Name></s3:Bucket></s3:Buckets></s3:ListAllMyBucketsResult>",
       ""},
      {"bucket list answered by a listing", buckets, listing,
       "the root element is <ListBucketResult>, not <ListAllMyBucketsResult>"},
      {"bucket list answered by a catalogue", buckets,
       "<ServiceCliConfigResult><Regions><Name>r</Name></Regions></ServiceCliConfigResult>",
       "the root element is <ServiceCliConfigResult>, not <ListAllMyBucketsResult>"},
      {"bucket list, blank", buckets, "", kBlank},
      {"bucket list, white space", buckets, " \r\n\t", kBlank},
      {"bucket list, error document", buckets, error,
       "the root element is <Error>, not <ListAllMyBucketsResult>"},
      {"listing", objects, listing, ""},
      {"listing, truncated without NextMarker", objects,
       "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key></Contents>"
       "</ListBucketResult>",
       ""},
      {"listing answered by a bucket list", objects, bucket_list,
       "the root element is <ListAllMyBucketsResult>, not <ListBucketResult>"},
      {"listing without IsTruncated", objects,
       "<ListBucketResult" + ns +
           "><Name>b</Name><MaxKeys>100</MaxKeys><Contents><Key>k</Key></Contents>"
           "</ListBucketResult>",
       "the listing has no IsTruncated element"},
      {"listing with IsTruncated only below the root", objects,
       "<ListBucketResult><Contents><Key>k</Key><IsTruncated>false</IsTruncated></Contents>"
       "</ListBucketResult>",
       "the listing has no IsTruncated element"},
      {"listing, blank", objects, "\n", kBlank},
      {"listing, error document", objects, error,
       "the root element is <Error>, not <ListBucketResult>"},
      {"copy", copy, copied, ""},
      {"copy answered by a listing", copy, listing,
       "the root element is <ListBucketResult>, not <CopyObjectResult>"},
      {"copy, blank", copy, "", kBlank},
      {"copy, error document", copy, error, "the root element is <Error>, not <CopyObjectResult>"},
  };
  for (const auto& c : cases) {
    bool filled = false;
    Error err = c.decode(c.body, &filled);
    // The message of a successful Error is empty, so this one comparison checks both outcomes: ""
    // stands for success and any other text for that exact failure.
    EXPECT_EQ(err.message(), c.want) << c.label;
    // Ties the flag to the outcome. The listing without IsTruncated has a Name and a key that
    // could be read, yet the output must stay empty: the required element has to be checked before
    // anything is stored, or a caller could act on half a page.
    EXPECT_EQ(filled, c.want.empty()) << c.label << ": a refused reply fills nothing";
  }
}

TEST(DecodeCompleteMultipartUploadTest, AnyRootButError) {
  struct Case {
    const char* body;
    const char* want;  // the error text; "" for success
    // Unset stands for both an absent and an empty ETag element, so a caller has one case to
    // handle when the service states none. Refused bodies leave it unset too.
    std::optional<std::string> etag;
  } cases[] = {
      {"<CompleteMultipartUploadResult><Key>k</Key><ETag>\"e-2\"</ETag>"
       "</CompleteMultipartUploadResult>",
       "", "\"e-2\""},
      // moto's root, and radosgw's empty ETag (taken from the object later).
      {"<CompleteMultipartUploadResponse><Key>k</Key><ETag>\"e-2\"</ETag>"
       "</CompleteMultipartUploadResponse>",
       "", "\"e-2\""},
      {"<CompleteMultipartUploadResult><Key>k</Key><ETag></ETag></CompleteMultipartUploadResult>",
       "", std::nullopt},
      {"<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>", "",
       std::nullopt},
      {"<Error><Code>InternalError</Code></Error>",
       "the root element is <Error>, not <CompleteMultipartUploadResult>", std::nullopt},
      {" ", "the reply holds no XML document", std::nullopt},
  };
  for (const auto& c : cases) {
    CompleteMultipartUploadOutput out;
    EXPECT_EQ(DecodeCompleteMultipartUpload(c.body, &out).message(), c.want) << c.body;
    EXPECT_EQ(out.ETag, c.etag) << c.body;
  }
}

TEST(DecodeGetBucketLocationTest, RegionOrEmpty) {
  struct Case {
    const char* body;
    const char* want;
    // Three outcomes have to stay distinct: a named region, an empty string when the element is
    // there without text, and unset when the reply was refused. The value is the text of the root
    // element itself, not of a child.
    std::optional<std::string> region;
  } cases[] = {
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-west-1"
       "</LocationConstraint>",
       "", "eu-west-1"},
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", "", ""},
      {"<ListBucketResult/>", "the root element is <ListBucketResult>, not <LocationConstraint>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    GetBucketLocationOutput out;
    EXPECT_EQ(DecodeGetBucketLocation(c.body, &out).message(), c.want) << c.body;
    EXPECT_EQ(out.LocationConstraint, c.region) << c.body;
  }
}

// LastModified comes before ETag here, the reverse of the copy reply used further up, so the
// fields must be found by name and not by position.
TEST(DecodeCopyObjectTest, Result) {
  CopyObjectOutput out;
  Error err = DecodeCopyObject(
      "<CopyObjectResult><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
      "<ETag>\"9b2cf535f27731c974343645a3985328\"</ETag></CopyObjectResult>",
      &out);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(out.CopyObjectResult);
  EXPECT_EQ(out.CopyObjectResult->ETag, "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(out.CopyObjectResult->LastModified, (Time{1255369830, 0}));
}

TEST(DecodeHeadersTest, HeadObjectReply) {
  HeadObjectOutput out;
  // The metadata must be in place before DecodeHeaders runs, since the headers in it are its only
  // input. The names are written in mixed case on purpose: "content-type" and "X-Amz-Meta-size"
  // must match as well as the usual spellings.
  out.meta = Meta(200, {{"Content-Length", "12"},
                        {"content-type", "text/plain"},
                        {"ETag", "\"abc\""},
                        {"Last-Modified", "Fri, 21 Oct 2016 09:05:33 GMT"},
                        {"Expires", "0"},
                        {"x-amz-meta-Color", "blue"},
                        {"X-Amz-Meta-size", "L"},
                        {"x-amz-delete-marker", "false"},
                        {"x-amz-mp-parts-count", "3"},
                        {"x-amz-version-id", "v1"}});
  DecodeHeaders(&out);
  EXPECT_EQ(out.ContentLength, 12);
  EXPECT_EQ(out.ContentType, "text/plain");
  EXPECT_EQ(out.ETag, "\"abc\"");
  EXPECT_EQ(out.LastModified, (Time{1477040733, 0}));
  EXPECT_FALSE(out.Expires) << "a malformed date leaves the field unset";
  // The prefix is matched without regard to case and removed, while the rest of the name keeps its
  // own case: "x-amz-meta-Color" gives "Color" and "X-Amz-Meta-size" gives "size".
  EXPECT_EQ(out.Metadata, (Metadata{{"Color", "blue"}, {"size", "L"}}));
  // A header that says "false" sets the field to false. An absent header leaves a field unset, as
  // CacheControl below shows, and the two must not be merged.
  EXPECT_EQ(out.DeleteMarker, false);
  EXPECT_EQ(out.PartsCount, 3);
  EXPECT_EQ(out.VersionId, "v1");
  EXPECT_FALSE(out.CacheControl);
  EXPECT_FALSE(out.StorageClass);
}

TEST(TimeTest, Parsing) {
  EXPECT_EQ(ParseIsoTime("2016-10-21T09:05:33.000Z"), (Time{1477040733, 0}));
  // The offset is subtracted to reach UTC: 11:05:33 at +02:00 is 09:05:33, the same second as
  // above. The fraction .5 fills up to 500000000 nanoseconds.
  EXPECT_EQ(ParseIsoTime("2016-10-21T11:05:33.5+02:00"), (Time{1477040733, 500000000}));
  // A blank in place of the "T" and no offset: without an offset the text does not fix an instant,
  // so it is refused and no zone is assumed.
  EXPECT_FALSE(ParseIsoTime("2016-10-21 09:05:33"));
  EXPECT_EQ(ParseHttpDate("Fri, 21 Oct 2016 09:05:33 GMT"), (Time{1477040733, 0}));
  // The epoch itself is a valid result equal to {0, 0}, so failure has to be signalled by an empty
  // optional and not by a zero time.
  EXPECT_EQ(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), (Time{0, 0}));
  EXPECT_FALSE(ParseHttpDate("Fri, 21 Foo 2016 09:05:33 GMT"));
  EXPECT_FALSE(ParseHttpDate("Fri, 21 Oct 2016 09:05:33 PST"));
  EXPECT_FALSE(ParseHttpDate("-1"));
}

TEST(XmlElementTest, NamesTextAndNumbers) {
  // The root is handed to a callback, and the Error the callback returns becomes the result of
  // ParseXml. The checks run inside it, on elements of the parsed document.
  Error err = ParseXml(
      "<r:Root xmlns:r=\"urn:r\"><r:A> 42 </r:A><A>-7</A><B><![CDATA[x<y]]>&amp;z</B>"
      "<C>1e3</C><D>9223372036854775808</D><E></E><F>true</F><G>True</G>"
      "<H>a<!-- note -->b<![CDATA[<c>]]>d</H><I> </I></r:Root>",
      [](const XmlElement& root) {
        EXPECT_EQ(root.Name(), "Root");
        std::vector<XmlElement> as = root.Children("A");
        // A non-fatal check, because the fatal ones return without a value and can't be used in a
        // lambda that returns an Error.
        EXPECT_EQ(as.size(), 2u);
        EXPECT_EQ(as[0].Int64().value, 42);
        EXPECT_EQ(as[1].Int64().value, -7);
        EXPECT_EQ(root.ChildText("B"), "x<y&z");
        EXPECT_TRUE(root.Child("C")->Int64().error);
        // The value is 2 to the power 63, one more than the largest signed 64-bit integer. It must
        // be an error and must not wrap around or stop at the limit.
        EXPECT_TRUE(root.Child("D")->Int64().error) << "out of range";
        EXPECT_TRUE(root.Child("E")->Int64().error) << "empty";
        // An element without text gives an empty string and a missing element gives nothing.
        // Decoders rely on this to tell an empty Marker from an absent one.
        EXPECT_EQ(root.ChildText("E"), "");
        EXPECT_FALSE(root.ChildText("Missing"));
        EXPECT_EQ(root.Child("F")->Bool().value, true);
        EXPECT_TRUE(root.Child("G")->Bool().error);
        // Text before, between and after other nodes, in document order.
        EXPECT_EQ(root.ChildText("H"), "ab<c>d");
        EXPECT_EQ(root.ChildText("I"), " ");
        return Error::New("from decode");
      });
  // Proves two things at once: the callback's error comes through unchanged, and the callback did
  // run. Had it been skipped, the checks inside it would have passed unnoticed.
  EXPECT_EQ(err.message(), "from decode");
  // The callback returns success, so the failure expected for these two inputs can only come from
  // the parsing itself.
  EXPECT_TRUE(ParseXml("not xml", [](const XmlElement&) { return Error(); }));
  EXPECT_TRUE(ParseXml("", [](const XmlElement&) { return Error(); }));
}

}  // namespace
}  // namespace lumo::s3
