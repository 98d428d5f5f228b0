/*
 * Keeps two things in the local machine registry: one record per installed package, and one
 * journal for the run in progress. Records are plain numbered values under the package's key. The
 * journal's plan and hook changes are each packed by Writer into a single string, which Reader
 * takes apart in the same field order. WriteJournal has to come first, because WriteProgress and
 * WriteValueChanges only open the journal key and fail when it is missing. ReadJournal and
 * ReadValueChanges hand a later run what those left, and DeleteJournal drops it all at once.
 */
#include "system/orvi-install/journal.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/registry.h"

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
constexpr char kFoldersKey[] = "Folders";
constexpr char kPlanValue[] = "Plan";
constexpr char kProgressValue[] = "Progress";
constexpr char kChangesValue[] = "HookChanges";
constexpr char kKillVariable[] = "ORVI_INSTALL_KILL_AT";

std::string RecordKey(const std::string& appName) { return std::string(kAppsKey) + "\\" + appName; }

// Reads a list stored as values named "1", "2", "3" and so on. The map sorts by number, not by
// text, so "10" comes after "2" whatever order the registry lists them in. A missing or unreadable
// key gives an empty list.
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

// The plan as one string of length-prefixed fields ("5:HKLM\"...), so any text survives.
class Writer {
 public:
  // The length goes first, so the text may itself hold colons, digits or nothing: "a:b" becomes
  // "3:a:b" and an empty text "0:".
  void Put(std::string_view text) {
    out_ += std::to_string(text.size());
    out_ += ':';
    out_ += text;
  }
  // Numbers travel as decimal text in a field of their own: 12 becomes "2:12".
  void Put(uint64_t number) { Put(std::to_string(number)); }
  void Put(const std::vector<std::string>& list) {
    Put(list.size());
    for (const std::string& item : list) Put(item);
  }
  // Leaves out record.folders; WriteJournal appends both records' folders at the very end. Any
  // change here needs the same change in Reader::GetRecord.
  void Put(const Record& record) {
    Put(record.installDir);
    Put(record.setupPath);
    Put(record.version);
    Put(record.files);
    Put(record.values.size());
    for (const auto& [key, name] : record.values) {
      Put(key);
      Put(name);
    }
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// Takes fields off the front of the text. The first bad field makes the failure stick: each later
// Text() returns empty and each Count() 0, so a caller can read a whole structure straight through
// and check ok() once at the end. It holds only a view, so the string it was given must outlive
// it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // Text left over counts as a failure too, so ok() is meant for after the last field.
  bool ok() const { return ok_ && in_.empty(); }
  bool done() const { return !ok_ || in_.empty(); }

  std::string Text() {
    size_t colon = in_.find(':');
    // At most ten digits of length, so the sum below cannot overflow 64 bits.
    if (!ok_ || colon == std::string_view::npos || colon == 0 || colon > 10) return Fail();
    uint64_t size = 0;
    for (char c : in_.substr(0, colon)) {
      if (c < '0' || c > '9') return Fail();
      size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    // The colon lies inside the text, so the subtraction cannot wrap. For "5:HKLM" it gives 6 - 1
    // - 1 = 4 bytes, fewer than the 5 promised, and the field fails.
    if (size > in_.size() - colon - 1) return Fail();
    std::string text(in_.substr(colon + 1, size));
    in_.remove_prefix(colon + 1 + size);
    return text;
  }
  uint64_t Number() {
    std::string text = Text();
    char* end = nullptr;
    uint64_t n = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end) ok_ = false;
    return n;
  }
  // A count of items that each take at least one field: never more than the text could hold.
  size_t Count() {
    // Without this bound a damaged count would make the callers' resize() ask for a huge block. A
    // failure gives 0, so their loops do not run.
    uint64_t n = Number();
    if (n > in_.size()) ok_ = false;
    return ok_ ? static_cast<size_t>(n) : 0;
  }
  std::vector<std::string> List() {
    std::vector<std::string> list(Count());
    for (std::string& item : list) item = Text();
    return list;
  }
  Record GetRecord() {
    Record record;
    record.installDir = Text();
    record.setupPath = Text();
    record.version = Text();
    record.files = List();
    record.values.resize(Count());
    for (auto& [key, name] : record.values) {
      key = Text();
      name = Text();
    }
    return record;
  }

 private:
  std::string Fail() {
    ok_ = false;
    return {};
  }
  std::string_view in_;
  bool ok_ = true;
};

// "3 4 1 0 0" says three steps are done and the fourth was begun once, with no failed files or
// values. ReadJournal takes the numbers back by position, so the order must match there.
std::string EncodeProgress(const Progress& p) {
  return std::to_string(p.done) + " " + std::to_string(p.started) + " " + std::to_string(p.attempts) + " " +
         std::to_string(p.failedFiles) + " " + std::to_string(p.failedValues);
}

}  // namespace

