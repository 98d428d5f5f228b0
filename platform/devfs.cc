#include "platform/devfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/devfs_volume.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace platform {

using internal::ClaimSpace;
using internal::SimulatedVolumeSize;

namespace {

// Attributes and the creation time the host file system cannot hold, kept beside the file.
constexpr char kAttrXattr[] = "user.orvi.attributes";
constexpr char kCreationXattr[] = "user.orvi.creation";
constexpr uint32_t kStoredAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr char kPlatformDir[] = ".platform";

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ULL;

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

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// A link in the way is refused, not followed (openat2 answers ELOOP for it).
uint32_t ErrorOf(int err) {
  if (err == ELOOP || err == EXDEV) return kErrorAccessDenied;
  return ErrorFromErrno(err);
}

bool FailErrno() { return Fail(ErrorOf(errno)); }

// The device path as a path relative to the root ("" for the root itself), resolved lexically.
// False, last error set, for a NUL (the host would cut the path there), a ".." above "\" and the
// platform's own state.
bool RelativePath(std::string_view devicePath, std::string* rel) {
  if (devicePath.find('\0') != std::string_view::npos) return Fail(kErrorInvalidName);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= devicePath.size()) {
    size_t j = devicePath.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = devicePath.size();
    std::string_view part = devicePath.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return Fail(kErrorInvalidName);
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (!parts.empty() && parts[0].size() == sizeof kPlatformDir - 1 &&
      strncasecmp(parts[0].data(), kPlatformDir, parts[0].size()) == 0) {
    return Fail(kErrorAccessDenied);
  }
  rel->clear();
  for (auto part : parts) {
    if (!rel->empty()) *rel += '/';
    *rel += part;
  }
  return true;
}

// The root and its open folder. Reached through a function, never a namespace-scope object: a
// library's load-time code may ask for the root before this file's objects would be constructed,
// and records written at exit may ask after they would be destroyed, so it is made on first use
// and never destroyed.
struct RootState {
  std::mutex lock;
  std::string root;  // empty until first use
  std::shared_ptr<const UniqueFd> fd;
  std::string fdPath;
};

RootState& Root() {
  static RootState* state = new RootState;
  return *state;
}

// The root folder, opened once per root: every path below is resolved from it.
std::shared_ptr<const UniqueFd> OpenRoot() {
  const std::string root = DeviceRoot();
  RootState& state = Root();
  std::lock_guard lock(state.lock);
  if (!state.fd || state.fdPath != root) {
    auto fd = std::make_shared<const UniqueFd>(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*fd) {
      FailErrno();
      return nullptr;
    }
    state.fd = std::move(fd);
    state.fdPath = root;
  }
  return state.fd;
}

// openat2 below dirfd, through no link and never above it.
int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// The folder holding a device path, opened beneath the root, and the path's last host name
// (empty for the root itself, which is then `dir`).
struct Located {
  std::shared_ptr<const UniqueFd> root;
  UniqueFd below;  // when the folder is not the root
  std::string leaf;
  int dir() const { return below ? below.get() : root->get(); }
};

bool Locate(std::string_view path, Located* out) {
  std::string rel;
  if (!RelativePath(path, &rel)) return false;
  out->root = OpenRoot();
  if (!out->root) return false;
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    out->leaf = rel;
    return true;
  }
  out->leaf = rel.substr(slash + 1);
  out->below = UniqueFd(OpenBeneath(out->root->get(), rel.substr(0, slash), O_PATH | O_DIRECTORY));
  if (!out->below) return Fail(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorOf(errno));
  return true;
}

// A host path for the entry `leaf` of an open folder (or the folder itself), for the calls that
// take no descriptor (xattrs, times).
std::string ProcPath(int dirfd, const std::string& leaf = {}) {
  std::string path = "/proc/self/fd/" + std::to_string(dirfd);
  if (!leaf.empty()) path += "/" + leaf;
  return path;
}

int StatFlags(const std::string& leaf) { return AT_SYMLINK_NOFOLLOW | (leaf.empty() ? AT_EMPTY_PATH : 0); }

