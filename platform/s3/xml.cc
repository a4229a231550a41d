// XML element views over pugixml documents.
#include "platform/s3/xml.h"

#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

namespace lumo::s3 {
namespace {

// Turns a reply's bytes into a pugixml tree and lets decoders read it through small element views.
// ParseXml keeps the tree in a local document, hands the root to the decode callback and frees the
// tree on return, so a view, being a bare node pointer, must not be kept past that call. Lookups
// match direct children by local name. Int64 and Bool convert what Text gathers, and ChildInt64
// and ChildBool add the rule that a missing child is no error.
pugi::xml_node Node(const void* handle) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(handle)));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts at the first colon: "s3:Key" gives "Key", and a name without a colon comes back whole. The
// view points into the document's own storage.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

}  // namespace

std::string_view XmlElement::Name() const { return LocalName(Node(node_)); }

std::string XmlElement::Text() const {
  // The parser keeps an element's first character data as its value.
  std::string text = Node(node_).value();
  // CDATA and any later character data are child nodes: for text a, CDATA b, text c, the value is
  // "a" and this loop appends "b" and "c". Text inside nested elements is not gathered.
  for (pugi::xml_node child : Node(node_).children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text.append(child.value());
    }
  }
  return text;
}

std::optional<XmlElement> XmlElement::Child(std::string_view name) const {
  for (pugi::xml_node child : Node(node_).children()) {
    if (child.type() == pugi::node_element && LocalName(child) == name) {
      return XmlElement(child.internal_object());
    }
  }
  return std::nullopt;
}

std::vector<XmlElement> XmlElement::Children(std::string_view name) const {
  std::vector<XmlElement> out;
  for (pugi::xml_node child : Node(node_).children()) {
    if (child.type() == pugi::node_element && LocalName(child) == name) {
      out.push_back(XmlElement(child.internal_object()));
    }
  }
  return out;
}

std::optional<std::string> XmlElement::ChildText(std::string_view name) const {
  std::optional<XmlElement> child = Child(name);
  if (!child) return std::nullopt;
  return child->Text();
}

Result<int64_t> XmlElement::Int64() const {
  Result<int64_t> r;
  // Must outlive digits, which points into it; the error message quotes it untrimmed.
  const std::string text = Text();
  std::string_view digits = text;
  while (!digits.empty() && IsSpace(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && IsSpace(digits.back())) digits.remove_suffix(1);
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, r.value);
  // from_chars takes a leading minus but no plus. "12x" leaves stop short of end, and a number
  // beyond 64 bits sets ec, so both are errors.
  if (digits.empty() || ec != std::errc() || stop != end) {
    return Error::New(fmt::format("element {}: \"{}\" is not a decimal integer", Name(), text));
  }
  return r;
}

namespace {

// Reads the first child of that name into field with the element parser.
template <typename T>
Error ReadChild(const XmlElement& parent, std::string_view name, std::optional<T>* field,
                Result<T> (XmlElement::*parse)() const) {
  std::optional<XmlElement> child = parent.Child(name);
  if (!child) return Error();
  Result<T> r = ((*child).*parse)();
  // A child that is present but empty fails here, unlike an absent one, and *field keeps its old
  // value.
  if (r.error) return r.error;
  *field = r.value;
  return Error();
}

}  // namespace

Error XmlElement::ChildInt64(std::string_view name, std::optional<int64_t>* field) const {
  return ReadChild(*this, name, field, &XmlElement::Int64);
}

Error XmlElement::ChildBool(std::string_view name, std::optional<bool>* field) const {
  return ReadChild(*this, name, field, &XmlElement::Bool);
}

Result<bool> XmlElement::Bool() const {
  Result<bool> r;
  const std::string text = Text();
  // An exact match: unlike Int64, Bool trims nothing, so " true" is an error.
  if (text == "true") {
    r.value = true;
  } else if (text != "false") {
    r.error = Error::New(fmt::format("element {}: \"{}\" is not true or false", Name(), text));
  }
  return r;
}

Error ParseXml(std::string_view text, const std::function<Error(const XmlElement&)>& decode) {
  pugi::xml_document doc;
  // Keep white space that is an element's whole text: a key may be " ". An
  // element's text is kept in the element itself, not in a node of its own,
  // which makes a listing's or a batch reply's tree a third smaller.
  const unsigned options =
      pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;
  // load_buffer parses a copy of its own, so the caller's text is not modified.
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options);
  if (!parsed) {
    return Error::New(
        fmt::format("malformed XML: {} at offset {}", parsed.description(), parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Error::New("malformed XML: no root element");
  return decode(XmlElement(root.internal_object()));
}

Error ExpectRoot(const XmlElement& root, std::string_view name) {
  if (root.Name() == name) return Error();
  return Error::New(fmt::format("the root element is <{}>, not <{}>", root.Name(), name));
}

}  // namespace lumo::s3
