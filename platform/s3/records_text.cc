// The multi-line and one-line text forms of the S3 records.
#include <fmt/format.h>

#include "platform/rfc3339.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo::s3 {
namespace {

// A secret member (a customer's encryption key): shown only as set.
struct Sensitive {};
// Keeps "absent" apart from "present": nullopt stays nullopt and is skipped when rendering, while
// a key that is there, even an empty one, becomes a Sensitive that carries none of its text.
std::optional<Sensitive> Hidden(const std::optional<std::string>& v) {
  return v ? std::optional<Sensitive>(Sensitive{}) : std::nullopt;
}

// Shared by the requests that carry a customer key. The three names sort next to each other, so
// one call placed at the right spot keeps the caller's member order. R must have all three
// members, or the call does not compile.
template <typename R, typename F>
void CustomerKeyFields(const R& r, F&& f) {
  f("SSECustomerAlgorithm", r.SSECustomerAlgorithm);
  // The key passes through Hidden before f sees it, so the renderer has no access to the text. A
  // key member handed over directly would be printed in clear like any other string.
  f("SSECustomerKey", Hidden(r.SSECustomerKey));
  f("SSECustomerKeyMD5", r.SSECustomerKeyMD5);
}

// Chosen once by ToString or GoString and passed down unchanged, so nested records and lists take
// the same form as the record that holds them.
enum class Form {
  kMulti,  // "{\n  Name: value\n}", nested records indented
  kLine,   // s3.Type{Name: value}
};

// Each record's members in member-name order, handed to f(name, member).
template <typename F>
void Fields(const Owner& r, F&& f) {
  f("DisplayName", r.DisplayName);
  f("ID", r.ID);
}
// A record without members still needs an overload, because RenderRecord calls Fields for whatever
// record it is given. The result is "{\n}" in the multi-line form and "s3.ListBucketsInput{}" in
// the one-line form.
template <typename F>
void Fields(const ListBucketsInput&, F&&) {}
template <typename F>
void Fields(const BucketEntry& r, F&& f) {
  f("CreationDate", r.CreationDate);
  f("Name", r.Name);
}
template <typename F>
void Fields(const ListBucketsOutput& r, F&& f) {
  // A list member needs no special care here: an empty one counts as unset and is left out, so a
  // reply without buckets shows no "Buckets: []".
  f("Buckets", r.Buckets);
  f("Owner", r.Owner);
}
template <typename F>
void Fields(const CreateBucketInput& r, F&& f) {
  f("Bucket", r.Bucket);
}
template <typename F>
void Fields(const CreateBucketOutput& r, F&& f) {
  f("Location", r.Location);
}
template <typename F>
void Fields(const HeadBucketInput& r, F&& f) {
  f("Bucket", r.Bucket);
}
template <typename F>
void Fields(const HeadBucketOutput&, F&&) {}
template <typename F>
void Fields(const GetBucketLocationInput& r, F&& f) {
  f("Bucket", r.Bucket);
}
template <typename F>
void Fields(const GetBucketLocationOutput& r, F&& f) {
  f("LocationConstraint", r.LocationConstraint);
}
template <typename F>
void Fields(const DeleteBucketInput& r, F&& f) {
  f("Bucket", r.Bucket);
}
template <typename F>
void Fields(const DeleteBucketOutput&, F&&) {}
template <typename F>
void Fields(const ListObjectsInput& r, F&& f) {
  f("Bucket", r.Bucket);
  f("Delimiter", r.Delimiter);
  f("Marker", r.Marker);
  f("MaxKeys", r.MaxKeys);
  f("Prefix", r.Prefix);
}
template <typename F>
void Fields(const CommonPrefix& r, F&& f) {
  f("Prefix", r.Prefix);
}
template <typename F>
void Fields(const Object& r, F&& f) {
  // The order is by byte value, where capitals come before small letters. That puts "ETag" ahead
  // of "Expiration" and "SSEKMSKeyId" ahead of "ServerSideEncryption" in the records below.
  f("ETag", r.ETag);
  f("Key", r.Key);
  f("LastModified", r.LastModified);
  f("Owner", r.Owner);
  f("Size", r.Size);
  f("StorageClass", r.StorageClass);
}
template <typename F>
void Fields(const ListObjectsOutput& r, F&& f) {
  f("CommonPrefixes", r.CommonPrefixes);
  f("Contents", r.Contents);
  f("Delimiter", r.Delimiter);
  f("EncodingType", r.EncodingType);
  f("IsTruncated", r.IsTruncated);
  f("Marker", r.Marker);
  f("MaxKeys", r.MaxKeys);
  f("Name", r.Name);
  f("NextMarker", r.NextMarker);
  f("Prefix", r.Prefix);
}
template <typename F>
void Fields(const PutObjectInput& r, F&& f) {
  f("ACL", r.ACL);
  f("Bucket", r.Bucket);
  f("CacheControl", r.CacheControl);
  f("ContentDisposition", r.ContentDisposition);
  f("ContentEncoding", r.ContentEncoding);
  f("ContentLanguage", r.ContentLanguage);
  f("ContentType", r.ContentType);
  f("Key", r.Key);
  f("Metadata", r.Metadata);
  // Sits between Metadata and SSEKMSKeyId because that is where the SSECustomer names sort. f is
  // passed on as an lvalue, since it is called again afterwards.
  CustomerKeyFields(r, f);
  f("SSEKMSKeyId", r.SSEKMSKeyId);
  f("ServerSideEncryption", r.ServerSideEncryption);
  f("StorageClass", r.StorageClass);
  f("Tagging", r.Tagging);
}
template <typename F>
void Fields(const PutObjectOutput& r, F&& f) {
  f("ETag", r.ETag);
  f("Expiration", r.Expiration);
  f("RequestCharged", r.RequestCharged);
  // Listed by hand because CustomerKeyFields would also read an SSECustomerKey member.
  f("SSECustomerAlgorithm", r.SSECustomerAlgorithm);
  f("SSECustomerKeyMD5", r.SSECustomerKeyMD5);
  f("SSEKMSKeyId", r.SSEKMSKeyId);
  f("ServerSideEncryption", r.ServerSideEncryption);
  f("VersionId", r.VersionId);
}
template <typename F>
void Fields(const GetObjectInput& r, F&& f) {
  f("Bucket", r.Bucket);
  f("IfMatch", r.IfMatch);
  f("Key", r.Key);
  f("Range", r.Range);
  CustomerKeyFields(r, f);
}
// The members GetObject and HeadObject replies share, from AcceptRanges to
// ContentLength, and from ContentType on; GetObject adds ContentRange and TagCount.
template <typename R, typename F>
void ObjectHeadFields(const R& r, F&& f) {
  f("AcceptRanges", r.AcceptRanges);
  f("CacheControl", r.CacheControl);
  f("ContentDisposition", r.ContentDisposition);
  f("ContentEncoding", r.ContentEncoding);
  f("ContentLanguage", r.ContentLanguage);
  f("ContentLength", r.ContentLength);
}
// Stops at StorageClass, since TagCount is next by name and belongs to GetObject alone. VersionId
// and WebsiteRedirectLocation, which sort after it, are therefore left to each caller.
template <typename R, typename F>
void ObjectTailFields(const R& r, F&& f) {
  f("ContentType", r.ContentType);
  f("DeleteMarker", r.DeleteMarker);
  f("ETag", r.ETag);
  f("Expiration", r.Expiration);
  f("Expires", r.Expires);
  f("LastModified", r.LastModified);
  f("Metadata", r.Metadata);
  f("MissingMeta", r.MissingMeta);
  f("PartsCount", r.PartsCount);
  f("ReplicationStatus", r.ReplicationStatus);
  f("RequestCharged", r.RequestCharged);
  f("Restore", r.Restore);
  f("SSECustomerAlgorithm", r.SSECustomerAlgorithm);
  f("SSECustomerKeyMD5", r.SSECustomerKeyMD5);
  f("SSEKMSKeyId", r.SSEKMSKeyId);
  f("ServerSideEncryption", r.ServerSideEncryption);
  f("StorageClass", r.StorageClass);
}
template <typename F>
void Fields(const GetObjectOutput& r, F&& f) {
  ObjectHeadFields(r, f);
  // Has to stand between the two shared halves: "ContentLength" ends the first, and "ContentType"
  // opens the second.
  f("ContentRange", r.ContentRange);
  ObjectTailFields(r, f);
  f("TagCount", r.TagCount);
  f("VersionId", r.VersionId);
  f("WebsiteRedirectLocation", r.WebsiteRedirectLocation);
}
template <typename F>
void Fields(const HeadObjectInput& r, F&& f) {
  f("Bucket", r.Bucket);
  f("Key", r.Key);
  CustomerKeyFields(r, f);
}
template <typename F>
void Fields(const HeadObjectOutput& r, F&& f) {
  // Nothing comes between the halves here, so they run back to back.
  ObjectHeadFields(r, f);
  ObjectTailFields(r, f);
  f("VersionId", r.VersionId);
  f("WebsiteRedirectLocation", r.WebsiteRedirectLocation);
}
template <typename F>
void Fields(const DeleteObjectInput& r, F&& f) {
  f("Bucket", r.Bucket);
  f("Key", r.Key);
}
template <typename F>
void Fields(const DeleteObjectOutput& r, F&& f) {
  f("DeleteMarker", r.DeleteMarker);
  f("RequestCharged", r.RequestCharged);
  f("VersionId", r.VersionId);
}
template <typename F>
void Fields(const CopyObjectInput& r, F&& f) {
  f("ACL", r.ACL);
  f("Bucket", r.Bucket);
  f("CacheControl", r.CacheControl);
  f("ContentDisposition", r.ContentDisposition);
  f("ContentEncoding", r.ContentEncoding);
  f("ContentLanguage", r.ContentLanguage);
  f("ContentType", r.ContentType);
  f("CopySource", r.CopySource);
  f("CopySourceSSECustomerAlgorithm", r.CopySourceSSECustomerAlgorithm);
  // CustomerKeyFields covers just the key of the object being written. The key that reads the copy
  // source is a second secret and has to be hidden on its own.
  f("CopySourceSSECustomerKey", Hidden(r.CopySourceSSECustomerKey));
  f("CopySourceSSECustomerKeyMD5", r.CopySourceSSECustomerKeyMD5);
  f("Key", r.Key);
  f("Metadata", r.Metadata);
  f("MetadataDirective", r.MetadataDirective);
  CustomerKeyFields(r, f);
  f("SSEKMSKeyId", r.SSEKMSKeyId);
  f("ServerSideEncryption", r.ServerSideEncryption);
  f("StorageClass", r.StorageClass);
  f("Tagging", r.Tagging);
  f("TaggingDirective", r.TaggingDirective);
}
template <typename F>
void Fields(const GetObjectTaggingInput& r, F&& f) {
  f("Bucket", r.Bucket);
  f("Key", r.Key);
}
template <typename F>
void Fields(const Tag& r, F&& f) {
  f("Key", r.Key);
  f("Value", r.Value);
}
template <typename F>
void Fields(const GetObjectTaggingOutput& r, F&& f) {
  f("TagSet", r.TagSet);
  f("VersionId", r.VersionId);
}
template <typename F>
void Fields(const CopyObjectResult& r, F&& f) {
  f("ETag", r.ETag);
  f("LastModified", r.LastModified);
}
template <typename F>
void Fields(const CopyObjectOutput& r, F&& f) {
  // A nested record: RenderRecord reaches it through the RenderValue overload for
  // CopyObjectResult, which calls RenderRecord again one level deeper.
  f("CopyObjectResult", r.CopyObjectResult);
  f("CopySourceVersionId", r.CopySourceVersionId);
  f("Expiration", r.Expiration);
  f("RequestCharged", r.RequestCharged);
  f("SSECustomerAlgorithm", r.SSECustomerAlgorithm);
  f("SSECustomerKeyMD5", r.SSECustomerKeyMD5);
  f("SSEKMSKeyId", r.SSEKMSKeyId);
  f("ServerSideEncryption", r.ServerSideEncryption);
  f("VersionId", r.VersionId);
}

// Whether a member counts as set, and its value.
template <typename T>
bool IsSet(const std::optional<T>& v) {
  return v.has_value();
}
// Metadata comes through here too, so a request without metadata shows no Metadata member at all.
template <typename T>
bool IsSet(const std::vector<T>& v) {
  return !v.empty();
}
// A plain string has no unset state, so it is shown even when empty, as "".
bool IsSet(const std::string&) { return true; }

// Call it after IsSet has returned true: dereferencing an empty optional is undefined behaviour.
// For an optional this overload is the more specialised one and wins over the pass-through below.
template <typename T>
const T& Value(const std::optional<T>& v) {
  return *v;
}
// For lists and plain strings, which are rendered as they are.
template <typename T>
const T& Value(const T& v) {
  return v;
}

// s double-quoted, with quotes, backslashes and control characters (C0, DEL
// and C1) escaped, so that a value never drives the terminal it is shown on.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const char c = s.front();
    // Set when the character has a short escape of its own. The cases come before the control
    // character test, so a line feed becomes \n and not \x0a.
    const char* named = nullptr;
    switch (c) {
      case '"':
        named = "\\\"";
        break;
      case '\\':
        named = "\\\\";
        break;
      case '\a':
        named = "\\a";
        break;
      case '\b':
        named = "\\b";
        break;
      case '\f':
        named = "\\f";
        break;
      case '\n':
        named = "\\n";
        break;
      case '\r':
        named = "\\r";
        break;
      case '\t':
        named = "\\t";
        break;
      case '\v':
        named = "\\v";
        break;
      default:
        break;
    }
    unsigned code = 0;
    // How many bytes this round consumes. It starts at one, so the loop moves on even when nothing
    // is escaped.
    size_t used = 1;
    if (named != nullptr) {
      out += named;
    } else if (const size_t n = ControlCharacterAt(s, &code); n > 0) {
      // For example, DEL becomes \x7f. The whole control character is dropped, which can be more
      // than one byte: in UTF-8 a C1 control such as U+0085 takes two.
      out += fmt::format("\\x{:02x}", code);
      used = n;
    } else {
      // Other bytes are copied singly and unchanged, so a multi-byte UTF-8 letter comes out whole
      // after a few rounds.
      out.push_back(c);
    }
    s.remove_prefix(used);
  }
  out.push_back('"');
  return out;
}

