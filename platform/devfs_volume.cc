// The simulated volume: its size read from the profile again only when the device's change count
// moved, the device's bytes counted by walking the root, and a grant of half the free space, so a
// process writing in small pieces counts again rarely and processes writing at once stay within it.
#include "platform/devfs_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/uniquefd.h"

namespace platform {

using internal::ClaimSpace;

namespace {

constexpr char kPlatformDir[] = ".platform";

// Device usage for the simulated volume: the bytes of the device's files. The platform's own
// state (.platform) is not on the phone's storage volume, and the registry database growing with
// every write would otherwise make free space drift under a test that set it exactly.
uint64_t BytesBelow(int dirfd, bool isRoot) {
  uint64_t total = 0;
  UniqueFd copy(dup(dirfd));
  DIR* d = copy ? fdopendir(copy.get()) : nullptr;
  if (!d) {
    SetLastErrorFromErrno();
    return 0;
  }
  static_cast<void>(copy.release());  // closedir closes it now
  rewinddir(d);
  while (dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    if (isRoot && !std::strcmp(name, kPlatformDir)) continue;
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) total += BytesBelow(child.get(), false);
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  closedir(d);
  return total;
}

uint64_t DeviceBytes() {
  UniqueFd root(open(DeviceRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root ? BytesBelow(root.get(), true) : 0;
}

std::optional<uint64_t> ReadVolumeSize() {
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, profile::kStorageKey, &key) != kErrorSuccess) return {};
  std::string text;
  if (key.QueryString(profile::kVolumeSize, &text) != kErrorSuccess || text.empty()) return {};
  char* end = nullptr;
  unsigned long long size = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end) return {};
  return size;
}

// The device and its change count when the size was last read: every open for writing asks for
// the size, and the count (bumped by every registry commit) moves whenever the size may have.
struct RegistryLook {
  std::string root;
  uint64_t changes = 0;  // 0: no count to be had, so never the same
  bool operator==(const RegistryLook& o) const { return changes != 0 && root == o.root && changes == o.changes; }
};

RegistryLook LookAtRegistry() { return {DeviceRoot(), DeviceChangeCount()}; }

// What this process knows of the simulated volume; made on first use and never destroyed, as
// the root is.
struct VolumeState {
  std::mutex lock;
  std::optional<RegistryLook> look;
  std::optional<uint64_t> size;
  // Bytes this process may still add without counting the device again: half of what was free at
  // the last count, so processes writing at once together stay within what was free.
  uint64_t grant = 0;
};

VolumeState& Volume() {
  static VolumeState* state = new VolumeState;
  return *state;
}

uint64_t FreeOnVolume(uint64_t size) {
  const uint64_t used = DeviceBytes();
  return size > used ? size - used : 0;
}

// A file opened for writing under a simulated volume: its writes claim the space they add.
struct LimitedFile {
  int fd;
  off_t pos;
  bool append;
};

ssize_t LimitedRead(void* cookie, char* buf, size_t size) {
  auto* f = static_cast<LimitedFile*>(cookie);
  ssize_t n = pread(f->fd, buf, size, f->pos);
  if (n > 0) f->pos += n;
  return n;
}

ssize_t LimitedWrite(void* cookie, const char* buf, size_t size) {
  auto* f = static_cast<LimitedFile*>(cookie);
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return 0;
  const off_t at = f->append ? st.st_size : f->pos;
  const off_t end = at + static_cast<off_t>(size);
  if (!ClaimSpace(end > st.st_size ? static_cast<uint64_t>(end - st.st_size) : 0)) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = f->append ? write(f->fd, buf + done, size - done)
                          : pwrite(f->fd, buf + done, size - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  f->pos = at + static_cast<off_t>(done);
  return static_cast<ssize_t>(done);
}

int LimitedSeek(void* cookie, off64_t* offset, int whence) {
  auto* f = static_cast<LimitedFile*>(cookie);
  off_t base = 0;
  if (whence == SEEK_CUR) {
    base = f->pos;
  } else if (whence == SEEK_END) {
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return -1;
    base = st.st_size;
  }
  if (base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  f->pos = base + *offset;
  *offset = f->pos;
  return 0;
}

int LimitedClose(void* cookie) {
  auto* f = static_cast<LimitedFile*>(cookie);
  int rc = close(f->fd);
  delete f;
  return rc;
}

}  // namespace

std::optional<uint64_t> internal::SimulatedVolumeSize() {
  RegistryLook look = LookAtRegistry();
  VolumeState& volume = Volume();
  {
    std::lock_guard lock(volume.lock);
    if (volume.look && *volume.look == look) return volume.size;
  }
  std::optional<uint64_t> size = ReadVolumeSize();
  std::lock_guard lock(volume.lock);
  if (size != volume.size || !volume.look || volume.look->root != look.root) volume.grant = 0;
  volume.size = size;
  volume.look = look;
  return size;
}

bool internal::ClaimSpace(uint64_t growth) {
  if (growth == 0) return true;
  std::optional<uint64_t> size = SimulatedVolumeSize();
  if (!size) return true;
  VolumeState& volume = Volume();
  std::lock_guard lock(volume.lock);
  if (growth > volume.grant) {
    const uint64_t free = FreeOnVolume(*size);
    if (growth > free) {
      volume.grant = 0;
      errno = ENOSPC;
      SetLastError(kErrorDiskFull);
      return false;
    }
    volume.grant = growth + (free - growth) / 2;
  }
  volume.grant -= growth;
  return true;
}

void internal::CapToSimulatedVolume(uint64_t* total, uint64_t* freeAll, uint64_t* freeCaller) {
  if (auto size = SimulatedVolumeSize()) {
    const uint64_t simulatedFree = FreeOnVolume(*size);
    *total = *size;
    *freeAll = std::min(*freeAll, simulatedFree);
    *freeCaller = std::min(*freeCaller, simulatedFree);
  }
}

std::FILE* internal::OpenClaimingStream(int fd, const char* mode, bool append) {
  auto* limited = new LimitedFile{fd, 0, append};
  std::FILE* f = fopencookie(limited, mode, {LimitedRead, LimitedWrite, LimitedSeek, LimitedClose});
  if (!f) delete limited;
  return f;
}

// A fork while another thread counts the volume (a log record, a download) would leave the lock
// held in the child for ever; taking it around fork leaves the child a clean state. It is never
// held while the registry is read, so the registry's own fork guard cannot wait on it.
void internal::GuardVolumeLockAcrossFork() {
  static std::once_flag once;
  std::call_once(once, [] {
    Volume();  // made here, not inside a fork handler
    pthread_atfork([] { Volume().lock.lock(); }, [] { Volume().lock.unlock(); },
                   [] { Volume().lock.unlock(); });
  });
}

}  // namespace platform
