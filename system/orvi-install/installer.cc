#include "system/orvi-install/installer.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/com.h"
#include "platform/devfs.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/setuplibrary.h"
#include "system/orvi-install/journal.h"

namespace orvi::install {
namespace {

using platform::RegKey;
using platform::RootKey;
using namespace std::chrono_literals;

constexpr char kHandlerClass[] = "cabfile";
constexpr char kLockName[] = "orvi-install";
constexpr size_t kMaxRecorded = 4096;

// ---- Device files, every one reached through devfs ----------------------------------------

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

std::string Parent(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == 0 || cut == std::string::npos ? "\\" : path.substr(0, cut);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Inside `folder` or the folder itself, compared as the phone compares names.
bool Within(const std::string& path, const std::string& folder) {
  std::string p = Lower(path), f = Lower(folder);
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '\\');
}

bool Exists(const std::string& path) { return platform::GetFileAttributes(path) != platform::kInvalidAttributes; }

bool Missing(uint32_t code) { return code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound; }

// Files and what each says about them, found by what a path reaches rather than by its text: the
// same host path (".." and separators resolved), or another name of a file that is there now (a
// second hard link, a host folder that ignores case), so no spelling makes two files of one.
class FileSet {
 public:
  void Add(const std::string& devicePath, const std::string& what = {}) {
    texts_.emplace(platform::HostPath(devicePath), Entry{devicePath, what});
    if (std::optional<platform::FileIdentity> id = platform::IdentityOf(devicePath))
      identities_.emplace(*id, Entry{devicePath, what});
  }
  struct Entry {
    std::string path, what;
  };
  // The entry the path names; null when it names none.
  const Entry* Find(const std::string& devicePath) const {
    auto text = texts_.find(platform::HostPath(devicePath));
    if (text != texts_.end()) return &text->second;
    std::optional<platform::FileIdentity> id = platform::IdentityOf(devicePath);
    auto same = id ? identities_.find(*id) : identities_.end();
    return same == identities_.end() ? nullptr : &same->second;
  }
  bool Holds(const std::string& devicePath) const { return Find(devicePath) != nullptr; }

 private:
  std::map<std::string, Entry> texts_;
  std::map<platform::FileIdentity, Entry> identities_;
};

// A host link in the device, seen in its folder's listing (devfs never goes through one).
bool IsLink(const std::string& path) {
  std::vector<platform::FindData> entries;
  std::string leaf = path.substr(path.rfind('\\') + 1);
  if (!platform::ListDirectory(Parent(path), &entries)) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const platform::FindData& e) {
    return e.name == leaf && (e.attributes & platform::kAttrReparsePoint);
  });
}

// Whether a file (or with `folder`, a folder) may be made at the path: every existing folder on
// the way is a real folder, and the path itself is not a link, of the other kind or read-only.
bool Writable(const std::string& devicePath, bool folder, std::string* why) {
  std::vector<std::string> parts = Parts(devicePath);
  std::string at;
  for (size_t i = 0; i < parts.size(); ++i) {
    at += "\\" + parts[i];
    bool last = i + 1 == parts.size();
    const uint32_t attributes = platform::GetFileAttributes(at);
    if (attributes == platform::kInvalidAttributes) {
      uint32_t code = platform::GetLastError();
      if (Missing(code)) return true;  // made on install
      *why = IsLink(at) ? "\"" + devicePath + "\" leads through a link, which may leave the device"
                        : "\"" + devicePath + "\" cannot be reached (error " + std::to_string(code) + ")";
      return false;
    }
    bool directory = (attributes & platform::kAttrDirectory) != 0;
    if (last && !folder) {
      if (directory) *why = "\"" + devicePath + "\" exists and is not a file";
      else if (attributes & platform::kAttrReadOnly) *why = "\"" + devicePath + "\" is read-only";
      else return true;
      return false;
    }
    if (!directory) {
      *why = "\"" + devicePath + "\" runs through a file";
      return false;
    }
  }
  return true;
}

// Makes the folder and those above it; the ones it made go into *made, outermost first.
bool MakeFolders(const std::string& devicePath, std::vector<std::string>* made = nullptr) {
  std::string at;
  for (const std::string& part : Parts(devicePath)) {
    at += "\\" + part;
    const uint32_t attributes = platform::GetFileAttributes(at);
    if (attributes != platform::kInvalidAttributes) {
      if (!(attributes & platform::kAttrDirectory)) return false;
      continue;
    }
    if (platform::CreateDirectory(at)) {
      if (made) made->push_back(at);
    } else if (platform::GetLastError() != platform::kErrorAlreadyExists) {
      return false;
    }
  }
  return true;
}

// The folders of a path that do not exist yet, outermost first.
std::vector<std::string> FoldersToMake(const std::string& devicePath) {
  std::vector<std::string> missing;
  std::string at;
  for (const std::string& part : Parts(devicePath)) {
    at += "\\" + part;
    if (!missing.empty() || !Exists(at)) missing.push_back(at);
  }
  return missing;
}

