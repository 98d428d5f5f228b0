// The device's file system: device paths ("\Program Files\OrviNews\news.xml") on a host folder.
// The only place that turns a device path into a host path; every deliverable reaches files here.
// Attributes the host lacks live in an extended attribute; read-only files refuse change as on the phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uniquefd.h"

namespace platform {

// The host folder that is the device's "\": $ORVI_DEVICE_ROOT, else
// $XDG_DATA_HOME/orvi/device (~/.local/share/orvi/device). Created on first use. No trailing '/'.
std::string DeviceRoot();
// For tests and tools (--root): overrides the environment for this process.
void SetDeviceRoot(std::string_view hostDir);
// A program's --root DIR: the folder is made (0700) when missing and set as the root by its
// absolute, resolved name (as given when it cannot be resolved), so the programs it starts from
// another folder and the names /proc gives for its files agree with it.
void SetDeviceRootFromOption(std::string_view hostDir);
// The same for a program that must not make it (the reader: a mistyped --root is an error):
// false, and nothing set, when hostDir is no existing folder.
bool SetDeviceRootFromExistingFolder(std::string_view hostDir);

// "\a\b.txt" -> "<root>/a/b.txt". Backslashes become '/', a missing leading '\' is treated as one;
// "." and ".." are resolved lexically. Empty (last error kErrorInvalidName) when a ".." would
// climb above "\" or the path holds a NUL; empty (kErrorAccessDenied) for the platform's own
// state ("\.platform"). Every operation below then fails with that error.
//
// The operations below resolve every path beneath the root and follow no symbolic link: the
// phone has none, so one can only come from the host. A link answers as missing to
// GetFileAttributes and cannot be opened, listed through or written through; ListDirectory shows
// it with kAttrReparsePoint, and DeleteFile and RemoveDirectory remove the link itself.
std::string HostPath(std::string_view devicePath);
// The inverse; empty when hostPath is not inside the device root (spelt as DeviceRoot() or as
// the host resolves it).
std::string DevicePathFromHost(std::string_view hostPath);

// File attributes with the phone's numbers.
enum : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kAttrReparsePoint = 0x400,  // a host symbolic link, only ever listed or removed
};
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// 100-nanosecond intervals since 1601-01-01 UTC, as the phone's FILETIME.
struct FileTime {
  uint64_t value = 0;
  uint32_t low() const { return static_cast<uint32_t>(value); }
  uint32_t high() const { return static_cast<uint32_t>(value >> 32); }
  static FileTime FromParts(uint32_t low, uint32_t high) {
    return {(static_cast<uint64_t>(high) << 32) | low};
  }
};

struct FindData {
  std::string name;  // entry name only, UTF-8
  uint32_t attributes = 0;
  uint64_t size = 0;
  FileTime creationTime, lastAccessTime, lastWriteTime;
};

// kInvalidAttributes (last error set) when the path does not exist.
uint32_t GetFileAttributes(std::string_view path);
// Sets read-only, hidden, system and archive; the directory bit cannot be changed.
bool SetFileAttributes(std::string_view path, uint32_t attributes);

// Fails with kErrorAlreadyExists when the path exists, kErrorPathNotFound when the parent is missing.
bool CreateDirectory(std::string_view path);
// Only an empty directory (kErrorDirNotEmpty otherwise), or a link (itself).
bool RemoveDirectory(std::string_view path);
// Refuses a read-only file with kErrorAccessDenied, a directory with kErrorAccessDenied.
bool DeleteFile(std::string_view path);
// Copies data, attributes and times through a temporary file of the call's own, renamed into
// place. With failIfExists false an existing (writable) target is replaced.
[[nodiscard]] bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// Marks a plain file executable (an execute bit wherever it is readable), on a descriptor opened
// beneath the root through no link: a link, a folder or anything but a plain file is refused
// (kErrorAccessDenied).
[[nodiscard]] bool SetExecutable(std::string_view path);
// Renames a file or directory; fails when the target exists (kErrorAlreadyExists, decided by the
// rename itself, so of two moves onto one name only one succeeds), and for a read-only source
// (kErrorAccessDenied).
[[nodiscard]] bool MoveFile(std::string_view from, std::string_view to);
// Like MoveFile, but replaces an existing target file atomically (rename(2)).
[[nodiscard]] bool ReplaceFile(std::string_view from, std::string_view to);

// The entries of a directory, without "." and "..", in no particular order.
// False (last error set) when the directory cannot be read.
[[nodiscard]] bool ListDirectory(std::string_view dir, std::vector<FindData>* entries);
// Information on one path; nullopt (last error set) when it does not exist.
[[nodiscard]] std::optional<FindData> GetFileInfo(std::string_view path);

// Any of the pointers may be null.
[[nodiscard]] bool GetFileTimes(std::string_view path, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite);
[[nodiscard]] bool SetFileTimes(std::string_view path, const FileTime* creation, const FileTime* lastAccess,
                  const FileTime* lastWrite);

// Free space of the volume holding the path: statvfs, capped by the device profile's simulated
// volume size (see profile.h) so tests can run out of space. Any pointer may be null.
// With a simulated size, every write below (opened files, copies, appends) that would grow the
// device's files past it fails with kErrorDiskFull, in every process of the device.
[[nodiscard]] bool GetDiskFreeSpace(std::string_view path, uint64_t* freeBytesForCaller, uint64_t* totalBytes,
                      uint64_t* totalFreeBytes);

