// Text conversions: the device's ANSI code page (a profile value, default 936) and UTF-16.
// Programs keep UTF-8 inside; limits that the system states in UTF-16 characters are applied here.
// Used by the file utilities, the settings store, the server replies and the logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t kDefaultAnsiCodePage = 936;

// The device's CP_ACP, from the profile.
uint32_t GetAnsiCodePage();

// ANSI bytes -> UTF-8 (invalid sequences become U+FFFD). cp 0 means the device's code page.
std::string AnsiToUtf8(std::string_view ansi, uint32_t codePage = 0);
// UTF-8 -> ANSI bytes; characters the code page lacks become its default character '?'.
// *usedDefault (optional) tells whether that happened.
std::string Utf8ToAnsi(std::string_view utf8, uint32_t codePage = 0, bool* usedDefault = nullptr);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Length in UTF-16 code units.
size_t Utf16Length(std::string_view utf8);
// The longest prefix of at most maxUnits UTF-16 units; never splits a character.
std::string CutToUtf16(std::string_view utf8, size_t maxUnits);

}  // namespace platform
