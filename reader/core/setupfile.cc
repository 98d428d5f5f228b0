#include "reader/core/setupfile.h"

#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fmt/printf.h>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "reader/core/commandline.h"

namespace orvi::reader {
namespace {

constexpr const char* kElements[] = {"morning_news", "evening_news", "update_freq", "server"};

std::string* Field(SetupValues* values, size_t index) {
  std::string* fields[] = {&values->morning, &values->evening, &values->frequency, &values->server};
  return fields[index];
}

const std::string& Current(const SetupValues& v, size_t index) {
  return index == 0 ? v.morning : index == 1 ? v.evening : index == 2 ? v.frequency : v.server;
}

}  // namespace

std::string SetupFilePath() { return GetInstallDir() + "\\" + kSetupFileName; }

int ReadSetupFile(SetupValues* values) {
  std::string data;
  bool tooLarge = false;
  if (!ReadFileBounded(SetupFilePath(), kMaxSetupFileBytes, &data, &tooLarge)) return -1;
  TiXmlDocument doc;
  doc.Parse(data.c_str(), nullptr, TIXML_ENCODING_LEGACY);
  if (doc.Error()) return -1;
  const TiXmlElement* root = doc.FirstChildElement();
  if (!root) return -1;
  SetupValues read;
  for (size_t i = 0; i < 4; ++i) {
    const TiXmlElement* element = root->FirstChildElement(kElements[i]);
    if (!element) return -1;
    const char* text = element->GetText();
    *Field(&read, i) = platform::AnsiToUtf8(text ? text : "");
  }
  *values = std::move(read);
  return 0;
}

int WriteSetupFile(const SetupValues& values) {
  TiXmlDocument doc;
  auto* root = new TiXmlElement("setup");
  doc.LinkEndChild(root);
  for (size_t i = 0; i < 4; ++i) {
    auto* element = new TiXmlElement(kElements[i]);
    element->LinkEndChild(new TiXmlText(platform::Utf8ToAnsi(Current(values, i))));
    root->LinkEndChild(element);
  }
  // Written beside the file under a name of this call's own and renamed over it.
  static std::atomic<unsigned> serial{0};
  const std::string path = SetupFilePath();
  const std::string temp = fmt::sprintf("%s.%d.%u.tmp", path, static_cast<int>(getpid()), serial++);
  bool written = false;
  if (platform::FilePtr file = platform::OpenFile(temp, "wb")) {
    written = doc.SaveFile(file.get()) && std::fflush(file.get()) == 0 && !std::ferror(file.get());
  }
  if (!written || !platform::ReplaceFile(temp, path)) {
    platform::DeleteFile(temp);
    return -1;
  }
  return 0;
}

SetupValues DefaultSetupValues() {
  return {"8", "18", "30", settings::ServerUrl(settings::kNewsListPath).value_or(settings::kNewsListPath)};
}

std::string ChoiceText(const ChoiceList& list, int value) { return fmt::sprintf(list.format, value); }

void CSettingsDialog::Open() {
  if (ReadSetupFile(&values_) == -1) {
    WriteSetupFile(DefaultSetupValues());
    if (ReadSetupFile(&values_) == -1) values_ = DefaultSetupValues();
  }
}

std::array<int, 3> CSettingsDialog::Selection() const {
  std::array<int, 3> selection{-1, -1, -1};
  for (size_t box = 0; box < 3; ++box) {
    const int current = WToL(Current(values_, box));
    for (size_t item = 0; item < 3; ++item) {
      if (kSetupChoices[box].values[item] == current) selection[box] = static_cast<int>(item);
    }
  }
  return selection;
}

bool CSettingsDialog::Confirm(const std::array<int, 3>& selected) {
  SetupValues next = values_;
  bool changed = false;
  for (size_t box = 0; box < 3; ++box) {
    if (selected[box] < 0 || selected[box] > 2) continue;
    const int value = kSetupChoices[box].values[selected[box]];
    if (value == WToL(Current(values_, box))) continue;
    *Field(&next, box) = fmt::sprintf("%d", value);
    changed = true;
  }
  if (!changed) return false;
  WriteSetupFile(next);
  values_ = next;
  if (auto event = platform::Event::Open(kServiceEvent)) event->Pulse();
  return true;
}

}  // namespace orvi::reader
