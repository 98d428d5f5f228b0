// MessageBox with the phone's styles and results. A GUI process installs its modal dialog as the
// presenter; everywhere else the box waits in the device's prompt queue (HKLM "Platform\Prompts")
// until a tester answers it (`orvi-device prompts`, `orvi-device answer`).
// Used by the installer hooks (the restart box) and by the programs that ask the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Styles: one button set, one icon, one default button, or-ed together.
enum : uint32_t {
  kMbOk = 0x0,
  kMbOkCancel = 0x1,
  kMbAbortRetryIgnore = 0x2,
  kMbYesNoCancel = 0x3,
  kMbYesNo = 0x4,
  kMbRetryCancel = 0x5,
  kMbTypeMask = 0xF,
  kMbIconHand = 0x10,
  kMbIconQuestion = 0x20,
  kMbIconExclamation = 0x30,
  kMbIconInformation = 0x40,
  kMbIconMask = 0xF0,
  kMbDefButton1 = 0x000,
  kMbDefButton2 = 0x100,
  kMbDefButton3 = 0x200,
  kMbDefMask = 0xF00,
};

// Results: the button that closed the box; 0 when the box could not be shown.
enum : int {
  kIdOk = 1,
  kIdCancel = 2,
  kIdAbort = 3,
  kIdRetry = 4,
  kIdIgnore = 5,
  kIdYes = 6,
  kIdNo = 7,
};

// The buttons of a style in order, and the one its default-button bits pick (the first when
// they point past the last).
std::vector<int> MessageBoxButtons(uint32_t style);
int MessageBoxDefault(uint32_t style);
// "ok", "cancel", "abort", "retry", "ignore", "yes", "no"; and back (0 when unknown).
const char* ButtonName(int button);
int ButtonFromName(std::string_view name);

// Shows the box and waits until it is answered. `owner` is only passed on to the presenter.
int MessageBox(const void* owner, std::string_view text, std::string_view caption, uint32_t style);

// A GUI process shows its own modal dialog; null restores the prompt queue.
using MessageBoxPresenter =
    std::function<int(const void* owner, std::string_view text, std::string_view caption, uint32_t style)>;
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

// With ORVI_PROMPT_DEFAULTS=1 in the environment a queued box is answered at once with its
// default button. orvi-install --yes sets it; being in the environment, it also reaches the copy
// of the platform inside each library the program loads.
inline constexpr char kPromptDefaultsVariable[] = "ORVI_PROMPT_DEFAULTS";

// The prompt queue, for the device tool.
struct Prompt {
  uint32_t id = 0;
  std::string caption, text;
  uint32_t style = 0;
  int pid = 0;  // the waiting process
};
// The open prompts whose process still waits, oldest first.
std::vector<Prompt> ListPrompts();
// Answers prompt `id` with `button`; false (last error set) when no such prompt waits
// (kErrorFileNotFound) or the box has no such button (kErrorInvalidParameter).
bool AnswerPrompt(uint32_t id, int button);

}  // namespace platform
