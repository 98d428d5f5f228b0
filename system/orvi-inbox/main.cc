// orvi-inbox: the phone's messaging application on the device's SMS store. Lists a folder newest
// first, shows, receives, marks read, deletes (to Deleted, then for good) and opens messages; as
// the composer ("tmail.exe") it takes the phone's compose command line, keeps the draft in the
// Outbox, and `send` moves it to Sent.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/inboxform.h"
#include "platform/lasterror.h"
#include "platform/devfs.h"
#include "platform/msgstore.h"
#include "platform/registry.h"

namespace {

using namespace platform::mapi;

constexpr char kNormalSmsClass[] = "IPM.SMSText";
constexpr size_t kMaxTextBytes = 64 * 1024;  // what `receive` takes

int Usage(const std::string& message) {
  std::fprintf(stderr, "orvi-inbox: %s\n", message.c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvi-inbox: %s\n", message.c_str());
  return 1;
}

std::string LocalTimeText(uint64_t fileTime) {
  platform::FileTime local;
  platform::SystemTime t;
  if (!platform::FileTimeToLocalFileTime({fileTime}, &local) || !platform::FileTimeToSystemTime(local, &t))
    return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

// One TAB-separated field: tabs and line ends inside become spaces.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

std::u16string BodyOf(MapiMessage& message) {
  std::unique_ptr<MapiMessage::Stream> stream;
  std::u16string body;
  if (message.OpenProperty(PR_BODY, 0, &stream) != S_OK) return body;
  std::vector<uint8_t> bytes;
  stream->Read(SIZE_MAX, &bytes);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) body.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return body;
}

class Inbox {
 public:
  HRESULT Open() {
    if (HRESULT hr = MAPIInitialize(); hr != S_OK) return hr;
    if (HRESULT hr = MAPILogonEx(&session_); hr != S_OK) return hr;
    std::unique_ptr<MapiTable> stores;
    std::vector<Row> rows;
    if (HRESULT hr = session_->GetMsgStoresTable(MAPI_UNICODE, &stores); hr != S_OK) return hr;
    while (stores->QueryRows(5, &rows) == S_OK && !rows.empty())
      for (const Row& row : rows)
        if (!store_ && row.size() == 2 && !row[1].IsError() && row[1].text == "SMS")
          session_->OpenMsgStore(row[0].binary, 0, &store_);
    return store_ ? S_OK : MAPI_E_NOT_FOUND;
  }

  std::unique_ptr<MapiFolder> Folder(const std::string& name) {
    EntryId id;
    std::unique_ptr<MapiFolder> folder;
    if (store_->FolderEntryId(name, &id) == S_OK) store_->OpenFolder(id, MAPI_MODIFY, &folder);
    return folder;
  }

  std::unique_ptr<MapiMessage> Message(const EntryId& id) {
    std::unique_ptr<MapiMessage> message;
    store_->OpenMessage(id, MAPI_MODIFY, &message);
    return message;
  }

  MsgStore& store() { return *store_; }

 private:
  std::unique_ptr<MapiSession> session_;
  std::unique_ptr<MsgStore> store_;
};

// Rows read from the contents table at a time.
constexpr int kListPage = 256;

int List(Inbox& inbox, const std::vector<std::string>& args) {
  std::string folderName = "Inbox";
  if (args.size() == 2 && args[0] == "--folder") {
    static const std::map<std::string, std::string> names = {
        {"inbox", "Inbox"}, {"outbox", "Outbox"}, {"sent", "Sent"}, {"deleted", "Deleted"}};
    auto it = names.find(args[1]);
    if (it == names.end()) return Usage("no folder '" + args[1] + "' (inbox, outbox, sent, deleted)");
    folderName = it->second;
  } else if (!args.empty()) {
    return Usage("usage: list [--folder inbox|outbox|sent|deleted]");
  }
  std::unique_ptr<MapiFolder> folder = inbox.Folder(folderName);
  std::unique_ptr<MapiTable> table;
  if (!folder || folder->GetContentsTable(MAPI_UNICODE, &table) != S_OK ||
      table->SortTable(PR_MESSAGE_DELIVERY_TIME, true) != S_OK ||
      table->SetColumns({PR_ENTRYID, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_SENDER_EMAIL_ADDRESS,
                         PR_MESSAGE_DELIVERY_TIME, PR_SUBJECT}) != S_OK)
    return Fail("the " + folderName + " folder cannot be read");
  std::vector<Row> rows;
  HRESULT hr;
  while ((hr = table->QueryRows(kListPage, &rows)) == S_OK && !rows.empty()) {
    for (const Row& r : rows) {
      bool read = !r[2].IsError() && (r[2].number & MSGFLAG_READ);
      std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", EntryIdToHex(r[0].binary).c_str(), Field(r[1].text).c_str(),
                  read ? "read" : "unread", Field(r[3].text).c_str(),
                  r[4].IsError() ? "-" : LocalTimeText(static_cast<uint64_t>(r[4].number)).c_str(),
                  Field(r[5].text).c_str());
    }
  }
  return hr == S_OK ? 0 : Fail("the " + folderName + " folder cannot be read");
}

std::string PropName(uint32_t tag) {
  static const std::map<uint32_t, const char*> names = {
      {PR_ENTRYID, "PR_ENTRYID"},
      {PR_PARENT_ENTRYID, "PR_PARENT_ENTRYID"},
      {PR_MESSAGE_CLASS, "PR_MESSAGE_CLASS"},
      {PR_SUBJECT, "PR_SUBJECT"},
      {PR_SENDER_EMAIL_ADDRESS, "PR_SENDER_EMAIL_ADDRESS"},
      {PR_MESSAGE_DELIVERY_TIME, "PR_MESSAGE_DELIVERY_TIME"},
      {PR_LAST_MODIFICATION_TIME, "PR_LAST_MODIFICATION_TIME"},
      {PR_MESSAGE_FLAGS, "PR_MESSAGE_FLAGS"},
      {PR_MSG_STATUS, "PR_MSG_STATUS"},
      {PR_DISPLAY_TO, "PR_DISPLAY_TO"},
  };
  auto it = names.find(tag);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", tag);
  return it == names.end() ? std::string(hex) : std::string(it->second) + " (" + hex + ")";
}

std::string PropText(const PropValue& v) {
  char text[32];
  switch (PropType(v.tag)) {
    case PT_UNICODE: return v.text;
    case PT_BINARY: return EntryIdToHex(v.binary);
    case PT_SYSTIME: return LocalTimeText(static_cast<uint64_t>(v.number));
    case PT_LONG: std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(v.number)); return text;
    default: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.number)); return text;
  }
}

