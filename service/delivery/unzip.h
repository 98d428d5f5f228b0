// Unpacking newspaper packages (ZIP, read with minizip and inflated by zlib): an entry list by index,
// entry names made safe and decoded as UTF-8, files written with their attributes and times.
// Used by the poll pipeline: newspapers into the Cache folder, public caches into a newspaper's tree.
//
// No entry is ever written outside the base directory: names are made safe by the four rules
// below, names that would still climb are refused, and the resolved host directory of every file
// must lie inside the resolved base. Entries a Unix host marks as symbolic links are written as
// plain files holding the link text; an existing link at the target is never followed.
//
// Extraction keeps the news index's reserve (4 MiB) free on the volume: an entry whose declared
// size would take the free space below it is not written and counts as failed. Only an entry that
// was written in full can be the homepage; a newspaper whose page failed gets none.
//
// Several names containing the homepage name (packages should hold one start page): a file whose
// name part equals the homepage name beats one that only contains it, then the fewest folder
// levels win, then the earliest entry. Directory entries never count. So an empty homepage name
// picks the shallowest first file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devfs.h"

namespace orvi {

inline constexpr size_t kPackageBufferSize = 16384;
inline constexpr size_t kMaxEntryNameUnits = 259;  // UTF-16 characters

struct PackageEntry {
  int32_t index = -1;  // for the query with -1: the number of entries
  std::string name;    // decoded as UTF-8 and made safe; empty for the count or an unreadable entry
  uint32_t attributes = 0;
  platform::FileTime accessTime, creationTime, writeTime;  // UTC
  int32_t compressedSize = 0, uncompressedSize = 0;
  bool valid = false;  // false when the entry could not be read from the package
};

class Package;
struct PackageCloser {
  void operator()(Package* package) const;
};
using PackageHandle = std::unique_ptr<Package, PackageCloser>;

// Opens a ZIP file (device path); null when it cannot be opened or is not a ZIP.
PackageHandle OpenPackage(std::string_view path);
// Stores the base directory (device path), adding a backslash unless it ends in "\" or "/".
void SetPackageBaseDir(Package* package, std::string_view dir);
// -1: the count (name empty, attributes and times 0). 0..count-1: that entry. A null package has
// no entries. The same index twice answers from the last description.
const PackageEntry& GetPackageEntry(Package* package, int32_t index);
// Writes the entry below the base directory under `name`. 0 on success, -1 on failure (a partly
// written file stays).
int ExtractPackageEntry(Package* package, int32_t index, std::string_view name);
void ClosePackage(PackageHandle& package);

// Unpacks a newspaper package into InstallDir\Cache and returns the full device path of its start
// page (backslashes only), or an empty text when no entry names it. `made`, when given, receives
// every file and folder the call created (device paths, in the order made), so that a package
// refused afterwards can be taken out again without touching what was there before it.
std::string UnzipNewsPackage(std::string_view packagePath, std::string_view homepageName,
                             std::vector<std::string>* made = nullptr);
// Deletes what an unpacking made, newest first, read-only files included.
void RemoveUnpacked(const std::vector<std::string>& made);
// Unpacks every entry below `directory`. -1 when the package is missing or the directory cannot
// be made; otherwise 0 (also for a package that cannot be read).
int UnzipToDirectory(std::string_view directory, std::string_view packagePath);

// A character the ANSI code page cannot hold (it would reach news.xml as "?", naming no file the
// reader could open) becomes "_u" and its code point in upper-case hexadecimal, at least four
// digits ("한" -> "_uD55C", "😀" -> "_u1F600"). Entry names on disk, the homepage name looked for
// and so the index all carry that form, which every ANSI code page holds as it is.
std::string InAnsiCodePage(std::string_view utf8, uint32_t codePage);

// The name rules alone: drive, leading separator, "..\" sequences, leading "../", and "." or
// empty folder parts, applied until none applies. Exposed for tests and the fuzzer.
std::string MakeSafeEntryName(std::string_view name);

}  // namespace orvi
