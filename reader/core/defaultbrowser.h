// The default-browser switch: while the reader runs, the five entries naming the default browser
// and the HTML handler point at the browser whose view the reader embeds; an orderly exit puts
// the remembered values back. Used by the reader's start-up and its exit sequence.
#pragma once

#include <array>
#include <string>

#include "platform/registry.h"

namespace orvi::reader {

struct BrowserEntry {
  platform::RootKey root;
  const char* key;
  const char* value;  // "" is the key's default value
  const char* setting;
};
inline constexpr std::array<BrowserEntry, 5> kBrowserEntries = {{
    {platform::RootKey::kLocalMachine, "\\Software\\Microsoft\\Shell\\Rai\\:DEFBROWSER", "0", "Pocket IE"},
    {platform::RootKey::kLocalMachine, "\\Software\\Microsoft\\Shell\\Rai\\:DEFBROWSER", "1", ":MSPIE"},
    {platform::RootKey::kClassesRoot, "\\htmlfile\\Shell\\Open\\Command", "", "iexplore.exe file:%1"},
    {platform::RootKey::kClassesRoot, "\\.htm", "", "htmlfile"},
    {platform::RootKey::kClassesRoot, "\\.html", "", "htmlfile"},
}};

// Where a switch keeps the values it replaced until it restores them, so a reader that died
// switched is undone by the next start. HKCU, one "EntryN" string and "HadN" DWORD per entry.
inline constexpr char kSavedBrowserKey[] = "Software\\Orvi\\OrviNews\\DftBrowser";

class CDefaultBrowser {
 public:
  // Process-wide, as the reader has one switch.
  static CDefaultBrowser& instance();
  CDefaultBrowser() = default;

  // At start-up. readerRunning: another reader holds the switch, so its saved values are not
  // a leftover of a dead one.
  void Switch(bool readerRunning);
  // In the exit sequence; only after a switch of this process.
  void Restore();
  bool switched() const { return switched_; }

 private:
  struct Remembered {
    std::string text;
    bool present = false;  // the value existed; an absent one is removed again on restore
  };
  void WriteBack(const std::array<Remembered, 5>& values);
  std::array<Remembered, 5> remembered_;
  bool switched_ = false;
};

}  // namespace orvi::reader
