/*
 * Turns the news index into a checkable tree of newspapers and deletes from disk what the tree
 * selects. Fill loads the tree, the two setters change its boxes, and both delete methods read it,
 * so they act on what the last Fill loaded. Each of them first takes the ids out of the tree and
 * then hands them to DeleteNewspapers, which does the removal.
 */
#include "reader/core/cachemanager.h"

#include <fmt/printf.h>

#include "common/collection.h"
#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/mapioperate.h"
#include "common/newsindex.h"
#include "platform/codepage.h"
#include "platform/window.h"
#include "reader/core/mainwindow.h"

namespace orvi::reader {

// The limits belong to the smaller unit: 1024 is still shown in bytes, 1536 becomes "1.50 KB". The
// cast to int loses nothing, as the value is at most 1024 there.
std::string FormatCacheSize(uint64_t bytes) {
  if (bytes <= 1024) return fmt::sprintf("%d 字节", static_cast<int>(bytes));
  if (bytes <= 1048576) return fmt::sprintf("%0.2f KB", static_cast<double>(bytes) / 1024);
  return fmt::sprintf("%0.2f MB", static_cast<double>(bytes) / 1048576);
}

int CCacheManager::LoadGroups(std::vector<CacheGroup>* groups) {
  groups->clear();
  std::vector<IndexedNewspaper> items;
  if (ReadNewsIndex(&items) != 0) return -1;
  for (const IndexedNewspaper& paper : items) {
    CacheEntry entry;
    entry.typeId = paper.item.type;
    entry.localId = paper.localId;
    entry.title = platform::CutToUtf16(paper.item.remind, kMaxCacheTitle);
    entry.cacheDir = paper.cache;
    // Looked up afresh for each newspaper, because emplace_back may move the groups and leave an
    // older pointer dangling.
    CacheGroup* group = nullptr;
    for (CacheGroup& g : *groups) {
      if (g.typeId == entry.typeId) group = &g;
    }
    if (!group) {
      group = &groups->emplace_back();
      group->typeId = entry.typeId;
      group->name = entry.title;
    }
    group->entries.push_back(std::move(entry));
  }
  return 0;
}

void CCacheManager::Fill() { LoadGroups(&groups_); }

void CCacheManager::SetGroupChecked(size_t group, bool checked) {
  if (group >= groups_.size()) return;
  groups_[group].checked = checked;
  for (CacheEntry& entry : groups_[group].entries) entry.checked = checked;
}

// Changes this one box; the group's own flag, which DeleteChecked looks at first, stays as it was.
void CCacheManager::SetEntryChecked(size_t group, size_t entry, bool checked) {
  if (group >= groups_.size() || entry >= groups_[group].entries.size()) return;
  groups_[group].entries[entry].checked = checked;
}

void CCacheManager::DeleteNewspapers(const std::vector<int32_t>& localIds) {
  for (int32_t id : localIds) {
    // 0 is not taken as a newspaper id here, just as in OpenNewspaper.
    if (id == 0) continue;
    RemoveNewspaper(id, RemoveResult::kReader);
    CMAPIOperate().OperateSms(id, CMAPIOperate::kDelete);
  }
}

void CCacheManager::DeleteAll() {
  std::vector<int32_t> ids;
  for (const CacheGroup& group : groups_) {
    for (const CacheEntry& entry : group.entries) ids.push_back(entry.localId);
  }
  groups_.clear();
  DeleteNewspapers(ids);
  CCollection::instance().AddOptionData(CCollection::kOptionDeleteNews, CCollection::CurrentTime());
}

void CCacheManager::DeleteChecked() {
  std::vector<int32_t> ids;
  for (auto group = groups_.begin(); group != groups_.end();) {
    if (group->checked) {
      for (const CacheEntry& entry : group->entries) ids.push_back(entry.localId);
      group = groups_.erase(group);
      continue;
    }
    // The predicate also collects the ids, which works because it runs exactly once per entry.
    // With entries 7 and 8 and only 8 checked, 8 is collected and the group stays with 7.
    std::erase_if(group->entries, [&](const CacheEntry& entry) {
      if (entry.checked) ids.push_back(entry.localId);
      return entry.checked;
    });
    ++group;
  }
  DeleteNewspapers(ids);
}

std::string CCacheManager::SizeText() { return FormatCacheSize(GetPathSize(GetInstallDir() + kCacheFolder)); }

bool CCacheManager::OpenNewspaper(int32_t localId) {
  if (localId == 0) return false;
  // The step through uint32_t prevents sign extension: an id of -1 travels as 0xFFFFFFFF, not as
  // 64 set bits.
  platform::PostMessage(kMainWindowClass, WM_OPEN_LOCAL_NEWS, static_cast<uint64_t>(static_cast<uint32_t>(localId)));
  return true;
}

}  // namespace orvi::reader
