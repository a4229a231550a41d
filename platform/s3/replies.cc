// Reading S3 replies into records: XML bodies, reply headers and service errors.
#include "platform/s3/replies.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/http_reason.h"
#include "platform/rfc3339.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/header_words.h"
#include "platform/s3/xml.h"
#include "platform/text.h"
#include "platform/url.h"

namespace lumo::s3 {
namespace {

// A body of nothing but white space counts as no document, the same as an empty one.
bool IsBlankDocument(std::string_view body) { return TrimSpace(body).empty(); }

// The first value of the header, or nullopt when the reply has none.
std::optional<std::string> FindHeader(const ResponseMeta& meta, std::string_view name) {
  for (const auto& [n, v] : meta.headers) {
    // HTTP header names are case-insensitive, so "etag" in the reply answers a search for "ETag".
    // The loop ends at the first match, and later repeats of the header are ignored.
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

// Accepts a decimal number that fills the whole text, with an optional minus sign. "12a", "+5", "
// 12", an empty text and a number beyond 64 bits all give nullopt, so a malformed header looks the
// same to the caller as a missing one.
std::optional<int64_t> ToInt64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, v);
  // from_chars stops quietly at the first character it cannot use, so comparing stop with end is
  // what rejects "12a".
  if (text->empty() || ec != std::errc() || stop != end) return std::nullopt;
  return v;
}

// Case does not matter, so "True" is true. Other words, "1" among them, give nullopt instead of
// being taken for false.
std::optional<bool> ToBool(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string lower = AsciiLower(*text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

// A date that cannot be read becomes unset and not an error. Servers do send such values, for
// example "Expires: 0", and the rest of the reply is still of use.
std::optional<Time> ToHttpDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ParseHttpDate(*text);
}

// Reads an optional text child into field.
void Text(const XmlElement& parent, std::string_view name, std::optional<std::string>* field) {
  // When the child is missing, *field keeps what it held before, so callers pass a fresh field to
  // have it end up unset.
  if (std::optional<std::string> t = parent.ChildText(name)) *field = std::move(*t);
}

// A missing element is no error and leaves *field alone. One that is present but unreadable is an
// error, unlike a bad date in a header, and leaves *field empty.
Error TimeChild(const XmlElement& parent, std::string_view name, std::optional<Time>* field) {
  std::optional<std::string> text = parent.ChildText(name);
  if (!text) return Error();
  *field = ParseIsoTime(TrimSpace(*text));
  if (!*field) {
    // Quotes the text as received, including any blanks that were trimmed for parsing.
    return Error::New(fmt::format("element {}: \"{}\" is not an ISO 8601 time", name, *text));
  }
  return Error();
}

// Whether a listing reply says it wrote its names URL-encoded
// (encoding-type=url): then "+" stands for a blank and "%XX" for a byte, so
// that a carriage return, which XML reading turns into a line feed, reaches
// the caller as itself.
bool IsUrlEncoded(const std::optional<std::string>& encoding_type) {
  // A missing EncodingType means the names are plain. Decoding them anyway would damage a key that
  // really contains "+" or "%".
  return encoding_type && EqualsIgnoreAsciiCase(TrimSpace(*encoding_type), "url");
}

// Decodes *field in place when it holds a URL-encoded name; an error naming
// the element when an escape is malformed.
Error UrlDecodeField(std::string_view element, std::optional<std::string>* field) {
  if (!*field) return Error();
  // Works on a copy, so that on failure *field keeps the received text and the message can quote
  // it. For example "a+b%2Bc" first becomes "a b%2Bc" and then "a b+c".
  std::string text = **field;
  for (char& c : text) {
    if (c == '+') c = ' ';  // before the escapes, or "%2B" would become a blank
  }
  Result<std::string> decoded = PercentDecode(text);
  if (decoded.error) {
    return Error::New(fmt::format("element {}: \"{}\" is not URL-encoded: {}", element, **field,
                                  decoded.error.message()));
  }
  *field = std::move(decoded.value);
  return Error();
}

// nullopt means there was no Owner element; an Owner with neither child comes back as a record
// with both members unset.
std::optional<Owner> DecodeOwner(const XmlElement& parent) {
  std::optional<XmlElement> el = parent.Child("Owner");
  if (!el) return std::nullopt;
  Owner owner;
  Text(*el, "DisplayName", &owner.DisplayName);
  Text(*el, "ID", &owner.ID);
  return owner;
}

// Runs decode on the root of body, which must be a document whose root
// element is named root.
Error DecodeBody(std::string_view body, std::string_view root,
                 const std::function<Error(const XmlElement&)>& decode) {
  // Tested first, so that a blank body gets its own plain message and does not depend on what the
  // XML parser says about it.
  if (Error err = RequireDocument(body)) return err;
  return ParseXml(body, [&](const XmlElement& element) {
    // The root is checked before decode runs, so a document of another kind writes nothing into
    // the caller's record. Once decode has started, an error can leave earlier fields and list
    // entries filled in, so a record must not be used after a failure.
    if (Error err = ExpectRoot(element, root)) return err;
    return decode(element);
  });
}

// The object headers shared by the GetObject and HeadObject replies.
template <typename T>
void DecodeObjectHeaders(T* out) {
  // The reply's headers are read from the record's own meta, so the caller has to fill that before
  // calling.
  const ResponseMeta& m = out->meta;
  out->AcceptRanges = FindHeader(m, "Accept-Ranges");
  out->CacheControl = FindHeader(m, "Cache-Control");
  out->ContentDisposition = FindHeader(m, "Content-Disposition");
  out->ContentEncoding = FindHeader(m, "Content-Encoding");
  out->ContentLanguage = FindHeader(m, "Content-Language");
  out->ContentLength = ToInt64(FindHeader(m, "Content-Length"));
  out->ContentType = FindHeader(m, "Content-Type");
  out->DeleteMarker = ToBool(FindHeader(m, "x-amz-delete-marker"));
  out->ETag = FindHeader(m, "ETag");
  out->Expiration = FindHeader(m, "x-amz-expiration");
  out->Expires = ToHttpDate(FindHeader(m, "Expires"));
  out->LastModified = ToHttpDate(FindHeader(m, "Last-Modified"));
  constexpr std::string_view kMetaPrefix = "x-amz-meta-";
  for (const auto& [name, value] : m.headers) {
    // Strictly longer, so a header that is just the prefix, with no name after it, is skipped. The
    // prefix is compared without regard to case, but the rest of the name keeps the case it
    // arrived in.
    if (name.size() > kMetaPrefix.size() &&
        EqualsIgnoreAsciiCase(std::string_view(name).substr(0, kMetaPrefix.size()), kMetaPrefix)) {
      // Appends without clearing, so a second call on the same record would list each entry twice.
      // "x-amz-meta-Color" is stored under "Color".
      out->Metadata.emplace_back(name.substr(kMetaPrefix.size()), DecodeHeaderWords(value));
    }
  }
  out->MissingMeta = ToInt64(FindHeader(m, "x-amz-missing-meta"));
  out->PartsCount = ToInt64(FindHeader(m, "x-amz-mp-parts-count"));
  out->ReplicationStatus = FindHeader(m, "x-amz-replication-status");
  out->RequestCharged = FindHeader(m, "x-amz-request-charged");
  out->Restore = FindHeader(m, "x-amz-restore");
  out->SSECustomerAlgorithm = FindHeader(m, "x-amz-server-side-encryption-customer-algorithm");
  out->SSECustomerKeyMD5 = FindHeader(m, "x-amz-server-side-encryption-customer-key-MD5");
  out->SSEKMSKeyId = FindHeader(m, "x-amz-server-side-encryption-aws-kms-key-id");
  out->ServerSideEncryption = FindHeader(m, "x-amz-server-side-encryption");
  out->StorageClass = FindHeader(m, "x-amz-storage-class");
  out->VersionId = FindHeader(m, "x-amz-version-id");
  out->WebsiteRedirectLocation = FindHeader(m, "x-amz-website-redirect-location");
}

// The server-side encryption headers shared by the PutObject and CopyObject replies.
template <typename T>
void DecodeWriteHeaders(T* out) {
  const ResponseMeta& m = out->meta;
  // ETag is not read here because the two replies carry it in different places: PutObject in a
  // header, CopyObject in the XML body.
  out->Expiration = FindHeader(m, "x-amz-expiration");
  out->RequestCharged = FindHeader(m, "x-amz-request-charged");
  out->SSECustomerAlgorithm = FindHeader(m, "x-amz-server-side-encryption-customer-algorithm");
  out->SSECustomerKeyMD5 = FindHeader(m, "x-amz-server-side-encryption-customer-key-MD5");
  out->SSEKMSKeyId = FindHeader(m, "x-amz-server-side-encryption-aws-kms-key-id");
  out->ServerSideEncryption = FindHeader(m, "x-amz-server-side-encryption");
  out->VersionId = FindHeader(m, "x-amz-version-id");
}

}  // namespace

// A missing header and an empty one both give "". Code that must tell them apart uses FindHeader.
std::string ResponseMeta::Header(std::string_view name) const {
  return FindHeader(*this, name).value_or("");
}

// Drops the parser's reason for refusing the text. TimeChild puts a message of its own in its
// place, naming the element.
std::optional<Time> ParseIsoTime(std::string_view text) {
  Result<Timestamp> r = ParseRfc3339(text);
  if (r.error) return std::nullopt;
  return Time{r.value.unix_seconds(), r.value.nanos()};
}

std::optional<Time> ParseHttpDate(std::string_view text) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Fri, 21 Oct 2016 09:05:33 GMT": the weekday is not checked.
  const size_t comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  // sscanf needs a terminated string, which a string_view does not promise, so the part after the
  // weekday is copied.
  const std::string rest(text.substr(comma + 2));
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // Three letters and the terminator, matching the %3s below.
  char month[4] = {};
  // The %n is not counted among the six conversions. It is stored once "GMT" has matched, and used
  // otherwise stays 0, so the length test rejects both another zone and trailing text. For "21 Oct
  // 2016 09:05:33 GMT" used becomes 24, the full length.
  if (std::sscanf(rest.c_str(), "%2d %3s %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
                  &second, &used) != 6 ||
      static_cast<size_t>(used) != rest.size()) {
    return std::nullopt;
  }
  int mon = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    // Month names must match exactly, including case. If none does, mon stays -1 and the range
    // test below refuses the date.
    if (std::strcmp(month, kMonths[i]) == 0) mon = static_cast<int>(i);
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm = {};
  // struct tm counts years from 1900 and months from 0, so October 2016 is stored as 116 and 9.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the machine's own time zone. The date
  // in the example above gives 1477040733. HTTP dates have no fraction, hence zero nanoseconds.
  return Time{static_cast<int64_t>(timegm(&tm)), 0};
}

// Builds the error for a failed request. The code, message and request id come from an <Error>
// body when there is one; without a code there, both code and message are derived from the HTTP
// status. It may also fill in meta->request_id.
Error ServiceError(std::string_view body, ResponseMeta* meta) {
  const int status = meta->status_code;
  std::string code, message, request_id;
  if (!IsBlankDocument(body)) {
    // A body that is no <Error> document leaves the status to tell the error.
    (void)ParseXml(body, [&](const XmlElement& root) {
      // Another root element, such as that of an HTML page, is not treated as a failure. It leaves
      // code empty, which leads to the status branch below.
      if (root.Name() != "Error") return Error();
      code = root.ChildText("Code").value_or("");
      message = root.ChildText("Message").value_or("");
      request_id = root.ChildText("RequestId").value_or("");
      return Error();
    });
  }
  const std::string_view reason = HttpReasonPhrase(status);
  // The test is on code alone: a body with a Message but no Code has its message replaced as well,
  // so the two agree.
  if (code.empty()) {
    if (reason.empty()) {
      code = "UnknownError";
      message = fmt::format("unknown HTTP status {}", status);
    } else {
      code.reserve(reason.size());
      for (char c : reason) {
        // The phrase without its blanks serves as the code: a bare 404 gives code "NotFound" and
        // message "Not Found".
        if (c != ' ') code.push_back(c);
      }
      message = reason;
    }
  }
  // An id already in meta takes precedence, and the one from the body just fills a gap. This must
  // come before the message is formatted, because the message prints meta->request_id.
  if (meta->request_id.empty()) meta->request_id = request_id;
  return Error::WithCode(fmt::format("{}: {} (status code {}, request id {})", code, message,
                                     status, meta->request_id),
                         code, status);
}

// For a reply that arrived but could not be read. The text ends with the status and request id in
// the same form as ServiceError uses, while the fixed code "SerializationError" tells callers that
// the decoding failed.
Error DecodeError(const Error& detail, const ResponseMeta& meta) {
  return Error::WithCode(fmt::format("SerializationError: failed to decode the XML reply: {} "
                                     "(status code {}, request id {})",
                                     detail.message(), meta.status_code, meta.request_id),
                         "SerializationError", meta.status_code);
}

// Checks just that there is something to parse. Whether it is well-formed XML is left to ParseXml.
Error RequireDocument(std::string_view body) {
  if (IsBlankDocument(body)) return Error::New("the reply holds no XML document");
  return Error();
}

// Judges by the root element and not by the status, which matters because S3 can send an <Error>
// body under status 200, for example for a copy. Blank and malformed bodies and other roots give
// false.
bool IsErrorDocument(std::string_view body) {
  if (IsBlankDocument(body)) return false;
  bool is_error = false;
  (void)ParseXml(body, [&](const XmlElement& root) {  // malformed: not an <Error>
    is_error = root.Name() == "Error";
    return Error();
  });
  return is_error;
}

Error DecodeListBuckets(std::string_view body, ListBucketsOutput* out) {
  return DecodeBody(body, "ListAllMyBucketsResult", [out](const XmlElement& root) {
    // A reply without a Buckets element is taken as an empty list, not as an error.
    if (std::optional<XmlElement> buckets = root.Child("Buckets")) {
      for (const XmlElement& b : buckets->Children("Bucket")) {
        BucketEntry entry;
        Text(b, "Name", &entry.Name);
        // One unreadable date fails the whole reply; the buckets before it are already in
        // out->Buckets by then.
        if (Error err = TimeChild(b, "CreationDate", &entry.CreationDate)) return err;
        out->Buckets.push_back(std::move(entry));
      }
    }
    out->Owner = DecodeOwner(root);
    return Error();
  });
}

Error DecodeListObjects(std::string_view body, ListObjectsOutput* out) {
  return DecodeBody(body, "ListBucketResult", [out](const XmlElement& root) {
    // Without it the end of the listing cannot be told from a full page.
    if (!root.Child("IsTruncated")) return Error::New("the listing has no IsTruncated element");
    for (const XmlElement& p : root.Children("CommonPrefixes")) {
      CommonPrefix prefix;
      Text(p, "Prefix", &prefix.Prefix);
      out->CommonPrefixes.push_back(std::move(prefix));
    }
    for (const XmlElement& c : root.Children("Contents")) {
      Object object;
      Text(c, "ETag", &object.ETag);
      Text(c, "Key", &object.Key);
      if (Error err = TimeChild(c, "LastModified", &object.LastModified)) return err;
      // Each object can have its own owner. It stays unset when the element is missing.
      object.Owner = DecodeOwner(c);
      if (Error err = c.ChildInt64("Size", &object.Size)) return err;
      Text(c, "StorageClass", &object.StorageClass);
      out->Contents.push_back(std::move(object));
    }
    Text(root, "Delimiter", &out->Delimiter);
    Text(root, "EncodingType", &out->EncodingType);
    if (Error err = root.ChildBool("IsTruncated", &out->IsTruncated)) return err;
    Text(root, "Marker", &out->Marker);
    if (Error err = root.ChildInt64("MaxKeys", &out->MaxKeys)) return err;
    Text(root, "Name", &out->Name);
    Text(root, "NextMarker", &out->NextMarker);
    Text(root, "Prefix", &out->Prefix);
    // Decoding comes last, in a pass over the filled record, since EncodingType applies to the
    // names already read above. Name, the bucket, is not among the decoded fields.
    if (!IsUrlEncoded(out->EncodingType)) return Error();
    // Pairs each field with its element name, which UrlDecodeField puts into its error message.
    // Fields the reply did not contain are unset and pass through untouched.
    const std::pair<std::string_view, std::optional<std::string>*> names[] = {
        {"Delimiter", &out->Delimiter},
        {"Marker", &out->Marker},
        {"NextMarker", &out->NextMarker},
        {"Prefix", &out->Prefix}};
    for (const auto& [element, field] : names) {
      if (Error err = UrlDecodeField(element, field)) return err;
    }
    for (CommonPrefix& prefix : out->CommonPrefixes) {
      if (Error err = UrlDecodeField("CommonPrefixes.Prefix", &prefix.Prefix)) return err;
    }
    for (Object& object : out->Contents) {
      // An encoded key "a+b%0D" ends up as "a b" followed by a carriage return.
      if (Error err = UrlDecodeField("Key", &object.Key)) return err;
    }
    return Error();
  });
}

Error DecodeListMultipartUploads(std::string_view body, ListMultipartUploadsOutput* out) {
  return DecodeBody(body, "ListMultipartUploadsResult", [out](const XmlElement& root) {
    if (Error err = root.ChildBool("IsTruncated", &out->IsTruncated)) return err;
    Text(root, "EncodingType", &out->EncodingType);
    Text(root, "NextKeyMarker", &out->NextKeyMarker);
    Text(root, "NextUploadIdMarker", &out->NextUploadIdMarker);
    for (const XmlElement& upload : root.Children("Upload")) {
      MultipartUpload entry;
      Text(upload, "Key", &entry.Key);
      Text(upload, "UploadId", &entry.UploadId);
      if (std::optional<std::string> text = upload.ChildText("Initiated")) {
        // Parsed here and not through TimeChild, which keeps the parser's own reason in the error
        // message. A missing Initiated leaves the member unset.
        Result<Timestamp> when = ParseRfc3339(*text);
        if (when.error) return Error::New("Initiated: " + when.error.message());
        entry.Initiated = Time{when.value.unix_seconds(), when.value.nanos()};
      }
      out->Uploads.push_back(std::move(entry));
    }
    // Upload ids are never encoded; the names of keys are.
    if (!IsUrlEncoded(out->EncodingType)) return Error();
    if (Error err = UrlDecodeField("NextKeyMarker", &out->NextKeyMarker)) return err;
    // Needs the complete list, so it runs after the loop that fills it. NextUploadIdMarker and the
    // UploadId of each entry stay as received.
    for (MultipartUpload& upload : out->Uploads) {
      if (Error err = UrlDecodeField("Key", &upload.Key)) return err;
    }
    return Error();
  });
}

Error DecodeDeleteObjects(std::string_view body, DeleteObjectsOutput* out) {
  return DecodeBody(body, "DeleteResult", [out](const XmlElement& root) {
    // Collected into a vector first, so that its size is known for the reserve below.
    const std::vector<XmlElement> removed = root.Children("Deleted");
    out->Deleted.reserve(removed.size());
    for (const XmlElement& d : removed) {
      DeletedObject deleted;
      Text(d, "Key", &deleted.Key);
      // Without a key the caller could not tell which of the requested objects this entry is
      // about, so the reply is refused.
      if (!deleted.Key) return Error::New("a Deleted element has no Key");
      out->Deleted.push_back(std::move(deleted));
    }
    // Refusals of single keys are part of a normal reply. This function still returns success for
    // them, so the caller has to look at out->Errors to learn that some objects were not deleted.
    for (const XmlElement& e : root.Children("Error")) {
      DeleteObjectsError refused;
      Text(e, "Key", &refused.Key);
      Text(e, "Code", &refused.Code);
      Text(e, "Message", &refused.Message);
      if (!refused.Key) return Error::New("an Error element has no Key");
      out->Errors.push_back(std::move(refused));
    }
    // Used just to decide on the decoding, so it is held in a local and not passed on to the
    // caller.
    std::optional<std::string> encoding;
    Text(root, "EncodingType", &encoding);
    if (!IsUrlEncoded(encoding)) return Error();
    for (DeletedObject& deleted : out->Deleted) {
      if (Error err = UrlDecodeField("Deleted.Key", &deleted.Key)) return err;
    }
    for (DeleteObjectsError& refused : out->Errors) {
      if (Error err = UrlDecodeField("Error.Key", &refused.Key)) return err;
    }
    return Error();
  });
}

Error DecodeListParts(std::string_view body, ListPartsOutput* out) {
  return DecodeBody(body, "ListPartsResult", [out](const XmlElement& root) {
    if (Error err = root.ChildBool("IsTruncated", &out->IsTruncated)) return err;
    Text(root, "Bucket", &out->Bucket);
    Text(root, "EncodingType", &out->EncodingType);
    Text(root, "Key", &out->Key);
    Text(root, "UploadId", &out->UploadId);
    // True for a value that is present and lies between minimum and INT32_MAX. The upper bound is
    // what lets the casts to int below keep the number unchanged.
    const auto part_number = [](std::optional<int64_t> value, int minimum) {
      return value && *value >= minimum && *value <= INT32_MAX;
    };
    std::optional<int64_t> next;
    if (Error err = root.ChildInt64("NextPartNumberMarker", &next)) return err;
    if (next) {
      // The marker may be 0, since it is a position in the listing and not a part. It may also be
      // missing, in which case the member keeps its earlier value.
      if (!part_number(next, 0)) return Error::New("NextPartNumberMarker: not a part number");
      out->NextPartNumberMarker = static_cast<int>(*next);
    }
    for (const XmlElement& part : root.Children("Part")) {
      Part entry;
      std::optional<int64_t> number;
      if (Error err = part.ChildInt64("PartNumber", &number)) return err;
      // Stricter than the marker: parts count from 1, and a part without a number is an error,
      // because the number is what identifies it.
      if (!part_number(number, 1)) return Error::New("Part: no part number");
      entry.PartNumber = static_cast<int>(*number);
      Text(part, "ETag", &entry.ETag);
      if (Error err = part.ChildInt64("Size", &entry.Size)) return err;
      out->Parts.push_back(std::move(entry));
    }
    // Upload ids are never encoded; the key is.
    if (!IsUrlEncoded(out->EncodingType)) return Error();
    return UrlDecodeField("Key", &out->Key);
  });
}

Error DecodeCopyObject(std::string_view body, CopyObjectOutput* out) {
  return DecodeBody(body, "CopyObjectResult", [out](const XmlElement& root) {
    CopyObjectResult result;
    Text(root, "ETag", &result.ETag);
    if (Error err = TimeChild(root, "LastModified", &result.LastModified)) return err;
    // Stored once the time has been read, so a failed decode leaves out->CopyObjectResult as it
    // was.
    out->CopyObjectResult = result;
    return Error();
  });
}

// Returns the MD5 of the object's content in lower-case hex when the ETag is one, and nullopt when
// it says nothing about the content. A multipart ETag, 32 hex digits followed by "-" and a part
// count, fails the length test.
std::optional<std::string> EtagMd5(const std::optional<std::string>& etag,
                                   const ResponseMeta& meta) {
  if (!etag) return std::nullopt;
  std::string_view text = *etag;
  // ETags are sent inside double quotes, so 34 characters shrink to 32. The size test keeps a lone
  // quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdefABCDEF") != text.npos) {
    return std::nullopt;
  }
  // With KMS or customer-provided keys the ETag can look like an MD5 without being that of the
  // content. The prefix test also covers longer values such as "aws:kms:dsse".
  if (meta.Header("x-amz-server-side-encryption").starts_with("aws:kms") ||
      !meta.Header("x-amz-server-side-encryption-customer-algorithm").empty()) {
    return std::nullopt;
  }
  // Lower case gives callers one spelling to compare with, whichever case the server used.
  return AsciiLower(text);
}

