// The connection manager and RAS enumeration: readiness, mapping a URL to a destination network,
// establishing and releasing connections with their HTTP proxy, and status notices to windows.
// Driven by the device profile below. Used by the service's network bring-up and sink window, the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "platform/kernel.h"

namespace platform {

// ---- Profile: HKLM "Platform\ConnMgr" -----------------------------------------------------------
// "Ready" (DWORD; absent = 1): whether the connection manager's API is ready.
// "RasEntries" (SZ): the entry names of the open RAS connections, separated by ";".
// "RasEnumFails" (DWORD; absent = 0): RAS enumeration fails.
// "Metered" (DWORD; absent = 0): the data network charges by the byte (orvi-device net --metered).
// Subkey "Destinations\<name>", <name> being "Internet", "Work", "WAP", "SecureWAP" or a GUID text:
//   "Connect" (DWORD; absent = 1): 1 connects, 0 ends with CONNMGR_STATUS_CONNECTIONFAILED;
//   "Error" (DWORD; absent = 0): non-zero makes the establish call itself fail with that last error;
//   "Proxy" (SZ; absent = none): the HTTP proxy "host:port" of that destination's connection.
// Subkey "UrlMap": value name = host name, SZ = destination name; hosts not listed map to "Work"
//   when they have no dot (an intranet name) and to "Internet" otherwise.
// Subkey "StatusWindows": one DWORD per window class registered for status notices.
inline constexpr char kConnMgrKey[] = "Platform\\ConnMgr";
inline constexpr char kConnMgrReady[] = "Ready";
inline constexpr char kConnMgrRasEntries[] = "RasEntries";
inline constexpr char kConnMgrRasEnumFails[] = "RasEnumFails";
inline constexpr char kConnMgrMetered[] = "Metered";
inline constexpr char kConnMgrDestinationsKey[] = "Platform\\ConnMgr\\Destinations";
inline constexpr char kConnMgrConnect[] = "Connect";
inline constexpr char kConnMgrError[] = "Error";
inline constexpr char kConnMgrProxy[] = "Proxy";
inline constexpr char kConnMgrUrlMapKey[] = "Platform\\ConnMgr\\UrlMap";
inline constexpr char kConnMgrStatusWindowsKey[] = "Platform\\ConnMgr\\StatusWindows";

// The registered window message that carries status notices (wParam = status, lParam = 0).
inline constexpr char kConnMgrStatusMessageName[] = "CONNMGR_STATUS_CHANGE_NOTIFICATION_MSG";

// The public destination networks.
inline constexpr Guid IID_DestNetInternet = {0x436EF144, 0xB4FB, 0x4863, {0xA0, 0x41, 0x8F, 0x90, 0x5A, 0x62, 0xC5, 0x72}};
inline constexpr Guid IID_DestNetCorp = {0xA1182988, 0x0D73, 0x439E, {0x87, 0xAD, 0x2A, 0x5B, 0x36, 0x9F, 0x80, 0x8B}};
inline constexpr Guid IID_DestNetWAP = {0x7022E968, 0x5A97, 0x4051, {0xBC, 0x1C, 0xC5, 0x78, 0xE2, 0xFB, 0xA5, 0xD9}};
inline constexpr Guid IID_DestNetSecureWAP = {0xF28D1F74, 0x72BE, 0x4394, {0xA4, 0xA7, 0x4E, 0x29, 0x62, 0x19, 0x39, 0x0C}};
// The provider that answers the proxy query.
inline constexpr Guid IID_ConnPrv_IProxyExtension = {0xAF96B0BD, 0xA481, 0x482C, {0xA0, 0x94, 0xA8, 0x44, 0x87, 0x67, 0xA0, 0xC0}};

// The profile's name of a destination ("Internet", "Work", "WAP", "SecureWAP", else the GUID text),
// and back (names compare case-insensitively); false for an unknown name that is not a GUID.
std::string DestinationName(const Guid& guid);
bool DestinationFromName(std::string_view name, Guid* guid);

// Status values.
enum : uint32_t {
  CONNMGR_STATUS_UNKNOWN = 0x00,
  CONNMGR_STATUS_CONNECTED = 0x10,
  CONNMGR_STATUS_DISCONNECTED = 0x20,
  CONNMGR_STATUS_CONNECTIONFAILED = 0x21,
  CONNMGR_STATUS_CONNECTIONCANCELED = 0x22,
  CONNMGR_STATUS_WAITINGFORPATH = 0x25,
  CONNMGR_STATUS_WAITINGCONNECTION = 0x40,
};

enum : uint32_t {
  CONNMGR_PARAM_GUIDDESTNET = 0x1,
  CONNMGR_FLAG_PROXY_HTTP = 0x1,
  CONNMGR_PRIORITY_USERINTERACTIVE = 0x8000,
  CONNMGR_PRIORITY_HIPRIBKGND = 0x0200,
};

// One connection request (CONNMGR_CONNECTIONINFO). The notification window is named by its class.
struct ConnMgrConnectionInfo {
  uint32_t cbSize = 64;
  uint32_t dwParams = 0;
  uint32_t dwFlags = 0;
  uint32_t dwPriority = 0;
  bool bExclusive = false;
  bool bDisabled = false;
  Guid guidDestNet;
  std::string hWnd;  // window class receiving uMsg (async requests); empty for none
  uint32_t uMsg = 0;
  int64_t lParam = 0;
  uint32_t ulMaxCost = 0;
  uint32_t ulMinRcvBw = 0;
  uint32_t ulMaxConnLatency = 0;
};

// One established (or attempted) connection. Dropping it releases it without caching.
class ConnMgrConnection {
 public:
  ~ConnMgrConnection();
  ConnMgrConnection(const ConnMgrConnection&) = delete;
  ConnMgrConnection& operator=(const ConnMgrConnection&) = delete;

