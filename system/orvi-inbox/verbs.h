// orvi-inbox's verbs and what they share: the SMS store opened once, the exit-status helpers and
// the message helpers. Each group of verbs lives in its own file; main.cc reads the command line
// and hands it to one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/msgstore.h"

namespace orvi::inbox {

inline constexpr char kNormalSmsClass[] = "IPM.SMSText";
inline constexpr size_t kMaxTextBytes = 64 * 1024;  // what `receive` and the composer take

// Print "orvi-inbox: <message>" on stderr; Usage returns 2 (a bad argument), Fail 1.
int Usage(const std::string& message);
int Fail(const std::string& message);

// The "SMS" store of the device, its folders by name and its messages by id.
class Inbox {
 public:
  platform::mapi::HRESULT Open();
  std::unique_ptr<platform::mapi::MapiFolder> Folder(const std::string& name);
  std::unique_ptr<platform::mapi::MapiMessage> Message(const platform::mapi::EntryId& id);
  platform::mapi::MsgStore& store() { return *store_; }

 private:
  std::unique_ptr<platform::mapi::MapiSession> session_;
  std::unique_ptr<platform::mapi::MsgStore> store_;
};

// "2026-12-26 08:30:00" in the device's local time; "-" when the time cannot be shown.
std::string LocalTimeText(uint64_t fileTime);
std::u16string BodyOf(platform::mapi::MapiMessage& message);
platform::mapi::HRESULT MarkRead(platform::mapi::MapiMessage& message);
uint64_t Now();

// list.cc: `list` and `show`.
int List(Inbox& inbox, const std::vector<std::string>& args);
void PrintMessage(platform::mapi::MapiMessage& message);

// messages.cc: `receive`, `read`, `delete`.
int Receive(Inbox& inbox, const std::string& from, const std::string& text);
int Delete(Inbox& inbox, const platform::mapi::EntryId& id, platform::mapi::MapiMessage& message);
// `delete`: Delete with the class's form provider loaded, so a notice's newspaper goes with it.
int DeleteVerb(Inbox& inbox, const platform::mapi::EntryId& id, platform::mapi::MapiMessage& message);
// A new SMS in `folderName` with `props` and the text as subject and body; prints its id.
int AddMessage(Inbox& inbox, const char* folderName, std::vector<platform::mapi::PropValue> props,
               const std::string& text);

// open.cc: `open`.
int Open(Inbox& inbox, const platform::mapi::EntryId& id, std::unique_ptr<platform::mapi::MapiMessage> message);

// composer.cc: the composer's command line, `send` and `--register`.
// The composer's command line: -name value pairs, a value bare or in double quotes with \" inside
// for a quote. False when it does not read so.
bool ParseComposerLine(const std::string& line, std::map<std::string, std::string>* options);
int Compose(Inbox& inbox, std::map<std::string, std::string> options);
int Send(Inbox& inbox, const platform::mapi::EntryId& id, platform::mapi::MapiMessage& message, const std::string& to);
int RegisterComposer();

}  // namespace orvi::inbox
