#include "service/talk/serverreply.h"

#include <tinyxml.h>

#include "common/fileutil.h"
#include "platform/xmlbounds.h"

namespace orvi {
namespace {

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
  *passed = tooLarge ? "size" : read ? platform::PassedXmlBound(data, {kMaxReplyDepth, kMaxReplyElements, kMaxReplyAttributes}) : nullptr;
  if (*passed || !read || data.empty()) return false;
  const std::string text = ReplyParserText(data);
  doc->Clear();
  doc->Parse(text.c_str());
  return !doc->Error();
}

}  // namespace orvi
