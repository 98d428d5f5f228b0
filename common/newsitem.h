// One newspaper of a news list, as the server's reply announces it.
// Filled by ProcessXml, stored by the news index, consumed by the poll pipeline.
// Texts are UTF-8 inside the programs; the index converts them at its edge.
#pragma once

#include <cstdint>
#include <string>

namespace orvi {

enum : int32_t { kMorningEdition = 0, kEveningEdition = 1 };

struct NewsItem {
  int32_t type = 0;          // typeid: 0 morning, 1 evening, others as the server sends them
  int32_t termId = 0;        // termid: the newspaper's identifier on the server
  std::string remind;        // notification text, also the caption in the cache dialog
  std::string title;
  std::string zipUrl;        // package URL
  std::string url;           // online URL; its file name is the homepage name
  std::string pubCacheVer;   // public cache version, empty when none
  std::string pubCacheUrl;   // public cache package URL

  bool operator==(const NewsItem&) const = default;
};

}  // namespace orvi
