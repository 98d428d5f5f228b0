/*
 * Keeps the user's delivery settings in two places: an XML file holding text in the ANSI code
 * page, and the stored settings the service works from. Opening the dialog loads the file, falling
 * back to defaults, and the selection is found by comparing parsed values with fixed choice lists.
 * Confirming compares the boxes with the loaded values, rewrites the file, updates the stored
 * settings and then signals the service. One index order (morning, evening, frequency, server)
 * ties element names, fields and choice lists together.
 */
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

// The order must match Field and Current, and the first three entries must match kSetupChoices,
// because the same index is used for all of them.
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
  // The legacy encoding makes TinyXML leave the bytes as they are; the conversion to UTF-8 happens
  // once, per element, below.
  doc.Parse(data.c_str(), nullptr, TIXML_ENCODING_LEGACY);
  if (doc.Error()) return -1;
  const TiXmlElement* root = doc.FirstChildElement();
  if (!root) return -1;
  // Filled separately and moved out at the end, so a file that lacks an element leaves the
  // caller's values untouched.
  SetupValues read;
  for (size_t i = 0; i < 4; ++i) {
    const TiXmlElement* element = root->FirstChildElement(kElements[i]);
    if (!element) return -1;
    // GetText returns null for an element without text, which counts as an empty value and not as
    // a failure.
    const char* text = element->GetText();
    *Field(&read, i) = platform::AnsiToUtf8(text ? text : "");
  }
  *values = std::move(read);
  return 0;
}

int WriteSetupFile(const SetupValues& values) {
  TiXmlDocument doc;
  auto* root = new TiXmlElement("setup");
  // LinkEndChild hands ownership to the parent, so the document frees every node made with new
  // here.
  doc.LinkEndChild(root);
  for (size_t i = 0; i < 4; ++i) {
    auto* element = new TiXmlElement(kElements[i]);
    element->LinkEndChild(new TiXmlText(platform::Utf8ToAnsi(Current(values, i))));
    root->LinkEndChild(element);
  }
  // Written beside the file under a name of this call's own and renamed over it.
  static std::atomic<unsigned> serial{0};
  const std::string path = SetupFilePath();
  // The process id separates programs and the counter separates calls within one, so two writers
  // do not share a temporary file.
  const std::string temp = fmt::sprintf("%s.%d.%u.tmp", path, static_cast<int>(getpid()), serial++);
  bool written = false;
  if (platform::FilePtr file = platform::OpenFile(temp, "wb")) {
    // Buffered output can fail as late as the flush, so the error state is checked after it. The
    // file is closed at the end of this block, before the rename.
    written = doc.SaveFile(file.get()) && std::fflush(file.get()) == 0 && !std::ferror(file.get());
  }
  if (!written || !platform::ReplaceFile(temp, path)) {
    platform::DeleteFile(temp);
    return -1;
  }
  return 0;
}

SetupValues DefaultSetupValues() {
  // If no server URL can be formed, the bare list path is stored.
  return {"8", "18", "30", settings::ServerUrl(settings::kNewsListPath).value_or(settings::kNewsListPath)};
}

std::string ChoiceText(const ChoiceList& list, const Choice& choice) {
  // A time with minutes has its own fixed format: {17, 30} shows as "17点30分". Other choices use
  // the format of their list.
  return choice.minute ? fmt::sprintf("%d点%02d分", choice.number, choice.minute) : fmt::sprintf(list.format, choice.number);
}

std::string ChoiceFileText(const Choice& choice) {
  return choice.minute ? fmt::sprintf("%d:%02d", choice.number, choice.minute) : fmt::sprintf("%d", choice.number);
}

// Reverses ChoiceFileText: "17:30" gives {17, 30} and "18" gives {18, 0}.
Choice ParseChoice(const std::string& text) {
  Choice choice{WToL(text)};
  const size_t colon = text.find(':');
  if (colon != std::string::npos) choice.minute = WToL(std::string_view(text).substr(colon + 1));
  return choice;
}

