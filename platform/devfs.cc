#include "platform/devfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/lasterror.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace platform {
namespace {

// Attributes and the creation time the host file system cannot hold, kept beside the file.
constexpr char kAttrXattr[] = "user.orvi.attributes";
constexpr char kCreationXattr[] = "user.orvi.creation";
constexpr uint32_t kStoredAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ULL;

std::mutex g_rootLock;
std::string g_root;  // empty until first use

std::string DefaultRoot() {
  if (const char* env = std::getenv("ORVI_DEVICE_ROOT"); env && *env) return env;
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = "/tmp";
  }
  return base + "/orvi/device";
}

void MakeDirs(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial = path.substr(0, i);
      mkdir(partial.c_str(), 0755);
    }
  }
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

FileTime FromTimespec(const timespec& ts) {
  return {(static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
          static_cast<uint64_t>(ts.tv_nsec) / 100};
}

timespec ToTimespec(const FileTime& ft) {
  timespec ts{};
  uint64_t ticks = ft.value;
  uint64_t seconds = ticks / 10000000ULL;
  ts.tv_sec = static_cast<time_t>(seconds) - static_cast<time_t>(kEpochDelta);
  ts.tv_nsec = static_cast<long>((ticks % 10000000ULL) * 100);
  return ts;
}

uint32_t StoredAttributes(const std::string& host) {
  uint32_t value = 0;
  ssize_t n = getxattr(host.c_str(), kAttrXattr, &value, sizeof value);
  return n == sizeof value ? value & kStoredAttributes : 0;
}

// The phone's read-only flag, whatever the host's permission bits say (root ignores them).
bool IsReadOnly(const std::string& host) {
  return (StoredAttributes(host) & kAttrReadOnly) != 0;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

bool FailErrno() {
  SetLastErrorFromErrno();
  return false;
}

bool InfoFromStat(const std::string& host, const struct stat& st, FindData* info) {
  info->attributes = StoredAttributes(host);
  if (S_ISDIR(st.st_mode)) info->attributes |= kAttrDirectory;
  if (info->attributes == 0) info->attributes = kAttrNormal;
  info->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  info->lastAccessTime = FromTimespec(st.st_atim);
  info->lastWriteTime = FromTimespec(st.st_mtim);
  uint64_t creation = 0;
  struct statx sx {};
  if (getxattr(host.c_str(), kCreationXattr, &creation, sizeof creation) == sizeof creation) {
    info->creationTime = {creation};
  } else if (statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
             (sx.stx_mask & STATX_BTIME)) {
    info->creationTime = FromTimespec({static_cast<time_t>(sx.stx_btime.tv_sec),
                                       static_cast<long>(sx.stx_btime.tv_nsec)});
  } else {
    // Without a birth time the status change is the nearest the host keeps.
    info->creationTime = FromTimespec(st.st_ctim);
  }
  return true;
}

// Device usage for the simulated volume: the bytes of the device's files. The platform's own
// state (.platform) is not on the phone's storage volume, and the registry database growing with
// every write would otherwise make free space drift under a test that set it exactly.
uint64_t BytesUnder(const std::string& host, const std::string& skip) {
  struct stat st {};
  if (lstat(host.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  DIR* dir = opendir(host.c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    std::string child = host + "/" + entry->d_name;
    if (child == skip) continue;
    total += BytesUnder(child, skip);
  }
  closedir(dir);
  return total;
}

std::optional<uint64_t> SimulatedVolumeSize() {
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, profile::kStorageKey, &key) != kErrorSuccess) return {};
  std::string text;
  if (key.QueryString(profile::kVolumeSize, &text) != kErrorSuccess || text.empty()) return {};
  char* end = nullptr;
  unsigned long long size = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end) return {};
  return size;
}

}  // namespace

std::string DeviceRoot() {
  std::lock_guard lock(g_rootLock);
  if (g_root.empty()) {
    g_root = StripTrailingSlashes(DefaultRoot());
    MakeDirs(g_root);
  }
  return g_root;
}

void SetDeviceRoot(std::string_view hostDir) {
  std::lock_guard lock(g_rootLock);
  g_root = StripTrailingSlashes(std::string(hostDir));
  MakeDirs(g_root);
  // Programs started from here see the same device.
  setenv("ORVI_DEVICE_ROOT", g_root.c_str(), 1);
}