// A file the record owns goes, read-only or not; a missing one is fine.
bool RemoveFile(const std::string& path) {
  if (platform::DeleteFile(path) || Missing(platform::GetLastError())) return true;
  uint32_t attributes = platform::GetFileAttributes(path);
  if (attributes == platform::kInvalidAttributes || !(attributes & platform::kAttrReadOnly)) return false;
  return platform::SetFileAttributes(path, attributes & ~platform::kAttrReadOnly) && platform::DeleteFile(path);
}

// The host runs a program only with its execute bit; the phone runs any ".exe".
void MakeExecutable(const std::string& path) {
  if (platform::FilePtr file = platform::OpenFile(path, "rb")) ::fchmod(fileno(file.get()), 0755);
}

bool RunsOnTheDevice(const std::string& path) {
  std::string lower = Lower(path);
  return lower.ends_with(".exe") || lower.ends_with(".dll");
}

// The folders a package made, deepest first, each once it is empty: one that holds anything
// (another package's file, the user's) stays, and a link in a folder's place is not the folder.
void RemoveEmptyFolders(std::vector<std::string> folders) {
  auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '\\'); };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& folder : folders)
    if (!platform::IsLink(folder)) platform::RemoveDirectory(folder);
}

// Empties one of the installer's own folders (it holds files only) and removes it.
void ClearFolder(const std::string& path) {
  platform::Folder folder;
  if (!folder.Open(path)) return;
  std::vector<platform::FindData> entries;
  (void)folder.List(&entries);  // best effort, as the deletes; an unlisted folder stays behind
  for (const platform::FindData& entry : entries) folder.DeleteChild(entry.name);
  platform::RemoveDirectory(path);
}

// ---- Registry values the records list -----------------------------------------------------

// Deletes a recorded value; a key it leaves empty goes too.
void DeleteValue(const std::string& qualified, const std::string& name) {
  size_t slash = qualified.find('\\');
  RootKey root;
  if (slash == std::string::npos || !platform::ParseRootKey(qualified.substr(0, slash), &root)) return;
  std::string key = qualified.substr(slash + 1);
  RegKey k;
  if (RegKey::Open(root, key, &k) != 0) return;
  k.DeleteValue(name);
  std::vector<platform::RegValue> left;
  std::vector<std::string> children;
  // Only a key known to be empty goes: an unreadable one may still hold others' values.
  bool listed = k.EnumValues(&left) == 0 && k.EnumSubkeys(&children) == 0;
  k.Close();
  if (listed && left.empty() && children.empty()) platform::RegDeleteTree(root, key);
}

bool ValueExists(const RegistryEntry& entry) {
  RegKey key;
  platform::RegValue value;
  return RegKey::Open(entry.root, entry.key, &key) == 0 && key.QueryValue(entry.name, &value) == 0;
}

// A value as the registry compares it: names without regard to case.
std::string ValueId(const std::string& qualified, const std::string& name) {
  return Lower(qualified) + "\\" + Lower(name);
}

// ---- What hooks change in the package's keys -----------------------------------------------

// The values of the keys a package writes (its manifest's and its installed version's), by key
// and name as the registry compares them.
using Snapshot = std::map<std::string, std::pair<std::pair<std::string, std::string>, ValueState>>;

std::vector<std::string> PackageKeys(const Plan& plan) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& key) {
    for (const std::string& k : keys)
      if (Lower(k) == Lower(key)) return;
    keys.push_back(key);
  };
  for (const RegistryEntry& v : plan.values) add(QualifiedKey(v));
  for (const auto& [key, name] : plan.previous.values) add(key);
  return keys;
}

bool OpenQualified(const std::string& qualified, RegKey* key) {
  size_t slash = qualified.find('\\');
  RootKey root;
  return slash != std::string::npos && platform::ParseRootKey(qualified.substr(0, slash), &root) &&
         RegKey::Open(root, qualified.substr(slash + 1), key) == 0;
}

Snapshot TakeSnapshot(const std::vector<std::string>& keys) {
  Snapshot snapshot;
  for (const std::string& qualified : keys) {
    RegKey key;
    std::vector<platform::RegValue> values;
    if (!OpenQualified(qualified, &key) || key.EnumValues(&values) != 0) continue;
    for (const platform::RegValue& v : values)
      snapshot[ValueId(qualified, v.name)] = {{qualified, v.name}, ValueState{true, v.type, v.data}};
  }
  return snapshot;
}

// Adds what changed from `before` to `after` to `changes`, keeping the first state each value had.
void AddChanges(const Snapshot& before, const Snapshot& after, std::vector<ValueChange>* changes) {
  auto note = [&](const std::pair<std::string, std::string>& where, const ValueState& was, const ValueState& now) {
    if (was == now) return;
    for (ValueChange& c : *changes) {
      if (ValueId(c.key, c.name) == ValueId(where.first, where.second)) {
        c.after = now;
        return;
      }
    }
    changes->push_back({where.first, where.second, was, now});
  };
  for (const auto& [id, entry] : before) {
    auto now = after.find(id);
    note(entry.first, entry.second, now == after.end() ? ValueState() : now->second.second);
  }
  for (const auto& [id, entry] : after)
    if (!before.count(id)) note(entry.first, ValueState(), entry.second);
}