void PrintMessage(MapiMessage& message) {
  std::vector<uint32_t> tags;
  message.GetPropList(&tags);
  std::vector<uint32_t> shown;
  for (uint32_t tag : tags)
    if (tag != PR_BODY) shown.push_back(tag);
  std::vector<PropValue> values;
  if (!shown.empty() && message.GetProps(shown, MAPI_UNICODE, &values) >= 0)
    for (const PropValue& v : values)
      if (!v.IsError()) std::printf("%s: %s\n", PropName(v.tag).c_str(), PropText(v).c_str());
  std::printf("\n%s\n", platform::Utf16ToUtf8(BodyOf(message)).c_str());
}

HRESULT MarkRead(MapiMessage& message) {
  std::vector<PropValue> flags;
  if (message.GetProps({PR_MESSAGE_FLAGS}, 0, &flags) < 0) return MAPI_E_CALL_FAILED;
  uint32_t value = flags[0].IsError() ? 0 : static_cast<uint32_t>(flags[0].number);
  if (value & MSGFLAG_READ) return S_OK;
  if (HRESULT hr = message.SetProps({PropValue::Long(PR_MESSAGE_FLAGS, static_cast<int32_t>(value | MSGFLAG_READ))});
      hr != S_OK)
    return hr;
  return message.SaveChanges();
}