std::string HostPath(std::string_view devicePath) {
  // Normalise lexically; a ".." that would climb above the device's "\" is refused, so no device
  // path can name a host file outside the root.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= devicePath.size()) {
    size_t j = devicePath.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = devicePath.size();
    std::string_view part = devicePath.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) {
        SetLastError(kErrorInvalidName);
        return {};
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string host = DeviceRoot();
  for (auto part : parts) {
    host += '/';
    host += part;
  }
  return host;
}

std::string DevicePathFromHost(std::string_view hostPath) {
  std::string root = DeviceRoot();
  if (hostPath.substr(0, root.size()) != root) return {};
  std::string_view rest = hostPath.substr(root.size());
  if (!rest.empty() && rest[0] != '/') return {};
  std::string device = "\\";
  for (char c : rest.empty() ? rest : rest.substr(1)) device += c == '/' ? '\\' : c;
  // "<root>/../x" only looks as if it were inside.
  if (device.find("\\..\\") != std::string::npos || device.ends_with("\\..")) return {};
  return device;
}

uint32_t GetFileAttributes(std::string_view path) {
  auto info = GetFileInfo(path);
  return info ? info->attributes : kInvalidAttributes;
}

bool SetFileAttributes(std::string_view path, uint32_t attributes) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return FailErrno();
  uint32_t stored = attributes & kStoredAttributes;
  if (setxattr(host.c_str(), kAttrXattr, &stored, sizeof stored, 0) != 0) return FailErrno();
  // Mirror read-only into the permission bits so host tools see it too.
  mode_t mode = st.st_mode & 07777;
  mode = (stored & kAttrReadOnly) ? (mode & ~0222) : (mode | 0200);
  chmod(host.c_str(), mode);
  return true;
}

bool CreateDirectory(std::string_view path) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  if (mkdir(host.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kErrorPathNotFound);
    return FailErrno();
  }
  return true;
}

bool RemoveDirectory(std::string_view path) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  if (host == DeviceRoot()) return Fail(kErrorAccessDenied);
  if (rmdir(host.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(kErrorDirNotEmpty);
    return FailErrno();
  }
  return true;
}

bool DeleteFile(std::string_view path) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  struct stat st {};
  if (lstat(host.c_str(), &st) != 0) return FailErrno();
  if (S_ISDIR(st.st_mode) || IsReadOnly(host)) return Fail(kErrorAccessDenied);
  if (unlink(host.c_str()) != 0) return FailErrno();
  return true;
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  std::string src = HostPath(from), dst = HostPath(to);
  if (src.empty() || dst.empty()) return false;
  struct stat st {};
  if (stat(src.c_str(), &st) != 0) return FailErrno();
  if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
  struct stat existing {};
  if (stat(dst.c_str(), &existing) == 0) {
    if (failIfExists) return Fail(kErrorFileExists);
    if (S_ISDIR(existing.st_mode) || IsReadOnly(dst)) return Fail(kErrorAccessDenied);
  }
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailErrno();
  // Write beside the target and rename, so a reader never sees half a copy; the name is this
  // process's own, so two copies to one target cannot write into each other's file.
  std::string temp = dst + ".orvi-copy-" + std::to_string(getpid());
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    uint32_t err = ErrorFromErrno(errno);
    close(in);
    return Fail(err == kErrorFileNotFound ? kErrorPathNotFound : err);
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  uint32_t err = ok ? 0 : ErrorFromErrno(errno);
  close(in);
  if (close(out) != 0 && ok) {
    ok = false;
    err = ErrorFromErrno(errno);
  }
  if (ok && rename(temp.c_str(), dst.c_str()) != 0) {
    ok = false;
    err = ErrorFromErrno(errno);
  }
  if (!ok) {
    unlink(temp.c_str());
    return Fail(err);
  }
  timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, dst.c_str(), times, 0);
  uint32_t attrs = StoredAttributes(src);
  if (attrs) SetFileAttributes(to, attrs);
  return true;
}

