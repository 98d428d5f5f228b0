// The content directory the server delivers from, and the packages built from it.
//   <content>/<folder>/edition.txt   one edition of one newspaper, its pages beside it
//   <content>/public/<version>/      a shared public cache, packed as <version>.zip
//   <content>/upgrade/upgrade.txt    the offered client version, and one .cab file beside it
// Used by the server (newsd/server) and the program's start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvi::newsd {

struct Edition {
  std::string folder;   // the folder name: the top directory of the package's entries
  std::string id;       // class ID: the package is <id>.zip
  int type = 0;         // 0 morning, 1 evening
  int term = 0;         // the newspaper's number on the server
  std::string title;    // UTF-8
  std::string remind;   // UTF-8, the notification text
  std::string home;     // home page, relative to the folder ("0105/index.htm")
  std::string publicVersion;  // empty when the edition has no public cache
  std::string dir;      // host path of the folder
  std::vector<std::string> files;  // relative paths of the pages, sorted
  std::string package;  // host path of the built package
};

struct Upgrade {
  std::string version;
  int type = 1;         // 3: forced
  std::string remind;   // UTF-8
  std::string cabName;
  std::string cabPath;
  uint64_t size = 0;
  std::string signature;  // Ed25519 of "OrviNews\n<version>\n<sha256 hex>\n", served as <cabName>.sig; empty: unsigned
};

struct Content {
  std::string dir;
  std::vector<Edition> editions;                   // morning editions first, then by folder
  std::map<std::string, std::string> publicDirs;   // version -> host folder
  std::map<std::string, std::string> publicPackages;  // version -> host path of the package
  std::optional<Upgrade> upgrade;
  const Edition* FindEdition(const std::string& folder) const;
  const Edition* FindById(const std::string& id) const;
};

// Names the server puts into URLs and package entries: letters, digits, ".", "_", "-", not
// starting with ".".
bool IsSafeName(const std::string& name);

// A relative path of safe-looking components: no empty, "." or ".." component, no backslash,
// no control character. Non-ASCII UTF-8 is allowed (page names may be Chinese).
bool IsSafeRelativePath(const std::string& path);

// Reads the content directory. A folder whose edition.txt is incomplete is skipped with a
// warning; false with *error only when the directory itself cannot be read.
bool LoadContent(const std::string& dir, Content* content, std::vector<std::string>* warnings,
                 std::string* error);

// Builds every edition's package and every public cache package into packageDir. With
// `keepCurrent`, a package newer than every file it is made of is kept as it is: servers that
// share the folder build each package once.
bool BuildPackages(Content* content, const std::string& packageDir, std::string* error,
                   bool keepCurrent = false);

}  // namespace orvi::newsd
