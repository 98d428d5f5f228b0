// orvi-device status: what a tester asks first of a phone that should deliver — is the service
// running, how did the last poll end, when does it wake next and why, which newspapers are
// there, what waits for the user. Read only; `--json` for scripts.
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/alarms.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/messagebox.h"
#include "platform/msgstore.h"
#include "platform/registry.h"
#include "platform/shellnotify.h"
#include "platform/window.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

using namespace platform::mapi;

// The product's names as the phone shows them to a tester (the device links nothing of the
// product, so it names them itself).
constexpr char kSinkWindowClass[] = "Orvi.News.SinkWindow";
constexpr char kServiceName[] = "OrviNews";
constexpr char kProductKey[] = "Software\\Orvi\\OrviNews";
constexpr char kPollConfigKey[] = "Software\\Orvi\\OrviNews\\pollCfg";
constexpr char kNewsIndexName[] = "news.xml";
constexpr char kNotificationClass[] = "IPM.SMSText.ORVI";
constexpr char kAlarmEvent[] = "ORVI_ALARM";
constexpr char kCollectionEvent[] = "ORVI_ALARM_FOR_COLLECTION";
// The polling window the service writes while it polls at a failure's high speed.
constexpr char kHighSpeedBegin[] = "2010-01-01 00:00:00";
constexpr char kHighSpeedEnd[] = "2099-12-31 23:59:59";
constexpr uint32_t kDefaultPeriodMinutes = 30;
constexpr uint32_t kDefaultMorning = 8000, kDefaultEvening = 1730;
// The service draws 0–4 extra minutes for a delivery alarm and delays one at the weekend by an hour.
constexpr int kDeliverySpreadMinutes = 4, kWeekendDelayMinutes = 60;

// Gives the text for the number FindLastPoll takes from the log. A code without a case, such as 22
// or a negative one, yields "unknown result", so a new code needs a case here to be explained.
const char* ResultMeaning(long long code) {
  switch (code) {
    case 0: return "run complete; every offered newspaper arrived (or none was offered)";
    case 1: return "news-list address empty";
    case 2: return "not enough free storage even after removing old newspapers";
    case 3: return "no cellular signal and no other network";
    case 4: return "connection manager not ready";
    case 5: return "no network connection could be made";
    case 6: return "server check failed: check address empty";
    case 7: return "server check failed: connecting";
    case 8: return "server check failed: HTTP 404";
    case 9: return "server check failed: download";
    case 10: return "server check failed: reply file";
    case 11: return "server check failed: malformed reply";
    case 12: return "server check: nothing new";
    case 13: return "server check: new content";
    case 14: return "news list: connecting failed";
    case 15: return "news list: HTTP 404";
    case 16: return "news list: download failed";
    case 17: return "news list not loadable or not parsable";
    case 18: return "the server answered with an error reply";
    case 19: return "a package request failed to connect";
    case 20: return "a package download failed with HTTP 404";
    case 21: return "a package download failed";
    case 23: return "the upgrade package download failed";
    default: return "unknown result";
  }
}

