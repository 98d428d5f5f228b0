// orvi-inbox as the phone's composer ("tmail.exe"): the compose command line makes a draft in the
// Outbox, `send` moves it to Sent, `--register` places this program where the phone keeps it.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

using namespace platform::mapi;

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
  if (outbox->GetProps({PR_ENTRYID}, 0, &outboxId) < 0 || outboxId.empty())
    return Fail("the message's folder cannot be opened");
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

}  // namespace orvi::inbox
