// The reader's settings: the setup file "setup.xml" in the install directory (morning and evening
// delivery hours, update frequency, news list address), the dialog's three choice lists, and the
// confirmation that rewrites the file and wakes the service. Used by the GTK settings dialog and tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvi::reader {

inline constexpr char kSetupFileName[] = "setup.xml";
// A setup file larger than this is not ours: refused, then replaced by the defaults.
inline constexpr uint64_t kMaxSetupFileBytes = 64 * 1024;

struct SetupValues {
  std::string morning, evening, frequency, server;  // UTF-8
};

// InstallDir + "\" + "setup.xml".
std::string SetupFilePath();
// 0 with the four texts; -1 when the file cannot be loaded or lacks one of the four elements.
int ReadSetupFile(SetupValues* values);
// The whole file anew, without a declaration, in the ANSI code page. 0, or -1 when not written.
int WriteSetupFile(const SetupValues& values);
// 8, 18, 30 and the news list address of the configured server.
SetupValues DefaultSetupValues();

struct ChoiceList {
  const char* label;
  const char* format;
  std::array<int, 3> values;
};
// Morning hour, evening hour, update frequency, in the dialog's order.
inline constexpr std::array<ChoiceList, 3> kSetupChoices = {{
    {"早报接收时间：", "%d点", {8, 9, 10}},
    {"晚报接收时间：", "%d点", {18, 19, 20}},
    {"更新频率：", "%d分钟", {15, 30, 60}},
}};
inline constexpr char kSetupNotice[] = "注意：设置更改后，将在第二天生效";
std::string ChoiceText(const ChoiceList& list, int value);

class CSettingsDialog {
 public:
  // Reads the file, writing the defaults first when it is missing or malformed.
  void Open();
  // The index of the item each box selects: the one whose number is the file's value, -1 for none.
  std::array<int, 3> Selection() const;
  // On confirmation with the boxes' indexes (-1: no selection keeps the file's value). True when
  // the file was rewritten and the service told.
  bool Confirm(const std::array<int, 3>& selected);
  const SetupValues& values() const { return values_; }

 private:
  SetupValues values_;
};

}  // namespace orvi::reader