Error DecodeCreateMultipartUpload(std::string_view body, CreateMultipartUploadOutput* out) {
  return DecodeBody(body, "InitiateMultipartUploadResult", [out](const XmlElement& root) {
    Text(root, "Bucket", &out->Bucket);
    Text(root, "Key", &out->Key);
    Text(root, "UploadId", &out->UploadId);
    // Every later request names the upload: without an id there is nothing to name.
    if (!out->UploadId || out->UploadId->empty()) {
      return Error::New("InitiateMultipartUploadResult has no UploadId");
    }
    return Error();
  });
}

Error DecodeUploadPartCopy(std::string_view body, UploadPartCopyOutput* out) {
  return DecodeBody(body, "CopyPartResult", [out](const XmlElement& root) {
    Text(root, "ETag", &out->ETag);
    // The last step's result is the result of the whole decode; a missing LastModified is
    // accepted.
    return TimeChild(root, "LastModified", &out->LastModified);
  });
}

// Does not go through DecodeBody because it is looser about the root: any name other than "Error"
// is accepted. The blank-body check therefore has to be made here.
Error DecodeCompleteMultipartUpload(std::string_view body, CompleteMultipartUploadOutput* out) {
  if (Error err = RequireDocument(body)) return err;
  return ParseXml(body, [out](const XmlElement& root) {
    // ExpectRoot is certain to fail at this point, as the names differ. It is called for its
    // error, which then reads like the one other decoders give for a wrong root.
    if (root.Name() == "Error") return ExpectRoot(root, "CompleteMultipartUploadResult");
    Text(root, "Bucket", &out->Bucket);
    Text(root, "ETag", &out->ETag);
    Text(root, "Key", &out->Key);
    Text(root, "Location", &out->Location);
    // A blank ETag is turned into an unset one, so callers have a single case to test for.
    if (out->ETag && TrimSpace(*out->ETag).empty()) out->ETag.reset();
    return Error();
  });
}

