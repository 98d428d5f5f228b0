/*
 * Replaces the browser entries in the registry for the reader's lifetime and puts the old values
 * back afterwards. Switch first undoes a leftover switch, then reads the current values, saves
 * them in memory and in the registry, and only then overwrites them. Restore works from the copy
 * in memory; the registry copy serves the next start if Restore never ran.
 */
#include "reader/core/defaultbrowser.h"

#include <fmt/format.h>

#include "common/logger.h"
#include "platform/codepage.h"

namespace orvi::reader {
namespace {

using platform::RegKey;

// The same limit as for reading, 4096 / 2 - 1 = 2047, so a value cut by ReadEntry is not cut again
// when written back.
constexpr size_t kMaxEntryUnits = 2047;
constexpr size_t kReadBufferBytes = 4096;  // the value buffer holds 2047 characters and the zero

// A missing key and a missing value both give false with empty text; the result is what tells them
// from a value that exists but is empty.
bool ReadEntry(const BrowserEntry& entry, std::string* text) {
  text->clear();
  RegKey key;
  if (RegKey::Open(entry.root, entry.key, &key) != 0) return false;
  if (key.QueryString(entry.value, text) != 0) {
    text->clear();
    return false;
  }
  *text = platform::CutToUtf16(*text, kReadBufferBytes / 2 - 1);
  return true;
}

// The key is never created: a phone without it has nothing to switch there.
void WriteEntry(const BrowserEntry& entry, const std::string& text, bool present) {
  RegKey key;
  if (RegKey::Open(entry.root, entry.key, &key) != 0) return;
  if (present) {
    (void)key.SetString(entry.value, platform::CutToUtf16(text, kMaxEntryUnits));  // best effort, as the delete
  } else {
    key.DeleteValue(entry.value);
  }
}

// The number is the position in kBrowserEntries, as in "Had3", so reordering that array would put
// values saved earlier into the wrong entries.
std::string SavedName(const char* what, size_t i) { return fmt::format("{}{}", what, i); }

}  // namespace

CDefaultBrowser& CDefaultBrowser::instance() {
  static CDefaultBrowser browser;
  return browser;
}

void CDefaultBrowser::WriteBack(const std::array<Remembered, 5>& values) {
  for (size_t i = 0; i < kBrowserEntries.size(); ++i) {
    WriteEntry(kBrowserEntries[i], values[i].text, values[i].present);
  }
}

void CDefaultBrowser::Switch(bool readerRunning) {
  Logger& log = Logger::instance();
  RegKey saved;
  if (!readerRunning && RegKey::Open(platform::RootKey::kCurrentUser, kSavedBrowserKey, &saved) == 0) {
    // The last reader ended without its exit sequence: its switch is still in place.
    std::array<Remembered, 5> leftover;
    for (size_t i = 0; i < leftover.size(); ++i) {
      leftover[i].present = saved.QueryDwordOr(SavedName("Had", i), 0) != 0;
      leftover[i].text = saved.QueryStringOr(SavedName("Entry", i), "");
    }
    saved.Close();
    WriteBack(leftover);
    // Deleted only after the write-back, so if the process dies in between, the next start still
    // finds the values and repeats it.
    platform::RegDeleteTree(platform::RootKey::kCurrentUser, kSavedBrowserKey);
    log.write(kLogTrace, "Restore DftBrowser.");
  }

  std::array<Remembered, 5> current;
  bool allSet = true;
  for (size_t i = 0; i < kBrowserEntries.size(); ++i) {
    current[i].present = ReadEntry(kBrowserEntries[i], &current[i].text);
    if (current[i].text != kBrowserEntries[i].setting) allSet = false;
  }
  // Nothing to replace: switched_ stays false and Restore will do nothing. An absent entry reads
  // as empty text, which equals none of the settings, so it leads to a switch.
  if (allSet) return;

  remembered_ = current;
  // With another reader running, the saved key holds that reader's originals and must not be
  // overwritten; this process then relies on remembered_ alone.
  if (!readerRunning) {
    RegKey keep;
    if (RegKey::Create(platform::RootKey::kCurrentUser, kSavedBrowserKey, &keep) == 0) {
      for (size_t i = 0; i < current.size(); ++i) {
        // Unsaved, a crash leaves the switch in place; the exit sequence still restores it.
        (void)keep.SetString(SavedName("Entry", i), current[i].text);
        (void)keep.SetDword(SavedName("Had", i), current[i].present ? 1 : 0);
      }
    }
  }
  // Comes after saving, so a crash partway through these writes can still be undone.
  for (const BrowserEntry& entry : kBrowserEntries) WriteEntry(entry, entry.setting, true);
  switched_ = true;
  log.write(kLogTrace,
            "Set DftBrowser to IE。Current cfg:BrowserName=%s,BrowserPath=%s,OpenCmd=%s,\".htm\" and "
            "\".html\" handle type=%s",
            current[0].text, current[1].text, current[2].text, current[3].text);
}

// Clearing switched_ makes a second call do nothing, so values changed after the first restore are
// not overwritten.
void CDefaultBrowser::Restore() {
  if (!switched_) return;
  WriteBack(remembered_);
  platform::RegDeleteTree(platform::RootKey::kCurrentUser, kSavedBrowserKey);
  switched_ = false;
  Logger::instance().write(kLogTrace, "Restore DftBrowser.");
}

}  // namespace orvi::reader