// The extended attribute calls on the entry `leaf` of an open folder: through its /proc name, not
// following `leaf` itself when it is a link; with no leaf, the folder (or file) the fd names.
ssize_t GetXattrAt(int dirfd, const std::string& leaf, const char* name, void* value, size_t size) {
  if (leaf.empty()) {
    // An opened file answers directly; only an O_PATH descriptor needs its /proc name.
    ssize_t n = fgetxattr(dirfd, name, value, size);
    if (n >= 0 || errno != EBADF) return n;
  }
  const std::string proc = ProcPath(dirfd, leaf);
  return leaf.empty() ? getxattr(proc.c_str(), name, value, size) : lgetxattr(proc.c_str(), name, value, size);
}

int SetXattrAt(int dirfd, const std::string& leaf, const char* name, const void* value, size_t size) {
  const std::string proc = ProcPath(dirfd, leaf);
  return leaf.empty() ? setxattr(proc.c_str(), name, value, size, 0)
                      : lsetxattr(proc.c_str(), name, value, size, 0);
}

uint32_t StoredAttributes(int dirfd, const std::string& leaf = {}) {
  uint32_t value = 0;
  ssize_t n = GetXattrAt(dirfd, leaf, kAttrXattr, &value, sizeof value);
  return n == sizeof value ? value & kStoredAttributes : 0;
}

// The phone's read-only flag, whatever the host's permission bits say (root ignores them).
bool IsReadOnly(int dirfd, const std::string& leaf = {}) {
  return (StoredAttributes(dirfd, leaf) & kAttrReadOnly) != 0;
}

// The phone's attributes of an entry that is no link.
uint32_t AttributesOf(int dirfd, const std::string& leaf, const struct stat& st) {
  uint32_t attributes = StoredAttributes(dirfd, leaf);
  if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
  return attributes == 0 ? kAttrNormal : attributes;
}

FindData Describe(int dirfd, const std::string& leaf, const struct stat& st) {
  FindData info;
  if (leaf.empty()) {
    const std::string root = DeviceRoot();
    info.name = root.substr(root.rfind('/') + 1);
  } else {
    info.name = leaf;
  }
  info.lastAccessTime = FromTimespec(st.st_atim);
  info.lastWriteTime = FromTimespec(st.st_mtim);
  info.creationTime = FromTimespec(st.st_ctim);
  if (S_ISLNK(st.st_mode)) {
    info.attributes = kAttrReparsePoint;
    return info;
  }
  info.attributes = AttributesOf(dirfd, leaf, st);
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  uint64_t creation = 0;
  struct statx sx {};
  if (GetXattrAt(dirfd, leaf, kCreationXattr, &creation, sizeof creation) == sizeof creation) {
    info.creationTime = {creation};
  } else if (statx(dirfd, leaf.c_str(), StatFlags(leaf), STATX_BTIME, &sx) == 0 &&
             (sx.stx_mask & STATX_BTIME)) {
    info.creationTime = FromTimespec({static_cast<time_t>(sx.stx_btime.tv_sec),
                                      static_cast<long>(sx.stx_btime.tv_nsec)});
  }
  // Without a birth time the status change is the nearest the host keeps.
  return info;
}

bool DeleteEntry(int dirfd, const std::string& leaf) {
  if (leaf.empty()) return Fail(kErrorAccessDenied);
  struct stat st {};
  if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
  if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
  if (!S_ISLNK(st.st_mode) && IsReadOnly(dirfd, leaf)) return Fail(kErrorAccessDenied);
  if (unlinkat(dirfd, leaf.c_str(), 0) != 0) return FailErrno();
  return true;
}

bool RemoveEntry(int dirfd, const std::string& leaf) {
  if (leaf.empty()) return Fail(kErrorAccessDenied);
  // A link in a folder's place goes itself, as the phone removes a linked folder.
  struct stat st {};
  if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (unlinkat(dirfd, leaf.c_str(), 0) != 0) return FailErrno();
    return true;
  }
  if (unlinkat(dirfd, leaf.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(kErrorDirNotEmpty);
    return FailErrno();
  }
  return true;
}

// Calls fn(name, lstat) for each entry of an open folder but "." and ".." (and the platform's
// own state at the root, which is not part of the phone's file system).
template <typename Fn>
bool ForEachEntry(int dirfd, bool isRoot, Fn&& fn) {
  UniqueFd copy(dup(dirfd));
  if (!copy) return FailErrno();
  DIR* d = fdopendir(copy.get());
  if (!d) return FailErrno();
  static_cast<void>(copy.release());  // closedir closes it now
  rewinddir(d);
  while (dirent* entry = readdir(d)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    if (isRoot && !std::strcmp(entry->d_name, kPlatformDir)) continue;
    struct stat st {};
    if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fn(entry->d_name, st);
  }
  closedir(d);
  return true;
}