// Every field is padded with zeros and runs from year to second, so comparing two of these texts
// as strings also compares the times. The sort in ReadWakes depends on that; a different layout
// here would break its order.
std::string TimeText(const platform::SystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

// Returns the complete JSON literal with its quotes, so callers must not add their own. The loop
// variable is unsigned so that UTF-8 bytes from 0x80 up do not count as below 0x20; they pass
// through unchanged.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A title or a prompt comes from outside: one line, and no control character reaches the terminal.
std::string OneLine(const std::string& text) {
  // Each control byte is replaced by one space, so the length stays the same. Bytes from 0x80 up
  // are kept, which leaves UTF-8 titles intact.
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return out;
}

// A missing key, a missing value and an empty string all come back as "". Callers treat the three
// alike: no Dll means not registered, and no InstallDir means no news index.
std::string QueryString(platform::RootKey root, const char* key, const char* name) {
  platform::RegKey k;
  std::string value;
  if (platform::RegKey::Open(root, key, &k) == 0) value = k.QueryStringOr(name, "");
  return value;
}

// Unlike QueryString, this keeps "not there" apart from a stored 0. That lets the delivery times
// fall back to their defaults only when absent, and lets the JSON show null for a missing log
// level.
std::optional<uint32_t> QueryDword(platform::RootKey root, const char* key, const char* name) {
  platform::RegKey k;
  uint32_t value = 0;
  if (platform::RegKey::Open(root, key, &k) == 0 && k.QueryDword(name, &value) == 0) return value;
  return std::nullopt;
}

// registered follows from a non-empty library, while running is found independently through the
// service's window; neither implies the other.
struct Service {
  bool registered = false;
  std::string library;
  bool running = false;
};

Service ReadService() {
  Service s;
  s.library = QueryString(platform::RootKey::kLocalMachine, (std::string("Services\\") + kServiceName).c_str(), "Dll");
  s.registered = !s.library.empty();
  // The service's hidden window lives exactly as long as a started service.
  s.running = platform::FindWindow(kSinkWindowClass);
  return s;
}

// time and result mean something only when found is true. logLevel is filled in either way,
// because it can explain why no poll line was found.
struct LastPoll {
  bool found = false;
  std::string time;  // the log record's stamp, device time
  long long result = 0;
  std::optional<uint32_t> logLevel;
};

// The worker writes "... Poll Result = N" (or "Poll result = N") when a poll ends, at the trace
// level; the newest such line of the log, or of the log before its last rotation.
bool FindLastPoll(const std::string& devicePath, LastPoll* poll) {
  platform::FilePtr file = platform::OpenFile(devicePath, "rb");
  if (!file) return false;
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  // Walks the log backwards line by line, so the first match is the newest. For "a\nb\n" the
  // passes see an empty line, then "b", then "a"; each pass sets end to the line break before the
  // current line, and a line starting at 0 sets it to 0, which stops the loop.
  for (size_t end = text.size(); end > 0;) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    size_t at = line.find("Poll Result = ");
    if (at == std::string::npos) at = line.find("Poll result = ");
    if (at == std::string::npos) continue;
    long long code = 0;
    // Both spellings of the marker are 14 characters long, so one offset serves either match.
    std::string digits = line.substr(at + 14);
    // A log with CRLF line ends leaves a carriage return after the number, which must go before
    // the parse. A line whose remainder is still no number is skipped, and the search moves on to
    // older lines.
    while (!digits.empty() && (digits.back() == '\r' || digits.back() == '\n' || digits.back() == ' '))
      digits.pop_back();
    if (!ParseSigned(digits, &code)) continue;
    poll->found = true;
    // The stamp is the text up to the first space. Turning the T between date and time into a
    // space gives it the same look as the times from TimeText.
    poll->time = line.substr(0, line.find(' '));
    std::replace(poll->time.begin(), poll->time.end(), 'T', ' ');
    poll->result = code;
    return true;
  }
  return false;
}

LastPoll ReadLastPoll() {
  LastPoll poll;
  const std::string log = DeviceLogPath();
  // The rotated log is read only when the current one has no poll line or cannot be opened.
  // FindLastPoll leaves poll untouched when it returns false, so the second attempt starts clean.
  if (!FindLastPoll(log, &poll)) FindLastPoll(log + ".bak", &poll);
  poll.logLevel = QueryDword(platform::RootKey::kCurrentUser, kProductKey, "LogLevel");
  return poll;
}

struct Wake {
  platform::SystemTime time;
  std::string why;
};

// Reads the value as hours times 100 plus minutes and wraps both parts into range: 1730 gives 17 *
// 60 + 30 = 1050, and 8000 gives 80 % 24 = 8 hours, so 480, which is 08:00.
int MinuteOfDay(uint32_t deliveryValue) {
  return static_cast<int>((deliveryValue / 100) % 24 * 60 + deliveryValue % 100 % 60);
}

