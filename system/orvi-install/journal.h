// The installer's records and its journal. A record (HKLM "Software\Apps\<AppName>") lists what
// an installed package owns; the journal (HKLM "Software\AppMgr\Journal") holds the steps an
// installation or a removal takes, written before the first of them, and how far they got, so a
// later run finishes or undoes what a killed one left. Used by orvi-install only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/orvi-install/manifest.h"

namespace orvi::install {

inline constexpr char kAppsKey[] = "Software\\Apps";
inline constexpr char kJournalKey[] = "Software\\AppMgr\\Journal";

// What an installed package owns.
struct Record {
  std::string installDir, setupPath, version;
  std::vector<std::string> files;                           // device paths
  std::vector<std::pair<std::string, std::string>> values;  // "HKLM\key", value name
  // Folders the package's files made (none of them was there before it), removed with it once
  // they are empty.
  std::vector<std::string> folders;
};

// False when no package of that name is installed (a record cut short reads as none).
bool ReadRecord(const std::string& appName, Record* record);
long WriteRecord(const std::string& appName, const Record& record);
void DeleteRecord(const std::string& appName);
// The names of the installed packages.
std::vector<std::string> InstalledNames();

std::string QualifiedKey(const RegistryEntry& entry);

enum class Step : uint32_t {
  kStage,          // the new version's files unpacked to temporary names; nothing installed changed
  kInstallInit,    // the new version's hooks
  kUninstallInit,  // the installed version's hooks
  kTakeBack,       // the installed version's files and values go (those the new one keeps stay)
  kUninstallExit,
  kPlace,          // the temporary files renamed into place
  kValues,
  kRecord,
  kInstallExit,
  kFinish,         // what is left to tidy, and the journal itself
};
bool IsHook(Step step);

struct StagedFile {
  std::string temp, destination;
};

// Everything the steps need, so a later run can take them without the package.
struct Plan {
  bool removal = false;
  std::string app;
  bool previouslyInstalled = false;  // an upgrade
  Record previous;                   // the installed version (upgrade, removal)
  bool previousHooks = false;        // the installed version's setup library runs
  Record next;                       // the record an installation writes
  std::vector<RegistryEntry> values;  // the values an installation writes
  std::string staging;               // the folder of the temporary files
  std::vector<std::string> madeFolders;  // made for staging, outermost first
  std::vector<StagedFile> staged;
  std::string newSetupTemp;  // the new setup library's temporary file; empty when none
  std::vector<Step> steps;
  uint32_t firstDestructive = 0;  // before this step the journal rolls back, from it forward
};

// How far the steps got. `started` is the index + 1 of the step last begun (0: none), `attempts`
// how often that step was begun without finishing.
struct Progress {
  uint32_t done = 0, started = 0, attempts = 0;
  uint32_t failedFiles = 0, failedValues = 0;
};

// A registry value as a hook found it and as it left it, so a plan undone before its first
// destructive step also undoes what the hooks that ran wrote in the package's keys.
struct ValueState {
  bool present = false;
  platform::RegType type = platform::RegType::kSz;
  std::vector<uint8_t> data;
  bool operator==(const ValueState&) const = default;
};
struct ValueChange {
  std::string key, name;  // "HKCU\key", value name
  ValueState before, after;
};

// Each journal write is one registry transaction, so a kill leaves the one before or the one after.
bool WriteJournal(const Plan& plan);
// False when there is no journal; *readable false when one is there but cannot be read.
bool ReadJournal(Plan* plan, Progress* progress, bool* readable);
bool WriteProgress(const Progress& progress);
void DeleteJournal();
// What the hooks run so far changed; written before the progress that says they finished.
bool WriteValueChanges(const std::vector<ValueChange>& changes);
std::vector<ValueChange> ReadValueChanges();

// The tests' kill switch: with ORVI_INSTALL_KILL_AT=N in the environment, the Nth call raises
// SIGKILL, so a test can stop the installer after any step and read what it left.
void FaultPoint();

}  // namespace orvi::install
