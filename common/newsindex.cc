// news.xml: load, change and save the whole file under the service mutex.

#include "common/newsindex.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "platform/codepage.h"
#include "platform/devfs.h"

namespace orvi {
namespace {

// The file keeps its texts in the device's ANSI code page.
std::string ToFile(std::string_view text) { return platform::Utf8ToAnsi(text); }
std::string FromFile(const char* text) { return text ? AnsiToWide(text) : std::string(); }

std::string ChildText(const TiXmlElement* item, const char* name) {
  const TiXmlElement* child = item->FirstChildElement(name);
  return child ? FromFile(child->GetText()) : std::string();
}

int IntAttribute(const TiXmlElement* element, const char* name) {
  int value = 0;
  return element->QueryIntAttribute(name, &value) == TIXML_SUCCESS ? value : 0;
}

bool Load(TiXmlDocument* doc) {
  platform::FilePtr file = platform::OpenFile(NewsIndexPath(), "rb");
  return file && doc->LoadFile(file.get()) && doc->FirstChildElement("news");
}

// Written beside the index and renamed over it, so a writer killed mid-way leaves the old file.
void Save(const TiXmlDocument& doc) {
  const std::string path = NewsIndexPath();
  const std::string temp = path + ".tmp";
  bool written = false;
  if (platform::FilePtr file = platform::OpenFile(temp, "wb")) {
    written = doc.SaveFile(file.get()) && std::fflush(file.get()) == 0 && !std::ferror(file.get());
  }
  if (!written || !platform::ReplaceFile(temp, path)) platform::DeleteFile(temp);
}

std::string StripTrailingSeparators(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return std::string(path);
}

bool SamePath(std::string_view a, std::string_view b) {
  const std::string x = StripTrailingSeparators(a), y = StripTrailingSeparators(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    char cx = x[i] == '/' ? '\\' : x[i], cy = y[i] == '/' ? '\\' : y[i];
    if (cx >= 'A' && cx <= 'Z') cx = static_cast<char>(cx - 'A' + 'a');
    if (cy >= 'A' && cy <= 'Z') cy = static_cast<char>(cy - 'A' + 'a');
    if (cx != cy) return false;
  }
  return true;
}

// A newspaper unpacked straight into the Cache folder records that folder as its own; deleting
// it would take every other newspaper along, so such a tree is left in place.
void DeleteNewsCache(const TiXmlElement* item) {
  const TiXmlElement* cache = item->FirstChildElement("cache");
  if (!cache) return;
  const std::string dir = FromFile(cache->GetText());
  if (dir.empty() || dir == "\\") return;
  const std::string install = GetInstallDir();
  if (SamePath(dir, install + kCacheFolder) || SamePath(dir, install) ||
      StripTrailingSeparators(dir).empty()) {
    return;
  }
  DeleteDirectoryTree(dir);
}

TiXmlElement* FirstItem(TiXmlElement* news) { return news->FirstChildElement("item"); }

void AddText(TiXmlElement* item, const char* name, std::string_view text) {
  TiXmlElement child(name);
  child.InsertEndChild(TiXmlText(ToFile(text)));
  item->InsertEndChild(child);
}

}  // namespace

std::string NewsIndexPath() { return GetInstallDir() + "\\" + kNewsIndexName; }

std::string CacheDirFromHomepage(std::string_view homepage) {
  const size_t last = homepage.rfind('\\');
  if (last == std::string_view::npos || last == 0) return kCacheFolder;
  return std::string(homepage.substr(0, last));
}

int CreateIndex() {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  TiXmlElement news("news");
  news.SetAttribute("lastid", 1);
  doc.InsertEndChild(news);
  Save(doc);
  return 0;
}

int AddNewspaper(int32_t localId, const NewsItem& item, std::string_view homepagePath,
                 std::string_view pubCachePath) {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  if (!Load(&doc)) {
    doc.Clear();
    TiXmlElement fresh("news");
    fresh.SetAttribute("lastid", 1);
    doc.InsertEndChild(fresh);
  }
  TiXmlElement* news = doc.FirstChildElement("news");
  news->SetAttribute("lastid", localId);

  TiXmlElement entry("item");
  entry.SetAttribute("localid", localId);
  entry.SetAttribute("typeid", item.type);
  entry.SetAttribute("termid", item.termId);
  AddText(&entry, "remind", item.remind);
  AddText(&entry, "title", item.title);
  AddText(&entry, "zipurl", item.zipUrl);
  AddText(&entry, "url", item.url);
  AddText(&entry, "cache", CacheDirFromHomepage(homepagePath));
  AddText(&entry, "homepage", homepagePath);
  AddText(&entry, "pubcachever", item.pubCacheVer);
  AddText(&entry, "pubcachepath", pubCachePath);
  AddText(&entry, "pubcacheurl", item.pubCacheUrl);
  news->InsertEndChild(entry);
  Save(doc);
  return 0;
}

int TrimIndex() {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  if (!Load(&doc)) return -1;
  TiXmlElement* news = doc.FirstChildElement("news");
  size_t count = 0;
  for (TiXmlElement* i = FirstItem(news); i; i = i->NextSiblingElement("item")) ++count;
  if (count > kNewsIndexKeep) {
    for (size_t n = count - kNewsIndexKeep; n > 0; --n) {
      TiXmlElement* oldest = FirstItem(news);
      DeleteNewsCache(oldest);
      news->RemoveChild(oldest);
    }
    Save(doc);
  }
  return 0;
}

int ReclaimSpace() {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  if (CheckFreeSpace() == 0) return 0;
  TiXmlDocument doc;
  if (!Load(&doc)) return 0;
  TiXmlElement* news = doc.FirstChildElement("news");

  size_t n = 0;
  for (TiXmlElement* i = FirstItem(news); i; i = i->NextSiblingElement("item")) ++n;
  bool lastGone = false;
  for (;;) {
    if (TiXmlElement* oldest = FirstItem(news)) {
      DeleteNewsCache(oldest);
      news->RemoveChild(oldest);
    }
    if (n <= 1) {
      lastGone = true;
      break;
    }
    if (CheckFreeSpace() == 0) break;
    --n;
  }
  Save(doc);
  // The last removal may itself have made room; only a volume still short is a failure.
  return lastGone && CheckFreeSpace() != 0 ? -1 : 0;
}

int RemoveNewspaper(int32_t localId, RemoveResult convention) {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  if (!Load(&doc)) return -1;
  TiXmlElement* news = doc.FirstChildElement("news");
  for (TiXmlElement* i = FirstItem(news); i; i = i->NextSiblingElement("item")) {
    if (IntAttribute(i, "localid") != localId) continue;
    DeleteNewsCache(i);
    news->RemoveChild(i);
    Save(doc);
    return 0;
  }
  return convention == RemoveResult::kFormProvider ? 0 : -1;
}

int ReadNewsIndex(std::vector<IndexedNewspaper>* items, int32_t* lastId) {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  if (!Load(&doc)) return -1;
  const TiXmlElement* news = doc.FirstChildElement("news");
  if (lastId) *lastId = IntAttribute(news, "lastid");
  if (!items) return 0;
  items->clear();
  for (const TiXmlElement* i = news->FirstChildElement("item"); i;
       i = i->NextSiblingElement("item")) {
    IndexedNewspaper paper;
    paper.localId = IntAttribute(i, "localid");
    paper.item.type = IntAttribute(i, "typeid");
    paper.item.termId = IntAttribute(i, "termid");
    paper.item.remind = ChildText(i, "remind");
    paper.item.title = ChildText(i, "title");
    paper.item.zipUrl = ChildText(i, "zipurl");
    paper.item.url = ChildText(i, "url");
    paper.cache = ChildText(i, "cache");
    paper.homepage = ChildText(i, "homepage");
    paper.item.pubCacheVer = ChildText(i, "pubcachever");
    paper.pubCachePath = ChildText(i, "pubcachepath");
    paper.item.pubCacheUrl = ChildText(i, "pubcacheurl");
    items->push_back(std::move(paper));
  }
  return 0;
}

}  // namespace orvi