// Values. indent is the indentation of the line that holds the member.
template <typename R>
std::string RenderRecord(const R& r, std::string_view type_name, int indent, Form form);

// The overloads for single values ignore indent and form, as they fit on one line in both. Strings
// are quoted; numbers, booleans and times are not.
std::string RenderValue(const std::string& v, int, Form) { return Quote(v); }
std::string RenderValue(int64_t v, int, Form) { return std::to_string(v); }
std::string RenderValue(bool v, int, Form) { return v ? "true" : "false"; }
std::string RenderValue(const Time& v, int, Form) { return FormatTime(v); }
// Takes the empty marker type, so there is no key text to print by mistake. The quotes are part of
// the literal, which makes it look like any other string value.
std::string RenderValue(Sensitive, int, Form) {
  return "\"*** Sensitive Information Redacted ***\"";
}

// Not a template, so it is preferred over the list overload below. Names are quoted as well as
// values, and entries keep the order they are stored in. With indent 2 in the multi-line form,
// each entry starts at column 4 and the closing brace at column 2.
std::string RenderValue(const Metadata& v, int indent, Form form) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (form == Form::kMulti) {
      out += i == 0 ? "\n" : ",\n";
      out.append(indent + 2, ' ');
    } else if (i > 0) {
      out += ", ";
    }
    out += Quote(v[i].first) + ": " + Quote(v[i].second);
  }
  if (form == Form::kMulti) {
    out.push_back('\n');
    out.append(indent, ' ');
  }
  return out + "}";
}