// An ORVI_ALARM is a delivery alarm when it falls in the spread after a delivery time (an hour
// later at the weekend); otherwise it is the first-run alarm of a service start.
std::string AlarmReason(const platform::SystemTime& t) {
  struct Delivery {
    const char* name;
    uint32_t value;
  } deliveries[] = {
      {"morning delivery alarm",
       QueryDword(platform::RootKey::kCurrentUser, kPollConfigKey, "MorningBegin").value_or(kDefaultMorning)},
      {"evening delivery alarm",
       QueryDword(platform::RootKey::kCurrentUser, kPollConfigKey, "EveningBegin").value_or(kDefaultEvening)},
  };
  const int minute = t.wHour * 60 + t.wMinute;
  for (const Delivery& d : deliveries) {
    // With a morning time of 480, an alarm at 08:03 is 3 minutes after and one at 09:02 is 62
    // after, so both count as morning delivery. One at 08:30 is 30 after and fits neither window.
    // A negative difference means the alarm lies before this delivery time. Only the minute of the
    // day is compared, not the weekday.
    int after = minute - MinuteOfDay(d.value);
    if ((after >= 0 && after <= kDeliverySpreadMinutes) ||
        (after >= kWeekendDelayMinutes && after <= kWeekendDelayMinutes + kDeliverySpreadMinutes))
      return d.name;
  }
  return "first-run alarm";
}

// mode is the word scripts get in the JSON, and why is the sentence ReadWakes attaches to the next
// poll.
struct Period {
  std::string mode;  // "default", "server" or "high-speed"
  uint32_t minutes = kDefaultPeriodMinutes;
  std::string why;
};

Period ReadPeriod() {
  platform::RegKey k;
  uint32_t frequence = 0;
  std::string begin, end;
  // The stored period counts only as a whole: if one of the three values is missing, a text is
  // empty or the number is 0, the default applies.
  bool stored = platform::RegKey::Open(platform::RootKey::kCurrentUser, kPollConfigKey, &k) == 0 &&
                k.QueryDword("Frequence", &frequence) == 0 && k.QueryString("Begin", &begin) == 0 &&
                k.QueryString("End", &end) == 0 && frequence != 0 && !begin.empty() && !end.empty();
  // High-speed mode is recognised by its window alone, so both texts must match the constants
  // character for character. This test has to come before the plain "stored" case, which would
  // otherwise claim it as a server setting.
  if (stored && begin == kHighSpeedBegin && end == kHighSpeedEnd)
    return {"high-speed", frequence,
            "poll period, high-speed mode after failures (" + std::to_string(frequence) + " min)"};
  if (stored)
    return {"server", frequence,
            "poll period set by the server (" + std::to_string(frequence) + " min, " + begin + " to " + end + ")"};
  return {"default", kDefaultPeriodMinutes,
          "poll period, the default (" + std::to_string(kDefaultPeriodMinutes) + " min)"};
}

std::vector<Wake> ReadWakes(const Period& period) {
  std::vector<Wake> wakes;
  uint32_t count = 0;
  // The first call passes no buffer and only asks how many handles there are; the second fetches
  // them.
  if (platform::CeGetUserNotificationHandles(nullptr, 0, &count) && count) {
    std::vector<platform::NotificationHandle> handles(count);
    if (!platform::CeGetUserNotificationHandles(handles.data(), count, &count)) count = 0;
    // Trims the list to what the second call delivered, or to nothing when it failed, so that no
    // unfilled handle is looked up below.
    handles.resize(count);
    for (platform::NotificationHandle handle : handles) {
      uint32_t size = 0;
      platform::UserNotificationInfo info;
      (void)platform::CeGetUserNotification(handle, 0, &size, nullptr);  // asks the size: fails by design
      // An entry that cannot be read, or one without a trigger, has no start time to report and is
      // left out; the others are still collected.
      if (!platform::CeGetUserNotification(handle, size, &size, &info) || !info.trigger) continue;
      const std::string event = platform::NamedEventOfApplication(info.trigger->application);
      // Only the two named events are taken; notifications for other applications are ignored.
      if (event == kCollectionEvent) wakes.push_back({info.trigger->startTime, "statistics collection alarm"});
      else if (event == kAlarmEvent) wakes.push_back({info.trigger->startTime, AlarmReason(info.trigger->startTime)});
    }
  }
  // The next poll is not among the named events above. It comes from the run-at-time entry and
  // takes its explanation from the poll period.
  if (auto next = platform::GetNextRunAppAtTime()) wakes.push_back({next->time, period.why});
  // Status shows wakes[0] as the next wake-up, so the earliest must come first.
  std::sort(wakes.begin(), wakes.end(), [](const Wake& a, const Wake& b) { return TimeText(a.time) < TimeText(b.time); });
  return wakes;
}

