// news.xml: load, change and save the whole file under the service mutex.

#include "common/newsindex.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/mapioperate.h"
#include "platform/codepage.h"
#include "platform/devfs.h"

namespace orvi {
namespace {

// The file keeps its texts in the device's ANSI code page, read once per operation: each read
// is a registry access, and an item has nine texts.
std::string ToFile(std::string_view text, uint32_t codePage) { return platform::Utf8ToAnsi(text, codePage); }
std::string FromFile(const char* text, uint32_t codePage) {
  return text && *text ? platform::AnsiToUtf8(text, codePage) : std::string();
}

std::string ChildText(const TiXmlElement* item, const char* name, uint32_t codePage) {
  const TiXmlElement* child = item->FirstChildElement(name);
  return child ? FromFile(child->GetText(), codePage) : std::string();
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
// False when the index still holds what it held before (a full volume, a folder gone).
[[nodiscard]] bool Save(const TiXmlDocument& doc) {
  const std::string path = NewsIndexPath();
  const std::string temp = path + ".tmp";
  bool written = false;
  if (platform::FilePtr file = platform::OpenFile(temp, "wb")) {
    written = doc.SaveFile(file.get()) && std::fflush(file.get()) == 0 && !std::ferror(file.get());
  }
  if (written && platform::ReplaceFile(temp, path)) return true;
  platform::DeleteFile(temp);
  return false;
}

// Packages may mark files read-only, and extraction honours that; left so, they would pin the
// newspaper's tree, and its space, for good. Links are not descended nor changed: what they name
// is not this newspaper's.
void ClearReadOnlyBelow(const std::string& dir) {
  std::vector<platform::FindData> entries;
  if (!platform::ListDirectory(dir, &entries)) return;
  for (const platform::FindData& entry : entries) {
    // A host name holding a separator would be read as another path.
    if (entry.name.find_first_of("\\/") != std::string::npos) continue;
    const std::string path = dir + "\\" + entry.name;
    if (platform::IsLink(path)) continue;
    if (entry.attributes & platform::kAttrReadOnly) {
      platform::SetFileAttributes(path, entry.attributes & ~platform::kAttrReadOnly);
    }
    if (entry.attributes & platform::kAttrDirectory) ClearReadOnlyBelow(path);
  }
}

// A cache text that resolves to the Cache folder or above it ("Cache\.", "Cache\0105\..", the
// install folder, "\") holds every other newspaper too: such a tree is left in place.
void DeleteNewsCache(const TiXmlElement* item, uint32_t codePage) {
  const TiXmlElement* cache = item->FirstChildElement("cache");
  if (!cache) return;
  const std::string dir = FromFile(cache->GetText(), codePage);
  if (dir.empty() || dir == "\\") return;
  const bool link = platform::IsLink(dir);
  if (!link && platform::GetFileAttributes(dir) == platform::kInvalidAttributes) return;
  // The install folder stands in for a Cache folder not made yet.
  const std::string installDir = GetInstallDir();
  const std::string cacheFolder = installDir + kCacheFolder;
  if (platform::IsWithin(dir, cacheFolder) || platform::IsWithin(dir, installDir)) return;
  // Only a tree inside the Cache folder is the newspaper's own; elsewhere read-only files stay.
  // A cache text that is itself a link names another tree: only the link goes.
  if (!link && platform::IsWithin(cacheFolder, dir)) {
    const uint32_t attributes = platform::GetFileAttributes(dir);
    if (attributes != platform::kInvalidAttributes && (attributes & platform::kAttrReadOnly)) {
      platform::SetFileAttributes(dir, attributes & ~platform::kAttrReadOnly);
    }
    ClearReadOnlyBelow(dir);
  }
  DeleteDirectoryTree(dir);
}

TiXmlElement* FirstItem(TiXmlElement* news) { return news->FirstChildElement("item"); }

// Takes the oldest item out with its tree, remembering its id for DeleteNotifications.
void RemoveOldest(TiXmlElement* news, uint32_t codePage, std::vector<int32_t>* removed) {
  TiXmlElement* oldest = FirstItem(news);
  if (!oldest) return;
  removed->push_back(IntAttribute(oldest, "localid"));
  DeleteNewsCache(oldest, codePage);
  news->RemoveChild(oldest);
}

// A newspaper gone from the index takes its inbox message along, as a deleted message takes its
// newspaper: left, the message would open a newspaper that is no more. Run after the service
// mutex is released, since a form provider hears of the deletion and takes that mutex itself.
void DeleteNotifications(const std::vector<int32_t>& removed) {
  if (removed.empty()) return;
  CMAPIOperate store;
  for (int32_t id : removed) store.OperateSms(id, CMAPIOperate::kDelete);
}

void AddText(TiXmlElement* item, const char* name, std::string_view text, uint32_t codePage) {
  TiXmlElement child(name);
  child.InsertEndChild(TiXmlText(ToFile(text, codePage)));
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
  return Save(doc) ? 0 : -1;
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

  const uint32_t codePage = platform::GetAnsiCodePage();
  TiXmlElement entry("item");
  entry.SetAttribute("localid", localId);
  entry.SetAttribute("typeid", item.type);
  entry.SetAttribute("termid", item.termId);
  AddText(&entry, "remind", item.remind, codePage);
  AddText(&entry, "title", item.title, codePage);
  AddText(&entry, "zipurl", item.zipUrl, codePage);
  AddText(&entry, "url", item.url, codePage);
  AddText(&entry, "cache", CacheDirFromHomepage(homepagePath), codePage);
  AddText(&entry, "homepage", homepagePath, codePage);
  AddText(&entry, "pubcachever", item.pubCacheVer, codePage);
  AddText(&entry, "pubcachepath", pubCachePath, codePage);
  AddText(&entry, "pubcacheurl", item.pubCacheUrl, codePage);
  news->InsertEndChild(entry);
  // Unstored, the newspaper is not delivered: the reader could never find it.
  return Save(doc) ? 0 : -1;
}

namespace {

int TrimLocked(std::vector<int32_t>* removed) {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  if (!Load(&doc)) return -1;
  TiXmlElement* news = doc.FirstChildElement("news");
  size_t count = 0;
  for (TiXmlElement* i = FirstItem(news); i; i = i->NextSiblingElement("item")) ++count;
  if (count > kNewsIndexKeep) {
    const uint32_t codePage = platform::GetAnsiCodePage();
    for (size_t n = count - kNewsIndexKeep; n > 0; --n) RemoveOldest(news, codePage, removed);
    if (!Save(doc)) return -1;
  }
  return 0;
}

int ReclaimLocked(std::vector<int32_t>* removed) {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  if (CheckFreeSpace() == 0) return 0;
  TiXmlDocument doc;
  if (!Load(&doc)) return 0;
  TiXmlElement* news = doc.FirstChildElement("news");

  size_t n = 0;
  for (TiXmlElement* i = FirstItem(news); i; i = i->NextSiblingElement("item")) ++n;
  const uint32_t codePage = platform::GetAnsiCodePage();
  bool lastGone = false;
  for (;;) {
    RemoveOldest(news, codePage, removed);
    if (n <= 1) {
      lastGone = true;
      break;
    }
    if (CheckFreeSpace() == 0) break;
    --n;
  }
  const bool saved = Save(doc);
  // The last removal may itself have made room; only a volume still short is a failure.
  return !saved || (lastGone && CheckFreeSpace() != 0) ? -1 : 0;
}

}  // namespace

int TrimIndex() {
  std::vector<int32_t> removed;
  const int result = TrimLocked(&removed);
  DeleteNotifications(removed);
  return result;
}

int ReclaimSpace() {
  std::vector<int32_t> removed;
  const int result = ReclaimLocked(&removed);
  DeleteNotifications(removed);
  return result;
}

int RemoveNewspaper(int32_t localId, RemoveResult convention) {
  ServiceMutexGuard hold;
  if (!hold.available()) return -1;
  TiXmlDocument doc;
  if (!Load(&doc)) return -1;
  TiXmlElement* news = doc.FirstChildElement("news");
  for (TiXmlElement* i = FirstItem(news); i; i = i->NextSiblingElement("item")) {
    if (IntAttribute(i, "localid") != localId) continue;
    DeleteNewsCache(i, platform::GetAnsiCodePage());
    news->RemoveChild(i);
    return Save(doc) ? 0 : -1;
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
  const uint32_t codePage = platform::GetAnsiCodePage();
  for (const TiXmlElement* i = news->FirstChildElement("item"); i;
       i = i->NextSiblingElement("item")) {
    IndexedNewspaper paper;
    paper.localId = IntAttribute(i, "localid");
    paper.item.type = IntAttribute(i, "typeid");
    paper.item.termId = IntAttribute(i, "termid");
    paper.item.remind = ChildText(i, "remind", codePage);
    paper.item.title = ChildText(i, "title", codePage);
    paper.item.zipUrl = ChildText(i, "zipurl", codePage);
    paper.item.url = ChildText(i, "url", codePage);
    paper.cache = ChildText(i, "cache", codePage);
    paper.homepage = ChildText(i, "homepage", codePage);
    paper.item.pubCacheVer = ChildText(i, "pubcachever", codePage);
    paper.pubCachePath = ChildText(i, "pubcachepath", codePage);
    paper.item.pubCacheUrl = ChildText(i, "pubcacheurl", codePage);
    items->push_back(std::move(paper));
  }
  return 0;
}

}  // namespace orvi
