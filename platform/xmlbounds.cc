/*
 * Walks an XML text once from one '<' to the next, building no tree, and stops at the first bound
 * that is passed; elements and attributes only grow, while depth falls again at end tags.
 */
#include "platform/xmlbounds.h"

namespace platform {

const char* PassedXmlBound(std::string_view xml, const XmlBounds& bounds) {
  size_t depth = 0, elements = 0, attributes = 0;
  auto skipPast = [&xml](size_t from, std::string_view end) {
    size_t at = xml.find(end, from);
    return at == std::string_view::npos ? xml.size() : at + end.size();
  };
  for (size_t at = xml.find('<'); at < xml.size(); at = xml.find('<', at)) {
    std::string_view rest = xml.substr(at);
    if (rest.substr(0, 4) == "<!--") {
      at = skipPast(at + 4, "-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      at = skipPast(at + 9, "]]>");
    } else if (rest.substr(0, 2) == "<!" || rest.substr(0, 2) == "<?") {
      at = skipPast(at + 2, ">");
    } else if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      at = skipPast(at + 2, ">");
    } else {
      // A start tag: '>' and '=' inside quoted values belong to the values.
      if (++elements > bounds.elements) return "elements";
      char quote = 0;
      bool closed = false;
      for (++at; at < xml.size(); ++at) {
        char c = xml[at];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++attributes > bounds.attributes) return "attributes";
        } else if (c == '>') {
          // Only a '/' directly before the closing '>' marks an empty element; one inside a quoted
          // value has the quote between it and the '>'.
          closed = xml[at - 1] == '/';
          ++at;
          break;
        }
      }
      // With a depth bound of 2, three nested start tags reach 3 and return "depth", while three
      // empty elements in a row leave depth at 0.
      if (!closed && ++depth > bounds.depth) return "depth";
    }
  }
  return nullptr;
}

}  // namespace platform