// Opening a message of a class with a form provider of its own, as the phone's messaging
// application does: load the library, create the provider for the class, ask it for the
// message's glyph, hand it the message to read, release it.
int OpenInFormProvider(const std::string& dll, const std::string& messageClass,
                       std::unique_ptr<MapiMessage> message) {
  platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
  std::unique_ptr<platform::Library> library = platform::Library::Load(dll);
  if (!library) return Fail("the form provider " + dll + " cannot be loaded");
  auto factory = reinterpret_cast<platform::FormFactoryExFn>(library->Symbol(platform::kFormFactoryExport));
  if (!factory) return Fail("the form provider " + dll + " has no " + platform::kFormFactoryExport);
  std::vector<PropValue> flags;
  message->GetProps({PR_MESSAGE_FLAGS}, 0, &flags);
  uint32_t messageFlags = flags.empty() || flags[0].IsError() ? 0 : static_cast<uint32_t>(flags[0].number);
  std::u16string wideClass = platform::Utf8ToUtf16(messageClass);
  platform::ComPtr<platform::IFormProviderEx> provider;
  platform::HRESULT hr = factory(wideClass.c_str(), provider.put());
  if (hr != platform::kS_OK || !provider) {
    std::fprintf(stderr, "orvi-inbox: the form provider refused class %s (0x%08X)\n", messageClass.c_str(),
                 static_cast<uint32_t>(hr));
    return 1;
  }
  int32_t glyph = 0;
  provider->GetMsgStatusIconIndex(wideClass.c_str(), 0, 0, messageFlags, 0, 0, 0, &glyph);
  platform::IMessage* object = platform::MessageObject(std::move(message));
  if (!object) return Fail("out of memory");
  platform::ComPtr<platform::IUnknown> form;
  hr = provider->CreateReadForm(nullptr, object, 0, form.put());
  object->Release();
  form.reset();
  provider.reset();
  // The library stays while a sink of its own is still advised: the process ends soon enough.
  if (auto canUnload = reinterpret_cast<platform::HRESULT (*)()>(library->Symbol("DllCanUnloadNow"));
      !canUnload || canUnload() != platform::kS_OK)
    library.release();
  platform::CoUninitialize();
  return hr == platform::kS_OK ? 0 : Fail("the form provider could not open the message");
}

// A new SMS in `folderName` with `props` and the text as subject and body; prints its id.
int AddMessage(Inbox& inbox, const char* folderName, std::vector<PropValue> props, const std::string& text) {
  const std::string refused = std::string("the ") + folderName + " cannot take a message";
  std::unique_ptr<MapiFolder> folder = inbox.Folder(folderName);
  std::unique_ptr<MapiMessage> message;
  if (!folder || folder->CreateMessage(&message) != S_OK) return Fail(refused);
  props.push_back(PropValue::Text(PR_SUBJECT, text));
  props.push_back(PropValue::Text(PR_MESSAGE_CLASS, kNormalSmsClass));
  props.push_back(PropValue::Long(PR_MSG_STATUS, static_cast<int32_t>(MSGSTATUS_RECTYPE_SMS)));
  message->SetProps(props);
  std::unique_ptr<MapiMessage::Stream> stream;
  std::u16string body = platform::Utf8ToUtf16(text);
  if (message->OpenProperty(PR_BODY, MAPI_CREATE | MAPI_MODIFY, &stream) != S_OK ||
      stream->Write(body.data(), body.size() * 2) != S_OK || stream->Commit() != S_OK)
    return Fail(refused);
  std::vector<PropValue> id;
  message->GetProps({PR_ENTRYID}, 0, &id);
  std::printf("%s\n", EntryIdToHex(id[0].binary).c_str());
  return 0;
}

uint64_t Now() {
  platform::FileTime now;
  platform::SystemTimeToFileTime(platform::GetSystemTime(), &now);
  return now.value;
}

int Receive(Inbox& inbox, const std::string& from, const std::string& text) {
  if (from.empty() || text.size() > kMaxTextBytes) return Usage("usage: receive FROM TEXT (at most 64 KiB of text)");
  const uint64_t now = Now();
  return AddMessage(inbox, "Inbox",
                    {PropValue::Long(PR_MESSAGE_FLAGS, 0), PropValue::Time(PR_LAST_MODIFICATION_TIME, now),
                     PropValue::Time(PR_MESSAGE_DELIVERY_TIME, now), PropValue::Text(PR_SENDER_EMAIL_ADDRESS, from)},
                    text);
}

// The composer's command line: -name value pairs, a value bare or in double quotes with \" inside
// for a quote. False when it does not read so.
bool ParseComposerLine(const std::string& line, std::map<std::string, std::string>* options) {
  size_t at = 0;
  auto skipBlanks = [&] {
    while (at < line.size() && line[at] == ' ') ++at;
  };
  for (skipBlanks(); at < line.size(); skipBlanks()) {
    if (line[at] != '-') return false;
    size_t end = line.find(' ', at);
    if (end == std::string::npos) return false;
    std::string name = line.substr(at + 1, end - at - 1);
    at = end;
    skipBlanks();
    std::string value;
    if (at < line.size() && line[at] == '"') {
      for (++at;; ++at) {
        if (at >= line.size()) return false;
        if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') {
          value += '"';
          ++at;
        } else if (line[at] == '"') {
          ++at;
          break;
        } else {
          value += line[at];
        }
      }
    } else {
      end = std::min(line.find(' ', at), line.size());
      value = line.substr(at, end - at);
      at = end;
    }
    (*options)[name] = value;
  }
  return true;
}

