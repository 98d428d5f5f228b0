// Every name and number by which the deliverables' processes find each other: named events and
// mutexes, window classes, WM_COMMAND identifiers, private messages, the stop control code and the
// reader's executable name. Used by the service, the reader, the form provider and the hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/kernel.h"
#include "platform/window.h"

namespace orvi {

// Named events (all manual-reset, created unsignalled).
inline constexpr char kServiceEvent[] = "_ORVI_NEWS_SERVICE_EVENT_";
inline constexpr char kAlarmEvent[] = "ORVI_ALARM";
inline constexpr char kNetworkEvent[] = "_ORVI_NEWS_NETWORK_EVENT_";
inline constexpr char kClientStartEvent[] = "_ORVI_NEWS_CLIENTSTART_EVENT_";
inline constexpr char kCollectionAlarmEvent[] = "ORVI_ALARM_FOR_COLLECTION";
inline constexpr char kExitActivateProcEvent[] = "_ORVI_NEWS_SERVICE_EXITACTIVATEPROC_EVENT_";
// Internal to one deliverable.
inline constexpr char kCellIdEvent[] = "_MYRIL_EVNET_GET_CELLID_";
inline constexpr char kGpsLocationEvent[] = "_GPS_LOCATION_EVENT_";
inline constexpr char kAsyncConnStatusEvent[] = "_ORVI_NEWS_ASYNCCONN_STATUS_EVENT_";

// Scheduled notifications set a named event through this application-name prefix.
inline constexpr char kNamedEventsPrefix[] = "\\\\.\\Notifications\\NamedEvents\\";
inline constexpr char kAlarmApplication[] = "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM";
inline constexpr char kCollectionAlarmApplication[] =
    "\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM_FOR_COLLECTION";
// The program the service asks the system to run at the next poll time (it wakes the device).
inline constexpr char kRunAtTimeApp[] = "\\windows\\services.exe";

// Named mutexes.
inline constexpr char kSingleInstanceMutex[] = "_ORVI_NEWS_SERVICE_SINGLEINSTANCE_MUTEX_";
inline constexpr char kServiceMutex[] = "_ORVI_NEWS_SERVICE_MUTEX_";
inline constexpr std::chrono::milliseconds kServiceMutexWait{10000};

// Window classes.
inline constexpr char kSinkWindowClass[] = "Orvi.News.SinkWindow";
inline constexpr char kMainWindowClass[] = "Orvi.News.MainWindow";
inline constexpr char kMainWindowTitle[] = "Orvi新闻";

// WM_COMMAND identifiers (low word of wParam).
enum : uint32_t {
  WM_COMMAND_OPEN_NEWS = 1125,
  WM_COMMAND_UPDATE_YES = 1144,
  WM_COMMAND_UPDATE_NO = 1145,
  WM_COMMAND_FORCE_UPDATE = 1146,
  WM_COMMAND_RUN_INSTALL = 1147,
  WM_COMMAND_NEWS_CANCEL = 1148,
  WM_COMMAND_SPACE_CANCEL = 1154,
  WM_COMMAND_REMOVE_BUBBLE = 1156,
  WM_COMMAND_ACTIVATE_YES = 1165,
  WM_COMMAND_ACTIVATE_NO = 1166,
  WM_COMMAND_ACTIVATE = 1167,
};

// Private window messages.
enum : uint32_t {
  WM_CONN_STATUS = platform::kWmUser + 125,   // 1149, to the reader
  WM_MARK_SMS_READ = platform::kWmUser + 127, // 1151
  WM_KEEP_POWER = platform::kWmUser + 131,    // 1155
  WM_SETLOGLVL = platform::kWmUser + 256,     // 1280
};
// wParam of WM_CONN_STATUS.
enum : uint32_t { kConnStatusConnected = 16, kConnStatusDisconnected = 32 };

inline constexpr char kConnMgrStatusMessageName[] = "CONNMGR_STATUS_CHANGE_NOTIFICATION_MSG";

// Bubble identifiers besides the newspapers' local ids, which run 1..100000
// (settings::kMaxNewsLocalId): above them, so no newspaper's bubble takes the place of these.
enum : uint32_t { kUpgradeBubbleId = 100001, kStorageBubbleId = 100002 };

// ORV_IOControl code of the service host's stop request (IOCTL_SERVICE_STOP).
inline constexpr uint32_t kIoctlServiceStop = 0x01040008;

// The reader: InstallDir + "\" + this; its command line is the local id ("%d") or empty.
inline constexpr char kReaderExe[] = "OrviNews.exe";

// Notification messages in the SMS inbox.
inline constexpr char kNotificationMessageClass[] = "IPM.SMSText.ORVI";

// Takes "_ORVI_NEWS_SERVICE_MUTEX_" by the one rule: create or open without ownership, wait at
// most 10 000 ms, and release and close when the guard ends. A wait that ends without ownership
// still runs the protected operation (no protected operation has a failure path for it);
// owned() tells the caller, and the guard then releases nothing. A mutex that could not even be
// created or opened (the device's object table full, the name taken by another kind of object)
// guards nothing: available() is false and the operation fails instead of running unguarded.
class ServiceMutexGuard {
 public:
  explicit ServiceMutexGuard(std::chrono::milliseconds wait = kServiceMutexWait);
  ~ServiceMutexGuard();
  ServiceMutexGuard(const ServiceMutexGuard&) = delete;
  ServiceMutexGuard& operator=(const ServiceMutexGuard&) = delete;
  bool available() const { return mutex_ != nullptr; }
  bool owned() const { return owned_; }

 private:
  std::unique_ptr<platform::Mutex> mutex_;
  bool owned_ = false;
};

}  // namespace orvi