struct Newspaper {
  std::string localId, type, title, homepage;
};

// Three outcomes must stay distinct: an empty path means no install folder, a path without
// readable means the file is missing or not valid XML, and readable with no papers means an index
// without items.
struct Index {
  std::string path;  // device path; empty without an install folder
  bool readable = false;
  std::vector<Newspaper> papers;
};

// An unknown type keeps its number in the output, so "7" shows as "type 7" instead of being lost.
std::string TypeName(const std::string& typeId) {
  if (typeId == "0") return "morning";
  if (typeId == "1") return "evening";
  return "type " + typeId;
}

Index ReadIndex() {
  Index index;
  const std::string installDir = QueryString(platform::RootKey::kCurrentUser, kProductKey, "InstallDir");
  if (installDir.empty()) return index;
  index.path = installDir + "\\" + kNewsIndexName;
  platform::FilePtr file = platform::OpenFile(index.path, "rb");
  if (!file) return index;
  TiXmlDocument doc;
  // A file that parses but has no root element counts as unreadable too; the loop below needs the
  // root.
  if (!doc.LoadFile(file.get()) || !doc.RootElement()) return index;
  index.readable = true;
  auto text = [](const TiXmlElement* item, const char* name) {
    // A missing element and an empty one both give no text pointer, and building a string from a
    // null pointer is undefined, so both become "". Text that is present is converted to UTF-8,
    // which the JSON output needs.
    const TiXmlElement* e = item->FirstChildElement(name);
    return e && e->GetText() ? platform::AnsiToUtf8(e->GetText()) : std::string();
  };
  for (const TiXmlElement* item = doc.RootElement()->FirstChildElement("item"); item;
       item = item->NextSiblingElement("item")) {
    // Attribute returns null when the attribute is absent, hence the fallbacks to "" below. A
    // paper with missing details is still listed.
    const char* id = item->Attribute("localid");
    const char* type = item->Attribute("typeid");
    index.papers.push_back({id ? id : "", TypeName(type ? type : ""), text(item, "title"), text(item, "homepage")});
  }
  return index;
}

struct Notifications {
  bool readable = false;
  int unread = 0, total = 0;
};