// On false *record is left as it was. A list whose key is missing comes back empty, so a record
// without folders still reads.
bool ReadRecord(const std::string& appName, Record* record) {
  RegKey key;
  uint32_t installed = 0;
  if (RegKey::Open(RootKey::kLocalMachine, RecordKey(appName), &key) != 0 ||
      key.QueryDword(kInstalledValue, &installed) != 0 || installed != 1)
    return false;
  *record = Record();
  record->installDir = key.QueryStringOr(kInstallDirValue, "");
  record->setupPath = key.QueryStringOr(kSetupValue, "");
  record->version = key.QueryStringOr(kVersionValue, "");
  record->files = Numbered(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kFilesKey);
  record->folders = Numbered(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kFoldersKey);
  for (const std::string& line : Numbered(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kRegValuesKey)) {
    // Splits at the first tab, so a value name may be empty or hold tabs itself. A line without a
    // tab is skipped.
    size_t tab = line.find('\t');
    if (tab != std::string::npos) record->values.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return true;
}

// Clears the old record first, or a shorter new list would leave the old one's higher numbers
// behind. Each write runs only while the ones before it succeeded, and the first error code is
// returned.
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
  RegKey folders;
  if (rc == 0 && !record.folders.empty())
    rc = RegKey::Create(RootKey::kLocalMachine, RecordKey(appName) + "\\" + kFoldersKey, &folders);
  for (size_t i = 0; rc == 0 && i < record.folders.size(); ++i)
    rc = folders.SetString(std::to_string(i + 1), record.folders[i]);
  // Marked installed last: a record cut short by a failure reads as not installed.
  if (rc == 0) rc = key.SetDword(kInstalledValue, 1);
  return rc;
}

void DeleteRecord(const std::string& appName) { platform::RegDeleteTree(RootKey::kLocalMachine, RecordKey(appName)); }

// Goes through ReadRecord, so a key under the apps key that is not marked installed is not listed.
std::vector<std::string> InstalledNames() {
  RegKey apps;
  std::vector<std::string> names, installed;
  if (RegKey::Open(RootKey::kLocalMachine, kAppsKey, &apps) == 0)
    (void)apps.EnumSubkeys(&names);  // unreadable lists none, as a missing key
  for (const std::string& name : names) {
    Record record;
    if (ReadRecord(name, &record)) installed.push_back(name);
  }
  return installed;
}

// The form in which Record and ValueChange name keys: root name, backslash, key.
std::string QualifiedKey(const RegistryEntry& entry) {
  return std::string(platform::RootKeyName(entry.root)) + "\\" + entry.key;
}

bool IsHook(Step step) {
  return step == Step::kInstallInit || step == Step::kUninstallInit || step == Step::kUninstallExit ||
         step == Step::kInstallExit;
}

// Fields carry no names, so ReadJournal must read them in exactly this order.
bool WriteJournal(const Plan& plan) {
  Writer w;
  w.Put(plan.removal ? 1 : 0);
  w.Put(plan.app);
  w.Put(plan.previouslyInstalled ? 1 : 0);
  w.Put(plan.previous);
  w.Put(plan.previousHooks ? 1 : 0);
  w.Put(plan.next);
  w.Put(plan.values.size());
  for (const RegistryEntry& v : plan.values) {
    w.Put(platform::RootKeyName(v.root));
    w.Put(v.key);
    w.Put(v.name);
    w.Put(static_cast<uint64_t>(v.type));
    w.Put(v.text);
    w.Put(v.number);
  }
  w.Put(plan.staging);
  w.Put(plan.madeFolders);
  w.Put(plan.staged.size());
  for (const StagedFile& f : plan.staged) {
    w.Put(f.temp);
    w.Put(f.destination);
  }
  w.Put(plan.newSetupTemp);
  // Steps are saved as their enum numbers, so reordering Step would change what a journal already
  // on a device means.
  w.Put(plan.steps.size());
  for (Step s : plan.steps) w.Put(static_cast<uint64_t>(s));
  w.Put(plan.firstDestructive);
  // Last, so a journal of an installer that recorded no folders still reads.
  w.Put(plan.previous.folders);
  w.Put(plan.next.folders);

  // The journal goes and comes back in one transaction: it is there whole or not at all.
  platform::RegTransaction tx;
  // Also drops the progress and hook changes of an earlier plan, so the new one starts from zero.
  platform::RegDeleteTree(RootKey::kLocalMachine, kJournalKey);
  RegKey key;
  long rc = RegKey::Create(RootKey::kLocalMachine, kJournalKey, &key);
  if (rc == 0) rc = key.SetString(kPlanValue, w.text());
  if (rc == 0 && tx.ok()) rc = tx.Commit();
  return rc == 0;
}