// A new SMS draft in the Outbox, as the phone's composer keeps one until it is sent.
int Compose(Inbox& inbox, std::map<std::string, std::string> options) {
  if (options["body"].size() > kMaxTextBytes) return Usage("the text is longer than 64 KiB");
  if (options.count("transport") && options["transport"] != "SMS")
    return Fail("only the SMS transport is offered, not '" + options["transport"] + "'");
  return AddMessage(inbox, "Outbox",
                    {PropValue::Long(PR_MESSAGE_FLAGS, static_cast<int32_t>(MSGFLAG_READ)),
                     PropValue::Time(PR_LAST_MODIFICATION_TIME, Now()), PropValue::Text(PR_DISPLAY_TO, options["to"])},
                    options["body"]);
}

// A draft of the Outbox goes to `to`: into Sent.
int Send(Inbox& inbox, const EntryId& id, MapiMessage& message, const std::string& to) {
  std::vector<PropValue> parent, outboxId;
  std::unique_ptr<MapiFolder> outbox = inbox.Folder("Outbox"), sent = inbox.Folder("Sent");
  if (message.GetProps({PR_PARENT_ENTRYID}, 0, &parent) != S_OK || !outbox || !sent)
    return Fail("the message's folder cannot be opened");
  outbox->GetProps({PR_ENTRYID}, 0, &outboxId);
  if (parent[0].binary != outboxId[0].binary) return Fail("only a draft of the Outbox can be sent");
  if (to.empty()) return Usage("usage: send ID TO");
  if (message.SetProps({PropValue::Text(PR_DISPLAY_TO, to), PropValue::Time(PR_MESSAGE_DELIVERY_TIME, Now())}) !=
          S_OK ||
      message.SaveChanges() != S_OK || outbox->MoveMessages({id}, *sent) != S_OK)
    return Fail("the message cannot be sent");
  return 0;
}

// Becomes the device's composer: a copy of this program where the phone keeps "tmail.exe".
int RegisterComposer() {
  constexpr char kComposerPath[] = "\\Windows\\tmail.exe";
  const std::string part = std::string(kComposerPath) + ".part";
  const auto fail = [&](const std::string& why) {
    platform::DeleteFile(part);
    return Fail(std::string("cannot place the composer at ") + kComposerPath + ": " + why);
  };
  if (!platform::CreateDirectory("\\Windows") && platform::GetLastError() != platform::kErrorAlreadyExists)
    return fail("error " + std::to_string(platform::GetLastError()));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> self(std::fopen("/proc/self/exe", "rb"), &std::fclose);
  if (!self) return fail("this program cannot be read");
  // Written beside its place and renamed over it: what stands at the path (a host link, a
  // composer that is running) is never written through.
  bool written = false;
  if (platform::FilePtr to = platform::OpenFile(part, "wb")) {
    char buffer[65536];
    size_t n = 0;
    written = true;
    while (written && (n = std::fread(buffer, 1, sizeof buffer, self.get())) > 0)
      written = std::fwrite(buffer, 1, n, to.get()) == n;
    written = written && !std::ferror(self.get()) && std::fflush(to.get()) == 0;
  }
  if (!written || !platform::SetExecutable(part) || !platform::ReplaceFile(part, kComposerPath))
    return fail("error " + std::to_string(platform::GetLastError()));
  std::printf("orvi-inbox: composer %s\n", kComposerPath);
  return 0;
}