bool MoveFile(std::string_view from, std::string_view to) {
  std::string src = HostPath(from), dst = HostPath(to);
  if (src.empty() || dst.empty()) return false;
  struct stat st {};
  if (lstat(src.c_str(), &st) != 0) return FailErrno();
  if (IsReadOnly(src)) return Fail(kErrorAccessDenied);
  if (lstat(dst.c_str(), &st) == 0) return Fail(kErrorAlreadyExists);
  if (rename(src.c_str(), dst.c_str()) != 0) return FailErrno();
  return true;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
  std::string src = HostPath(from), dst = HostPath(to);
  if (src.empty() || dst.empty()) return false;
  struct stat st {};
  if (lstat(dst.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || IsReadOnly(dst)))
    return Fail(kErrorAccessDenied);
  if (rename(src.c_str(), dst.c_str()) != 0) return FailErrno();
  return true;
}

bool ListDirectory(std::string_view dir, std::vector<FindData>* entries) {
  std::string host = HostPath(dir);
  if (host.empty()) return false;
  DIR* d = opendir(host.c_str());
  if (!d) return FailErrno();
  entries->clear();
  while (dirent* entry = readdir(d)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    // The platform's own state is not part of the phone's file system.
    if (host == DeviceRoot() && !std::strcmp(entry->d_name, ".platform")) continue;
    std::string child = host + "/" + entry->d_name;
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) continue;
    FindData info;
    info.name = entry->d_name;
    InfoFromStat(child, st, &info);
    entries->push_back(std::move(info));
  }
  closedir(d);
  return true;
}

std::optional<FindData> GetFileInfo(std::string_view path) {
  std::string host = HostPath(path);
  if (host.empty()) return std::nullopt;
  struct stat st {};
  if (lstat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno));
    return std::nullopt;
  }
  FindData info;
  size_t slash = host.find_last_of('/');
  info.name = slash == std::string::npos ? host : host.substr(slash + 1);
  InfoFromStat(host, st, &info);
  return info;
}

bool GetFileTimes(std::string_view path, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) {
  auto info = GetFileInfo(path);
  if (!info) return false;
  if (creation) *creation = info->creationTime;
  if (lastAccess) *lastAccess = info->lastAccessTime;
  if (lastWrite) *lastWrite = info->lastWriteTime;
  return true;
}

bool SetFileTimes(std::string_view path, const FileTime* creation, const FileTime* lastAccess,
                  const FileTime* lastWrite) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lastAccess) times[0] = ToTimespec(*lastAccess);
  if (lastWrite) times[1] = ToTimespec(*lastWrite);
  if (utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) return FailErrno();
  if (creation && setxattr(host.c_str(), kCreationXattr, &creation->value, sizeof creation->value, 0) != 0)
    return FailErrno();
  return true;
}

bool GetDiskFreeSpace(std::string_view path, uint64_t* freeBytesForCaller, uint64_t* totalBytes,
                      uint64_t* totalFreeBytes) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  struct statvfs vfs {};
  if (statvfs(host.c_str(), &vfs) != 0) return FailErrno();
  uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  uint64_t freeAll = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  uint64_t freeCaller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (auto size = SimulatedVolumeSize()) {
    std::string root = DeviceRoot();
    uint64_t used = BytesUnder(root, root + "/.platform");
    uint64_t simulatedFree = *size > used ? *size - used : 0;
    total = *size;
    freeAll = std::min(freeAll, simulatedFree);
    freeCaller = std::min(freeCaller, simulatedFree);
  }
  if (freeBytesForCaller) *freeBytesForCaller = freeCaller;
  if (totalBytes) *totalBytes = total;
  if (totalFreeBytes) *totalFreeBytes = freeAll;
  return true;
}

void FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

FilePtr OpenFile(std::string_view path, const char* mode) {
  std::string host = HostPath(path);
  if (host.empty()) return nullptr;
  bool writes = std::strpbrk(mode, "wa+") != nullptr;
  struct stat st {};
  bool exists = stat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  if (writes && exists && IsReadOnly(host)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  std::string m(mode);
  if (m.find('e') == std::string::npos) m += 'e';  // O_CLOEXEC: started programs do not inherit it
  std::FILE* f = std::fopen(host.c_str(), m.c_str());
  if (!f) {
    SetLastError(errno == ENOENT && !exists && writes ? kErrorPathNotFound : ErrorFromErrno(errno));
    return nullptr;
  }
  return FilePtr(f);
}

}  // namespace platform