Error DecodeGetObjectTagging(std::string_view body, GetObjectTaggingOutput* out) {
  return DecodeBody(body, "Tagging", [out](const XmlElement& root) {
    // An object without tags gives an empty TagSet and no error. Tags keep the order of the
    // document.
    if (std::optional<XmlElement> set = root.Child("TagSet")) {
      for (const XmlElement& t : set->Children("Tag")) {
        Tag tag;
        Text(t, "Key", &tag.Key);
        Text(t, "Value", &tag.Value);
        out->TagSet.push_back(std::move(tag));
      }
    }
    return Error();
  });
}

Error DecodeGetBucketLocation(std::string_view body, GetBucketLocationOutput* out) {
  return DecodeBody(body, "LocationConstraint", [out](const XmlElement& root) {
    // S3 sends an empty element for buckets in us-east-1, so the member is set to "" in that case
    // and is not left unset. The text form then shows it as "".
    out->LocationConstraint = std::string(TrimSpace(root.Text()));
    return Error();
  });
}

// The DecodeHeaders overloads take their input from out->meta, which must hold the reply's headers
// before the call. They report no errors: a missing or unreadable header leaves its member unset.
void DecodeHeaders(CreateBucketOutput* out) { out->Location = FindHeader(out->meta, "Location"); }

