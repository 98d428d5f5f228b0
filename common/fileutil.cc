/*
 * Gives the rest of the program helpers for backslash-separated device paths, files and folder
 * trees, free space, URL names, text conversion and date arithmetic. They keep no state of their
 * own: the install directory and log level are read from settings on each call, and file access
 * goes through the platform layer. Deleting and measuring a tree share one pattern, a public
 * function that opens the top folder and a private one that recurses through open folder handles.
 * Failures come back as false, zero, an empty string or the unchanged input, so callers must know
 * which applies.
 */
#include "common/fileutil.h"

#include <fmt/printf.h>

#include <cstdio>
#include <vector>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"

namespace orvi {

namespace {

// A path made only of backslashes becomes empty, so "\" and "" look the same to callers.
std::string_view StripTrailingBackslashes(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

std::string_view CutBefore(std::string_view text, char mark) {
  const size_t at = text.find(mark);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// The text after the last '/' or '\'; empty when there is neither.
std::string_view AfterLastSlash(std::string_view text) {
  // Both separators count because URLs use '/' and device paths '\'.
  const size_t at = text.find_last_of("/\\");
  return at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
}

constexpr int64_t kTicksPerMillisecond = 10000;  // file times count 100 ns

}  // namespace

// Without a trailing backslash, callers can append "\" and a name. An install directory of "\"
// comes back empty, which still joins correctly.
std::string GetInstallDir() {
  return std::string(StripTrailingBackslashes(settings::GetInstallDir()));
}

// Empty both when the module name has no backslash and when the module lies directly in the root.
std::string GetModuleDir() {
  const std::string module = platform::GetModuleFileName();
  const size_t at = module.rfind('\\');
  return at == std::string::npos ? std::string() : module.substr(0, at);
}

bool FileExists(std::string_view path) {
  // A path whose attributes cannot be read is neither a file nor a directory here, so false from
  // both tests does not prove that the name is free.
  const uint32_t attributes = platform::GetFileAttributes(path);
  return attributes != platform::kInvalidAttributes && !(attributes & platform::kAttrDirectory);
}

bool DirectoryExists(std::string_view path) {
  const uint32_t attributes = platform::GetFileAttributes(path);
  return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrDirectory);
}

bool CreateDirectoryPath(std::string_view path) {
  // Only absolute device paths are accepted; a relative one is refused before anything is created.
  if (path.empty() || path.front() != '\\') return false;
  const uint32_t attributes = platform::GetFileAttributes(path);
  if (attributes != platform::kInvalidAttributes) {
    return (attributes & platform::kAttrDirectory) != 0;
  }
  // A longer path would be cut and a different directory made; refuse it instead.
  if (platform::Utf16Length(path) > kMaxPathUnits) return false;

  std::string full(path);
  // The added backslash lets the loop treat the last component like the others. For "\a\b" the
  // text becomes "\a\b\", and the prefixes tried are "\a", then "\a\b". The search starts at 1 to
  // skip the root.
  if (full.back() != '\\') full += '\\';
  for (size_t at = full.find('\\', 1); at != std::string::npos; at = full.find('\\', at + 1)) {
    const std::string prefix = full.substr(0, at);
    if (DirectoryExists(prefix)) continue;
    if (FileExists(prefix)) return false;
    // Another process may make the same folder between the test and the call.
    if (!platform::CreateDirectory(prefix) && !DirectoryExists(prefix)) return false;
  }
  return true;
}

namespace {

// A link to a folder counts as a plain entry, so neither recursion below ever descends through
// one.
bool IsFolderEntry(const platform::FindData& entry) {
  return (entry.attributes & platform::kAttrDirectory) && !(entry.attributes & platform::kAttrReparsePoint);
}

// Walks by the host names of an open folder: a name holding "\" stays one entry, and a link is
// deleted itself, never what it points to.
bool DeleteBelow(const platform::Folder& folder) {
  std::vector<platform::FindData> entries;
  if (!folder.List(&entries)) return false;
  for (const platform::FindData& entry : entries) {
    if (IsFolderEntry(entry)) {
      platform::Folder child;
      // The order matters: a folder must be emptied before it can be removed. The first failure
      // stops the walk, and what was deleted by then stays deleted.
      if (!child.OpenChild(folder, entry.name) || !DeleteBelow(child) || !folder.RemoveChild(entry.name)) {
        return false;
      }
    } else if (!folder.DeleteChild(entry.name)) {
      return false;
    }
  }
  return true;
}

// Folders that cannot be opened or listed add nothing, so the total covers only what could be
// read. Sums wrap at 4 GiB.
uint32_t SizeBelow(const platform::Folder& folder) {
  std::vector<platform::FindData> entries;
  if (!folder.List(&entries)) return 0;
  uint32_t total = 0;
  for (const platform::FindData& entry : entries) {
    if (IsFolderEntry(entry)) {
      platform::Folder child;
      if (child.OpenChild(folder, entry.name)) total += SizeBelow(child);
    } else {
      total += static_cast<uint32_t>(entry.size);  // 32 bits, as the callers keep it
    }
  }
  return total;
}

}  // namespace

bool DeleteDirectoryTree(std::string_view path) {
  if (path.size() < 2) return false;
  platform::Folder folder;
  if (folder.Open(path)) {
    // The root in any spelling ("\", "/", "\.", "\Temp\..") would take the whole device.
    if (folder.IsDeviceRoot() || !DeleteBelow(folder)) return false;
  }
  // Removes the emptied top folder itself. If it could not be opened above, this call alone
  // decides the result.
  return platform::RemoveDirectory(path);
}

uint32_t GetPathSize(std::string_view path) {
  const uint32_t attributes = platform::GetFileAttributes(path);
  if (attributes == platform::kInvalidAttributes) return 0;
  if (!(attributes & platform::kAttrDirectory)) {
    platform::FilePtr file = platform::OpenFile(path, "rb");
    if (!file) return 0;
    // Seeking to the end and asking for the position gives the length without reading the content.
    if (fseeko(file.get(), 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(file.get());
    return size < 0 ? 0 : static_cast<uint32_t>(size);  // 32 bits, as the callers keep it
  }
  platform::Folder folder;
  return folder.Open(path) ? SizeBelow(folder) : 0;
}

namespace {

// Restores the root that GetInstallDir turns into an empty string, so the query always names a
// directory.
std::string FreeSpacePath() {
  std::string dir = GetInstallDir();
  return dir.empty() ? std::string("\\") : dir;
}

}  // namespace

int CheckFreeSpace() {
  uint64_t totalFree = 0;
  // A failed query answers 0, the same as enough space, so only a measured shortage gives -1.
  if (!platform::GetDiskFreeSpace(FreeSpacePath(), nullptr, nullptr, &totalFree)) return 0;
  return totalFree < kFreeSpaceThreshold ? -1 : 0;
}

std::string DescribeFreeSpace() {
  const std::string dir = GetInstallDir();
  uint64_t totalFree = 0;
  if (!platform::GetDiskFreeSpace(FreeSpacePath(), nullptr, nullptr, &totalFree)) {
    return fmt::sprintf("Install Path=%s,Get free space error,GetLastError = %d", dir,
                        platform::GetLastError());
  }
  return fmt::sprintf("Install Path=%s,Free space= %0.2fM", dir,
                      static_cast<double>(totalFree) / 1048576.0);
}

bool BackupWithTimestamp(std::string_view source, std::string* copyPath) {
  if (!FileExists(source)) return false;
  // Only a dot in the file name starts the extension, never one in a folder name.
  const size_t slash = source.rfind('\\');
  size_t dot = source.rfind('.');
  // In "\a.b\log" the last dot is at 2 and the last slash at 4, so the name has no extension and
  // the time goes at the very end.
  if (dot != std::string_view::npos && slash != std::string_view::npos && dot < slash) {
    dot = std::string_view::npos;
  }
  const std::string_view base = dot == std::string_view::npos ? source : source.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : source.substr(dot);

  const platform::SystemTime now = platform::GetLocalTime();
  std::string copy(base);
  // The time goes before the extension: "\news.db" copied on 31 January 2011 at 09:05:07 becomes
  // "\news 20110131 09-05-07.db". Dashes stand in for colons, which file names cannot hold.
  copy += fmt::sprintf(" %04d%02d%02d %02d-%02d-%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                       now.wMinute, now.wSecond);
  copy += extension;
  // Set before copying, so the caller has the intended name even when the copy fails.
  if (copyPath) *copyPath = copy;
  return platform::CopyFile(source, copy, false);
}

void TraceModeBackup(std::string_view source, const char* line) {
  // Copies are made only at log level 0; at other levels nothing is written to the volume.
  if (settings::GetLogLevel() != 0) return;
  std::string copy;
  bool copied = BackupWithTimestamp(source, &copy);
  // The caller's format must take a string and then an integer, in that order.
  Logger::instance().write(kLogTrace, line, copy, copied ? 1 : 0);
}

bool ReadFileBounded(std::string_view path, uint64_t limit, std::string* data, bool* tooLarge) {
  platform::FilePtr file = platform::OpenFile(path, "rb");
  if (!file) return false;
  char buffer[16384];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    // Tested before appending, so data never grows past the limit by this call. Bytes already in
    // data count too, and a total equal to the limit is accepted. The caller must clear tooLarge
    // beforehand, since it is only ever set to true here.
    if (data->size() + n > limit) {
      *tooLarge = true;
      return false;
    }
    data->append(buffer, n);
  }
  // End of file and a read error both end the loop; only this test tells them apart. After a
  // failure data may hold the part already read.
  return std::ferror(file.get()) == 0;
}

bool IsPlainPathComponent(std::string_view name) {
  if (name.empty() || platform::Utf16Length(name) > kMaxComponentUnits) return false;
  // Refuses ".." anywhere, even in "a..b", and the trailing-dot test also catches a lone ".".
  if (name.find("..") != std::string_view::npos || name.back() == '.' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, UTF-8 bytes above 0x7f would be negative and fail the control test
    // below.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F, the C1 controls, as UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A line feed becomes the four characters "\x0a", which keeps the result on one line. Bytes
    // from 0x80 up pass unchanged, so UTF-8 text survives.
    out += (u < 0x20 || u == 0x7f) ? fmt::sprintf("\\x%02x", u) : std::string(1, c);
  }
  return out;
}

std::string FileNameFromUrl(std::string_view url) {
  // The query and fragment go first: a '/' inside them is not part of the path.
  return std::string(AfterLastSlash(CutBefore(CutBefore(url, '?'), '#')));
}

std::string FileTitleFromUrl(std::string_view url) {
  // Cuts at the first dot, not the last: "/a/b.tar.gz" gives "b".
  return std::string(CutBefore(AfterLastSlash(url), '.'));
}

std::string UrlWithoutQuery(std::string_view url) {
  return std::string(CutBefore(CutBefore(url, '?'), '#'));
}

std::string NameWithoutExtension(std::string_view name) {
  return std::string(CutBefore(name, '.'));
}

std::string DirectoryPart(std::string_view path) {
  const size_t at = path.rfind('\\');
  // Without a backslash the whole path comes back, not an empty string; "\a" does give an empty
  // one.
  return std::string(at == std::string_view::npos ? path : path.substr(0, at));
}

// The result is UTF-8 despite the name, as it is for Utf8ToWide.
std::string AnsiToWide(std::string_view ansi) {
  if (ansi.empty()) return {};
  return platform::AnsiToUtf8(ansi);
}

std::string Utf8ToWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The round trip replaces invalid sequences, as the system's decoder does.
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(utf8));
}

// Shows text as it would look after passing through the ANSI code page: characters which that page
// lacks do not come back as they were.
std::string Utf8ThroughAnsi(std::string_view utf8) {
  if (utf8.empty()) return {};
  return platform::AnsiToUtf8(platform::Utf8ToAnsi(utf8));
}

platform::SystemTime AddTimeSpan(const platform::SystemTime& local, int16_t days, int16_t hours,
                                 int16_t minutes, int16_t seconds, int16_t milliseconds) {
  platform::FileTime start;
  if (!platform::SystemTimeToFileTime(local, &start)) return local;
  // The 64-bit days operand makes the whole product 64-bit; one day is already 864,000,000,000
  // ticks, far beyond 32 bits.
  const int64_t span = ((((int64_t{days} * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000 +
                        milliseconds) * kTicksPerMillisecond;
  if (span < 0 && static_cast<uint64_t>(-span) > start.value) return local;  // before 1601
  // A negative span becomes a large unsigned value, and the wrapping addition then subtracts it.
  // The check above ensures that the result does not pass below zero.
  platform::FileTime end{start.value + static_cast<uint64_t>(span)};
  platform::SystemTime result;
  if (!platform::FileTimeToSystemTime(end, &result)) return local;
  return result;
}

}  // namespace orvi