// One such overload is needed for each record type that appears inside another, as a member or as
// a list element. The type name is spelled out because the one-line form prints it, as in Owner:
// s3.Owner{ID: "x"}.
std::string RenderValue(const Owner& v, int indent, Form form) {
  return RenderRecord(v, "Owner", indent, form);
}
std::string RenderValue(const BucketEntry& v, int indent, Form form) {
  return RenderRecord(v, "BucketEntry", indent, form);
}
std::string RenderValue(const CommonPrefix& v, int indent, Form form) {
  return RenderRecord(v, "CommonPrefix", indent, form);
}
std::string RenderValue(const Object& v, int indent, Form form) {
  return RenderRecord(v, "Object", indent, form);
}
std::string RenderValue(const CopyObjectResult& v, int indent, Form form) {
  return RenderRecord(v, "CopyObjectResult", indent, form);
}
std::string RenderValue(const Tag& v, int indent, Form form) {
  return RenderRecord(v, "Tag", indent, form);
}

// A list of records: "[{...},{...}]", each element indented two more.
template <typename R>
std::string RenderValue(const std::vector<R>& v, int indent, Form form) {
  // The overloads for the element types must stay above this template, so that the call in the
  // loop can find them. For a top-level list member indent is 2, so an element's closing brace is
  // at column 4 and its members at column 6.
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += form == Form::kMulti ? "," : ", ";
    out += RenderValue(v[i], indent + 2, form);
  }
  return out + "]";
}

