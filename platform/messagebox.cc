/*
 * Shows a message box through the presenter installed in this process or, with none, as a registry
 * key that another process can answer. The waiting side creates the key, fills in the text, style
 * and its pid, blocks on a registry watch until a non-zero answer appears, then deletes the key.
 * The answering side lists the keys whose process still lives and writes a button the style
 * offers. The two sides share only the registry; the presenter belongs to one process and has its
 * own lock.
 */
#include "platform/messagebox.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/lasterror.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr char kPromptsKey[] = "Platform\\Prompts";
constexpr char kNextValue[] = "Next";
constexpr char kCaption[] = "Caption";
constexpr char kText[] = "Text";
constexpr char kStyle[] = "Style";
constexpr char kPid[] = "Pid";
constexpr char kAnswer[] = "Answer";
constexpr uint32_t kMaxPromptAttempts = 1000;

// Built on first use, so a presenter can be installed even while other static objects are still
// being constructed.
std::mutex& PresenterLock() {
  static std::mutex lock;
  return lock;
}
MessageBoxPresenter& Presenter() {
  static MessageBoxPresenter presenter;
  return presenter;
}

std::string PromptKey(uint32_t id) { return std::string(kPromptsKey) + "\\" + std::to_string(id); }

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user. Pids of 0 and below are refused because kill would take them as process groups.
bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A new key of its own: Create tells whether this call made it, so two processes never share one.
uint32_t NewPrompt(RegKey* key) {
  RegKey prompts;
  if (RegKey::Create(RootKey::kLocalMachine, kPromptsKey, &prompts) != kErrorSuccess) return 0;
  uint32_t next = prompts.QueryDwordOr(kNextValue, 1);
  // Tries up to 1000 ids in a row from the hint. If the hint is 7 and keys 7 and 8 exist, Create
  // reports them as not new and 9 is taken, leaving 10 as the next hint. Id 0 is skipped on
  // wraparound because it means failure to the caller.
  for (uint32_t attempt = 0; attempt < kMaxPromptAttempts; ++attempt, ++next) {
    if (next == 0) next = 1;
    bool created = false;
    RegKey candidate;
    if (RegKey::Create(RootKey::kLocalMachine, PromptKey(next), &candidate, &created) == kErrorSuccess &&
        created) {
      // Only a hint where to start: the next caller skips taken keys all the same.
      (void)prompts.SetDword(kNextValue, next + 1);
      *key = std::move(candidate);
      return next;
    }
  }
  return 0;
}

// 0 stands for "not answered yet", which works because button ids start at 1.
int ReadAnswer(const RegKey& key) {
  uint32_t answer = 0;
  return key.QueryDword(kAnswer, &answer) == kErrorSuccess ? static_cast<int>(answer) : 0;
}

int QueueAndWait(std::string_view text, std::string_view caption, uint32_t style) {
  const char* defaults = std::getenv(kPromptDefaultsVariable);
  // Only the exact value "1" counts; the box is then answered without touching the registry.
  if (defaults && std::strcmp(defaults, "1") == 0) return MessageBoxDefault(style);
  RegKey key;
  uint32_t id = NewPrompt(&key);
  if (id == 0) return 0;
  if (key.SetString(kCaption, caption) != kErrorSuccess || key.SetString(kText, text) != kErrorSuccess ||
      key.SetDword(kStyle, style) != kErrorSuccess ||
      key.SetDword(kPid, static_cast<uint32_t>(::getpid())) != kErrorSuccess) {
    // A half-written prompt is removed, so no key stays behind for a box that nobody waits on.
    RegDeleteTree(RootKey::kLocalMachine, PromptKey(id));
    return 0;
  }

  int answer = 0;
  {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    // Declared after the lock, condition variable and flag its callback uses, so it is destroyed
    // before them.
    RegistryWatch watch(RootKey::kLocalMachine, PromptKey(id), kAnswer, [&] {
      std::lock_guard<std::mutex> hold(lock);
      signalled = true;
      changed.notify_all();
    });
    // Read after the watch exists, so an answer given in between is not missed.
    while ((answer = ReadAnswer(key)) == 0) {
      std::unique_lock<std::mutex> hold(lock);
      if (watch.ok()) {
        // A change that lands between reading the answer and this wait has already set
        // `signalled`, so the wait returns at once. Any other change under the key just leads to
        // another read.
        changed.wait(hold, [&] { return signalled; });
      } else {
        // Without a working watch nothing would wake the thread, so the answer is polled every 200
        // ms.
        changed.wait_for(hold, std::chrono::milliseconds(200), [&] { return signalled; });
      }
      signalled = false;
    }
  }
  RegDeleteTree(RootKey::kLocalMachine, PromptKey(id));
  return answer;
}

}  // namespace