// Puts a value back as the hooks found it, unless someone changed it after them.
void Restore(const ValueChange& change) {
  RegKey key;
  ValueState now;
  platform::RegValue value;
  if (OpenQualified(change.key, &key) && key.QueryValue(change.name, &value) == 0)
    now = ValueState{true, value.type, value.data};
  if (!(now == change.after)) return;
  if (!change.before.present) {
    DeleteValue(change.key, change.name);
    return;
  }
  size_t slash = change.key.find('\\');
  RootKey root;
  if (slash == std::string::npos || !platform::ParseRootKey(change.key.substr(0, slash), &root) ||
      RegKey::Create(root, change.key.substr(slash + 1), &key) != 0)
    return;
  // Put back as far as the registry lets, like the deletes of a removal.
  const std::vector<uint8_t>& data = change.before.data;
  if (change.before.type == platform::RegType::kDword && data.size() == 4) {
    (void)key.SetDword(change.name, static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                  static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
  } else if (change.before.type == platform::RegType::kSz) {
    (void)key.SetString(change.name, std::string(data.begin(), data.end()));
  } else {
    (void)key.SetBinary(change.name, data.data(), data.size());
  }
}

// ---- One installer at a time ---------------------------------------------------------------

// A second installer is refused rather than left waiting behind a message box of the first. A
// killed holder leaves the mutex abandoned, and the next run takes it over.
class InstallerLock {
 public:
  InstallerLock() : mutex_(platform::Mutex::Create(kLockName, false)) {
    if (!mutex_) return;
    uint32_t result = mutex_->Wait(0ms);
    held_ = result == platform::kWaitObject0 || result == platform::kWaitAbandoned0;
  }
  ~InstallerLock() {
    if (held_) mutex_->Release();
  }
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;
  bool held(std::string* why) const {
    if (!held_) *why = "another installation is running on this device";
    return held_;
  }
  bool held() const { return held_; }

 private:
  std::unique_ptr<platform::Mutex> mutex_;
  bool held_ = false;
};

// ---- Setup libraries -----------------------------------------------------------------------

// A package's setup library, loaded as the device loads any library (platform::Library: the file
// devfs opened, by its descriptor), so the device file may be renamed, replaced or deleted while
// its hooks are still to be called: an upgrade places the new library over the old one's name.
class SetupLibrary {
 public:
  bool Load(const std::string& devicePath, std::string* why) {
    // Lazy: an installer calls three or four functions of the library, not all it links.
    library_ = platform::Library::Load(devicePath, platform::Library::Binding::kLazy);
    if (!library_) {
      if (platform::GetLastError() != platform::kErrorInvalidParameter) {
        *why = "cannot read the setup library " + devicePath;
      } else {
        const char* error = ::dlerror();
        *why = std::string("the setup library does not load: ") + (error ? error : "unknown error");
      }
      return false;
    }
    installInit = reinterpret_cast<InstallInitFn>(library_->Symbol(kInstallInitExport));
    installExit = reinterpret_cast<InstallExitFn>(library_->Symbol(kInstallExitExport));
    uninstallInit = reinterpret_cast<UninstallInitFn>(library_->Symbol(kUninstallInitExport));
    uninstallExit = reinterpret_cast<UninstallExitFn>(library_->Symbol(kUninstallExitExport));
    return true;
  }

  InstallInitFn installInit = nullptr;
  InstallExitFn installExit = nullptr;
  UninstallInitFn uninstallInit = nullptr;
  UninstallExitFn uninstallExit = nullptr;
  bool uninstallInitCalled = false;

 private:
  std::unique_ptr<platform::Library> library_;
};

// What the other installed packages own: files as a FileSet of their owners' names, values by
// their names as the registry compares them.
struct Owners {
  FileSet files;
  std::map<std::string, std::string> values;
};

Owners OthersOwn(const std::string& appName) {
  Owners owners;
  for (const std::string& name : InstalledNames()) {
    if (Lower(name) == Lower(appName)) continue;
    Record record;
    if (!ReadRecord(name, &record)) continue;
    for (const std::string& file : record.files) owners.files.Add(file, name);
    for (const auto& [key, value] : record.values) owners.values.emplace(ValueId(key, value), name);
  }
  return owners;
}

const char* HookName(Step step) {
  switch (step) {
    case Step::kInstallInit: return "Install_Init";
    case Step::kUninstallInit: return "Uninstall_Init";
    case Step::kUninstallExit: return "Uninstall_Exit";
    case Step::kInstallExit: return "Install_Exit";
    default: return "";
  }
}

std::string What(const Plan& plan) {
  return plan.removal ? "removal" : plan.previouslyInstalled ? "upgrade" : "installation";
}

// ---- The steps -----------------------------------------------------------------------------

// Takes a plan's steps from where its progress stands. A live run has its setup libraries
// loaded before the first hook; a later run finishing a killed one loads them when it needs them.
class Runner {
 public:
  Runner(Plan& plan, Progress progress, Outcome* outcome, bool recovering)
      : plan_(plan), progress_(progress), outcome_(outcome), recovering_(recovering) {}

  // The cabinet name of each staged file, for the staging step of a live run.
  void SetSources(std::vector<std::string> sources) { sources_ = std::move(sources); }

  void Adopt(std::unique_ptr<SetupLibrary> next, std::unique_ptr<SetupLibrary> previous) {
    next_ = std::move(next);
    previous_ = std::move(previous);
    nextLoaded_ = previousLoaded_ = true;
  }

  // Takes the steps up to (not including) `until`. False with a reason at the step that failed;
  // *at is its index.
  bool Run(Cabinet* cabinet, std::string* why, size_t* at, size_t until = SIZE_MAX) {
    for (size_t i = progress_.done; i < plan_.steps.size() && i < until; ++i) {
      *at = i;
      const Step step = plan_.steps[i];
      if (recovering_ && IsHook(step) && progress_.started == i + 1 && progress_.attempts >= 2) {
        outcome_->warnings.push_back(std::string(HookName(step)) + " of " + plan_.app +
                                     "'s setup library did not finish twice; going on without it");
        progress_.done = static_cast<uint32_t>(i + 1);
        WriteProgress(progress_);
        FaultPoint();
        continue;
      }
      if (IsHook(step) && outcome_->beforeHooks) std::exchange(outcome_->beforeHooks, nullptr)();
      // A step of the installer's own registry writes is one commit with its progress: a kill
      // leaves it not begun or done. Not a hook (its library writes through a connection of its
      // own, which would wait for ours), nor the unpacking, which holds no registry writes.
      std::optional<platform::RegTransaction> grouped;
      if (!IsHook(step) && step != Step::kStage) grouped.emplace();
      progress_.attempts = progress_.started == i + 1 ? progress_.attempts + 1 : 1;
      progress_.started = static_cast<uint32_t>(i + 1);
      WriteProgress(progress_);
      FaultPoint();
      // A hook before the first destructive step may be undone with its plan: what it wrote in
      // the package's keys is journalled before the step counts as done.
      const bool undoable = !recovering_ && IsHook(step) && i < plan_.firstDestructive;
      const Snapshot before = undoable ? TakeSnapshot(PackageKeys(plan_)) : Snapshot();
      const bool ran = RunStep(step, cabinet, why);
      if (undoable) {
        AddChanges(before, TakeSnapshot(PackageKeys(plan_)), &changes_);
        if (!changes_.empty()) WriteValueChanges(changes_);
      }
      if (!ran) return false;
      progress_.done = static_cast<uint32_t>(i + 1);
      if (step != Step::kFinish) WriteProgress(progress_);  // else the journal is gone
      if (grouped && grouped->ok() && grouped->Commit() != 0) {
        *why = "cannot record the " + std::string(What(plan_)) + " in the registry";
        return false;
      }
      if (step == Step::kFinish) break;
      FaultPoint();
    }
    return true;
  }

 private:
  SetupLibrary* Library(bool next) {
    std::unique_ptr<SetupLibrary>& library = next ? next_ : previous_;
    bool& loaded = next ? nextLoaded_ : previousLoaded_;
    if (!loaded) {
      loaded = true;
      std::string path = next ? (Exists(plan_.newSetupTemp) ? plan_.newSetupTemp : plan_.next.setupPath)
                              : plan_.previous.setupPath;
      bool wanted = next ? !plan_.newSetupTemp.empty() : plan_.previousHooks;
      if (wanted) {
        auto loading = std::make_unique<SetupLibrary>();
        std::string why;
        if (loading->Load(path, &why)) {
          library = std::move(loading);
        } else {
          outcome_->warnings.push_back(why + "; " + plan_.app + "'s hooks are left out");
        }
      }
    }
    return library.get();
  }

  bool RunStep(Step step, Cabinet* cabinet, std::string* why) {
    switch (step) {
      case Step::kStage: return Stage(cabinet, why);
      case Step::kInstallInit: {
        SetupLibrary* library = Library(true);
        if (library && library->installInit &&
            library->installInit(nullptr, 1, plan_.previouslyInstalled ? 1 : 0, plan_.next.installDir.c_str()) !=
                kInstallInitContinue) {
          *why = "the package's setup library stopped the installation";
          return false;
        }
        return true;
      }
      case Step::kUninstallInit: {
        SetupLibrary* library = Library(false);
        if (!library || !library->uninstallInit) return true;
        library->uninstallInitCalled = true;
        if (library->uninstallInit(nullptr, plan_.previous.installDir.c_str()) != kUninstallInitContinue) {
          *why = plan_.removal ? "the package's setup library refused its removal"
                               : "the installed version's setup library refused its removal";
          return false;
        }
        return true;
      }
      case Step::kTakeBack: TakeBack(); return true;
      case Step::kUninstallExit: {
        SetupLibrary* library = Library(false);
        if (!library) return true;
        // A library loaded afresh to finish a killed run hears Uninstall_Init first, as the
        // contract has it (that is where it learns the install folder).
        if (!library->uninstallInitCalled && library->uninstallInit) {
          library->uninstallInitCalled = true;
          library->uninstallInit(nullptr, plan_.previous.installDir.c_str());
        }
        if (library->uninstallExit) library->uninstallExit(nullptr);
        return true;
      }
      case Step::kPlace: Place(); return true;
      case Step::kValues: Values(); return true;
      case Step::kRecord: return WriteNewRecord(why);
      case Step::kInstallExit: {
        SetupLibrary* library = Library(true);
        if (library && library->installExit)
          library->installExit(nullptr, plan_.next.installDir.c_str(), 0, static_cast<uint16_t>(progress_.failedFiles),
                               0, static_cast<uint16_t>(progress_.failedValues), 0);
        return true;
      }
      case Step::kFinish: Finish(); return true;
    }
    return true;
  }

  bool Stage(Cabinet* cabinet, std::string* why) {
    if (!cabinet || sources_.size() != plan_.staged.size()) {
      *why = "the package is no longer at hand";
      return false;
    }
    if (!MakeFolders(plan_.staging)) {
      *why = "cannot make " + plan_.staging;
      return false;
    }
    // Each cabinet file is unpacked once; a second destination of it gets a copy.
    std::map<std::string, std::string> first;
    std::vector<std::pair<std::string, std::string>> copies;
    for (size_t i = 0; i < plan_.staged.size(); ++i) {
      const std::string& source = sources_[i];
      if (first.emplace(source, plan_.staged[i].temp).second) continue;
      copies.emplace_back(first[source], plan_.staged[i].temp);
    }
    if (!cabinet->Extract(first, why, FaultPoint)) return false;
    for (const auto& [from, to] : copies) {
      if (!platform::CopyFile(from, to, true)) {
        uint32_t code = platform::GetLastError();
        *why = "cannot write " + to + ": " + (code == platform::kErrorDiskFull ? "disk full (error 112)"
                                                                               : "error " + std::to_string(code));
        return false;
      }
      FaultPoint();
    }
    for (const StagedFile& f : plan_.staged)
      if (RunsOnTheDevice(f.destination)) MakeExecutable(f.temp);
    return true;
  }

  FileSet NextFiles() const {
    FileSet files;
    for (const std::string& f : plan_.next.files) files.Add(f);
    return files;
  }

  // The installed version's files and values, but those the new version keeps; its setup
  // library stays until the end, for its Uninstall_Exit. A recorded name that now reaches a file
  // another package owns is not this package's to take.
  void TakeBack() {
    FileSet kept = NextFiles();
    if (!plan_.previous.setupPath.empty()) kept.Add(plan_.previous.setupPath);
    const Owners others = OthersOwn(plan_.app);
    for (const std::string& file : plan_.previous.files) {
      if (kept.Holds(file)) continue;
      if (const FileSet::Entry* owned = others.files.Find(file)) {
        outcome_->warnings.push_back(file + " is " + owned->path + ", which belongs to " + owned->what +
                                     "; left in place");
        continue;
      }
      RemoveFile(file);
      FaultPoint();
    }
    std::set<std::string> values;
    for (const RegistryEntry& v : plan_.values) values.insert(ValueId(QualifiedKey(v), v.name));
    for (const auto& [key, name] : plan_.previous.values)
      if (!values.count(ValueId(key, name))) DeleteValue(key, name);
  }

  void Place() {
    MakeFolders(plan_.next.installDir);
    uint32_t failed = 0;
    // Most files share a folder: each is walked once. One that goes meanwhile fails the files'
    // own renames, as it would a moment later.
    std::set<std::string> ready;
    for (const StagedFile& f : plan_.staged) {
      const std::string folder = Parent(f.destination);
      const bool there = ready.count(folder) || (MakeFolders(folder) && ready.insert(folder).second);
      bool placed = there && (Exists(f.temp) ? platform::ReplaceFile(f.temp, f.destination) : Exists(f.destination));
      if (!placed) ++failed;
      FaultPoint();
    }
    progress_.failedFiles = failed;
  }

  void Values() {
    uint32_t failed = 0;
    for (const RegistryEntry& entry : plan_.values) {
      RegKey key;
      long rc = RegKey::Create(entry.root, entry.key, &key);
      if (rc == 0)
        rc = entry.type == platform::RegType::kDword ? key.SetDword(entry.name, entry.number)
                                                     : key.SetString(entry.name, entry.text);
      if (rc != 0) ++failed;
    }
    progress_.failedValues = failed;
  }

  // The record lists what is there: a file or a value that could not be written is not owned.
  bool WriteNewRecord(std::string* why) {
    Record record = plan_.next;
    record.files.clear();
    for (const std::string& file : plan_.next.files)
      if (Exists(file)) record.files.push_back(file);
    record.values.clear();
    for (const RegistryEntry& entry : plan_.values)
      if (ValueExists(entry)) record.values.emplace_back(QualifiedKey(entry), entry.name);
    record.folders.clear();
    for (const std::string& folder : plan_.next.folders) {
      const uint32_t attributes = platform::GetFileAttributes(folder);
      if (attributes != platform::kInvalidAttributes && (attributes & platform::kAttrDirectory))
        record.folders.push_back(folder);
    }
    if (WriteRecord(plan_.app, record) != 0) {
      *why = "cannot record the installation in the registry";
      return false;
    }
    return true;
  }

  void Finish() {
    if (plan_.removal) {
      if (!plan_.previous.setupPath.empty()) RemoveFile(plan_.previous.setupPath);
      RemoveEmptyFolders(plan_.previous.folders);
      DeleteRecord(plan_.app);
    } else {
      if (!plan_.previous.setupPath.empty() && !NextFiles().Holds(plan_.previous.setupPath))
        RemoveFile(plan_.previous.setupPath);
      ClearFolder(plan_.staging);
      for (auto it = plan_.madeFolders.rbegin(); it != plan_.madeFolders.rend(); ++it) platform::RemoveDirectory(*it);
    }
    DeleteJournal();
  }

  Plan& plan_;
  Progress progress_;
  Outcome* outcome_;
  bool recovering_;
  std::unique_ptr<SetupLibrary> next_, previous_;
  bool nextLoaded_ = false, previousLoaded_ = false;
  std::vector<std::string> sources_;
  std::vector<ValueChange> changes_;
};

// Undoes a plan that has not reached its first destructive step: what its hooks wrote in the
// package's keys is put back, the temporary files, the folders made for them and the journal go;
// nothing installed was changed.
void RollBack(const Plan& plan) {
  for (const ValueChange& change : ReadValueChanges()) Restore(change);
  if (!plan.staging.empty()) {
    ClearFolder(plan.staging);
    for (auto it = plan.madeFolders.rbegin(); it != plan.madeFolders.rend(); ++it) platform::RemoveDirectory(*it);
  }
  DeleteJournal();
}

// Runs a plan just journalled; on a failure before its first destructive step it is undone.
bool Execute(Plan& plan, Runner& runner, Cabinet* cabinet, std::string* why) {
  size_t at = 0;
  if (runner.Run(cabinet, why, &at)) return true;
  if (at < plan.firstDestructive) {
    RollBack(plan);
  } else {
    *why += "; the next run of orvi-install finishes the " + What(plan);
  }
  return false;
}

// What a killed run left: finished once every step before its first change to what is installed
// had run (the hooks there had all said "go on"), else undone.
bool Recover(Outcome* outcome) {
  Plan plan;
  Progress progress;
  bool readable = true;
  if (!ReadJournal(&plan, &progress, &readable)) return true;
  if (!readable) {
    DeleteJournal();
    outcome->warnings.push_back("an unreadable installer journal was dropped");
    return true;
  }
  if (progress.done < plan.firstDestructive) {
    RollBack(plan);
    outcome->notes.push_back("rolled back the interrupted " + What(plan) + " of " + plan.app);
    return true;
  }
  Runner runner(plan, progress, outcome, true);
  std::string why;
  size_t at = 0;
  if (!runner.Run(nullptr, &why, &at)) {
    outcome->warnings.push_back("cannot complete the interrupted " + What(plan) + " of " + plan.app + ": " + why);
    return false;
  }
  outcome->notes.push_back("completed the interrupted " + What(plan) + " of " + plan.app);
  return true;
}

}  // namespace

