// orvi-inbox: the phone's messaging application on the device's SMS store. Lists a folder newest
// first, shows, receives, marks read, deletes (to Deleted, then for good) and opens messages; as
// the composer ("tmail.exe") it takes the phone's compose command line, keeps the draft in the
// Outbox, and `send` moves it to Sent. The verbs live in the files verbs.h names; without a
// command, under a display, it is the Inbox window (inboxwindow.h).
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/devfs.h"
#include "system/orvi-inbox/inboxwindow.h"
#include "system/orvi-inbox/verbs.h"

using namespace orvi::inbox;
using namespace platform::mapi;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--root") {
    if (args.size() < 2 || args[1].empty()) return Usage("--root needs a directory");
    platform::SetDeviceRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  // Without a command, under a display: the Inbox window.
  std::string screenshot;
  if (args.size() == 2 && args[0] == "--screenshot") {
    if (args[1].empty()) return Usage("--screenshot needs a file");
    screenshot = args[1];
    args.clear();
    if (!gtk_init_check()) return Usage("--screenshot needs a display");
  }
  if (args.empty() && (!screenshot.empty() || gtk_init_check())) {
    Inbox inbox;
    if (HRESULT hr = inbox.Open(); hr != S_OK) {
      std::fprintf(stderr, "orvi-inbox: the SMS store cannot be opened (0x%08X)\n", static_cast<uint32_t>(hr));
      return 1;
    }
    return RunInboxWindow(inbox, screenshot);
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("orvi-inbox %s\n", ORVI_VERSION);
    return 0;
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
        "       orvi-inbox [--root DIR] [--screenshot FILE]   under a display: the Inbox window\n"
        "       orvi-inbox --help | --version\n"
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
  if (command == "delete") return DeleteVerb(inbox, id, *message);
  if (command == "send") return Send(inbox, id, *message, rest[1]);
  return Open(inbox, id, std::move(message));
}