std::vector<int> MessageBoxButtons(uint32_t style) {
  switch (style & kMbTypeMask) {
    case kMbOkCancel: return {kIdOk, kIdCancel};
    case kMbAbortRetryIgnore: return {kIdAbort, kIdRetry, kIdIgnore};
    case kMbYesNoCancel: return {kIdYes, kIdNo, kIdCancel};
    case kMbYesNo: return {kIdYes, kIdNo};
    case kMbRetryCancel: return {kIdRetry, kIdCancel};
    default: return {kIdOk};
  }
}

int MessageBoxDefault(uint32_t style) {
  std::vector<int> buttons = MessageBoxButtons(style);
  // The default-button bits shift down to an index: kMbYesNo with kMbDefButton2 is 0x104, giving 1
  // and so kIdNo. With kMbDefButton3 the index is 2, past the two buttons, so kIdYes is returned.
  size_t index = (style & kMbDefMask) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

namespace {
// Indexed by button id. Entry 0 is null, so both lookups must stay within kIdOk to kIdNo.
constexpr const char* kButtonNames[] = {nullptr, "ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
}

const char* ButtonName(int button) {
  return button >= kIdOk && button <= kIdNo ? kButtonNames[button] : nullptr;
}

int ButtonFromName(std::string_view name) {
  for (int button = kIdOk; button <= kIdNo; ++button) {
    std::string_view known = kButtonNames[button];
    if (name.size() == known.size() &&
        std::equal(name.begin(), name.end(), known.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return button;
  }
  return 0;
}

int MessageBox(const void* owner, std::string_view text, std::string_view caption, uint32_t style) {
  MessageBoxPresenter presenter;
  {
    std::lock_guard<std::mutex> hold(PresenterLock());
    // Copied so the dialog runs without the lock: a box may stay open for long, and another thread
    // can still show one or replace the presenter meanwhile.
    presenter = Presenter();
  }
  if (presenter) return presenter(owner, text, caption, style);
  return QueueAndWait(text, caption, style);
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) {
  std::lock_guard<std::mutex> hold(PresenterLock());
  Presenter() = std::move(presenter);
}

std::vector<Prompt> ListPrompts() {
  std::vector<Prompt> prompts;
  RegKey queue;
  std::vector<std::string> names;
  if (RegKey::Open(RootKey::kLocalMachine, kPromptsKey, &queue) != kErrorSuccess) return prompts;
  (void)queue.EnumSubkeys(&names);  // unreadable: no box is waiting
  for (const std::string& name : names) {
    char* end = nullptr;
    unsigned long id = std::strtoul(name.c_str(), &end, 10);
    RegKey key;
    // Skips names that are not wholly a number, such as "12x", and keys deleted since they were
    // listed.
    if (!end || *end || id == 0 || RegKey::Open(RootKey::kLocalMachine, PromptKey(id), &key) != kErrorSuccess)
      continue;
    Prompt prompt;
    prompt.id = static_cast<uint32_t>(id);
    prompt.caption = key.QueryStringOr(kCaption, "");
    prompt.text = key.QueryStringOr(kText, "");
    prompt.style = key.QueryDwordOr(kStyle, prompt.style);
    prompt.pid = static_cast<int>(key.QueryDwordOr(kPid, 0));
    // A box whose process is gone waits for no one; an answered one is about to close.
    if (!Alive(prompt.pid) || ReadAnswer(key) != 0) continue;
    prompts.push_back(std::move(prompt));
  }
  std::sort(prompts.begin(), prompts.end(), [](const Prompt& a, const Prompt& b) { return a.id < b.id; });
  return prompts;
}

bool AnswerPrompt(uint32_t id, int button) {
  // Going through ListPrompts means a prompt that is already answered, or whose process has died,
  // is reported as not found.
  for (const Prompt& prompt : ListPrompts()) {
    if (prompt.id != id) continue;
    std::vector<int> buttons = MessageBoxButtons(prompt.style);
    // The button must belong to the prompt's own style, so the waiting program never receives a
    // result it did not offer.
    if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    RegKey key;
    // Opened, not created, so a prompt that closed in the meantime is not brought back as a key
    // holding only an answer.
    if (RegKey::Open(RootKey::kLocalMachine, PromptKey(id), &key) != kErrorSuccess ||
        key.SetDword(kAnswer, static_cast<uint32_t>(button)) != kErrorSuccess) {
      SetLastError(kErrorFileNotFound);
      return false;
    }
    return true;
  }
  SetLastError(kErrorFileNotFound);
  return false;
}

}  // namespace platform
