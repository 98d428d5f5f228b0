// The service's notification bubbles: their class and icon, showing and removing one, and the
// bubble announcing a newspaper. A bubble's soft keys post WM_COMMAND to the sink window.
// Used by the poll pipeline, the upgrade manager and the sink window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace orvi {

// The class of every bubble the service shows.
inline constexpr platform::Guid kBubbleClass = {0x5E0C7A21, 0x93D4, 0x4F6B, {0x8A, 0x1E, 0x27, 0xC9, 0x40, 0x6D, 0xB3, 0x58}};
// The picture of the bubbles' icon (resource 102), installed next to the service library.
inline constexpr char kBubbleIconFile[] = "OrviNews102.svg";

// Shows (or replaces) the notification `identifier` of the class `sinkClass`; its soft keys post
// WM_COMMAND (soft-key command, identifier) to the sink window. Soft-key command 0: no such key.
void ShowBubble(uint32_t identifier, std::string_view sinkClass, const std::string& text,
                const std::string& title, int seconds, uint32_t softKey1,
                const std::string& softKey1Title, uint32_t softKey2,
                const std::string& softKey2Title);
void RemoveBubble(uint32_t identifier);
// The bubble announcing newspaper `localId` with its reminder text.
void ShowNewsBubble(int32_t localId, const std::string& title, const std::string& remind);

}  // namespace orvi
