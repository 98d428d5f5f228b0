// orvi-device prompts / answer: the message boxes that wait in the device's prompt queue.
#include <cstdio>
#include <string>

#include "platform/lasterror.h"
#include "platform/messagebox.h"
#include "system/orvi-device/verbs.h"

namespace orvi::device {
namespace {

// One prompt per line: a line break inside the text would start a false one.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Each waiting prompt becomes one row of four tab-separated fields. OneLine escapes the tabs and
// line breaks inside caption and text, so a script can split rows and fields on them. An empty
// queue prints nothing and still returns 0.
int Prompts(const Args& args) {
  if (!args.empty()) return Usage("usage: prompts");
  for (const platform::Prompt& prompt : platform::ListPrompts()) {
    std::string buttons;
    int byDefault = platform::MessageBoxDefault(prompt.style);
    for (int button : platform::MessageBoxButtons(prompt.style)) {
      if (!buttons.empty()) buttons += ",";
      buttons += platform::ButtonName(button);
      // The star follows the default button's name directly: with ok and cancel, ok being the
      // default, the field reads ok*,cancel.
      if (button == byDefault) buttons += "*";
    }
    std::printf("%u\t%s\t%s\t%s\n", prompt.id, OneLine(prompt.caption).c_str(), OneLine(prompt.text).c_str(),
                buttons.c_str());
  }
  return 0;
}

int Answer(const Args& args) {
  if (args.size() != 2) return Usage("usage: answer ID BUTTON");
  unsigned long long id = 0, number = 0;
  // AnswerPrompt takes a 32-bit ID, so the range is checked before the cast: 4294967297 would
  // otherwise be cut down to 1 and answer a different prompt.
  if (!ParseNumber(args[0], &id) || id == 0 || id > 0xFFFFFFFFull) return Usage("answer: ID must be a prompt's number");
  int button = platform::ButtonFromName(args[1]);
  // A button may also be given by number, up to kIdNo. Zero means no button here, so "0" and an
  // unknown name both end in the usage error below.
  if (!button && ParseNumber(args[1], &number) && number <= platform::kIdNo) button = static_cast<int>(number);
  if (!button) return Usage("answer: BUTTON is one of ok, cancel, abort, retry, ignore, yes, no");
  if (!platform::AnswerPrompt(static_cast<uint32_t>(id), button)) {
    if (platform::GetLastError() == platform::kErrorInvalidParameter)
      std::fprintf(stderr, "orvi-device: answer: prompt %llu has no button '%s'\n", id, args[1].c_str());
    else
      std::fprintf(stderr, "orvi-device: answer: no prompt %llu waits\n", id);
    return 1;
  }
  return 0;
}

VerbRegistrar prompts("prompts", "prompts                     (ID, caption, text, buttons; * the default)", Prompts);
VerbRegistrar answer("answer", "answer ID ok|cancel|yes|no|abort|retry|ignore", Answer);

}  // namespace
}  // namespace orvi::device
