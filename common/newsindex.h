// The news index "news.xml" in the install directory: one item per unpacked newspaper, oldest first.
// Every operation is one load-change-save under the service mutex. Written by the service (add, trim,
// reclaim); read by the reader; items removed by the reader's cache dialog and the form provider.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/newsitem.h"

// Saves write "news.xml.tmp" beside the index and rename it over the old file, so a process
// killed in the middle of a save leaves the previous index, never a truncated one.
// A cache text that names no tree of its own (empty, or resolving, links and "." / ".." applied,
// to the Cache folder or a folder above it) is never deleted with its item: that would take the
// other newspapers along. Below a tree inside the Cache folder read-only is cleared before the
// deletion, so a package's read-only files cannot pin it; other trees keep the read-only rule.
// When the service mutex cannot be created or opened at all, every operation answers -1 and
// leaves the file alone rather than change it unguarded.

namespace orvi {

inline constexpr char kNewsIndexName[] = "news.xml";
inline constexpr size_t kNewsIndexKeep = 4;

// InstallDir + "\" + "news.xml".
std::string NewsIndexPath();

// The newspaper's cache directory as the index records it: the homepage path up to its last
// backslash, or "\Cache" when there is no backslash after the first character.
std::string CacheDirFromHomepage(std::string_view homepage);

// A new index holding only <news lastid="1"/>, replacing any file there. 0; -1 when it could not
// be written.
[[nodiscard]] int CreateIndex();
// Appends one item and sets lastid (a missing or corrupt file is started anew). 0; -1 when the
// service mutex cannot be had or the index could not be written (it then holds what it held).
[[nodiscard]] int AddNewspaper(int32_t localId, const NewsItem& item, std::string_view homepagePath,
                               std::string_view pubCachePath);
// Keeps the four newest items, deleting the cache trees of the others and their notification
// messages in the SMS inbox. -1 when the file does not load or cannot be written.
int TrimIndex();
// Removes the oldest items (their trees and notification messages too) while the install volume
// has less than 4 MiB free. 0 when space is enough (or the file does not load); -1 when it is
// still short after the last item went (the space is measured again after that last removal), or
// when the index could not be written.
[[nodiscard]] int ReclaimSpace();

// Whose rule RemoveNewspaper answers by: the reader hears whether an item went (0 / -1); the form
// provider only whether the file loaded (0 found or not, -1 unreadable).
enum class RemoveResult { kReader, kFormProvider };
// Deletes the cache tree of the first item with that localid and the item itself. The file is
// rewritten only when an item was removed; -1 when that write fails.
int RemoveNewspaper(int32_t localId, RemoveResult convention = RemoveResult::kReader);

// One item as stored, texts back in UTF-8.
struct IndexedNewspaper {
  int32_t localId = 0;
  NewsItem item;             // type, termId, remind, title, zipUrl, url, pubCacheVer, pubCacheUrl
  std::string cache;         // cache directory
  std::string homepage;      // start page path
  std::string pubCachePath;  // public cache package, empty when none
};
// Reads the whole index under the service mutex. -1 when the file does not load; *lastId may be null.
[[nodiscard]] int ReadNewsIndex(std::vector<IndexedNewspaper>* items, int32_t* lastId = nullptr);

}  // namespace orvi
