// A read-only view of parsed XML replies, and the decoding interface of reply records.
#ifndef LUMO_PLATFORM_S3_XML_H_
#define LUMO_PLATFORM_S3_XML_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace lumo::s3 {

// One element of a parsed document. Names are matched by their local part, so
// "<s3:Key>" answers to "Key" whatever the namespace. A view: valid only while
// the document lives, that is during the ParseXml callback (or DecodeXml).
class XmlElement {
 public:
  // The local name (without any namespace prefix).
  std::string_view Name() const;
  // The element's character data (text and CDATA, entities decoded), white
  // space kept; "" when it has none.
  std::string Text() const;
  // The first child element with the local name, or nullopt.
  std::optional<XmlElement> Child(std::string_view name) const;
  // Every child element with the local name, in document order.
  std::vector<XmlElement> Children(std::string_view name) const;
  // The text of the first child with the local name; nullopt when there is
  // no such child.
  std::optional<std::string> ChildText(std::string_view name) const;
  // The text as a signed 64-bit decimal integer (surrounding white space
  // allowed); an error naming the element otherwise.
  Result<int64_t> Int64() const;
  // The text "true" or "false"; an error naming the element otherwise.
  Result<bool> Bool() const;
  // The first child with the local name read with Int64 (Bool) into *field;
  // *field is left as it is when there is no such child.
  Error ChildInt64(std::string_view name, std::optional<int64_t>* field) const;
  Error ChildBool(std::string_view name, std::optional<bool>* field) const;

 private:
  friend Error ParseXml(std::string_view, const std::function<Error(const XmlElement&)>&);
  explicit XmlElement(const void* node) : node_(node) {}
  const void* node_;  // the parser's node handle
};

// A reply record that fills itself from the root element of an XML reply.
class XmlDecodable {
 public:
  virtual ~XmlDecodable() = default;
  // Reads the reply from root; an error when an element has the wrong form.
  virtual Error DecodeXml(const XmlElement& root) = 0;
};

// Parses text and calls decode with its root element, returning decode's
// result; a malformed document or one without a root element gives an error
// naming the parser's description and the byte offset.
Error ParseXml(std::string_view text, const std::function<Error(const XmlElement&)>& decode);

// Success when root's local name is name; otherwise an error naming both, so
// that a reply to another request is never read as this one's.
Error ExpectRoot(const XmlElement& root, std::string_view name);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_XML_H_
