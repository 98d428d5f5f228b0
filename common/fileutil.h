// Where the installation lives and the folders it uses, tree operations, the free-space guard,
// time-stamped copies, the file-name routines for URLs, text conversions and time-span arithmetic.
// Stateless; each call reads the device. Used by every deliverable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace orvi {

inline constexpr char kTempFolder[] = "\\Temp";
inline constexpr char kCacheFolder[] = "\\Cache";
inline constexpr char kPublicFolder[] = "\\Public";
inline constexpr char kLocalPageFolder[] = "\\Local Page";
inline constexpr uint64_t kFreeSpaceThreshold = 4194304;  // 4 MiB
inline constexpr size_t kMaxPathUnits = 259;              // UTF-16 characters

// `InstallDir` without a trailing backslash; empty when missing (paths then hang off "\").
std::string GetInstallDir();
// The running module's directory: its file name up to the last backslash.
std::string GetModuleDir();

bool FileExists(std::string_view path);
bool DirectoryExists(std::string_view path);
bool CreateDirectoryPath(std::string_view path);
bool DeleteDirectoryTree(std::string_view path);
uint32_t GetPathSize(std::string_view path);
// 0 when at least 4 MiB are free on the install directory's volume (or the query fails), else -1.
int CheckFreeSpace();
std::string DescribeFreeSpace();
[[nodiscard]] bool BackupWithTimestamp(std::string_view source, std::string* copyPath);
// In trace mode (`LogLevel` 0 or missing) only: the time-stamped copy, and the trace line
// `line` filled with the copy's path and 1 when copied, else 0.
void TraceModeBackup(std::string_view source, const char* line);

// The whole file into *data; false when it cannot be read, or (*tooLarge set) when it holds more
// than `limit` bytes: an input from outside is refused at its bound, not read on.
[[nodiscard]] bool ReadFileBounded(std::string_view path, uint64_t limit, std::string* data, bool* tooLarge);

// The query and fragment are cut before the last "/" or "\" is looked for: a slash inside
// "?next=/b/c" is no part of the path ("http://h/p/a.zip?next=/b/c" names "a.zip").
std::string FileNameFromUrl(std::string_view url);
std::string FileTitleFromUrl(std::string_view url);
std::string UrlWithoutQuery(std::string_view url);
std::string NameWithoutExtension(std::string_view name);
std::string DirectoryPart(std::string_view path);

// Whether a value from outside (a reply field, a name taken from a URL) may stand as one component
// of a device path: not empty, at most kMaxComponentUnits UTF-16 characters, no separator, no ".."
// and no control character, none of the characters the phone's file system refuses
// (: * ? " < > |), and no trailing "." or blank, which the phone would drop and so name another file.
inline constexpr size_t kMaxComponentUnits = 128;
bool IsPlainPathComponent(std::string_view name);

// A value from outside as a trace line may quote it: control characters as \xNN, so it cannot
// forge a record.
std::string Printable(std::string_view text);

// The conversions, into the programs' UTF-8 (their "wide" text).
std::string AnsiToWide(std::string_view ansi);
std::string Utf8ToWide(std::string_view utf8);
std::string Utf8ThroughAnsi(std::string_view utf8);

platform::SystemTime AddTimeSpan(const platform::SystemTime& local, int16_t days, int16_t hours,
                                 int16_t minutes, int16_t seconds, int16_t milliseconds);

}  // namespace orvi