int InstallPackage(const std::string& package, const Limits& limits, Outcome* outcome) {
  std::string* why = &outcome->why;
  InstallerLock lock;
  if (!lock.held(why)) return 1;
  if (!Recover(outcome)) {
    *why = "an interrupted run is not finished";
    return 1;
  }
  Cabinet cabinet;
  if (!cabinet.Open(package, limits.cabinet, why)) return 1;
  if (!cabinet.Find(kManifestName)) {
    *why = std::string("the package holds no ") + kManifestName;
    return 1;
  }
  // Every file but the manifest is written at least once: a package that cannot fit is refused
  // before anything is decompressed.
  uint64_t needed = 0, available = 0;
  for (const CabinetEntry& entry : cabinet.entries())
    if (entry.name != kManifestName) needed += entry.size;
  if (!platform::GetDiskFreeSpace("\\", &available, nullptr, nullptr)) available = 0;
  if (needed > available) {
    *why = "the package needs " + std::to_string(needed) + " bytes and the device has " + std::to_string(available) +
           " free";
    return 1;
  }
  std::string manifestText;
  if (!cabinet.Read(kManifestName, limits.manifest.maxBytes, &manifestText, why)) {
    if (why->find("is larger than") != std::string::npos)
      *why = "malformed manifest: larger than " + std::to_string(limits.manifest.maxBytes) + " bytes";
    return 1;
  }
  Manifest manifest;
  if (!ParseManifest(manifestText, limits.manifest, &manifest, why)) return 1;

  // Every file of the package is named by the manifest and every name is in the package.
  std::set<std::string> named{kManifestName};
  for (const FileEntry& f : manifest.files) {
    if (!cabinet.Find(f.source)) {
      *why = "the manifest names \"" + f.source + "\", which the package does not hold";
      return 1;
    }
    named.insert(f.source);
  }
  if (!manifest.setupLibrary.empty()) {
    if (!cabinet.Find(manifest.setupLibrary)) {
      *why = "the manifest names the setup library \"" + manifest.setupLibrary + "\", which the package does not hold";
      return 1;
    }
    named.insert(manifest.setupLibrary);
  }
  for (const CabinetEntry& entry : cabinet.entries()) {
    if (!named.count(entry.name)) {
      *why = "the package holds \"" + entry.name + "\", which the manifest does not name";
      return 1;
    }
  }

  const std::string keptSetup = std::string(kSetupKeepFolder) + "\\" + manifest.appName + ".dll";
  std::vector<FileEntry> writes = manifest.files;
  for (const FileEntry& f : writes) {
    if (Within(f.destination, kSetupKeepFolder) || platform::IsWithin(kSetupKeepFolder, f.destination)) {
      *why = "\"" + f.destination + "\" is in " + kSetupKeepFolder + ", the installer's own folder";
      return 1;
    }
  }
  if (!manifest.setupLibrary.empty()) writes.push_back({manifest.setupLibrary, keptSetup});
  for (const FileEntry& f : writes)
    if (!Writable(f.destination, false, why)) return 1;
  if (!Writable(manifest.installDir, true, why) || !Writable(kStagingFolder, true, why)) return 1;
  if (writes.size() > kMaxRecorded || manifest.registry.size() > kMaxRecorded) {
    *why = "cannot record the installation in the registry";
    return 1;
  }

  // What another package owns stays its own; an upgrade of the same package takes its own back.
  Owners owners = OthersOwn(manifest.appName);
  for (const FileEntry& f : writes) {
    if (const FileSet::Entry* owned = owners.files.Find(f.destination)) {
      *why = f.destination + (owned->path == f.destination ? "" : " is " + owned->path + ", which") + " belongs to " +
             owned->what;
      return 1;
    }
  }
  for (const RegistryEntry& v : manifest.registry) {
    auto owner = owners.values.find(ValueId(QualifiedKey(v), v.name));
    if (owner != owners.values.end()) {
      *why = "the registry value " + QualifiedKey(v) + "\\" + v.name + " belongs to " + owner->second;
      return 1;
    }
  }

  // The installed version's hooks must be there before any hook runs, so a missing one stops the
  // upgrade before Install_Init has marked it.
  Plan plan;
  plan.app = manifest.appName;
  plan.previouslyInstalled = ReadRecord(manifest.appName, &plan.previous);
  plan.previousHooks = plan.previouslyInstalled && !plan.previous.setupPath.empty();
  if (plan.previousHooks && !Exists(plan.previous.setupPath)) {
    *why = "the installed setup library " + plan.previous.setupPath + " is missing";
    return 1;
  }

  // The new version is written whole before the installed one is touched, so it has to fit
  // beside it.
  needed = 0;
  for (const FileEntry& f : writes) needed += cabinet.Find(f.source)->size;
  if (needed > available) {
    *why = "the package needs " + std::to_string(needed) + " bytes and the device has " + std::to_string(available) +
           " free";
    return 1;
  }

  plan.next.installDir = manifest.installDir;
  plan.next.version = manifest.version;
  // The folders the package's files will make (an upgrade keeps those its installed version
  // made), so its removal takes them back once they are empty, and never one that was there.
  auto noteFolder = [&](const std::string& folder) {
    if (std::find(plan.next.folders.begin(), plan.next.folders.end(), folder) == plan.next.folders.end())
      plan.next.folders.push_back(folder);
  };
  for (const std::string& folder : plan.previous.folders)
    if (Exists(folder)) noteFolder(folder);
  for (const std::string& folder : FoldersToMake(manifest.installDir)) noteFolder(folder);
  for (const FileEntry& f : manifest.files)
    for (const std::string& folder : FoldersToMake(Parent(f.destination))) noteFolder(folder);
  if (!manifest.setupLibrary.empty()) plan.next.setupPath = keptSetup;
  plan.values = manifest.registry;
  // A staging folder no journal speaks for is a leftover; it goes before this run uses the name.
  ClearFolder(kStagingFolder);
  plan.staging = kStagingFolder;
  plan.madeFolders = FoldersToMake(kStagingFolder);
  std::vector<std::string> sources;
  for (size_t i = 0; i < writes.size(); ++i) {
    std::string temp = std::string(kStagingFolder) + "\\" + std::to_string(i + 1);
    plan.staged.push_back({temp, writes[i].destination});
    plan.next.files.push_back(writes[i].destination);
    sources.push_back(writes[i].source);
    if (!manifest.setupLibrary.empty() && i + 1 == writes.size()) plan.newSetupTemp = temp;
  }
  plan.steps.push_back(Step::kStage);
  if (!plan.newSetupTemp.empty()) plan.steps.push_back(Step::kInstallInit);
  if (plan.previousHooks) plan.steps.push_back(Step::kUninstallInit);
  if (plan.previouslyInstalled) {
    plan.firstDestructive = static_cast<uint32_t>(plan.steps.size());
    plan.steps.push_back(Step::kTakeBack);
    if (plan.previousHooks) plan.steps.push_back(Step::kUninstallExit);
  } else {
    plan.firstDestructive = static_cast<uint32_t>(plan.steps.size());
  }
  for (Step s : {Step::kPlace, Step::kValues, Step::kRecord}) plan.steps.push_back(s);
  if (!plan.newSetupTemp.empty()) plan.steps.push_back(Step::kInstallExit);
  plan.steps.push_back(Step::kFinish);

  if (!WriteJournal(plan)) {
    *why = "cannot write the installer's journal";
    return 1;
  }
  FaultPoint();

  // Staging first, then the libraries, then the hooks: a package whose hooks do not load is
  // refused with nothing of it left.
  Runner runner(plan, Progress(), outcome, false);
  runner.SetSources(sources);
  size_t at = 0;
  if (!runner.Run(&cabinet, why, &at, 1)) {
    RollBack(plan);
    return 1;
  }
  std::unique_ptr<SetupLibrary> next, previous;
  if (!plan.newSetupTemp.empty()) {
    next = std::make_unique<SetupLibrary>();
    if (!next->Load(plan.newSetupTemp, why)) {
      RollBack(plan);
      return 1;
    }
  }
  if (plan.previousHooks) {
    previous = std::make_unique<SetupLibrary>();
    if (!previous->Load(plan.previous.setupPath, why)) {
      *why = "the installed setup library " + plan.previous.setupPath + " does not load";
      RollBack(plan);
      return 1;
    }
  }
  runner.Adopt(std::move(next), std::move(previous));
  if (!Execute(plan, runner, &cabinet, why)) return 1;
  Record record;
  ReadRecord(plan.app, &record);
  outcome->said = (plan.previouslyInstalled ? "upgraded " : "installed ") + plan.app + " in " + plan.next.installDir +
                  " (" + std::to_string(record.files.size()) + " files, " + std::to_string(record.values.size()) +
                  " registry values)";
  return 0;
}

