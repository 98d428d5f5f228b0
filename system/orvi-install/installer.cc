#include "system/orvi-install/installer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "platform/devfs.h"
#include "platform/registry.h"
#include "setuphooks/setuphooks.h"

namespace orvi::install {
namespace {

using platform::RegKey;
using platform::RootKey;

constexpr char kInstalledValue[] = "Instl";
constexpr char kInstallDirValue[] = "InstlDir";
constexpr char kSetupValue[] = "SetupDll";
constexpr char kVersionValue[] = "Version";
constexpr char kFilesKey[] = "Files";
constexpr char kRegValuesKey[] = "RegValues";
constexpr char kHandlerClass[] = "cabfile";
constexpr size_t kMaxRecorded = 4096;

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

std::vector<std::string> Parts(const std::string& devicePath) {
  std::vector<std::string> parts;
  for (size_t start = 1; start < devicePath.size();) {
    size_t end = devicePath.find('\\', start);
    if (end == std::string::npos) end = devicePath.size();
    parts.push_back(devicePath.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The device's files reached from a descriptor of its root, one component at a time and never
// through a link, so a link planted inside the device cannot carry a write outside it.
class DeviceTree {
 public:
  DeviceTree() : root_(::open(platform::DeviceRoot().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)) {}
  bool ok() const { return root_.ok(); }

  // The folder of `parts` (all of them), made when `create`; -1 (errno set) when a part is
  // missing, a link or not a folder.
  Fd OpenFolder(const std::vector<std::string>& parts, size_t count, bool create) const {
    Fd at(::dup(root_.fd));
    for (size_t i = 0; i < count && at.ok(); ++i) {
      int next = ::openat(at.fd, parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(at.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return Fd();
        next = ::openat(at.fd, parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
      }
      at = Fd(next);
    }
    return at;
  }

  // Whether a file (or with `folder`, a folder) may be made at the path: every existing folder
  // on the way is a real folder, and the path itself is not a link or of the other kind.
  bool Writable(const std::string& devicePath, std::string* why, bool folder = false) const {
    std::vector<std::string> parts = Parts(devicePath);
    Fd at(::dup(root_.fd));
    for (size_t i = 0; i < parts.size(); ++i) {
      struct stat st {};
      if (::fstatat(at.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // made on install
      bool last = i + 1 == parts.size();
      if (S_ISLNK(st.st_mode)) {
        *why = "\"" + devicePath + "\" leads through a link, which may leave the device";
        return false;
      }
      if (last && !folder) {
        if (!S_ISREG(st.st_mode)) *why = "\"" + devicePath + "\" exists and is not a file";
        return S_ISREG(st.st_mode);
      }
      if (!S_ISDIR(st.st_mode)) {
        *why = "\"" + devicePath + "\" runs through a file";
        return false;
      }
      at = OpenFolder(parts, i + 1, false);
      if (!at.ok()) return false;
    }
    return true;
  }

  bool MakeFolder(const std::string& devicePath) const {
    std::vector<std::string> parts = Parts(devicePath);
    return OpenFolder(parts, parts.size(), true).ok();
  }

  // Written beside the target under a name unique to this call, then renamed over it.
  bool Write(const std::string& devicePath, const std::vector<uint8_t>& data, mode_t mode) const {
    std::vector<std::string> parts = Parts(devicePath);
    if (parts.empty()) return false;
    Fd folder = OpenFolder(parts, parts.size() - 1, true);
    if (!folder.ok()) return false;
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 16 && !out.ok(); ++attempt) {
      temp = ".orvi-install-" + std::to_string(::getpid()) + "-" + std::to_string(random());
      out = Fd(::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    }
    if (!out.ok()) return false;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(out.fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && ::fchmod(out.fd, mode) == 0 && ::close(out.fd) == 0;
    out.fd = -1;
    if (ok) ok = ::renameat(folder.fd, temp.c_str(), folder.fd, parts.back().c_str()) == 0;
    if (!ok) ::unlinkat(folder.fd, temp.c_str(), 0);
    return ok;
  }

  // Removes a file (never a folder, never what a link points to); a missing one is fine.
  bool Remove(const std::string& devicePath) const {
    std::vector<std::string> parts = Parts(devicePath);
    if (parts.empty()) return false;
    Fd folder = OpenFolder(parts, parts.size() - 1, false);
    if (!folder.ok()) return errno == ENOENT;
    return ::unlinkat(folder.fd, parts.back().c_str(), 0) == 0 || errno == ENOENT;
  }

  bool Read(const std::string& devicePath, std::vector<uint8_t>* data) const {
    std::vector<std::string> parts = Parts(devicePath);
    if (parts.empty()) return false;
    Fd folder = OpenFolder(parts, parts.size() - 1, false);
    if (!folder.ok()) return false;
    Fd in(::openat(folder.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return false;
    data->clear();
    uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(in.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      data->insert(data->end(), buffer, buffer + n);
    }
  }

 private:
  Fd root_;
};

mode_t ModeFor(const std::string& devicePath) {
  auto endsWith = [&](const char* suffix) {
    size_t n = std::strlen(suffix);
    if (devicePath.size() < n) return false;
    return strncasecmp(devicePath.c_str() + devicePath.size() - n, suffix, n) == 0;
  };
  return endsWith(".exe") || endsWith(".dll") ? 0755 : 0644;
}

// One installer at a time on a device; a second one is refused rather than left waiting behind a
// message box of the first.
class InstallerLock {
 public:
  InstallerLock() {
    std::string dir = platform::DeviceRoot() + "/.platform";
    ::mkdir(dir.c_str(), 0700);
    fd_ = Fd(::open((dir + "/orvi-install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    held_ = fd_.ok() && ::flock(fd_.fd, LOCK_EX | LOCK_NB) == 0;
  }
  bool held(std::string* why) const {
    if (!held_) *why = "another installation is running on this device";
    return held_;
  }

 private:
  Fd fd_;
  bool held_ = false;
};

// A package's setup library, loaded from memory so nothing of it touches the device first.
class SetupLibrary {
 public:
  SetupLibrary() = default;
  SetupLibrary(const SetupLibrary&) = delete;
  SetupLibrary& operator=(const SetupLibrary&) = delete;
  ~SetupLibrary() {
    if (handle_) ::dlclose(handle_);
  }

  bool Load(const std::vector<uint8_t>& image, std::string* why) {
    Fd memory(::memfd_create("setup-library", MFD_CLOEXEC));
    if (!memory.ok() || ::write(memory.fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
      *why = std::string("cannot stage the setup library: ") + std::strerror(errno);
      return false;
    }
    std::string path = "/proc/self/fd/" + std::to_string(memory.fd);
    // Lazy: an installer calls three or four functions of the library, not all it links.
    handle_ = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) {
      const char* error = ::dlerror();
      *why = std::string("the setup library does not load: ") + (error ? error : "unknown error");
      return false;
    }
    installInit = reinterpret_cast<InstallInitFn>(::dlsym(handle_, "Install_Init"));
    installExit = reinterpret_cast<InstallExitFn>(::dlsym(handle_, "Install_Exit"));
    uninstallInit = reinterpret_cast<UninstallInitFn>(::dlsym(handle_, "Uninstall_Init"));
    uninstallExit = reinterpret_cast<UninstallExitFn>(::dlsym(handle_, "Uninstall_Exit"));
    return true;
  }

  InstallInitFn installInit = nullptr;
  InstallExitFn installExit = nullptr;
  UninstallInitFn uninstallInit = nullptr;
  UninstallExitFn uninstallExit = nullptr;

 private:
  void* handle_ = nullptr;
};

std::string RecordKey(const std::string& appName) { return std::string(kAppsKey) + "\\" + appName; }

struct Record {
  std::string installDir, setupPath, version;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> values;  // "HKLM\key", name
};

std::vector<std::string> Numbered(RootKey root, const std::string& key) {
  RegKey k;
  std::vector<platform::RegValue> values;
  std::map<unsigned long, std::string> ordered;
  if (RegKey::Open(root, key, &k) == 0 && k.EnumValues(&values) == 0) {
    for (const auto& v : values)
      ordered[std::strtoul(v.name.c_str(), nullptr, 10)] = std::string(v.data.begin(), v.data.end());
  }
  std::vector<std::string> out;
  for (auto& [n, text] : ordered) out.push_back(text);
  return out;
}

bool ReadRecord(const std::string& appName, Record* record) {
  RegKey key;
  uint32_t installed = 0;
  if (RegKey::Open(RootKey::kLocalMachine, RecordKey(appName), &key) != 0 ||
      key.QueryDword(kInstalledValue, &installed) != 0 || installed != 1)
    return false;
  key.QueryString(kInstallDirValue, &record->installDir);
  key.QueryString(kSetupValue, &record->setupPath);
  key.QueryString(kVersionValue, &record->version);
  record->files = Numbered(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kFilesKey);
  for (const std::string& line : Numbered(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kRegValuesKey)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) record->values.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return true;
}

long WriteRecord(const std::string& appName, const Record& record) {
  platform::RegDeleteTree(RootKey::kLocalMachine, RecordKey(appName));
  RegKey key, files, values;
  long rc = RegKey::Create(RootKey::kLocalMachine, RecordKey(appName), &key);
  if (rc == 0) rc = key.SetString(kInstallDirValue, record.installDir);
  if (rc == 0) rc = key.SetString(kSetupValue, record.setupPath);
  if (rc == 0) rc = key.SetString(kVersionValue, record.version);
  if (rc == 0) rc = RegKey::Create(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kFilesKey, &files);
  for (size_t i = 0; rc == 0 && i < record.files.size(); ++i)
    rc = files.SetString(std::to_string(i + 1), record.files[i]);
  if (rc == 0) rc = RegKey::Create(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kRegValuesKey, &values);
  for (size_t i = 0; rc == 0 && i < record.values.size(); ++i)
    rc = values.SetString(std::to_string(i + 1), record.values[i].first + "\t" + record.values[i].second);
  // Marked installed last: a record cut short by a failure reads as not installed.
  if (rc == 0) rc = key.SetDword(kInstalledValue, 1);
  return rc;
}

std::string QualifiedKey(const RegistryEntry& entry) {
  return std::string(platform::RootKeyName(entry.root)) + "\\" + entry.key;
}

// Takes back what an installed version wrote: its files, its registry values (a key left empty
// goes too) and its record.
void TakeBack(const DeviceTree& tree, const std::string& appName, const Record& record) {
  for (const std::string& file : record.files) tree.Remove(file);
  for (const auto& [qualified, name] : record.values) {
    size_t slash = qualified.find('\\');
    RootKey root;
    if (slash == std::string::npos || !platform::ParseRootKey(qualified.substr(0, slash), &root)) continue;
    std::string key = qualified.substr(slash + 1);
    RegKey k;
    if (RegKey::Open(root, key, &k) != 0) continue;
    k.DeleteValue(name);
    std::vector<platform::RegValue> left;
    std::vector<std::string> children;
    k.EnumValues(&left);
    k.EnumSubkeys(&children);
    k.Close();
    if (left.empty() && children.empty()) platform::RegDeleteTree(root, key);
  }
  platform::RegDeleteTree(RootKey::kLocalMachine, RecordKey(appName));
}

bool LoadKeptSetup(const DeviceTree& tree, const Record& record, SetupLibrary* library, std::string* why) {
  std::vector<uint8_t> image;
  if (record.setupPath.empty()) return true;
  if (!tree.Read(record.setupPath, &image)) {
    *why = "the installed setup library " + record.setupPath + " is missing";
    return false;
  }
  return library->Load(image, why);
}

// Runs the installed version's removal hooks around taking it back. False when its
// Uninstall_Init asked to stop.
bool UninstallVersion(const DeviceTree& tree, const std::string& appName, const Record& record,
                      SetupLibrary& library) {
  if (library.uninstallInit &&
      library.uninstallInit(nullptr, record.installDir.c_str()) != kUninstallInitContinue)
    return false;
  TakeBack(tree, appName, record);
  if (library.uninstallExit) library.uninstallExit(nullptr);
  return true;
}

}  // namespace

int InstallPackage(const std::string& cabHostPath, const Limits& limits, std::string* said, std::string* why) {
  InstallerLock lock;
  if (!lock.held(why)) return 1;
  DeviceTree tree;
  if (!tree.ok()) {
    *why = "cannot open the device root " + platform::DeviceRoot();
    return 1;
  }
  CabinetFiles files;
  if (!ReadCabinet(cabHostPath, limits.cabinet, &files, why)) return 1;
  auto manifestFile = files.find(kManifestName);
  if (manifestFile == files.end()) {
    *why = std::string("the package holds no ") + kManifestName;
    return 1;
  }
  Manifest manifest;
  if (!ParseManifest(std::string(manifestFile->second.begin(), manifestFile->second.end()), limits.manifest,
                     &manifest, why))
    return 1;

  // Every file of the package is named by the manifest and every name is in the package.
  std::set<std::string> named{kManifestName};
  for (const FileEntry& f : manifest.files) {
    if (!files.count(f.source)) {
      *why = "the manifest names \"" + f.source + "\", which the package does not hold";
      return 1;
    }
    named.insert(f.source);
  }
  if (!manifest.setupLibrary.empty()) {
    if (!files.count(manifest.setupLibrary)) {
      *why = "the manifest names the setup library \"" + manifest.setupLibrary + "\", which the package does not hold";
      return 1;
    }
    named.insert(manifest.setupLibrary);
  }
  for (const auto& [name, data] : files) {
    if (!named.count(name)) {
      *why = "the package holds \"" + name + "\", which the manifest does not name";
      return 1;
    }
  }
  const std::string keptSetup = std::string(kSetupKeepFolder) + "\\" + manifest.appName + ".dll";
  std::vector<FileEntry> writes = manifest.files;
  if (!manifest.setupLibrary.empty()) writes.push_back({manifest.setupLibrary, keptSetup});
  for (const FileEntry& f : writes)
    if (!tree.Writable(f.destination, why)) return 1;
  if (!tree.Writable(manifest.installDir, why, true)) return 1;

  SetupLibrary setup;
  if (!manifest.setupLibrary.empty() && !setup.Load(files[manifest.setupLibrary], why)) return 1;

  // The installed version's hooks are loaded before any hook runs, so a missing one stops the
  // upgrade before Install_Init has marked it.
  Record previous;
  bool previouslyInstalled = ReadRecord(manifest.appName, &previous);
  SetupLibrary old;
  if (previouslyInstalled && !LoadKeptSetup(tree, previous, &old, why)) return 1;
  if (setup.installInit &&
      setup.installInit(nullptr, 1, previouslyInstalled ? 1 : 0, manifest.installDir.c_str()) !=
          kInstallInitContinue) {
    *why = "the package's setup library stopped the installation";
    return 1;
  }
  if (previouslyInstalled) {
    if (!UninstallVersion(tree, manifest.appName, previous, old)) {
      *why = "the installed version's setup library refused its removal";
      return 1;
    }
  }

  Record record;
  record.installDir = manifest.installDir;
  record.version = manifest.version;
  if (!manifest.setupLibrary.empty()) record.setupPath = keptSetup;
  tree.MakeFolder(manifest.installDir);
  for (const FileEntry& f : writes) {
    if (!tree.Write(f.destination, files[f.source], ModeFor(f.destination))) {
      std::string error = std::strerror(errno);
      for (const std::string& done : record.files) tree.Remove(done);
      *why = "cannot write " + f.destination + ": " + error;
      return 1;
    }
    record.files.push_back(f.destination);
  }
  uint16_t failedValues = 0;
  for (const RegistryEntry& entry : manifest.registry) {
    RegKey key;
    long rc = RegKey::Create(entry.root, entry.key, &key);
    if (rc == 0)
      rc = entry.type == platform::RegType::kDword ? key.SetDword(entry.name, entry.number)
                                                   : key.SetString(entry.name, entry.text);
    if (rc != 0) {
      ++failedValues;
      continue;
    }
    record.values.emplace_back(QualifiedKey(entry), entry.name);
  }
  if (record.files.size() > kMaxRecorded || record.values.size() > kMaxRecorded || WriteRecord(manifest.appName, record) != 0) {
    *why = "cannot record the installation in the registry";
    TakeBack(tree, manifest.appName, record);
    return 1;
  }
  if (setup.installExit) setup.installExit(nullptr, manifest.installDir.c_str(), 0, 0, 0, failedValues, 0);
  *said = (previouslyInstalled ? "upgraded " : "installed ") + manifest.appName + " in " + manifest.installDir +
          " (" + std::to_string(record.files.size()) + " files, " + std::to_string(record.values.size()) +
          " registry values)";
  return 0;
}

int RemovePackage(const std::string& appName, std::string* said, std::string* why) {
  InstallerLock lock;
  if (!lock.held(why)) return 1;
  DeviceTree tree;
  Record record;
  if (!PlainAppName(appName) || !ReadRecord(appName, &record)) {
    *why = "no package named \"" + appName + "\" is installed";
    return 1;
  }
  SetupLibrary setup;
  if (!tree.ok() || !LoadKeptSetup(tree, record, &setup, why)) return 1;
  if (!UninstallVersion(tree, appName, record, setup)) {
    *why = "the package's setup library refused its removal";
    return 1;
  }
  *said = "removed " + appName + " from " + record.installDir;
  return 0;
}

std::vector<Installed> ListInstalled() {
  std::vector<Installed> out;
  RegKey apps;
  std::vector<std::string> names;
  if (RegKey::Open(RootKey::kLocalMachine, kAppsKey, &apps) == 0) apps.EnumSubkeys(&names);
  for (const std::string& name : names) {
    Record record;
    if (ReadRecord(name, &record)) out.push_back({name, record.installDir, record.version, record.files.size()});
  }
  return out;
}

int RegisterHandler(std::string* why) {
  DeviceTree tree;
  std::vector<uint8_t> self;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  Fd in(n > 0 ? ::open(std::string(buf, static_cast<size_t>(n)).c_str(), O_RDONLY | O_CLOEXEC) : -1);
  for (ssize_t got; in.ok() && (got = ::read(in.fd, buf, sizeof buf)) > 0;) self.insert(self.end(), buf, buf + got);
  if (self.empty() || !tree.ok() || !tree.Writable(kHandlerPath, why) || !tree.Write(kHandlerPath, self, 0755)) {
    if (why->empty()) *why = std::string("cannot place the installer at ") + kHandlerPath;
    return 1;
  }
  RegKey extension, command;
  long rc = RegKey::Create(RootKey::kClassesRoot, ".cab", &extension);
  if (rc == 0) rc = extension.SetString("", kHandlerClass);
  if (rc == 0) rc = RegKey::Create(RootKey::kClassesRoot, std::string(kHandlerClass) + "\\Shell\\Open\\Command", &command);
  if (rc == 0) rc = command.SetString("", std::string("\"") + kHandlerPath + "\" \"%1\"");
  if (rc != 0) {
    *why = "cannot write the .cab association: registry error " + std::to_string(rc);
    return 1;
  }
  return 0;
}

}  // namespace orvi::install
