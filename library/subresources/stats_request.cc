// The line statistics request: its query, its reply and the reply's text form.
#include "library/subresources/stats_request.h"

#include <fmt/format.h>

#include "platform/json_text.h"

namespace lumo {
namespace {

// Appends the "Item" entries of every wrapper of that name under root.
lumo::Error DecodeList(const s3::XmlElement& root, const char* wrapper,
                       std::vector<StatsData>* list) {
  // Emptied first, so a reply without this wrapper gives an empty list rather than the one from an
  // earlier decode.
  list->clear();
  // Repeated wrappers add to the same list in document order.
  for (const s3::XmlElement& group : root.Children(wrapper)) {
    for (const s3::XmlElement& item : group.Children("Item")) {
      StatsData data;
      // A malformed number ends the decoding at once; entries already read stay in the list, so
      // the caller must go by the error.
      if (lumo::Error err = item.ChildInt64("Date", &data.Date)) return err;
      if (lumo::Error err = item.ChildInt64("Size", &data.Size)) return err;
      // The element is matched by this exact spelling; with another one Days would stay unset
      // without an error.
      if (lumo::Error err = item.ChildInt64("AddtionalDays", &data.Days)) return err;
      data.Error = item.ChildText("Error");
      list->push_back(std::move(data));
    }
  }
  return lumo::Error();
}

void WriteOptionalInt(JsonWriter& w, const std::optional<int64_t>& value) {
  if (value) {
    w.Int(*value);
  } else {
    w.Null();
  }
}

void WriteList(JsonWriter& w, const char* key, const std::vector<StatsData>& list) {
  w.Key(key);
  // An empty list is written as null, not as [].
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const StatsData& data : list) {
    w.BeginObject().Key("date");
    WriteOptionalInt(w, data.Date);
    w.Key("size");
    WriteOptionalInt(w, data.Size);
    // Tests for presence, not value: zero days are written as 0, and an empty error text as \"\".
    if (data.Days) w.Key("days").Int(*data.Days);
    if (data.Error) w.Key("error_message").String(*data.Error);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

QueryParams QueryOf(const StatsInput& in) {
  QueryParams query;
  // Added in name order, so the pairs are already sorted before the client sorts them.
  AddQueryParam(query, "end", in.End);
  AddQueryParam(query, "line", in.Line);
  AddQueryParam(query, "start", in.Start);
  AddQueryParam(query, "stats", in.Stats);
  return query;
}

std::string GoString(const StatsInput& in) {
  std::vector<std::string> fields;
  // The ? format quotes the text and escapes it, so a\"b is shown as \"a\\\"b\".
  if (in.End) fields.push_back(fmt::format("End: {:?}", *in.End));
  if (in.Line) fields.push_back(fmt::format("Line: {}", *in.Line));
  if (in.Start) fields.push_back(fmt::format("Start: {:?}", *in.Start));
  if (in.Stats) fields.push_back(fmt::format("Stats: {}", *in.Stats));
  // Doubled braces are literal ones and the inner pair is the placeholder, so no set fields gives
  // lumo.StatsInput{}.
  return fmt::format("lumo.StatsInput{{{}}}", fmt::join(fields, ", "));
}

lumo::Error StatsResult::DecodeXml(const s3::XmlElement& root) {
  if (lumo::Error err = s3::ExpectRoot(root, kStatsRoot)) return err;
  // The lists are filled one after another: when Usage fails, Storage already holds the new reply
  // while Addition and Egress keep their former content.
  if (lumo::Error err = DecodeList(root, "Storage", &Storage)) return err;
  if (lumo::Error err = DecodeList(root, "Usage", &Usage)) return err;
  if (lumo::Error err = DecodeList(root, "Addition", &Addition)) return err;
  return DecodeList(root, "Egress", &Egress);
}

std::string StatsResult::String() const {
  JsonWriter w("  ");
  w.BeginObject();
  WriteList(w, "storage", Storage);
  WriteList(w, "usage", Usage);
  WriteList(w, "addition", Addition);
  WriteList(w, "egress", Egress);
  w.EndObject();
  return w.text();
}

}  // namespace lumo
