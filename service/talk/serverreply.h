// Loading a server reply held to bounds far above any real one, before TinyXML sees it: the news
// list, the upgrade description. TinyXML recurses per level and grows without limit.
// Used by the reply processing of the poll and by the upgrade manager.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class TiXmlDocument;

namespace orvi {

// Bounds of a news list reply, far above any real one (a few kilobytes, three levels, a dozen
// elements per newspaper, no attributes); a reply beyond one is refused before it is parsed.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr int kMaxReplyDepth = 32;
inline constexpr size_t kMaxReplyElements = 20000;
inline constexpr size_t kMaxReplyAttributes = 1000;

// Loads a server reply held to the bounds above. False when it cannot be read or parsed, or passes
// a bound; *passed then names that bound ("size", "depth", ...), else stays null.
bool LoadBoundedReply(const std::string& path, TiXmlDocument* doc, const char** passed);

// The text LoadBoundedReply gives TinyXML for a reply's bytes: line ends as TinyXML's file loader
// makes them, cut at the first terminator, then terminators enough that the parser cannot step
// past its end (it steps over a whole UTF-8 sequence even where the text ends inside one).
std::string ReplyParserText(std::string_view reply);

}  // namespace orvi