int RemovePackage(const std::string& appName, bool force, Outcome* outcome) {
  std::string* why = &outcome->why;
  InstallerLock lock;
  if (!lock.held(why)) return 1;
  if (!Recover(outcome)) {
    *why = "an interrupted run is not finished";
    return 1;
  }
  Plan plan;
  if (!PlainAppName(appName) || !ReadRecord(appName, &plan.previous)) {
    *why = "no package named \"" + appName + "\" is installed";
    return 1;
  }
  plan.removal = true;
  plan.app = appName;
  plan.previousHooks = !force && !plan.previous.setupPath.empty();
  // Without its kept hooks a package is still removed: what its record lists goes.
  if (plan.previousHooks && !Exists(plan.previous.setupPath)) {
    outcome->warnings.push_back("the installed setup library " + plan.previous.setupPath + " is missing; " + appName +
                                " is removed without its hooks");
    plan.previousHooks = false;
  }
  std::unique_ptr<SetupLibrary> library;
  if (plan.previousHooks) {
    library = std::make_unique<SetupLibrary>();
    std::string loadWhy;
    if (!library->Load(plan.previous.setupPath, &loadWhy)) {
      outcome->warnings.push_back(loadWhy + "; " + appName + " is removed without its hooks");
      library.reset();
      plan.previousHooks = false;
    }
  }
  if (plan.previousHooks) plan.steps.push_back(Step::kUninstallInit);
  plan.firstDestructive = static_cast<uint32_t>(plan.steps.size());
  plan.steps.push_back(Step::kTakeBack);
  if (plan.previousHooks) plan.steps.push_back(Step::kUninstallExit);
  plan.steps.push_back(Step::kFinish);
  if (!WriteJournal(plan)) {
    *why = "cannot write the installer's journal";
    return 1;
  }
  FaultPoint();
  Runner runner(plan, Progress(), outcome, false);
  runner.Adopt(nullptr, std::move(library));
  if (!Execute(plan, runner, nullptr, why)) return 1;
  outcome->said = "removed " + appName + " from " + plan.previous.installDir + (force ? " without its hooks" : "");
  return 0;
}

