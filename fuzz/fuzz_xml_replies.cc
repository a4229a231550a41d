// Fuzzes XML replies: ParseXml, the S3 reply decoders, ServiceError, catalogue and statistics.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/subresources/catalogue_request.h"
#include "library/subresources/stats_request.h"
#include "platform/error.h"
#include "platform/http_reason.h"
#include "platform/s3/records.h"
#include "platform/s3/replies.h"
#include "platform/s3/xml.h"
#include "platform/text.h"

namespace lumo::fuzz {
namespace {

using s3::XmlElement;

// Element names of the replies the program reads; the walk looks them up
// under every element it visits.
// clang-format off
constexpr std::string_view kNames[] = {
    "ListAllMyBucketsResult", "ListBucketResult", "CopyObjectResult", "Error",
    "ServiceCliConfigResult", "StatsLineResult",
    "Buckets", "Bucket", "Name", "CreationDate", "Owner", "DisplayName", "ID",
    "Contents", "Key", "ETag", "LastModified", "Size", "StorageClass", "CommonPrefixes", "Prefix",
    "Delimiter", "EncodingType", "IsTruncated", "Marker", "NextMarker", "MaxKeys",
    "ListMultipartUploadsResult", "Upload", "UploadId", "Initiated", "NextKeyMarker",
    "NextUploadIdMarker",
    "Code", "Message", "RequestId",
    "Regions", "Host",
    "Storage", "Usage", "Addition", "Egress", "Item", "Date", "AddtionalDays"};
// clang-format on

// Elements visited per input, so that a wide document stays cheap.
constexpr int kVisitBudget = 4000;
// Walk goes below an element only while its depth is less than this. With the root at depth 0, the
// deepest element walked is at depth 64, which bounds the recursion on a deeply nested document.
constexpr int kMaxDepth = 64;

// First and last second that RFC 3339 can write in UTC (years 0000 to 9999).
constexpr int64_t kFirstRfc3339Second = -62167219200;
constexpr int64_t kLastRfc3339Second = 253402300799;

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into s, so the text behind s must outlive it. A text of nothing but white
// space gives an empty view.
std::string_view TrimXmlSpace(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// "-"? digits: the shape of a signed decimal integer.
bool IsDecimal(std::string_view s) {
  // At most one minus is taken off, so "--5" fails in the loop below, as does "+5".
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  // Refuses the empty text and also a lone "-", which is empty by now.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer without leading zeros, "-0" as "0".
std::string CanonicalDecimal(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // The sign is dropped only after the zeros are stripped, so "-000" becomes "0" while "-007"
  // becomes "-7". The result then matches what std::to_string prints for the same number.
  if (s == "0") return "0";
  return (negative ? "-" : "") + std::string(s);
}

// The element's integer and boolean readings agree with its text.
void CheckScalars(const XmlElement& e) {
  // Kept in a named string because core below is a view into it.
  const std::string text = e.Text();
  const std::string_view core = TrimXmlSpace(text);
  Result<int64_t> number = e.Int64();
  if (number.ok()) {
    FUZZ_CHECK(IsDecimal(core), "Int64 accepted " + Show(text));
    // Comparing digits rather than a second parse catches overflow: a number too large for 64 bits
    // that came back wrapped or clamped would print other digits than the text holds. For " 007 "
    // both sides are "7".
    FUZZ_CHECK(std::to_string(number.value) == CanonicalDecimal(core),
               "Int64 of " + Show(text) + " gave " + std::to_string(number.value));
  } else {
    FUZZ_CHECK(!number.error.message().empty(), "Int64 failed without a text");
    // Up to 18 digits always fit in 64 bits.
    const size_t digits = core.size() - (core.starts_with('-') ? 1 : 0);
    // The largest 18-digit number is below 2^63, about 9.22e18, so a refusal is an error there.
    // With 19 digits some numbers fit and others do not, so a refusal is accepted without a closer
    // look. Leading zeros count as digits here.
    FUZZ_CHECK(!(IsDecimal(core) && digits <= 18), "Int64 refused " + Show(text));
  }
  Result<bool> flag = e.Bool();
  if (flag.ok()) {
    // Bool is held to the untrimmed text, unlike Int64 above: " true " has to be refused. The two
    // branches together demand that exactly "true" and "false" are accepted.
    FUZZ_CHECK(text == (flag.value ? "true" : "false"), "Bool read " + Show(text));
  } else {
    FUZZ_CHECK(text != "true" && text != "false", "Bool refused " + Show(text));
  }
}

// Visits e and the elements below it that have one of kNames, checking that
// the lookups agree with one another.
void Walk(const XmlElement& e, int depth, int* budget) {
  // The counter is shared by the whole walk through the pointer, not renewed per branch. Starting
  // from 4000, the 4000th element brings it to 0 and is still checked; each later call returns
  // here at once.
  if (--*budget < 0) return;
  const std::string_view name = e.Name();
  FUZZ_CHECK(name.find(':') == std::string_view::npos, "Name kept a prefix: " + Show(name));
  // Feeding the element its own name ties ExpectRoot to Name: both must treat a namespace prefix
  // in the same way.
  FUZZ_CHECK(s3::ExpectRoot(e, name).ok(), "ExpectRoot refused its own name " + Show(name));
  CheckScalars(e);
  for (std::string_view child_name : kNames) {
    const std::vector<XmlElement> all = e.Children(child_name);
    const std::optional<XmlElement> first = e.Child(child_name);
    const std::optional<std::string> first_text = e.ChildText(child_name);
    FUZZ_CHECK(first.has_value() == !all.empty(),
               "Child and Children disagree on " + std::string(child_name));
    // Together with the check above, this makes the dereference of first_text and the call of
    // all.front() below valid whenever first is set, since a failed check aborts.
    FUZZ_CHECK(first_text.has_value() == first.has_value(),
               "ChildText and Child disagree on " + std::string(child_name));
    if (first) {
      FUZZ_CHECK(first->Name() == child_name,
                 "Child(" + std::string(child_name) + ") is " + Show(first->Name()));
      FUZZ_CHECK(*first_text == first->Text() && all.front().Text() == first->Text(),
                 "texts of the first " + std::string(child_name) + " differ");
    }
    for (const XmlElement& child : all) {
      FUZZ_CHECK(child.Name() == child_name,
                 "Children(" + std::string(child_name) + ") gave " + Show(child.Name()));
      // Children at the depth limit have had their names checked by now; only their own contents
      // are left unvisited.
      if (depth < kMaxDepth) Walk(child, depth + 1, budget);
    }
  }
}

// A time read from a reply is a valid instant that FormatTime writes back.
void CheckTime(const std::optional<s3::Time>& t) {
  if (!t) return;
  FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1000000000, "nanos " + std::to_string(t->nanos));
  // Years outside 0000 to 9999 do not fit the four-digit year of RFC 3339, so no round trip is
  // asked of them. The nanos check above still applies to such times.
  if (t->unix_seconds < kFirstRfc3339Second || t->unix_seconds > kLastRfc3339Second) return;
  const std::string text = s3::FormatTime(*t);
  const std::optional<s3::Time> back = s3::ParseIsoTime(text);
  FUZZ_CHECK(back && *back == *t, "FormatTime gave " + Show(text) + ", which reads back otherwise");
}

// What the document says of itself, read through ParseXml.
struct Outline {
  bool parsed = false;  // ParseXml reached the callback
  std::string root;
  // Both stay unset when the root is not Error or lacks the child. A child that is present but
  // empty gives an empty string instead, which CheckServiceError treats differently from a filled
  // one.
  std::optional<std::string> error_code, error_request_id;  // of an <Error> root
};

// Parses the body once, independently of the decoders, so that the later checks can compare each
// decoder's verdict with this outline. The element walk runs inside the callback, while the root
// is at hand.
Outline Describe(std::string_view body) {
  Outline o;
  // The callback returns an error with a code of its own, so that an error coming from the
  // callback can be told from one that ParseXml raised itself.
  Error sentinel = Error::WithCode("sentinel", "FuzzSentinel", 0);
  const Error err = s3::ParseXml(body, [&](const XmlElement& root) {
    o.parsed = true;
    o.root = std::string(root.Name());
    if (o.root == "Error") {
      o.error_code = root.ChildText("Code");
      o.error_request_id = root.ChildText("RequestId");
    }
    int budget = kVisitBudget;
    Walk(root, 0, &budget);
    return sentinel;
  });
  if (o.parsed) {
    FUZZ_CHECK(err.code() == sentinel.code(), "ParseXml did not return the callback's error");
  } else {
    // When the callback was not reached, ParseXml has to report why; success without a call would
    // let a caller take an unfilled result for a decoded one.
    FUZZ_CHECK(!err.ok() && !err.message().empty(), "ParseXml skipped the callback silently");
  }
  return o;
}

// Decoders that demand a root element: a blank body or another root fails.
void CheckRootRule(const Error& err, const Outline& o, std::string_view body,
                   std::string_view root) {
  // The rule runs one way: success requires the right root, but the right root does not require
  // success, since a decoder may still refuse a value further down. A failure only needs a text.
  if (err.ok()) {
    FUZZ_CHECK(!TrimSpace(body).empty(), "a blank body decoded as " + std::string(root));
    FUZZ_CHECK(o.parsed && o.root == root,
               "root " + Show(o.root) + " decoded as " + std::string(root));
  } else {
    FUZZ_CHECK(!err.message().empty(), "decode error without a text");
  }
}

void CheckListBuckets(std::string_view body, const Outline& o) {
  s3::ListBucketsOutput out;
  const Error err = s3::DecodeListBuckets(body, &out);
  CheckRootRule(err, o, body, "ListAllMyBucketsResult");
  // The output is examined only after a successful decode; nothing is demanded of what a failed
  // one leaves in it.
  if (!err.ok()) return;
  for (const s3::BucketEntry& b : out.Buckets) CheckTime(b.CreationDate);
  (void)s3::ToString(out);
  (void)s3::GoString(out);
}

void CheckListObjects(std::string_view body, const Outline& o) {
  s3::ListObjectsOutput out;
  const Error err = s3::DecodeListObjects(body, &out);
  CheckRootRule(err, o, body, "ListBucketResult");
  if (!err.ok()) return;
  FUZZ_CHECK(out.IsTruncated.has_value(), "a listing decoded without IsTruncated");
  for (const s3::Object& obj : out.Contents) CheckTime(obj.LastModified);
  (void)s3::ToString(out);
  (void)s3::GoString(out);
}

void CheckListMultipartUploads(std::string_view body, const Outline& o) {
  s3::ListMultipartUploadsOutput out;
  const Error err = s3::DecodeListMultipartUploads(body, &out);
  CheckRootRule(err, o, body, "ListMultipartUploadsResult");
  if (!err.ok()) return;
  for (const s3::MultipartUpload& upload : out.Uploads) CheckTime(upload.Initiated);
}

void CheckCopyObject(std::string_view body, const Outline& o) {
  s3::CopyObjectOutput out;
  const Error err = s3::DecodeCopyObject(body, &out);
  CheckRootRule(err, o, body, "CopyObjectResult");
  if (!err.ok()) return;
  // Has to come before the next line, which dereferences the optional.
  FUZZ_CHECK(out.CopyObjectResult.has_value(), "CopyObjectResult decoded as unset");
  CheckTime(out.CopyObjectResult->LastModified);
  (void)s3::ToString(out);
  (void)s3::GoString(out);
}

// The request id in meta goes both ways: a preset one stands for the id from a response header and
// must survive, while an empty one is to be filled from the body.
void CheckServiceError(std::string_view body, const Outline& o, int status, bool header_id) {
  s3::ResponseMeta meta;
  meta.status_code = status;
  const std::string preset = header_id ? "REQ-FROM-HEADER" : "";
  meta.request_id = preset;
  const Error err = s3::ServiceError(body, &meta);
  FUZZ_CHECK(!err.ok(), "ServiceError gave success");
  FUZZ_CHECK(err.status() == status, "status " + std::to_string(err.status()));
  FUZZ_CHECK(!err.code().empty(), "ServiceError without a code");

  // An empty Code element counts as none, so the fallback to the status applies to it too.
  if (o.error_code && !o.error_code->empty()) {
    FUZZ_CHECK(err.code() == *o.error_code,
               "code " + Show(err.code()) + " instead of the body's " + Show(*o.error_code));
  } else {
    std::string reason(HttpReasonPhrase(status));
    // The fallback code is the reason phrase without its blanks: "Not Found" becomes "NotFound". A
    // status without a phrase gives "UnknownError".
    std::erase(reason, ' ');
    FUZZ_CHECK(err.code() == (reason.empty() ? "UnknownError" : reason),
               "code " + Show(err.code()) + " for status " + std::to_string(status));
  }
  if (header_id) {
    FUZZ_CHECK(meta.request_id == preset, "the header's request id was replaced");
  } else {
    // A body that does not parse, has another root or lacks RequestId must leave the id empty.
    const std::string from_body = o.error_request_id.value_or("");
    FUZZ_CHECK(meta.request_id == from_body,
               "request id " + Show(meta.request_id) + " instead of " + Show(from_body));
  }
  // Built after the call, from the id that ServiceError settled on, so the text and meta have to
  // name the same one.
  const std::string tail =
      " (status code " + std::to_string(status) + ", request id " + meta.request_id + ")";
  FUZZ_CHECK(err.message().starts_with(err.code() + ": ") && err.message().ends_with(tail),
             "error text " + Show(err.message()));
}

void CheckCatalogue(std::string_view body) {
  // A known entry put in beforehand shows both that a successful decode replaces the list instead
  // of appending to it and that a failed one leaves it alone.
  const std::vector<RegionData> before = {{"kept", "https://kept.example"}};
  CatalogueResult result;
  result.Regions = before;
  bool called = false, right_root = false;
  std::vector<RegionData> expected;
  const Error err = s3::ParseXml(body, [&](const XmlElement& root) {
    called = true;
    right_root = root.Name() == kCatalogueRoot;
    for (const XmlElement& r : root.Children("Regions")) {
      expected.push_back({r.ChildText("Name"), r.ChildText("Host")});
    }
    return result.DecodeXml(root);
  });
  if (err.ok()) {
    FUZZ_CHECK(right_root, "a catalogue decoded from another root");
    FUZZ_CHECK(result.Regions == expected, "catalogue regions differ from the Regions elements");
  } else {
    // Stricter than CheckRootRule: once the catalogue root is reached, no content below it may
    // make the decode fail.
    FUZZ_CHECK(!(called && right_root), "a catalogue with the right root failed");
    FUZZ_CHECK(result.Regions == before, "a failed catalogue decode changed Regions");
  }
}

void CheckStatsEntries(const nlohmann::json& list, const std::vector<StatsData>& data,
                       const char* key) {
  // An empty list is written as JSON null, not as an empty array.
  if (data.empty()) {
    FUZZ_CHECK(list.is_null(), std::string(key) + " is not null for an empty list");
    return;
  }
  FUZZ_CHECK(list.is_array() && list.size() == data.size(),
             std::string(key) + " has the wrong size");
  for (size_t i = 0; i < data.size(); ++i) {
    const nlohmann::json& entry = list[i];
    const StatsData& d = data[i];
    // Must precede the lookups below: on a const json object, operator[] with a missing key is
    // undefined behaviour.
    FUZZ_CHECK(entry.is_object() && entry.contains("date") && entry.contains("size"),
               std::string(key) + " entry lacks date or size");
    const auto same = [](const nlohmann::json& j, const std::optional<int64_t>& v) {
      // An unset value has to appear as null. The integer test comes first, so a number written as
      // 3.0 does not pass for 3.
      return v ? j.is_number_integer() && j.get<int64_t>() == *v : j.is_null();
    };
    FUZZ_CHECK(same(entry["date"], d.Date) && same(entry["size"], d.Size),
               std::string(key) + " entry date or size differs");
    // Unlike date and size, which are null when unset, days is left out of the entry altogether.
    FUZZ_CHECK(
        entry.contains("days") == d.Days.has_value() && (!d.Days || same(entry["days"], d.Days)),
        std::string(key) + " entry days differs");
    FUZZ_CHECK(entry.contains("error_message") == d.Error.has_value(),
               std::string(key) + " entry error_message presence differs");
    // JSON text is Unicode, so bytes that are not valid UTF-8 cannot come back unchanged. For such
    // a message only its presence, checked above, is compared.
    if (d.Error && IsValidUtf8(*d.Error)) {
      FUZZ_CHECK(entry["error_message"] == *d.Error,
                 std::string(key) + " error_message differs from " + Show(*d.Error));
    }
  }
}

void CheckStats(std::string_view body) {
  StatsResult result;
  result.Usage = {{1, 2, 3, "kept"}};  // what a reply with another root must leave alone
  bool called = false, right_root = false;
  const Error err = s3::ParseXml(body, [&](const XmlElement& root) {
    called = true;
    right_root = root.Name() == kStatsRoot;
    return result.DecodeXml(root);
  });
  if (!err.ok()) {
    FUZZ_CHECK(!err.message().empty(), "stats decode error without a text");
    // Only a wrong root promises an untouched result. After a failure under the right root, the
    // lists may be partly filled and are not looked at.
    if (called && !right_root) {
      FUZZ_CHECK(result.Usage.size() == 1 && result.Usage[0].Error == "kept" &&
                     result.Storage.empty() && result.Addition.empty() && result.Egress.empty(),
                 "a statistics reply with another root changed the result");
    }
    return;
  }
  FUZZ_CHECK(called, "ParseXml succeeded without calling the decoder");
  FUZZ_CHECK(right_root, "statistics decoded from another root");
  const std::string text = result.String();
  FUZZ_CHECK(!text.ends_with('\n'), "the stats text ends with a line break");
  // The false turns exceptions off: text that is not JSON yields a discarded value, which the next
  // check reports with the text itself.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object() && doc.size() == 4,
             "the stats text is not a four-member JSON object: " + Show(text));
  // With the size of four checked above, finding these four keys rules out any other member. It
  // also makes the const lookups by key below valid.
  for (const char* key : {"storage", "usage", "addition", "egress"}) {
    FUZZ_CHECK(doc.contains(key), std::string("the stats text lacks ") + key);
  }
  CheckStatsEntries(doc["storage"], result.Storage, "storage");
  CheckStatsEntries(doc["usage"], result.Usage, "usage");
  CheckStatsEntries(doc["addition"], result.Addition, "addition");
  CheckStatsEntries(doc["egress"], result.Egress, "egress");
}

}  // namespace
}  // namespace lumo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  const std::string_view body = AsText(data, size);
  // Comes first because the decoder checks that take an outline are judged against it.
  const Outline outline = Describe(body);
  CheckListBuckets(body, outline);
  CheckListObjects(body, outline);
  CheckListMultipartUploads(body, outline);
  CheckCopyObject(body, outline);

  // Statuses the client meets, one per input picked by its length.
  static constexpr int kStatuses[] = {400, 403, 404, 409, 500, 503, 200, 299, 0, 599, 777};
  // The list has 11 entries, an odd number, so each status can meet both settings of the header
  // id, which follows the parity of the size: 2 bytes pick 404 with a header id, 13 bytes pick 404
  // without one.
  const int status = kStatuses[size % std::size(kStatuses)];
  CheckServiceError(body, outline, status, size % 2 == 0);
  // A body that does not parse must not count as an error document, even if it begins like one.
  FUZZ_CHECK(lumo::s3::IsErrorDocument(body) == (outline.parsed && outline.root == "Error"),
             "IsErrorDocument disagrees with the root " + Show(outline.root));

  CheckCatalogue(body);
  CheckStats(body);
  return 0;
}