Notifications ReadNotifications() {
  Notifications out;
  // Nothing has been set up when this fails, so it returns without the MAPIUninitialize that must
  // follow a success.
  if (MAPIInitialize() != S_OK) return out;
  std::unique_ptr<MapiSession> session;
  std::unique_ptr<MsgStore> store;
  std::unique_ptr<MapiTable> stores, table;
  std::unique_ptr<MapiFolder> folder;
  std::vector<Row> rows;
  EntryId inbox;
  if (MAPILogonEx(&session) == S_OK && session->GetMsgStoresTable(MAPI_UNICODE, &stores) == S_OK) {
    // Reads the stores five at a time until one named SMS has been opened or the rows run out. If
    // opening fails, store stays null and the search goes on with the next row.
    while (!store && stores->QueryRows(5, &rows) == S_OK && !rows.empty())
      for (const Row& row : rows)
        if (!store && row.size() == 2 && !row[1].IsError() && row[1].text == "SMS")
          (void)session->OpenMsgStore(row[0].binary, 0, &store);  // told by store
  }
  if (store && store->FolderEntryId("Inbox", &inbox) == S_OK && store->OpenFolder(inbox, 0, &folder) == S_OK &&
      folder->GetContentsTable(MAPI_UNICODE, &table) == S_OK &&
      table->SetColumns({PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS}) == S_OK) {
    // Set once the table can be queried, then settled by the last result after the loop.
    out.readable = true;
    HRESULT hr;
    while ((hr = table->QueryRows(256, &rows)) == S_OK && !rows.empty()) {
      for (const Row& r : rows) {
        // The order given to SetColumns fixes the cells: r[0] is the message class and r[1] the
        // flags.
        if (r[0].IsError() || r[0].text != kNotificationClass) continue;
        ++out.total;
        // A message whose flags cannot be read counts as unread, so it is not passed over.
        if (r[1].IsError() || !(r[1].number & MSGFLAG_READ)) ++out.unread;
      }
    }
    // An empty batch with S_OK is the normal end of the table. With another result the counts stop
    // partway, so the Inbox is reported as unreadable.
    out.readable = hr == S_OK;
  }
  // Released by hand, contents before their container and all of it before MAPIUninitialize. Left
  // to the destructors, the objects would be released only at the return, after MAPI has been shut
  // down.
  table.reset();
  folder.reset();
  store.reset();
  stores.reset();
  session.reset();
  MAPIUninitialize();
  return out;
}

