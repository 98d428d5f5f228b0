// The usage statistics recorder: four in-memory lists (arrivals, page views, commands, errors)
// appended as text lines to "temp1.data" .. "temp4.data" in the install directory's "Temp" folder.
// One per process (CCollection::instance()); used by the service, the reader and the upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvi {

class CCollection {
 public:
  // The process's recorder, created on first use.
  static CCollection& instance();

  // Tests make their own; the product uses instance().
  CCollection() = default;
  CCollection(const CCollection&) = delete;
  CCollection& operator=(const CCollection&) = delete;

  // Answer given instead of a length when the `Record` counter refused a click or option record.
  static constexpr int kRefused = 8;
  static constexpr uint32_t kRecordLimit = 1000;

  // Option codes the programs record.
  enum OptionCode : int32_t {
    kOptionDeleteNews = 1,
    kOptionIntroPage = 2,
    kOptionShare = 3,
    kOptionSettingsClosed = 4,
    kOptionBrowserStop = 5,
    kOptionBrowserForward = 6,
    kOptionBrowserBack = 7,
    kOptionReturn = 8,
    kOptionStartWithNews = 9,
    kOptionStartWithoutNews = 10,
    kOptionServiceStart = 13,
    kOptionExit = 15,
  };
  // Error kinds.
  enum ErrorKind : int32_t {
    kErrorNetwork = 3,
    kErrorStorageLow = 4,
    kErrorUpgrade = 5,
  };

  static constexpr char kRecvFile[] = "temp1.data";
  static constexpr char kClickFile[] = "temp2.data";
  static constexpr char kOptionFile[] = "temp3.data";
  static constexpr char kErrorFile[] = "temp4.data";

  // Device UTC time in whole seconds since 1970-01-01, as the records keep it.
  static int32_t CurrentTime();
  // InstallDir + "\Temp\" + name.
  static std::string DataFilePath(std::string_view name);

  // Each returns the list's new length; click and option adds return kRefused (adding nothing)
  // once `Record` has reached kRecordLimit.
  int AddRecvData(int32_t newsId, int32_t time);
  int AddClickData(std::string_view pageName, int32_t online, int32_t time);
  int AddOptionData(int32_t code, int32_t time);
  int AddErrorData(int32_t kind, std::string_view text, int32_t time);

  // 1 when the list was empty (no file touched), 0 otherwise (written, or the file would not
  // open and the list is kept for the next save).
  int SaveRecvData();
  int SaveClickData();
  int SaveOptionData();
  int SaveErrorData();
  // The four results OR-ed, saving in the order above.
  int SaveAll();

  // An error record with the current time, saved at once (the service's usage errors).
  void RecordError(int32_t kind, std::string_view text);

  // How long a save or an upload's removal waits for a statistics file's lock (platform::FileLock),
  // which each holds only for one append or one rewrite.
  static constexpr std::chrono::milliseconds kFileLockWait{10000};

  // After an upload: takes `sent`, the bytes an upload read from offset `from` of the file
  // `name`, out of it, keeping what lies before them (what did not fit) and what was appended
  // after them. When `from` falls inside a line, that line stays whole. The rest goes through a
  // temporary file renamed over the old one under the file's lock, so a kill at any point leaves
  // the old file or the new one, and a save that waited for the lock appends to the new one; a
  // file left empty is removed. False, the file untouched (last error set), when the file no
  // longer holds those bytes there or cannot be rewritten.
  static bool RemoveSent(std::string_view name, int64_t from, std::string_view sent,
                         std::chrono::milliseconds wait = kFileLockWait);

  // Before an upload: moves every line of the file `name` that is `longest` bytes or longer
  // (line end included) to the end of the file's set-aside file, in order, since no tail of the
  // upload could ever carry it whole and it would hold back every line before it. The rest of the
  // file stays as it was, rewritten as RemoveSent does, under the file's lock. The number of lines
  // set aside; -1 (last error set, the file untouched) when it cannot be read or rewritten.
  static int SetAsideLongLines(std::string_view name, size_t longest, std::chrono::milliseconds wait = kFileLockWait);
  // Where those lines are kept: the file's own path with kSetAsideSuffix; nothing sends them.
  static constexpr char kSetAsideSuffix[] = ".overlong";
  static std::string SetAsidePath(std::string_view name);

  // Records waiting in memory, for tests and diagnostics.
  size_t PendingRecv() const;
  size_t PendingClick() const;
  size_t PendingOption() const;
  size_t PendingError() const;

 private:
  struct RecvRecord {
    int32_t newsId;
    int32_t time;
  };
  struct ClickRecord {
    std::string pageName;
    int32_t online;
    int32_t time;
  };
  struct OptionRecord {
    int32_t code;
    int32_t time;
  };
  struct ErrorRecord {
    int32_t kind;
    std::string text;
    int32_t time;
  };

  // Counts one click or option record against `Record`; false when the limit is reached.
  bool CountRecord();
  template <typename Record, typename Format>
  int SaveList(std::vector<Record>* list, const char* fileName, Format format);

  mutable std::mutex lock_;
  std::vector<RecvRecord> recv_;
  std::vector<ClickRecord> click_;
  std::vector<OptionRecord> option_;
  std::vector<ErrorRecord> error_;
};

}  // namespace orvi
