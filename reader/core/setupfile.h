// The reader's settings: the setup file "setup.xml" in the install directory (morning and evening
// delivery hours, update frequency, news list address), the dialog's three choice lists, and the
// confirmation that rewrites the file and wakes the service. Used by the GTK settings dialog and tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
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

// One item of a box: an hour with its minute, or a number of minutes.
struct Choice {
  int number;
  int minute = 0;
  friend constexpr bool operator==(const Choice&, const Choice&) = default;
};
struct ChoiceList {
  const char* label;
  const char* format;
  std::span<const Choice> choices;
};
// The service delivers in the evening at 17:30 until told otherwise, so that time is offered
// before the three hours of the file's own list.
inline constexpr Choice kMorningChoices[] = {{8}, {9}, {10}};
inline constexpr Choice kEveningChoices[] = {{17, 30}, {18}, {19}, {20}};
inline constexpr Choice kFrequencyChoices[] = {{15}, {30}, {60}};
// Morning hour, evening hour, update frequency, in the dialog's order.
inline constexpr std::array<ChoiceList, 3> kSetupChoices = {{
    {"早报接收时间：", "%d点", kMorningChoices},
    {"晚报接收时间：", "%d点", kEveningChoices},
    {"更新频率：", "%d分钟", kFrequencyChoices},
}};
inline constexpr char kSetupNotice[] = "注意：设置更改后，将在第二天生效";
// The row of the metered-connection choice; on: deliver on a metered connection as well.
inline constexpr char kMeteredLabel[] = "按流量计费的网络上也接收报纸";
std::string ChoiceText(const ChoiceList& list, const Choice& choice);
// The file's text for a choice: "18", or "17:30" for a time with minutes.
std::string ChoiceFileText(const Choice& choice);
// The file's text read back, the number as `_wtol` reads it and the minute after a ':'.
Choice ParseChoice(const std::string& text);

class CSettingsDialog {
 public:
  // Reads the file, writing the defaults first when it is missing or malformed.
  void Open();
  // The index of the item each box selects: the one whose number is the file's value, -1 for none.
  std::array<int, 3> Selection() const;
  // Whether the metered-connection row is on, as the service reads it.
  bool DeliverOnMetered() const { return deliverOnMetered_; }
  // On confirmation with the boxes' indexes (-1: no selection keeps the file's value) and the
  // metered row. On a change the file is rewritten, the values the service schedules and
  // delivers by are stored, and the service is told; true then.
  bool Confirm(const std::array<int, 3>& selected);
  bool Confirm(const std::array<int, 3>& selected, bool deliverOnMetered);
  const SetupValues& values() const { return values_; }

 private:
  SetupValues values_;
  bool deliverOnMetered_ = true;
};

}  // namespace orvi::reader
