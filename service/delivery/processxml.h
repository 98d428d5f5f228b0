// Reading the news server's list reply ("msg.xml"): the error reply, one NewsItem per newspaper
// entry, and the values the server pushes with the list (class-ID list, newest client version,
// client UID, server URL prefix). Used by the poll pipeline on the service worker thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/newsitem.h"
#include "service/talk/serverreply.h"

namespace orvi {

// What the server pushes with its lists, kept for one service start (empty at its beginning): the
// class-ID list (comma-separated), echoed back to the server with the next list request once
// saved, the client UID and the server URL prefix. The poll's state holds it.
class ReplyState {
 public:
  void SetClassIdList(std::string_view list);
  // Removes every occurrence of the ID text, then collapses the doubled commas left behind.
  void RemoveClassId(std::string_view id);
  // Writes the list as `msgclass` (cut to 259 characters). The registry's result, 0 on success.
  long SaveClassIdList() const;
  // The same without the IDs of `notYet` (removed as RemoveClassId does, from the written text
  // only): saved after each newspaper of a run, the server hears of those that arrived, never of
  // those still to come should the run be cut short.
  long SaveClassIdList(const std::vector<std::string>& notYet) const;
  std::string GetClassIdList() const;
  // The client UID and server URL prefix the last replies set.
  std::string GetClientUid() const;
  std::string GetServerUrlPrefix() const;

 private:
  friend int ProcessXml(ReplyState& state, const std::string& path, std::vector<NewsItem>* items,
                        std::string* latestVersion, bool acceptMorning, bool acceptEvening);
  // Worker-thread state in the product; the lock only keeps a stray reader honest.
  mutable std::mutex lock_;
  std::string classIds_;
  std::string clientUid_;
  std::string serverPrefix_;
};

// -1: the file cannot be loaded or parsed, or passes a bound above; 1: an error reply (nothing else read, nothing changed);
// 0: processed, the pushed values kept in `state`. *items holds the accepted entries in file order
// (emptied first); *latestVersion is set only when the reply names one. Entries missing a field keep
// the previous entry's value.
int ProcessXml(ReplyState& state, const std::string& path, std::vector<NewsItem>* items, std::string* latestVersion,
               bool acceptMorning, bool acceptEvening);

}  // namespace orvi