// All sources are read before anything is printed, so the JSON and the plain text are built from
// the same values. A source that cannot be read shows up as empty, null or "none" and does not
// stop the others; only a wrong argument does.
int Status(const Args& args) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") json = true;
    else return Usage("usage: status [--json]");
  }
  const Service service = ReadService();
  const LastPoll poll = ReadLastPoll();
  // The period is read before the wake-ups because ReadWakes needs its explanation for the next
  // poll.
  const Period period = ReadPeriod();
  const std::vector<Wake> wakes = ReadWakes(period);
  const Index index = ReadIndex();
  const Notifications notifications = ReadNotifications();
  const std::vector<platform::Prompt> prompts = platform::ListPrompts();
  const std::vector<platform::TrayNotification> bubbles = platform::TrayNotifications();
  const std::string now = TimeText(platform::GetLocalTime());

  if (json) {
    std::string o = "{\n";
    o += "  \"device_time\": " + Json(now) + ",\n";
    // The explicit std::string is needed because two plain literals cannot be joined with +.
    o += "  \"service\": {\"registered\": " + std::string(service.registered ? "true" : "false") +
         ", \"library\": " + Json(service.library) + ", \"running\": " + (service.running ? "true" : "false") + "},\n";
    if (poll.found)
      o += "  \"last_poll\": {\"time\": " + Json(poll.time) + ", \"result\": " + std::to_string(poll.result) +
           ", \"meaning\": " + Json(ResultMeaning(poll.result)) + "},\n";
    else
      o += "  \"last_poll\": null,\n";
    o += "  \"log_level\": " + (poll.logLevel ? std::to_string(*poll.logLevel) : std::string("null")) + ",\n";
    o += "  \"poll_period\": {\"mode\": " + Json(period.mode) + ", \"minutes\": " + std::to_string(period.minutes) + "},\n";
    if (wakes.empty())
      o += "  \"next_wake_up\": null,\n";
    else
      o += "  \"next_wake_up\": {\"time\": " + Json(TimeText(wakes[0].time)) + ", \"why\": " + Json(wakes[0].why) + "},\n";
    o += "  \"wake_ups\": [";
    // The separator goes in front of every element but the first, since JSON allows no trailing
    // comma. The lists below do the same.
    for (size_t i = 0; i < wakes.size(); ++i)
      o += std::string(i ? ", " : "") + "{\"time\": " + Json(TimeText(wakes[i].time)) + ", \"why\": " + Json(wakes[i].why) + "}";
    o += "],\n";
    o += "  \"news_index\": " + Json(index.path) + ",\n  \"newspapers\": [";
    for (size_t i = 0; i < index.papers.size(); ++i) {
      const Newspaper& p = index.papers[i];
      o += std::string(i ? ", " : "") + "{\"localid\": " + Json(p.localId) + ", \"type\": " + Json(p.type) +
           ", \"title\": " + Json(p.title) + ", \"homepage\": " + Json(p.homepage) + "}";
    }
    o += "],\n";
    o += "  \"notifications\": {\"unread\": " + std::to_string(notifications.unread) +
         ", \"total\": " + std::to_string(notifications.total) + "},\n";
    o += "  \"bubbles\": " + std::to_string(bubbles.size()) + ",\n  \"prompts\": [";
    for (size_t i = 0; i < prompts.size(); ++i)
      o += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(prompts[i].id) +
           ", \"caption\": " + Json(prompts[i].caption) + ", \"text\": " + Json(prompts[i].text) + "}";
    o += "]\n}\n";
    // Written with fputs and not as a printf format, because a title or prompt may contain a
    // percent sign.
    std::fputs(o.c_str(), stdout);
    return 0;
  }

  std::printf("device time:    %s\n", now.c_str());
  if (!service.registered)
    std::printf("service:        not registered (no HKLM Services\\%s)\n", kServiceName);
  else
    std::printf("service:        %s (%s)\n", service.running ? "running" : "not running", service.library.c_str());
  // A missing poll line has two explanations: a LogLevel above 0 keeps the line out of the log,
  // otherwise no poll has been logged. A missing LogLevel counts as 0, so the value is known to
  // exist where it is printed.
  if (poll.found)
    std::printf("last poll:      %s  result %lld: %s\n", poll.time.c_str(), poll.result, ResultMeaning(poll.result));
  else if (poll.logLevel.value_or(0) > 0)
    std::printf("last poll:      not in the log (LogLevel %u leaves the trace out)\n", *poll.logLevel);
  else
    std::printf("last poll:      none in the log\n");
  if (wakes.empty()) std::printf("next wake-up:   none\n");
  // The label stands on the first row only; the others get 16 spaces, its exact width, so the
  // times line up.
  for (size_t i = 0; i < wakes.size(); ++i)
    std::printf("%s%s  %s\n", i ? "                " : "next wake-up:   ", TimeText(wakes[i].time).c_str(),
                wakes[i].why.c_str());
  // Tells apart the outcomes of ReadIndex, so a tester sees whether the install folder or the file
  // itself is missing.
  if (index.path.empty()) std::printf("newspapers:     none (no InstallDir)\n");
  else if (!index.readable) std::printf("newspapers:     none (no %s)\n", index.path.c_str());
  else std::printf("newspapers:     %zu in %s\n", index.papers.size(), index.path.c_str());
  for (const Newspaper& p : index.papers)
    std::printf("                #%s  %s  %s  %s\n", OneLine(p.localId).c_str(), OneLine(p.type).c_str(),
                OneLine(p.title).c_str(), OneLine(p.homepage).c_str());
  if (notifications.readable)
    std::printf("notifications:  %d unread of %d in the Inbox\n", notifications.unread, notifications.total);
  else
    std::printf("notifications:  the message store cannot be read\n");
  std::printf("bubbles:        %zu in the tray\n", bubbles.size());
  if (prompts.empty()) std::printf("prompts:        none waiting\n");
  // Each row ends with the command that answers this prompt, its ID already filled in.
  for (size_t i = 0; i < prompts.size(); ++i)
    std::printf("%s%u  %s: %s  (orvi-device answer %u BUTTON)\n", i ? "                " : "prompts:        ",
                prompts[i].id, OneLine(prompts[i].caption).c_str(), OneLine(prompts[i].text).c_str(), prompts[i].id);
  return 0;
}

VerbRegistrar status("status", "status [--json]             (the service, its last poll, its next wake-ups, the newspapers, what waits for the user)", Status);

}  // namespace
}  // namespace orvi::device