void DecodeHeaders(PutObjectOutput* out) {
  out->ETag = FindHeader(out->meta, "ETag");
  DecodeWriteHeaders(out);
}

void DecodeHeaders(GetObjectOutput* out) {
  DecodeObjectHeaders(out);
  // The two headers that DecodeObjectHeaders leaves out because HeadObjectOutput has no use for
  // them. Content-Range comes with replies to range requests.
  out->ContentRange = FindHeader(out->meta, "Content-Range");
  out->TagCount = ToInt64(FindHeader(out->meta, "x-amz-tagging-count"));
}

void DecodeHeaders(HeadObjectOutput* out) { DecodeObjectHeaders(out); }

void DecodeHeaders(DeleteObjectOutput* out) {
  out->DeleteMarker = ToBool(FindHeader(out->meta, "x-amz-delete-marker"));
  out->RequestCharged = FindHeader(out->meta, "x-amz-request-charged");
  out->VersionId = FindHeader(out->meta, "x-amz-version-id");
}

// Fills the header half of the record, and DecodeCopyObject fills CopyObjectResult from the body.
// Neither writes the other's members, so they can run in either order.
void DecodeHeaders(CopyObjectOutput* out) {
  out->CopySourceVersionId = FindHeader(out->meta, "x-amz-copy-source-version-id");
  DecodeWriteHeaders(out);
}

void DecodeHeaders(UploadPartOutput* out) { out->ETag = FindHeader(out->meta, "ETag"); }

// The version id comes in a header; DecodeCompleteMultipartUpload reads the other members from the
// body.
void DecodeHeaders(CompleteMultipartUploadOutput* out) {
  out->VersionId = FindHeader(out->meta, "x-amz-version-id");
}

}  // namespace lumo::s3
