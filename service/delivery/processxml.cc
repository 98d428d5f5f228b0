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

// The element's own text, empty when it has none (an empty element still counts as present).
std::string TextOf(const TiXmlElement* element) {
  const char* text = element ? element->GetText() : nullptr;
  return text ? std::string(text) : std::string();
}

const TiXmlElement* Child(const TiXmlNode* parent, const char* name) {
  return parent ? parent->FirstChildElement(name) : nullptr;
}

}  // namespace

int ProcessXml(ReplyState& state, const std::string& path, std::vector<NewsItem>* items, std::string* latestVersion,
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

  std::lock_guard<std::mutex> hold(state.lock_);

  if (const TiXmlElement* b1 = Child(Child(root, "b"), "b1")) {
    state.classIds_ = AnsiToWide(TextOf(b1));
    log.write(kLogTrace, "ProcessSrvNewsXml classid = %s", state.classIds_);
  } else {
    log.write(kLogTrace, "ProcessSrvNewsXml No classid info ");
  }

  if (const TiXmlElement* c1 = Child(Child(root, "c"), "c1")) {
    if (latestVersion) *latestVersion = AnsiToWide(TextOf(c1));
  }

  if (const TiXmlElement* d1 = Child(Child(root, "d"), "d1")) {
    state.clientUid_ = AnsiToWide(TextOf(d1));
    // The next reply hands it out again while none is stored.
    (void)settings::SetUid(state.clientUid_);
    log.write(kLogTrace, "ProcessMsg Set Client UID %s", state.clientUid_);
  }

  if (const TiXmlElement* f = Child(root, "f")) {
    const std::string prefix = AnsiToWide(TextOf(f));
    if (prefix != state.serverPrefix_) {
      state.serverPrefix_ = prefix;
      // The next reply carries it again.
      (void)settings::SetServerPrefix(prefix);
    }
    log.write(kLogTrace, "ProcessMsg Set Server Url Prefix %s", prefix);
  }
  return 0;
}

void ReplyState::SetClassIdList(std::string_view list) {
  std::lock_guard<std::mutex> hold(lock_);
  classIds_.assign(list);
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

void ReplyState::RemoveClassId(std::string_view id) {
  std::lock_guard<std::mutex> hold(lock_);
  EraseClassId(classIds_, id);
}

long ReplyState::SaveClassIdList() const { return SaveClassIdList({}); }

long ReplyState::SaveClassIdList(const std::vector<std::string>& notYet) const {
  std::string list = GetClassIdList();
  for (const std::string& id : notYet) EraseClassId(list, id);
  return settings::SetMsgClass(list);
}

std::string ReplyState::GetClassIdList() const {
  std::lock_guard<std::mutex> hold(lock_);
  return classIds_;
}

std::string ReplyState::GetClientUid() const {
  std::lock_guard<std::mutex> hold(lock_);
  return clientUid_;
}

std::string ReplyState::GetServerUrlPrefix() const {
  std::lock_guard<std::mutex> hold(lock_);
  return serverPrefix_;
}

}  // namespace orvi
