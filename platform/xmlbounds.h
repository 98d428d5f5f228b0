// The bounds of an XML text from outside, counted before TinyXML (which recurses per level and
// grows without limit) sees it. Used by the service for the server's replies and by the installer
// for a package's manifest.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

struct XmlBounds {
  size_t depth;
  size_t elements;
  size_t attributes;
};

// The first bound `xml` passes ("depth", "elements" or "attributes"), or null. The scan skips what
// TinyXML skips (comments, CDATA, declarations and the like) and never more, and a start tag's
// quoted values are its own, so a "</" inside either closes nothing: it counts at least what
// TinyXML would build.
const char* PassedXmlBound(std::string_view xml, const XmlBounds& bounds);

}  // namespace platform
