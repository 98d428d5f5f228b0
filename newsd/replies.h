// The bodies of the server's answers: the check reply, the news list (and its error reply),
// the upgrade description, and the class-ID lists the client echoes.
// Used by the server (newsd/server).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace orvi::newsd {

struct NewsListEntry {
  std::string remind;  // a1, UTF-8
  std::string title;   // a2, UTF-8
  std::string zipUrl;  // a3
  std::string url;     // a4
  int type = 0;        // a5
  int term = 0;        // a6
  std::string publicVersion;  // a7
  std::string publicUrl;      // a8
};

struct NewsList {
  std::vector<NewsListEntry> entries;  // root/a, in delivery order
  std::string classIds;       // root/b/b1; no b when empty
  std::string latestVersion;  // root/c/c1; no c when empty
  std::string uid;            // root/d/d1; no d when empty
  std::string prefix;         // root/f; no f when empty
};

// "1,<period>" when there is something new, else "0,<period>".
std::string CheckReply(bool newContent, int periodMinutes);

// The news list as an XML document. Every entry carries all eight children, empty ones
// included: a client keeps the previous entry's value for a child that is missing.
std::string BuildNewsList(const NewsList& list);

// root/error/value.
std::string BuildErrorReply(const std::string& code);

struct UpgradeOffer {
  bool offered = false;
  int type = 0;
  std::string remind;
  long long size = 0;
  std::string url;
  std::string version;
};

// root/update with a..f; "a" is "0" and nothing else follows when nothing is offered.
std::string BuildUpgradeDescription(const UpgradeOffer& offer);

// The IDs of a class-ID list ("12,34,,56"): empty parts and IDs that are not letters, digits,
// ".", "_" or "-" are dropped.
std::set<std::string> ParseClassIds(const std::string& list);

}  // namespace orvi::newsd