// An open file, closed on destruction.
struct FileCloser {
  void operator()(std::FILE* f) const;
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen on the host file behind a device path. Modes as fopen ("rb", "wb", "ab", "r+b" ...).
// Opening a read-only file for writing fails with kErrorAccessDenied. Null (last error set) on failure.
// Under a simulated volume size a file opened for writing has no descriptor (fileno is -1).
[[nodiscard]] FilePtr OpenFile(std::string_view path, const char* mode);

// Opens for reading the file `relative` ('\' or '/' between names) below the device folder
// `folder`, resolved by the kernel beneath that folder: a ".." that would leave it, a link
// anywhere on the way, a directory or anything but a plain file is refused (kErrorAccessDenied;
// a missing name answers as such). For handing a folder's files to a peer that names them itself.
[[nodiscard]] FilePtr OpenFileBelow(std::string_view folder, std::string_view relative);
// The same for a folder of the running program's own, GetModuleDir() + "\\<name>..." (the
// reader's "Local Page"): when the program was started from outside the device (the build tree),
// that folder lies beside it on the host, and the file is opened beneath it the same way.
[[nodiscard]] FilePtr OpenModuleFileBelow(std::string_view folder, std::string_view relative);

// The host path of the plain file a device path names, for a host program that takes nothing but
// a path (the desktop's notification icon): reached as OpenFileBelow reaches it and spelt as the
// kernel found it. Empty (last error set) for a link, a folder or a missing file.
std::string ResolvedHostPath(std::string_view devicePath);

// Whether the last name of a device path is a host symbolic link; the folders on the way are
// reached as every operation here reaches them, so a path behind a link answers false.
bool IsLink(std::string_view path);

// Whether the device path `path` is the device folder `folder` itself or lies below it, decided
// on what the kernel reaches beneath the root (no link followed, on the way or at the end), by
// walking up from the path's folder, never by comparing the texts. False when it lies elsewhere,
// and (last error set) when either cannot be reached.
bool IsWithin(std::string_view folder, std::string_view path);

// Appends data to a file (created when missing) in one write(2) on an O_APPEND descriptor, so
// records of processes sharing the file never land inside each other. False, last error set.
bool AppendToFile(std::string_view path, std::string_view data);

// An exclusive lock on one file that several processes append to and one rewrites by rename
// (the statistics files). While it is held the path still names the very file that was locked: an
// append made under it lands in the file a rewrite under it copies from, never in one the rewrite
// has already replaced. Advisory (only holders are kept apart); released on destruction, and by
// the kernel when the process dies.
class FileLock {
 public:
  FileLock() = default;

  // Waits at most `wait`. With `create` a missing file is made (empty) first; without it a
  // missing file fails with kErrorFileNotFound. kErrorWaitTimeout when the wait ran out; a
  // directory or a link is refused (kErrorAccessDenied).
  [[nodiscard]] bool Lock(std::string_view path, bool create, std::chrono::milliseconds wait);
  bool locked() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// A device folder held open while it is walked: its entries are reached by their host names,
// never by joining text into a new device path (a host name may hold a "\"), and no link is
// followed. Tree operations use it.
class Folder {
 public:
  Folder() = default;

  // False (last error set) when the path is missing, not a folder, or a link.
  [[nodiscard]] bool Open(std::string_view devicePath);
  // The entry `name` of `parent`, on the same terms.
  [[nodiscard]] bool OpenChild(const Folder& parent, const std::string& name);
  // The folder holding the device path, and in *leaf the path's last host name, for acting on
  // that entry by the folder's descriptor: no folder on the way can be swapped for a link after.
  // The device's "\" itself has no folder (kErrorAccessDenied).
  [[nodiscard]] bool OpenParent(std::string_view devicePath, std::string* leaf);
  // The open folder, for the calls that take a folder's descriptor (execveat); owned by this.
  int descriptor() const { return fd_.get(); }
  // The device's "\" itself, however it was spelt.
  bool IsDeviceRoot() const;
  // As ListDirectory.
  [[nodiscard]] bool List(std::vector<FindData>* entries) const;
  // As DeleteFile for the entry `name`: a read-only file or a folder is refused, a link goes itself.
  bool DeleteChild(const std::string& name) const;
  // As RemoveDirectory for the entry `name`.
  bool RemoveChild(const std::string& name) const;

 private:
  UniqueFd fd_;
};

// A file written once from start to end (an unpacked entry), made in a folder held open. Its data
// goes straight to the file (claiming space as OpenFile's files do under a simulated volume), and
// its times and attributes are set on the open file, so nothing of it is looked up by path again.
class WrittenFile {
 public:

  // Makes the entry `name` of `folder`, or empties the plain file there; *created (may be null)
  // tells whether it is new. A read-only file, a folder, a link or anything but a plain file is
  // refused (kErrorAccessDenied) and left as it was.
  [[nodiscard]] bool Create(const Folder& folder, const std::string& name, bool* created);
  // All of it or false (kErrorDiskFull past a simulated volume size).
  [[nodiscard]] bool Write(const void* data, size_t size);
  // As SetFileTimes and SetFileAttributes on the path.
  bool SetTimes(const FileTime* creation, const FileTime* lastAccess, const FileTime* lastWrite);
  bool SetAttributes(uint32_t attributes);
  // False when the host reported an error at close (the data may not all be there).
  [[nodiscard]] bool Close();

 private:
  UniqueFd fd_;
};

// What a device path names, reached as every operation here reaches it (beneath the root, no
// link followed on the way; a link at the end answers as the link itself, which is what
// DeleteFile takes): two paths name one file exactly when their identities are equal, however
// they are spelt (a second hard link, a host folder that ignores case). Nullopt (last error set)
// when nothing can be reached there.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(std::string_view path);

}  // namespace platform