bool ListEntries(int dirfd, bool isRoot, std::vector<FindData>* entries) {
  entries->clear();
  return ForEachEntry(dirfd, isRoot, [&](const char* name, const struct stat& st) {
    entries->push_back(Describe(dirfd, name, st));
  });
}

// Writes everything or fails (disk full under a simulated volume); `append` writes at the end.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A temporary name no other call uses, in the folder of the target.
std::string TemporaryName(const std::string& leaf) {
  static std::atomic<uint64_t> counter{0};
  return "." + leaf + ".orvi-copy-" + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffff);
}

}  // namespace

std::string DeviceRoot() {
  internal::GuardVolumeLockAcrossFork();
  RootState& state = Root();
  std::lock_guard lock(state.lock);
  if (state.root.empty()) {
    state.root = StripTrailingSlashes(DefaultRoot());
    MakeDirs(state.root);
  }
  return state.root;
}

void SetDeviceRoot(std::string_view hostDir) {
  RootState& state = Root();
  std::lock_guard lock(state.lock);
  state.root = StripTrailingSlashes(std::string(hostDir));
  MakeDirs(state.root);
  // Programs started from here see the same device.
  setenv("ORVI_DEVICE_ROOT", state.root.c_str(), 1);
}

void SetDeviceRootFromOption(std::string_view hostDir) {
  const std::string given(hostDir);
  mkdir(given.c_str(), 0700);
  std::unique_ptr<char, decltype(&free)> real(realpath(given.c_str(), nullptr), &free);
  SetDeviceRoot(real ? std::string_view(real.get()) : hostDir);
}