std::vector<Installed> ListInstalled(Outcome* outcome) {
  {
    InstallerLock lock;
    if (lock.held()) Recover(outcome);
  }
  std::vector<Installed> out;
  for (const std::string& name : InstalledNames()) {
    Record record;
    if (ReadRecord(name, &record)) out.push_back({name, record.installDir, record.version, record.files.size()});
  }
  return out;
}

int RegisterHandler(Outcome* outcome) {
  std::string* why = &outcome->why;
  InstallerLock lock;
  if (!lock.held(why)) return 1;
  if (!Recover(outcome)) {
    *why = "an interrupted run is not finished";
    return 1;
  }
  if (!Writable(kHandlerPath, false, why)) return 1;
  // This program's own file, written beside the installer's other temporaries and renamed into place.
  std::vector<std::string> made;
  const std::string temp = std::string(kStagingFolder) + "\\handler";
  bool ok = MakeFolders(kStagingFolder, &made) && MakeFolders(Parent(kHandlerPath));
  if (ok) {
    platform::FilePtr out = platform::OpenFile(temp, "wb");
    platform::FilePtr self(std::fopen("/proc/self/exe", "rb"));
    ok = out && self;
    char buffer[65536];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, self.get())) > 0;)
      ok = std::fwrite(buffer, 1, n, out.get()) == n;
    ok = ok && std::fflush(out.get()) == 0;
  }
  if (ok) MakeExecutable(temp);
  ok = ok && platform::ReplaceFile(temp, kHandlerPath);
  platform::DeleteFile(temp);
  for (auto it = made.rbegin(); it != made.rend(); ++it) platform::RemoveDirectory(*it);
  if (!ok) {
    *why = std::string("cannot place the installer at ") + kHandlerPath;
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
  outcome->said = std::string("handler for .cab: ") + kHandlerPath;
  return 0;
}

}  // namespace orvi::install