  uint32_t status() const { return status_; }
  const Guid& destination() const { return destination_; }
  // Whether the network it came up on charges by the byte, as known when it came up.
  bool metered() const { return metered_; }

 private:
  friend struct ConnMgrAccess;
  ConnMgrConnection() = default;
  uint32_t status_ = CONNMGR_STATUS_UNKNOWN;
  bool metered_ = false;
  Guid destination_;
  std::string proxy_;
};
using ConnectionHandle = std::unique_ptr<ConnMgrConnection>;

// The API-ready event: signalled while the profile says ready, and as soon as it turns ready.
class ConnMgrApiReadyEvent {
 public:
  // Null (last error set) when the event cannot be made.
  static std::unique_ptr<ConnMgrApiReadyEvent> Open();
  ~ConnMgrApiReadyEvent();
  // kWaitObject0 or kWaitTimeout (kWaitFailed on a kernel failure).
  uint32_t Wait(Milliseconds timeout);

 private:
  struct Impl;
  explicit ConnMgrApiReadyEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The destination network for a URL ("http://host[:port]/..."); kE_INVALIDARG when no host.
int32_t ConnMgrMapURL(std::string_view url, Guid* destination, uint32_t* index);

// Establishes a connection to info.guidDestNet and waits for its final status (at most timeout).
// A failing call (negative, last error set) leaves *connection null; otherwise *connection holds the
// request and *status its status. Replaces what *connection held, releasing it.
int32_t ConnMgrEstablishConnectionSync(const ConnMgrConnectionInfo& info, ConnectionHandle* connection,
                                       Milliseconds timeout, uint32_t* status);
// The asynchronous form: the final status is posted to the window class info.hWnd as message
// info.uMsg (wParam = status, lParam = info.lParam).
int32_t ConnMgrEstablishConnection(const ConnMgrConnectionInfo& info, ConnectionHandle* connection);

// Whether the device's data network charges by the byte now: the profile's "Metered", or
// NetworkManager's Metered (yes or guessed yes). Unknown counts as unmetered.
bool ConnMgrNetworkMetered();

// Releases and nulls *connection; cacheTime is ignored (connections are never cached).
int32_t ConnMgrReleaseConnection(ConnectionHandle* connection, int32_t cacheTime);

// The proxy query (PROXY_CONFIG). dwType CONNMGR_FLAG_PROXY_HTTP asks for the HTTP proxy.
struct ProxyConfig {
  static constexpr uint32_t kSize = 1288;
  uint32_t dwType = 0;
  uint32_t dwEnable = 0;
  std::string szProxyServer;  // "host:port"
  std::string szProxyOverride;
};
// For IID_ConnPrv_IProxyExtension on a connected connection: kS_OK with the proxy when its
// destination has one; kE_FAIL otherwise (record left as given).
int32_t ConnMgrProviderMessage(const ConnMgrConnection& connection, const Guid& provider,
                               uint32_t* index, uint32_t msg1, uint32_t msg2, ProxyConfig* config,
                               uint32_t size);

// Adds (enable) or removes the window class from the receivers of status notices. Shared by every
// process of the device.
int32_t ConnMgrRegisterForStatusNotification(bool enable, std::string_view windowClass);
// Posts a status notice to every registered window: the device's data network coming or going
// (orvi-device net notify). A request of the service's own is not announced: the connections here
// come up at once, and announcing them would wake the service's network-recovery path after every
// connection it makes itself. Answers how many windows received it.
int PostConnMgrStatus(uint32_t status);

// RAS (RASCONN of 52 bytes: size, handle, entry name of at most 20 characters).
struct RasConn {
  uint32_t dwSize = 52;
  uint32_t hrasconn = 0;
  std::string szEntryName;
};
inline constexpr size_t kRasMaxEntryName = 20;
// 0 and the open connections, or an error number (last error set) with the list emptied.
uint32_t RasEnumConnections(std::vector<RasConn>* connections);

}  // namespace platform