// Check *readable before using the plan: a journal without a plan value returns true with *plan
// and *progress untouched, and a damaged one may leave the plan half filled.
bool ReadJournal(Plan* plan, Progress* progress, bool* readable) {
  *readable = true;
  RegKey key;
  std::string text;
  if (RegKey::Open(RootKey::kLocalMachine, kJournalKey, &key) != 0) return false;
  if (key.QueryString(kPlanValue, &text) != 0) {
    *readable = false;
    return true;
  }
  Reader r(text);
  *plan = Plan();
  plan->removal = r.Number() == 1;
  plan->app = r.Text();
  plan->previouslyInstalled = r.Number() == 1;
  plan->previous = r.GetRecord();
  plan->previousHooks = r.Number() == 1;
  plan->next = r.GetRecord();
  plan->values.resize(r.Count());
  // A bad root name is only noted here, since the remaining fields still have to be taken in
  // order.
  bool roots = true;
  for (RegistryEntry& v : plan->values) {
    if (!platform::ParseRootKey(r.Text(), &v.root)) roots = false;
    v.key = r.Text();
    v.name = r.Text();
    v.type = static_cast<platform::RegType>(r.Number());
    v.text = r.Text();
    v.number = static_cast<uint32_t>(r.Number());
  }
  plan->staging = r.Text();
  plan->madeFolders = r.List();
  plan->staged.resize(r.Count());
  for (StagedFile& f : plan->staged) {
    f.temp = r.Text();
    f.destination = r.Text();
  }
  plan->newSetupTemp = r.Text();
  plan->steps.resize(r.Count());
  for (Step& s : plan->steps) {
    uint64_t n = r.Number();
    // A number past the last step is read as kFinish, so no value outside the enum gets into the
    // plan.
    s = n <= static_cast<uint64_t>(Step::kFinish) ? static_cast<Step>(n) : Step::kFinish;
  }
  // May equal the number of steps, when none of them is destructive; anything larger makes the
  // journal unreadable.
  plan->firstDestructive = static_cast<uint32_t>(r.Number());
  // A journal that ends here simply has no folders. done() is also true after a failure, which
  // ok() then reports.
  if (!r.done()) {
    plan->previous.folders = r.List();
    plan->next.folders = r.List();
  }
  *readable = r.ok() && roots && plan->firstDestructive <= plan->steps.size();

  *progress = Progress();
  std::string line;
  if (key.QueryString(kProgressValue, &line) == 0) {
    // At the end of the text strtoul gives 0 and stays put, so a short line leaves the remaining
    // fields 0, as a missing value does for all five.
    unsigned long fields[5] = {};
    char* at = line.data();
    for (unsigned long& field : fields) field = std::strtoul(at, &at, 10);
    *progress = {static_cast<uint32_t>(fields[0]), static_cast<uint32_t>(fields[1]), static_cast<uint32_t>(fields[2]),
                 static_cast<uint32_t>(fields[3]), static_cast<uint32_t>(fields[4])};
  }
  return true;
}

// Opens the key and never creates it: a progress value without a plan would read back as an
// unreadable journal.
bool WriteProgress(const Progress& progress) {
  RegKey key;
  // All of it in one value, so a kill never leaves "begun" without its count of attempts.
  return RegKey::Open(RootKey::kLocalMachine, kJournalKey, &key) == 0 &&
         key.SetString(kProgressValue, EncodeProgress(progress)) == 0;
}

// Replaces the stored list, so the caller passes the changes of all hooks so far, not just the
// latest.
bool WriteValueChanges(const std::vector<ValueChange>& changes) {
  Writer w;
  w.Put(changes.size());
  for (const ValueChange& c : changes) {
    w.Put(c.key);
    w.Put(c.name);
    // Before, then after; ReadValueChanges relies on this order.
    for (const ValueState* state : {&c.before, &c.after}) {
      w.Put(state->present ? 1 : 0);
      w.Put(static_cast<uint64_t>(state->type));
      // In hex: the journal is a string value, and a value's bytes may be anything.
      std::string hex;
      for (uint8_t byte : state->data) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
      }
      w.Put(hex);
    }
  }
  RegKey key;
  return RegKey::Open(RootKey::kLocalMachine, kJournalKey, &key) == 0 && key.SetString(kChangesValue, w.text()) == 0;
}

// All or nothing: text that fails to parse gives an empty list, not the changes read up to that
// point.
std::vector<ValueChange> ReadValueChanges() {
  RegKey key;
  std::string text;
  if (RegKey::Open(RootKey::kLocalMachine, kJournalKey, &key) != 0 || key.QueryString(kChangesValue, &text) != 0)
    return {};
  Reader r(text);
  std::vector<ValueChange> changes(r.Count());
  for (ValueChange& c : changes) {
    c.key = r.Text();
    c.name = r.Text();
    for (ValueState* state : {&c.before, &c.after}) {
      state->present = r.Number() == 1;
      state->type = static_cast<platform::RegType>(r.Number());
      const std::string hex = r.Text();
      // Expects the lowercase digits WriteValueChanges writes: "4f" gives 4 << 4 | 15 = 79.
      auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      state->data.clear();
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        state->data.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    }
  }
  return r.ok() ? changes : std::vector<ValueChange>();
}

void DeleteJournal() { platform::RegDeleteTree(RootKey::kLocalMachine, kJournalKey); }

// The variable is read once, at the first call; unset, zero, negative or not a number turns this
// off. With 3, two calls return and the third kills the process. SIGKILL cannot be caught, so no
// destructor or exit handler tidies up first.
void FaultPoint() {
  static const long killAt = [] {
    const char* text = std::getenv(kKillVariable);
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  static long calls = 0;
  if (killAt > 0 && ++calls == killAt) ::raise(SIGKILL);
}

}  // namespace orvi::install