// Into Deleted; from Deleted, for good.
int Delete(Inbox& inbox, const EntryId& id, MapiMessage& message) {
  std::vector<PropValue> parent;
  if (message.GetProps({PR_PARENT_ENTRYID}, 0, &parent) != S_OK) return Fail("the message cannot be read");
  std::unique_ptr<MapiFolder> from, deleted = inbox.Folder("Deleted");
  if (inbox.store().OpenFolder(parent[0].binary, MAPI_MODIFY, &from) != S_OK || !deleted)
    return Fail("the message's folder cannot be opened");
  std::vector<PropValue> deletedId;
  deleted->GetProps({PR_ENTRYID}, 0, &deletedId);
  HRESULT hr = parent[0].binary == deletedId[0].binary ? from->DeleteMessages({id}) : from->MoveMessages({id}, *deleted);
  return hr == S_OK ? 0 : Fail("the message cannot be deleted");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--root") {
    if (args.size() < 2 || args[1].empty()) return Usage("--root needs a directory");
    platform::SetDeviceRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("a command is needed: list, show, receive, read, delete, open, send");
  if (args.size() == 1 && args[0] == "--register") return RegisterComposer();
  // Started as the composer: the whole command line is one argument (or, from a shell, several).
  const bool composing = !args[0].empty() && args[0][0] == '-' && args[0].compare(0, 2, "--") != 0 && args[0] != "-h";
  std::map<std::string, std::string> composed;
  if (composing) {
    bool read = args.size() == 1 ? args[0].size() <= kMaxTextBytes && ParseComposerLine(args[0], &composed)
                                 : args.size() % 2 == 0;
    for (size_t i = 0; args.size() > 1 && i + 1 < args.size(); i += 2) {
      if (args[i].size() < 2 || args[i][0] != '-') read = false;
      else composed[args[i].substr(1)] = args[i + 1];
    }
    if (!read) return Usage("usage: -transport \"SMS\" -to \"NUMBER\" -body \"TEXT\"");
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::printf(
        "usage: orvi-inbox [--root DIR] COMMAND\n"
        "  --register       become the device's composer (\\Windows\\tmail.exe)\n"
        "  list [--folder inbox|outbox|sent|deleted]   id, class, read|unread, sender, time, subject\n"
        "  show ID          every property, then the body\n"
        "  receive FROM TEXT  a normal SMS arrives in the inbox\n"
        "  read ID\n  delete ID        to Deleted; from Deleted, for good\n"
        "  open ID          what tapping the message does; a class with a registered form\n"
        "                   provider (a newspaper notice) opens in that provider\n"
        "  send ID TO       a draft of the Outbox goes to TO, into Sent\n"
        "  -transport \"SMS\" -to \"NUMBER\" -body \"TEXT\"   the composer: a draft into the Outbox\n");
    return 0;
  }
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  static const std::map<std::string, size_t> arity = {{"show", 1}, {"read", 1}, {"delete", 1}, {"open", 1},
                                                      {"receive", 2}, {"send", 2}};
  if (command != "list" && !composing) {
    auto it = arity.find(command);
    if (it == arity.end()) return Usage("unknown command '" + command + "' (see --help)");
    if (rest.size() != it->second)
      return Usage("usage: " + command + (command == "send" ? " ID TO" : it->second == 2 ? " FROM TEXT" : " ID"));
  }

  Inbox inbox;
  if (HRESULT hr = inbox.Open(); hr != S_OK) {
    std::fprintf(stderr, "orvi-inbox: the SMS store cannot be opened (0x%08X)\n", static_cast<uint32_t>(hr));
    return 1;
  }
  if (composing) return Compose(inbox, composed);
  if (command == "list") return List(inbox, rest);
  if (command == "receive") return Receive(inbox, rest[0], rest[1]);

  EntryId id;
  if (!EntryIdFromHex(rest[0], &id)) return Usage("not a message id: '" + rest[0] + "'");
  std::unique_ptr<MapiMessage> message = inbox.Message(id);
  if (!message) return Fail("no message " + rest[0]);
  if (command == "show") {
    PrintMessage(*message);
    return 0;
  }
  if (command == "read") return MarkRead(*message) == S_OK ? 0 : Fail("the message cannot be changed");
  if (command == "delete") return Delete(inbox, id, *message);
  if (command == "send") return Send(inbox, id, *message, rest[1]);

  // open
  std::vector<PropValue> cls;
  message->GetProps({PR_MESSAGE_CLASS}, 0, &cls);
  std::string messageClass = cls[0].IsError() ? kNormalSmsClass : cls[0].text;
  if (messageClass != kNormalSmsClass) {
    if (std::string dll = platform::FormProviderLibraryOf(messageClass); !dll.empty()) {
      int result = OpenInFormProvider(dll, messageClass, std::move(message));
      if (result != 0) return result;
      std::unique_ptr<MapiMessage> opened = inbox.Message(id);
      return opened && MarkRead(*opened) == S_OK ? 0 : Fail("the message cannot be marked read");
    }
  }
  PrintMessage(*message);
  return MarkRead(*message) == S_OK ? 0 : Fail("the message cannot be marked read");
}