// Runs Fields with a callback that appends each set member to out. type_name is used by the
// one-line form alone. Nesting works by mutual recursion: RenderValue calls back here for inner
// records, with the indentation of the line they start on.
template <typename R>
std::string RenderRecord(const R& r, std::string_view type_name, int indent, Form form) {
  // In a fmt format string "{{" stands for one literal brace.
  std::string out = form == Form::kMulti ? "{" : fmt::format("s3.{}{{", type_name);
  bool first = true;
  Fields(r, [&](std::string_view name, const auto& member) {
    // Leaves before the separator is written and before first changes, so skipped members cause no
    // stray commas.
    if (!IsSet(member)) return;
    if (form == Form::kMulti) {
      out += first ? "\n" : ",\n";
      out.append(indent + 2, ' ');
    } else if (!first) {
      out += ", ";
    }
    first = false;
    // The member's line is indented by indent + 2, and that is what RenderValue expects to be
    // told.
    out += fmt::format("{}: {}", name, RenderValue(Value(member), indent + 2, form));
  });
  // The closing brace returns to the indentation of the line that opened the record. It gets its
  // own line even when no member was set.
  if (form == Form::kMulti) {
    out.push_back('\n');
    out.append(indent, ' ');
  }
  return out + "}";
}

}  // namespace