void CSettingsDialog::Open() {
  // Defaults are written and then read back; if that fails as well, they are used from memory, so
  // the dialog still has values.
  if (ReadSetupFile(&values_) == -1) {
    WriteSetupFile(DefaultSetupValues());
    if (ReadSetupFile(&values_) == -1) values_ = DefaultSetupValues();
  }
  deliverOnMetered_ = settings::GetDeliverOnMetered();
}

std::array<int, 3> CSettingsDialog::Selection() const {
  std::array<int, 3> selection{-1, -1, -1};
  for (size_t box = 0; box < 3; ++box) {
    const Choice current = ParseChoice(Current(values_, box));
    const auto& choices = kSetupChoices[box].choices;
    for (size_t item = 0; item < choices.size(); ++item) {
      // Hour and minute must both match: a file holding "17" selects nothing in the evening box,
      // which offers 17:30.
      if (choices[item] == current) selection[box] = static_cast<int>(item);
    }
  }
  return selection;
}

namespace {

// The service reads the delivery times when its worker starts or is told, and the period before
// every wait: the file alone would change nothing it does.
void StoreForService(const std::array<int, 3>& selected) {
  auto chosen = [&](size_t box) -> const Choice* {
    const auto& choices = kSetupChoices[box].choices;
    // Null for -1 or an index beyond the list, which leaves the stored value for that box alone.
    return selected[box] >= 0 && static_cast<size_t>(selected[box]) < choices.size() ? &choices[selected[box]] : nullptr;
  };
  // Hour and minute share one decimal number: 17:30 becomes 17 * 100 + 30 = 1730.
  auto encoded = [](const Choice& c) { return static_cast<uint32_t>(c.number * 100 + c.minute); };
  if (const Choice* morning = chosen(0)) {
    // The current times are read first because only the beginning is replaced; the rest of the
    // structure is written back as it was.
    settings::DeliveryTimes times = settings::GetMorningTimes();
    times.begin = encoded(*morning);
    // The dialog shows what is stored when it opens again.
    (void)settings::SetMorningTimes(times);
  }
  if (const Choice* evening = chosen(1)) {
    settings::DeliveryTimes times = settings::GetEveningTimes();
    times.begin = encoded(*evening);
    (void)settings::SetEveningTimes(times);
  }
  if (const Choice* frequency = chosen(2)) {
    (void)settings::SetPollConfig(settings::StandingPollConfig(static_cast<uint32_t>(frequency->number)));
  }
}

}  // namespace

bool CSettingsDialog::Confirm(const std::array<int, 3>& selected) { return Confirm(selected, deliverOnMetered_); }

// Starts from a copy of the loaded values, so boxes without a valid selection and the server
// address keep their text.
bool CSettingsDialog::Confirm(const std::array<int, 3>& selected, bool deliverOnMetered) {
  SetupValues next = values_;
  bool changed = false;
  for (size_t box = 0; box < 3; ++box) {
    const auto& choices = kSetupChoices[box].choices;
    if (selected[box] < 0 || static_cast<size_t>(selected[box]) >= choices.size()) continue;
    const Choice& choice = choices[selected[box]];
    // Compares parsed values, not text, so a file entry "08" counts as equal to the choice 8 and
    // causes no rewrite.
    if (choice == ParseChoice(Current(values_, box))) continue;
    *Field(&next, box) = ChoiceFileText(choice);
    changed = true;
  }
  const bool meteredChanged = deliverOnMetered != deliverOnMetered_;
  if (!changed && !meteredChanged) return false;
  if (changed) {
    WriteSetupFile(next);
    values_ = next;
    StoreForService(selected);
  }
  if (meteredChanged) {
    (void)settings::SetDeliverOnMetered(deliverOnMetered);
    deliverOnMetered_ = deliverOnMetered;
  }
  // Signalled after everything is stored, so a service woken by it finds the new values. If the
  // event cannot be opened, the settings stay stored and the call still returns true.
  if (auto event = platform::Event::Open(kServiceEvent)) event->Pulse();
  return true;
}

}  // namespace orvi::reader
