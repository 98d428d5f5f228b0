// The device registry: HKCU, HKLM and HKCR keys with DWORD, SZ and BINARY values.
// Kept in an SQLite database under <root>/.platform/ so every process sees a write at its next read.
// Names compare case-insensitively, as on the phone. Used by settings, the profile and all programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RootKey { kCurrentUser, kLocalMachine, kClassesRoot };

// "HKCU", "HKLM", "HKCR" (also the long forms "HKEY_CURRENT_USER", ...); false when unknown.
bool ParseRootKey(std::string_view text, RootKey* root);
const char* RootKeyName(RootKey root);  // "HKCU", "HKLM", "HKCR"

enum class RegType : uint32_t { kSz = 1, kBinary = 3, kDword = 4 };

struct RegValue {
  std::string name;
  RegType type = RegType::kSz;
  std::vector<uint8_t> data;  // SZ: UTF-8 bytes without terminator; DWORD: 4 bytes little-endian
};

// Results are the phone's error numbers (lasterror.h): kErrorSuccess, kErrorFileNotFound for a
// missing key or value, kErrorBadDatabase when the store is corrupt (never silently re-created).
//
// An open key. Each access through it is its own short transaction; the handle holds no lock.
// Subkey paths use backslashes; a leading backslash is ignored ("\Software\x" == "Software\x").
class RegKey {
 public:
  RegKey();
  RegKey(RegKey&&) noexcept;
  RegKey& operator=(RegKey&&) noexcept;
  ~RegKey();

  [[nodiscard]] static long Open(RootKey root, std::string_view subkey, RegKey* out);
  // Opens or creates every missing key of the path; *created tells whether the last one was new.
  [[nodiscard]] static long Create(RootKey root, std::string_view subkey, RegKey* out, bool* created = nullptr);

  bool valid() const;
  void Close();

  [[nodiscard]] long QueryDword(std::string_view name, uint32_t* value) const;
  [[nodiscard]] long QueryString(std::string_view name, std::string* value) const;
  [[nodiscard]] long QueryBinary(std::string_view name, std::vector<uint8_t>* value) const;
  // The value, or `fallback` when it is missing, of another type or cannot be read.
  uint32_t QueryDwordOr(std::string_view name, uint32_t fallback) const;
  std::string QueryStringOr(std::string_view name, std::string fallback) const;
  // Any type; kErrorFileNotFound when the value does not exist.
  [[nodiscard]] long QueryValue(std::string_view name, RegValue* value) const;

  [[nodiscard]] long SetDword(std::string_view name, uint32_t value);
  [[nodiscard]] long SetString(std::string_view name, std::string_view value);
  [[nodiscard]] long SetBinary(std::string_view name, const void* data, size_t size);

  long DeleteValue(std::string_view name);
  [[nodiscard]] long EnumValues(std::vector<RegValue>* values) const;
  [[nodiscard]] long EnumSubkeys(std::vector<std::string>* names) const;  // direct children only

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A number that moves whenever any process commits a change to this device's registry (or the
// database is replaced), so a process can keep a value it read until the number moves: one
// cheap query instead of a key lookup and a value read. 0 when the registry cannot be opened.
uint64_t RegistryChangeCount();

// Deletes a key with all its subkeys and values.
long RegDeleteTree(RootKey root, std::string_view subkey);

// Calls back on its own thread whenever any process changes (sets, deletes, creates) the value.
// Woken by inotify on the registry database; no periodic polling. The callback must be short and
// must not destroy the watch.
class RegistryWatch {
 public:
  RegistryWatch(RootKey root, std::string subkey, std::string value, std::function<void()> onChange);
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;
  bool ok() const;  // false when the watch could not be set up

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace internal {
// How long a connection is used before it watches its folder instead of looking at the database
// file at each access; tests shorten it. Returns the one before.
std::chrono::milliseconds SetRegistryWatchDelay(std::chrono::milliseconds delay);
}  // namespace internal

// Makes the registry writes this process makes while it lives one commit: other processes see
// all of them at once after Commit(), and none when it ends without one (or a kill ends it), at
// the cost of one commit instead of one each. Other threads of the process wait for it to end,
// so it must not span a call that writes through another connection (a loaded library's own
// copy of the platform), which would wait for it. One at a time; not ok() when it could not
// begin, and then each write is its own commit as without it.
class RegTransaction {
 public:
  RegTransaction();
  ~RegTransaction();  // without a Commit(), what was written in it is undone
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;
  bool ok() const;
  long Commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