// Outside the unnamed namespace, unlike the helpers above, so other sources can link to it. The
// renderer uses it for time members as well.
std::string FormatTime(const Time& t) {
  return Timestamp(t.unix_seconds, t.nanos, 0).FormatRfc3339Nano();
}

// Defines both text functions for one record. #T turns the type's name into the string that the
// one-line form prints, so the two cannot drift apart.
#define LUMO_S3_TEXT_FORMS(T)                                                       \
  std::string ToString(const T& r) { return RenderRecord(r, #T, 0, Form::kMulti); } \
  std::string GoString(const T& r) { return RenderRecord(r, #T, 0, Form::kLine); }
// A new record needs a line here and a Fields overload above; without the overload the expansion
// does not compile. If it is nested in another record, it needs a RenderValue overload too.
LUMO_S3_TEXT_FORMS(Owner)
LUMO_S3_TEXT_FORMS(ListBucketsInput)
LUMO_S3_TEXT_FORMS(BucketEntry)
LUMO_S3_TEXT_FORMS(ListBucketsOutput)
LUMO_S3_TEXT_FORMS(CreateBucketInput)
LUMO_S3_TEXT_FORMS(CreateBucketOutput)
LUMO_S3_TEXT_FORMS(HeadBucketInput)
LUMO_S3_TEXT_FORMS(HeadBucketOutput)
LUMO_S3_TEXT_FORMS(GetBucketLocationInput)
LUMO_S3_TEXT_FORMS(GetBucketLocationOutput)
LUMO_S3_TEXT_FORMS(DeleteBucketInput)
LUMO_S3_TEXT_FORMS(DeleteBucketOutput)
LUMO_S3_TEXT_FORMS(ListObjectsInput)
LUMO_S3_TEXT_FORMS(CommonPrefix)
LUMO_S3_TEXT_FORMS(Object)
LUMO_S3_TEXT_FORMS(ListObjectsOutput)
LUMO_S3_TEXT_FORMS(PutObjectInput)
LUMO_S3_TEXT_FORMS(PutObjectOutput)
LUMO_S3_TEXT_FORMS(GetObjectInput)
LUMO_S3_TEXT_FORMS(GetObjectOutput)
LUMO_S3_TEXT_FORMS(HeadObjectInput)
LUMO_S3_TEXT_FORMS(HeadObjectOutput)
LUMO_S3_TEXT_FORMS(DeleteObjectInput)
LUMO_S3_TEXT_FORMS(DeleteObjectOutput)
LUMO_S3_TEXT_FORMS(CopyObjectInput)
LUMO_S3_TEXT_FORMS(CopyObjectResult)
LUMO_S3_TEXT_FORMS(CopyObjectOutput)
LUMO_S3_TEXT_FORMS(GetObjectTaggingInput)
LUMO_S3_TEXT_FORMS(Tag)
LUMO_S3_TEXT_FORMS(GetObjectTaggingOutput)
#undef LUMO_S3_TEXT_FORMS

}  // namespace lumo::s3
