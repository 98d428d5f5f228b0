// The news list reply: entries into NewsItems, and the values the server pushes with the list.

#include "service/delivery/processxml.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"

namespace orvi {
namespace {

// Worker-thread state in the product; the lock only keeps a stray reader honest.
struct ReplyState {
  std::mutex lock;
  std::string classIds;
  std::string clientUid;
  std::string serverPrefix;
};

ReplyState& State() {
  static ReplyState state;
  return state;
}

// The element's own text, empty when it has none (an empty element still counts as present).
std::string TextOf(const TiXmlElement* element) {
  const char* text = element ? element->GetText() : nullptr;
  return text ? std::string(text) : std::string();
}

const TiXmlElement* Child(const TiXmlNode* parent, const char* name) {
  return parent ? parent->FirstChildElement(name) : nullptr;
}

}  // namespace

int ProcessXml(const std::string& path, std::vector<NewsItem>* items, std::string* latestVersion,
               bool acceptMorning, bool acceptEvening) {
  Logger& log = Logger::instance();
  if (items) items->clear();

  TiXmlDocument doc;
  const char* passed = nullptr;
  bool loaded = LoadBoundedReply(path, &doc, &passed);
  if (passed) {
    log.write(kLogError, "ProcessSrvNewsXml xml refused,%s beyond its bound,path = %s", passed, path);
    return -1;
  }
  // A well-formed document without the "root" element is no reply either.
  const TiXmlElement* root = loaded ? doc.FirstChildElement("root") : nullptr;
  if (!root) {
    log.write(kLogError, "ProcessSrvNewsXml load xml failed,path = %s", path);
    return -1;
  }

  if (const TiXmlElement* error = Child(root, "error")) {
    if (const TiXmlElement* value = Child(error, "value")) {
      log.write(kLogError, "ProcessXml : Server error,return code = %s", AnsiToWide(TextOf(value)));
    } else {
      log.write(kLogError, "ProcessXml : Server error without error code");
    }
    return 1;
  }

  // One record reused from entry to entry: an entry that leaves a field out inherits it.
  NewsItem working;
  for (const TiXmlElement* entry = Child(root, "a"); entry; entry = entry->NextSiblingElement("a")) {
    if (const TiXmlElement* a5 = Child(entry, "a5")) {
      working.type = std::atoi(TextOf(a5).c_str());
      if (working.type == kMorningEdition && !acceptMorning) {
        log.write(kLogTrace, "ProcessXml : Skip moring news ... ");
        continue;
      }
      if (working.type == kEveningEdition && !acceptEvening) {
        log.write(kLogTrace, "ProcessXml : Skip evening news ... ");
        continue;
      }
    }
    if (const TiXmlElement* e = Child(entry, "a6")) working.termId = std::atoi(TextOf(e).c_str());
    if (const TiXmlElement* e = Child(entry, "a1")) working.remind = Utf8ThroughAnsi(TextOf(e));
    if (const TiXmlElement* e = Child(entry, "a2")) working.title = Utf8ThroughAnsi(TextOf(e));
    if (const TiXmlElement* e = Child(entry, "a3")) working.zipUrl = AnsiToWide(TextOf(e));
    if (const TiXmlElement* e = Child(entry, "a4")) working.url = AnsiToWide(TextOf(e));
    if (const TiXmlElement* e = Child(entry, "a7")) working.pubCacheVer = AnsiToWide(TextOf(e));
    if (const TiXmlElement* e = Child(entry, "a8")) working.pubCacheUrl = AnsiToWide(TextOf(e));
    if (items) items->push_back(working);
  }

  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);

  if (const TiXmlElement* b1 = Child(Child(root, "b"), "b1")) {
    state.classIds = AnsiToWide(TextOf(b1));
    log.write(kLogTrace, "ProcessSrvNewsXml classid = %s", state.classIds);
  } else {
    log.write(kLogTrace, "ProcessSrvNewsXml No classid info ");
  }

  if (const TiXmlElement* c1 = Child(Child(root, "c"), "c1")) {
    if (latestVersion) *latestVersion = AnsiToWide(TextOf(c1));
  }

  if (const TiXmlElement* d1 = Child(Child(root, "d"), "d1")) {
    state.clientUid = AnsiToWide(TextOf(d1));
    settings::SetUid(state.clientUid);
    log.write(kLogTrace, "ProcessMsg Set Client UID %s", state.clientUid);
  }

  if (const TiXmlElement* f = Child(root, "f")) {
    const std::string prefix = AnsiToWide(TextOf(f));
    if (prefix != state.serverPrefix) {
      state.serverPrefix = prefix;
      settings::SetServerPrefix(prefix);
    }
    log.write(kLogTrace, "ProcessMsg Set Server Url Prefix %s", prefix);
  }
  return 0;
}

void SetClassIdList(std::string_view list) {
  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.classIds.assign(list);
}

namespace {

void EraseClassId(std::string& list, std::string_view id) {
  // Every text contains the empty one; searching for it would never end.
  if (!id.empty()) {
    for (size_t at = list.find(id); at != std::string::npos; at = list.find(id, at)) {
      list.erase(at, id.size());
    }
  }
  // Until none is left: an ID listed twice leaves ",,," behind, which one pass would keep as ",,".
  for (size_t at = list.find(",,"); at != std::string::npos; at = list.find(",,", at)) {
    list.erase(at, 1);
  }
}

}  // namespace

void RemoveClassId(std::string_view id) {
  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  EraseClassId(state.classIds, id);
}

long SaveClassIdList() { return SaveClassIdList({}); }

long SaveClassIdList(const std::vector<std::string>& notYet) {
  ReplyState& state = State();
  std::string list;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    list = state.classIds;
  }
  for (const std::string& id : notYet) EraseClassId(list, id);
  return settings::SetMsgClass(list);
}

std::string GetClassIdList() {
  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.classIds;
}

std::string GetClientUid() {
  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.clientUid;
}

std::string GetServerUrlPrefix() {
  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.serverPrefix;
}

void ResetServerReplyState() {
  ReplyState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.classIds.clear();
  state.clientUid.clear();
  state.serverPrefix.clear();
}

}  // namespace orvi
