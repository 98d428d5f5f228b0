// The cache management dialog without its widgets: the cached newspapers grouped by type as a
// two-level tree with check boxes, the cache's size text, opening a newspaper, and deleting the
// checked ones or all of them (cache tree, index entry, then the notification message).
// Used by the GTK cache dialog and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvi::reader {

// "%d 字节" up to 1024 bytes, "%0.2f KB" up to 1048576, "%0.2f MB" above.
std::string FormatCacheSize(uint64_t bytes);

// Titles are shown cut to this many UTF-16 characters; local ids are kept whole.
inline constexpr size_t kMaxCacheTitle = 30;

struct CacheEntry {
  int32_t typeId = 0;
  int32_t localId = 0;
  std::string title;
  std::string cacheDir;
  bool checked = false;
};
struct CacheGroup {
  int32_t typeId = 0;
  std::string name;  // the title of the group's first newspaper
  std::vector<CacheEntry> entries;
  bool checked = false;
};

class CCacheManager {
 public:
  // Fills the tree from the news index; an unreadable index gives an empty tree.
  void Fill();
  // The index grouped by "typeid" in file order. 0, or -1 when the index cannot be read.
  static int LoadGroups(std::vector<CacheGroup>* groups);

  const std::vector<CacheGroup>& groups() const { return groups_; }
  // A group's box gives all its newspapers the state it takes.
  void SetGroupChecked(size_t group, bool checked);
  void SetEntryChecked(size_t group, size_t entry, bool checked);

  // Every newspaper; records the delete option with the statistics.
  void DeleteAll();
  // A checked group goes whole; otherwise only its checked newspapers.
  void DeleteChecked();
  // The size text of what is left under InstallDir\Cache.
  static std::string SizeText();

  // A tapped newspaper is posted to the main window to be opened; true: the dialog closes.
  static bool OpenNewspaper(int32_t localId);

 private:
  static void DeleteNewspapers(const std::vector<int32_t>& localIds);
  std::vector<CacheGroup> groups_;
};

}  // namespace orvi::reader
