#include "service/talk/serverreply.h"

#include <tinyxml.h>

#include "common/fileutil.h"

namespace orvi {
namespace {

// The first bound `xml` passes, or null. The scan skips what TinyXML skips (comments, CDATA,
// declarations and the like) and never more, so it counts at least what TinyXML would build.
const char* PassedBound(std::string_view xml) {
  int depth = 0;
  size_t elements = 0, attributes = 0;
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
      if (++elements > kMaxReplyElements) return "elements";
      char quote = 0;
      bool closed = false;
      for (++at; at < xml.size(); ++at) {
        char c = xml[at];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++attributes > kMaxReplyAttributes) return "attributes";
        } else if (c == '>') {
          closed = xml[at - 1] == '/';
          ++at;
          break;
        }
      }
      if (!closed && ++depth > kMaxReplyDepth) return "depth";
    }
  }
  return nullptr;
}

// A UTF-8 step is four bytes at most: from the text's last byte it lands three past its end, on
// a terminator still (with room to spare), never on what follows the text in memory.
constexpr size_t kParserPadding = 8;

}  // namespace

std::string ReplyParserText(std::string_view reply) {
  // The bytes stay as they are, not checked as UTF-8: the URLs come in the ANSI code page.
  reply = reply.substr(0, reply.find('\0'));
  std::string text;
  text.reserve(reply.size() + kParserPadding);
  for (size_t at = 0; at < reply.size(); ++at) {
    if (reply[at] != '\r') {
      text += reply[at];
    } else {
      text += '\n';
      if (at + 1 < reply.size() && reply[at + 1] == '\n') ++at;
    }
  }
  text.append(kParserPadding, '\0');
  return text;
}

bool LoadBoundedReply(const std::string& path, TiXmlDocument* doc, const char** passed) {
  // Bounded before parsing: TinyXML recurses per level and grows without limit.
  std::string data;
  bool tooLarge = false;
  bool read = ReadFileBounded(path, kMaxReplyBytes, &data, &tooLarge);
  *passed = tooLarge ? "size" : read ? PassedBound(data) : nullptr;
  if (*passed || !read || data.empty()) return false;
  const std::string text = ReplyParserText(data);
  doc->Clear();
  doc->Parse(text.c_str());
  return !doc->Error();
}

}  // namespace orvi