bool SetDeviceRootFromExistingFolder(std::string_view hostDir) {
  const std::string given(hostDir);
  std::unique_ptr<char, decltype(&free)> real(realpath(given.c_str(), nullptr), &free);
  struct stat st {};
  if (!real || stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  SetDeviceRoot(real.get());
  return true;
}

std::string HostPath(std::string_view devicePath) {
  std::string rel;
  if (!RelativePath(devicePath, &rel)) return {};
  std::string host = DeviceRoot();
  if (!rel.empty()) host += "/" + rel;
  return host;
}

namespace {

std::string DevicePathBelow(std::string_view root, std::string_view hostPath) {
  if (root.empty() || hostPath.substr(0, root.size()) != root) return {};
  std::string_view rest = hostPath.substr(root.size());
  if (!rest.empty() && rest[0] != '/') return {};
  std::string device = "\\";
  for (char c : rest.empty() ? rest : rest.substr(1)) device += c == '/' ? '\\' : c;
  // "<root>/../x" only looks as if it were inside.
  if (device.find("\\..\\") != std::string::npos || device.ends_with("\\..")) return {};
  return device;
}

std::string Canonical(const std::string& hostPath) {
  std::unique_ptr<char, decltype(&free)> real(realpath(hostPath.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

std::string DevicePathFromHost(std::string_view hostPath) {
  const std::string root = DeviceRoot();
  std::string device = DevicePathBelow(root, hostPath);
  if (!device.empty()) return device;
  // /proc names files as the host resolves them, which a root given through a link does not
  // match as text; and the loader may name a file by its descriptor.
  const std::string realRoot = Canonical(root);
  device = DevicePathBelow(realRoot, hostPath);
  return device.empty() ? DevicePathBelow(realRoot, Canonical(std::string(hostPath))) : device;
}

uint32_t GetFileAttributes(std::string_view path) {
  // GetFileInfo's answer without its times: one attribute read instead of two and a statx, which
  // counts where a program walks every folder of many paths (the installer's checks).
  Located at;
  if (!Locate(path, &at)) return kInvalidAttributes;
  struct stat st {};
  if (fstatat(at.dir(), at.leaf.c_str(), &st, StatFlags(at.leaf)) != 0) {
    SetLastError(errno == ENOTDIR ? kErrorPathNotFound : ErrorOf(errno));
    return kInvalidAttributes;
  }
  if (S_ISLNK(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return kInvalidAttributes;
  }
  return AttributesOf(at.dir(), at.leaf, st);
}

bool SetFileAttributes(std::string_view path, uint32_t attributes) {
  Located at;
  if (!Locate(path, &at)) return false;
  struct stat st {};
  if (fstatat(at.dir(), at.leaf.c_str(), &st, StatFlags(at.leaf)) != 0) return FailErrno();
  if (S_ISLNK(st.st_mode)) return Fail(kErrorAccessDenied);
  uint32_t stored = attributes & kStoredAttributes;
  if (SetXattrAt(at.dir(), at.leaf, kAttrXattr, &stored, sizeof stored) != 0) return FailErrno();
  // Mirror read-only into the permission bits so host tools see it too.
  mode_t mode = st.st_mode & 07777;
  mode = (stored & kAttrReadOnly) ? (mode & ~0222) : (mode | 0200);
  fchmodat(at.dir(), at.leaf.empty() ? "." : at.leaf.c_str(), mode, 0);
  return true;
}

bool CreateDirectory(std::string_view path) {
  Located at;
  if (!Locate(path, &at)) return false;
  if (at.leaf.empty()) return Fail(kErrorAlreadyExists);
  if (mkdirat(at.dir(), at.leaf.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kErrorPathNotFound);
    return FailErrno();
  }
  return true;
}

bool RemoveDirectory(std::string_view path) {
  Located at;
  return Locate(path, &at) && RemoveEntry(at.dir(), at.leaf);
}

bool DeleteFile(std::string_view path) {
  Located at;
  return Locate(path, &at) && DeleteEntry(at.dir(), at.leaf);
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  std::string srcRel;
  Located dst;
  if (!RelativePath(from, &srcRel) || !Locate(to, &dst)) return false;
  auto root = OpenRoot();
  if (!root) return false;
  UniqueFd in(OpenBeneath(root->get(), srcRel, O_RDONLY));
  if (!in) return FailErrno();
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return FailErrno();
  if (S_ISDIR(st.st_mode) || dst.leaf.empty()) return Fail(kErrorAccessDenied);
  struct stat existing {};
  if (fstatat(dst.dir(), dst.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (failIfExists) return Fail(kErrorFileExists);
    if (S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode) || IsReadOnly(dst.dir(), dst.leaf))
      return Fail(kErrorAccessDenied);
  }
  if (!ClaimSpace(static_cast<uint64_t>(st.st_size))) return false;

  // Write beside the target under a name of this call's own and rename, so a reader never sees
  // half a copy and two copies to one target never write into one file.
  std::string temp;
  UniqueFd out;
  for (int tries = 0; !out && tries < 100; ++tries) {
    temp = TemporaryName(dst.leaf);
    out = UniqueFd(openat(dst.dir(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return FailErrno();
  char buffer[65536];
  bool ok = true;
  uint32_t err = 0;
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = ErrorOf(errno);
      break;
    }
    if (!WriteAll(out.get(), buffer, static_cast<size_t>(n))) {
      ok = false;
      err = GetLastError();
      break;
    }
  }
  if (ok) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out.get(), times);
    const uint32_t attrs = StoredAttributes(in.get());
    if (attrs) {
      fsetxattr(out.get(), kAttrXattr, &attrs, sizeof attrs, 0);
      if (attrs & kAttrReadOnly) fchmod(out.get(), 0444);
    }
  }
  if (close(out.release()) != 0 && ok) {
    ok = false;
    err = ErrorOf(errno);
  }
  if (ok && renameat2(dst.dir(), temp.c_str(), dst.dir(), dst.leaf.c_str(),
                      failIfExists ? RENAME_NOREPLACE : 0) != 0) {
    ok = false;
    err = errno == EEXIST ? kErrorFileExists : ErrorOf(errno);
  }
  if (!ok) {
    unlinkat(dst.dir(), temp.c_str(), 0);
    return Fail(err);
  }
  return true;
}

bool SetExecutable(std::string_view path) {
  std::string rel;
  if (!RelativePath(path, &rel)) return false;
  auto root = OpenRoot();
  if (!root) return false;
  // Not blocking on a FIFO that stands where the file should be.
  UniqueFd fd(OpenBeneath(root->get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Fail(errno == ENOENT ? kErrorFileNotFound : ErrorOf(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return FailErrno();
  if (!S_ISREG(st.st_mode)) return Fail(kErrorAccessDenied);
  const mode_t mode = st.st_mode & 07777;
  if (fchmod(fd.get(), mode | ((mode & 0444) >> 2)) != 0) return FailErrno();
  return true;
}

bool MoveFile(std::string_view from, std::string_view to) {
  Located src, dst;
  if (!Locate(from, &src) || !Locate(to, &dst)) return false;
  if (src.leaf.empty() || dst.leaf.empty()) return Fail(kErrorAccessDenied);
  struct stat st {};
  if (fstatat(src.dir(), src.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
  if (S_ISLNK(st.st_mode) || IsReadOnly(src.dir(), src.leaf)) return Fail(kErrorAccessDenied);
  // The rename itself refuses an existing target: a test first would let two moves both win.
  if (renameat2(src.dir(), src.leaf.c_str(), dst.dir(), dst.leaf.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(errno == EEXIST ? kErrorAlreadyExists : ErrorOf(errno));
  }
  return true;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
  Located src, dst;
  if (!Locate(from, &src) || !Locate(to, &dst)) return false;
  if (src.leaf.empty() || dst.leaf.empty()) return Fail(kErrorAccessDenied);
  struct stat st {};
  if (fstatat(src.dir(), src.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
  if (S_ISLNK(st.st_mode)) return Fail(kErrorAccessDenied);
  if (fstatat(dst.dir(), dst.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || IsReadOnly(dst.dir(), dst.leaf)))
    return Fail(kErrorAccessDenied);
  if (renameat(src.dir(), src.leaf.c_str(), dst.dir(), dst.leaf.c_str()) != 0) return FailErrno();
  return true;
}

bool ListDirectory(std::string_view dir, std::vector<FindData>* entries) {
  Folder folder;
  return folder.Open(dir) && folder.List(entries);
}

std::optional<FindData> GetFileInfo(std::string_view path) {
  Located at;
  if (!Locate(path, &at)) return std::nullopt;
  struct stat st {};
  if (fstatat(at.dir(), at.leaf.c_str(), &st, StatFlags(at.leaf)) != 0) {
    SetLastError(errno == ENOTDIR ? kErrorPathNotFound : ErrorOf(errno));
    return std::nullopt;
  }
  // A link leads nowhere a program of the device may go.
  if (S_ISLNK(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return std::nullopt;
  }
  return Describe(at.dir(), at.leaf, st);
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
  Located at;
  if (!Locate(path, &at)) return false;
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lastAccess) times[0] = ToTimespec(*lastAccess);
  if (lastWrite) times[1] = ToTimespec(*lastWrite);
  if (utimensat(at.dir(), at.leaf.empty() ? "." : at.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return FailErrno();
  if (creation && SetXattrAt(at.dir(), at.leaf, kCreationXattr, &creation->value, sizeof creation->value) != 0)
    return FailErrno();
  return true;
}

bool GetDiskFreeSpace(std::string_view path, uint64_t* freeBytesForCaller, uint64_t* totalBytes,
                      uint64_t* totalFreeBytes) {
  std::string rel;
  if (!RelativePath(path, &rel)) return false;
  auto root = OpenRoot();
  if (!root) return false;
  UniqueFd fd(OpenBeneath(root->get(), rel, O_PATH));
  if (!fd) return FailErrno();
  struct statvfs vfs {};
  if (fstatvfs(fd.get(), &vfs) != 0) return FailErrno();
  uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  uint64_t freeAll = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  uint64_t freeCaller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  internal::CapToSimulatedVolume(&total, &freeAll, &freeCaller);
  if (freeBytesForCaller) *freeBytesForCaller = freeCaller;
  if (totalBytes) *totalBytes = total;
  if (totalFreeBytes) *totalFreeBytes = freeAll;
  return true;
}

void FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

FilePtr OpenFile(std::string_view path, const char* mode) {
  std::string rel;
  if (!RelativePath(path, &rel)) return nullptr;
  const std::string_view m(mode ? mode : "");
  if (m.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const bool plus = m.find('+') != std::string_view::npos;
  int flags = 0;
  switch (m[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      SetLastError(kErrorInvalidParameter);
      return nullptr;
  }
  if (m.find('x') != std::string_view::npos) flags |= O_EXCL;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  auto root = OpenRoot();
  if (!root) return nullptr;
  // O_CLOEXEC (from OpenBeneath): started programs do not inherit it. No O_TRUNC yet: a
  // read-only file must be refused before anything of it is lost.
  UniqueFd fd(OpenBeneath(root->get(), rel, flags, 0644));
  if (!fd) {
    SetLastError(errno == ENOENT && writes ? kErrorPathNotFound : ErrorOf(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) ||
      (writes && IsReadOnly(fd.get()))) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  // Only a file with data is cut: ext4 writes back at close a file truncated to nothing.
  if (m[0] == 'w' && st.st_size > 0 && ftruncate(fd.get(), 0) != 0) {
    FailErrno();
    return nullptr;
  }
  std::string stdioMode(1, m[0]);
  if (plus) stdioMode += '+';
  std::FILE* f = nullptr;
  if (writes && SimulatedVolumeSize()) {
    f = internal::OpenClaimingStream(fd.get(), stdioMode.c_str(), (flags & O_APPEND) != 0);
  } else {
    f = fdopen(fd.get(), stdioMode.c_str());
  }
  if (!f) {
    FailErrno();
    return nullptr;
  }
  static_cast<void>(fd.release());  // the stream closes it now
  return FilePtr(f);
}

namespace {

// The plain file rel beneath the folder dirfd, for reading.
FilePtr OpenPlainBeneath(int dirfd, const std::string& rel) {
  // Non-blocking, so a FIFO put there by the host cannot hold the caller before it is refused.
  UniqueFd fd(OpenBeneath(dirfd, rel, O_RDONLY | O_NONBLOCK));
  if (!fd) {
    SetLastError(ErrorOf(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd.get(), "rb");
  if (!f) {
    FailErrno();
    return nullptr;
  }
  static_cast<void>(fd.release());  // the stream closes it now
  return FilePtr(f);
}

}  // namespace

FilePtr OpenFileBelow(std::string_view folder, std::string_view relative) {
  std::string base, whole;
  // The whole path is checked too, so the platform's own state stays out of reach even when the
  // folder is the device's "\" itself.
  if (!RelativePath(folder, &base) || !RelativePath(std::string(folder) + "\\" + std::string(relative), &whole))
    return nullptr;
  std::string rel(relative);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  rel.erase(0, rel.find_first_not_of('/'));
  auto root = OpenRoot();
  if (!root) return nullptr;
  UniqueFd dir(OpenBeneath(root->get(), base, O_PATH | O_DIRECTORY));
  if (!dir) {
    SetLastError(ErrorOf(errno));
    return nullptr;
  }
  return OpenPlainBeneath(dir.get(), rel);
}

FilePtr OpenModuleFileBelow(std::string_view folder, std::string_view relative) {
  const std::string file = ModuleHostFile();
  const std::string module = GetModuleFileName();
  const size_t cut = module.rfind('\\');
  const std::string moduleDir = cut == std::string::npos ? std::string() : module.substr(0, cut);
  // GetModuleFileName spells a file outside the device as its resolved host path.
  std::string host = moduleDir;
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  // On the device, or a folder that is not the program's: the device's file.
  if (file.empty() || moduleDir.empty() || !DevicePathFromHost(file).empty() || folder.size() <= moduleDir.size() ||
      folder.substr(0, moduleDir.size()) != moduleDir || folder[moduleDir.size()] != '\\') {
    return OpenFileBelow(folder, relative);
  }
  // Beside a program outside the device: the names after its folder are resolved by the kernel
  // beneath that folder, as on the device.
  std::string rel = std::string(folder.substr(moduleDir.size() + 1)) + "/" + std::string(relative);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  rel.erase(0, rel.find_first_not_of('/'));
  UniqueFd dir(open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    SetLastError(ErrorOf(errno));
    return nullptr;
  }
  return OpenPlainBeneath(dir.get(), rel);
}

std::string ResolvedHostPath(std::string_view devicePath) {
  FilePtr file = OpenFileBelow("\\", devicePath);
  if (!file) return {};
  char buffer[PATH_MAX];
  const ssize_t n = readlink(ProcPath(fileno(file.get())).c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    FailErrno();
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsLink(std::string_view path) {
  Located at;
  if (!Locate(path, &at) || at.leaf.empty()) return false;
  struct stat st {};
  return fstatat(at.dir(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool IsWithin(std::string_view folder, std::string_view path) {
  std::string folderRel;
  Located at;
  if (!RelativePath(folder, &folderRel) || !Locate(path, &at)) return false;
  UniqueFd base(OpenBeneath(at.root->get(), folderRel, O_PATH | O_DIRECTORY));
  if (!base) return FailErrno();
  struct stat want {}, top {}, here {};
  if (fstat(base.get(), &want) != 0 || fstat(at.root->get(), &top) != 0 ||
      fstatat(at.dir(), at.leaf.c_str(), &here, StatFlags(at.leaf)) != 0)
    return FailErrno();
  if (S_ISLNK(here.st_mode)) return Fail(kErrorAccessDenied);
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  if (same(here, want)) return true;
  // Up by "..", as the folders are now: a rename or a link cannot make the text lie.
  UniqueFd up(fcntl(at.dir(), F_DUPFD_CLOEXEC, 0));
  if (!up) return FailErrno();
  for (;;) {
    if (fstat(up.get(), &here) != 0) return FailErrno();
    if (same(here, want)) return true;
    if (same(here, top)) return false;
    UniqueFd parent(openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || fstat(parent.get(), &above) != 0) return FailErrno();
    if (same(above, here)) return false;  // the host's "/": moved out of the root meanwhile
    up = std::move(parent);
  }
}

bool AppendToFile(std::string_view path, std::string_view data) {
  std::string rel;
  if (!RelativePath(path, &rel)) return false;
  auto root = OpenRoot();
  if (!root) return false;
  UniqueFd fd(OpenBeneath(root->get(), rel, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) return Fail(errno == ENOENT ? kErrorPathNotFound : ErrorOf(errno));
  if (IsReadOnly(fd.get())) return Fail(kErrorAccessDenied);
  if (!ClaimSpace(data.size())) return false;
  return WriteAll(fd.get(), data.data(), data.size());
}

bool FileLock::Lock(std::string_view path, bool create, std::chrono::milliseconds wait) {
  *this = FileLock();
  std::string rel;
  if (!RelativePath(path, &rel)) return false;
  if (rel.empty()) return Fail(kErrorAccessDenied);
  auto root = OpenRoot();
  if (!root) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    UniqueFd fd(OpenBeneath(root->get(), rel, O_RDONLY | O_NOFOLLOW | (create ? O_CREAT : 0), 0644));
    if (!fd) return Fail(errno == ENOENT ? (create ? kErrorPathNotFound : kErrorFileNotFound) : ErrorOf(errno));
    struct stat mine {};
    if (fstat(fd.get(), &mine) != 0) return FailErrno();
    if (!S_ISREG(mine.st_mode)) return Fail(kErrorAccessDenied);
    // Polled rather than blocking, so the wait has its bound.
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return FailErrno();
      if (std::chrono::steady_clock::now() >= deadline) return Fail(kErrorWaitTimeout);
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    // The holder before us may have replaced or removed the file: then lock the one there now.
    UniqueFd now(OpenBeneath(root->get(), rel, O_PATH | O_NOFOLLOW));
    struct stat there {};
    if (now && fstat(now.get(), &there) == 0 && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) {
      fd_ = std::move(fd);
      return true;
    }
    if (!now && errno == ENOENT && !create) return Fail(kErrorFileNotFound);
    if (std::chrono::steady_clock::now() >= deadline) return Fail(kErrorWaitTimeout);
  }
}

bool Folder::Open(std::string_view devicePath) {
  std::string rel;
  if (!RelativePath(devicePath, &rel)) return false;
  auto root = OpenRoot();
  if (!root) return false;
  UniqueFd fd(OpenBeneath(root->get(), rel, O_RDONLY | O_DIRECTORY));
  if (!fd) return FailErrno();
  *this = Folder();
  fd_ = std::move(fd);
  return true;
}

bool Folder::OpenParent(std::string_view devicePath, std::string* leaf) {
  std::string rel;
  if (!RelativePath(devicePath, &rel)) return false;
  if (rel.empty()) return Fail(kErrorAccessDenied);
  auto root = OpenRoot();
  if (!root) return false;
  const size_t slash = rel.rfind('/');
  UniqueFd fd(OpenBeneath(root->get(), slash == std::string::npos ? std::string() : rel.substr(0, slash),
                          O_RDONLY | O_DIRECTORY));
  if (!fd) return Fail(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorOf(errno));
  *this = Folder();
  fd_ = std::move(fd);
  *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return true;
}

bool Folder::OpenChild(const Folder& parent, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Fail(kErrorInvalidName);
  UniqueFd fd(openat(parent.fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FailErrno();
  *this = Folder();
  fd_ = std::move(fd);
  return true;
}

bool Folder::IsDeviceRoot() const {
  struct stat mine {}, root {};
  return fstat(fd_.get(), &mine) == 0 && stat(DeviceRoot().c_str(), &root) == 0 && mine.st_dev == root.st_dev &&
         mine.st_ino == root.st_ino;
}

bool Folder::List(std::vector<FindData>* entries) const { return ListEntries(fd_.get(), IsDeviceRoot(), entries); }

bool Folder::DeleteChild(const std::string& name) const {
  if (name.find('/') != std::string::npos) return Fail(kErrorInvalidName);
  return DeleteEntry(fd_.get(), name);
}

bool Folder::RemoveChild(const std::string& name) const {
  if (name.find('/') != std::string::npos) return Fail(kErrorInvalidName);
  return RemoveEntry(fd_.get(), name);
}

}  // namespace platform

namespace platform {

bool WrittenFile::Create(const Folder& folder, const std::string& name, bool* created) {
  fd_.reset();
  if (created) *created = false;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Fail(kErrorInvalidName);
  const int dir = folder.descriptor();
  // A new file is the common case and needs nothing more; O_EXCL also refuses a link in its
  // place, which the second open then refuses again by O_NOFOLLOW.
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    fd_.reset(fd);
    if (created) *created = true;
    return true;
  }
  if (errno != EEXIST) return FailErrno();
  // Non-blocking, so a FIFO put there by the host cannot hold the caller before it is refused.
  fd = openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A folder answers EISDIR, a FIFO without a reader ENXIO.
  if (fd < 0) return Fail(errno == EISDIR || errno == ENXIO ? kErrorAccessDenied : ErrorOf(errno));
  fd_.reset(fd);
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || IsReadOnly(fd_.get())) {
    fd_.reset();
    return Fail(kErrorAccessDenied);
  }
  fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
  // Only a file with data is cut, as OpenFile does.
  if (st.st_size > 0 && ftruncate(fd_.get(), 0) != 0) {
    fd_.reset();
    return FailErrno();
  }
  return true;
}

bool WrittenFile::Write(const void* data, size_t size) {
  if (!fd_) return Fail(kErrorInvalidHandle);
  // The file was emptied when it was made, and only this writes it: every byte is growth.
  if (!ClaimSpace(size)) return false;
  return WriteAll(fd_.get(), static_cast<const char*>(data), size);
}

bool WrittenFile::SetTimes(const FileTime* creation, const FileTime* lastAccess, const FileTime* lastWrite) {
  if (!fd_) return Fail(kErrorInvalidHandle);
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lastAccess) times[0] = ToTimespec(*lastAccess);
  if (lastWrite) times[1] = ToTimespec(*lastWrite);
  if ((lastAccess || lastWrite) && futimens(fd_.get(), times) != 0) return FailErrno();
  if (creation && fsetxattr(fd_.get(), kCreationXattr, &creation->value, sizeof creation->value, 0) != 0)
    return FailErrno();
  return true;
}

bool WrittenFile::SetAttributes(uint32_t attributes) {
  if (!fd_) return Fail(kErrorInvalidHandle);
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return FailErrno();
  const uint32_t stored = attributes & kStoredAttributes;
  if (fsetxattr(fd_.get(), kAttrXattr, &stored, sizeof stored, 0) != 0) return FailErrno();
  // Read-only mirrored into the permission bits, as SetFileAttributes does.
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = (stored & kAttrReadOnly) ? (mode & ~0222) : (mode | 0200);
  if (wanted != mode) fchmod(fd_.get(), wanted);
  return true;
}

bool WrittenFile::Close() {
  if (!fd_) return Fail(kErrorInvalidHandle);
  if (close(fd_.release()) != 0) return FailErrno();
  return true;
}

std::optional<FileIdentity> IdentityOf(std::string_view path) {
  Located at;
  if (!Locate(path, &at)) return std::nullopt;
  struct stat st {};
  if (fstatat(at.dir(), at.leaf.c_str(), &st, StatFlags(at.leaf)) != 0) {
    Fail(errno == ENOENT ? kErrorFileNotFound : ErrorOf(errno));
    return std::nullopt;
  }
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace platform
