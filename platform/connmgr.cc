/*
 * Answers requests for network connections from one of two sources, chosen by PortBackend:
 * NetworkManager, through the internal::Nm calls, or values in the registry profile. Establish
 * does the work for both connect calls and stores status, proxy and metering in the handle, so a
 * later proxy query reads what held at that moment. Windows that want status changes are kept as
 * values under a registry key, which PostConnMgrStatus walks to post to them. The ready event
 * follows the profile through a registry watch, or asks NetworkManager when waited on.
 */
#include "platform/connmgr.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "platform/backend.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "platform/profile_values.h"
#include "platform/registry.h"
#include "platform/systembackends.h"
#include "platform/window.h"

namespace platform {

// Establish fills a new connection through this, and ConnMgrProviderMessage reads the stored proxy
// back through it.
struct ConnMgrAccess {
  static ConnectionHandle Make(const Guid& destination, uint32_t status, std::string proxy, bool metered) {
    ConnectionHandle connection(new ConnMgrConnection);
    connection->destination_ = destination;
    connection->status_ = status;
    connection->metered_ = metered;
    connection->proxy_ = std::move(proxy);
    return connection;
  }
  static const std::string& Proxy(const ConnMgrConnection& connection) { return connection.proxy_; }
};

namespace {

using internal::ProfileDword;
using internal::ProfileString;

bool ProfileReady() { return ProfileDword(kConnMgrKey, kConnMgrReady, 1) != 0; }
bool SystemBackend() { return PortBackend(Port::kConnMgr) == Backend::kSystem; }

// A destination in the table gets its short name as subkey, such as "Internet"; another gets its
// GUID in braces.
std::string DestinationKey(const Guid& destination) {
  return std::string(kConnMgrDestinationsKey) + "\\" + DestinationName(destination);
}

// The host part of "scheme://[user@]host[:port][/...]", lower case; empty when there is none.
std::string UrlHost(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  // The path goes before the '@' is looked for, so an '@' inside a path or query is not taken for
  // the end of a user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  std::string host(rest);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

struct NamedDestination {
  const char* name;
  const Guid* guid;
};
// Read in both directions, by DestinationName and DestinationFromName. The names are also registry
// subkeys through DestinationKey, so changing one moves where that destination's profile values
// are looked up.
constexpr NamedDestination kNamedDestinations[] = {
    {"Internet", &IID_DestNetInternet},
    {"Work", &IID_DestNetCorp},
    {"WAP", &IID_DestNetWAP},
    {"SecureWAP", &IID_DestNetSecureWAP},
};

// The result tells whether the request could be carried out, not whether the network is up: a
// connection that fails still gives kS_OK and a handle, with CONNMGR_STATUS_CONNECTIONFAILED in
// it. The old handle is released first, so after an error the caller holds none.
int32_t Establish(const ConnMgrConnectionInfo& info, ConnectionHandle* connection, uint32_t* status) {
  ConnMgrReleaseConnection(connection, 0);
  if (status) *status = CONNMGR_STATUS_UNKNOWN;
  if (!(info.dwParams & CONNMGR_PARAM_GUIDDESTNET) || info.guidDestNet.IsNull()) {
    SetLastError(kErrorInvalidParameter);
    return kE_INVALIDARG;
  }
  uint32_t result = CONNMGR_STATUS_UNKNOWN;
  std::string proxy;
  if (SystemBackend()) {
    // The machine has one way out, whichever destination is asked for.
    if (!internal::NmConnectionStatus(&result)) return kE_FAIL;
    proxy = internal::NmProxy();
  } else {
    const std::string key = DestinationKey(info.guidDestNet);
    // A non-zero error value fails the request itself, with that code as last error and no handle;
    // a zero connect value below gives a handle whose status is failed.
    if (uint32_t error = ProfileDword(key, kConnMgrError, 0); error != 0) {
      SetLastError(error);
      return kE_FAIL;
    }
    const bool connects = ProfileDword(key, kConnMgrConnect, 1) != 0;
    result = connects ? CONNMGR_STATUS_CONNECTED : CONNMGR_STATUS_CONNECTIONFAILED;
    proxy = ProfileString(key, kConnMgrProxy);
  }
  // Metering is asked for only once connected; a failed connection counts as unmetered.
  const bool metered = result == CONNMGR_STATUS_CONNECTED && ConnMgrNetworkMetered();
  *connection = ConnMgrAccess::Make(info.guidDestNet, result, std::move(proxy), metered);
  if (status) *status = result;
  return kS_OK;
}

}  // namespace

ConnMgrConnection::~ConnMgrConnection() = default;

bool ConnMgrNetworkMetered() {
  if (SystemBackend()) return internal::NmMetered();
  return ProfileDword(kConnMgrKey, kConnMgrMetered, 0) != 0;
}

std::string DestinationName(const Guid& guid) {
  for (const auto& named : kNamedDestinations) {
    if (*named.guid == guid) return named.name;
  }
  return GuidToString(guid);
}

// Accepts what DestinationName returns, a short name or a GUID in text form. *guid stays as it was
// when neither fits.
bool DestinationFromName(std::string_view name, Guid* guid) {
  for (const auto& named : kNamedDestinations) {
    // The lengths must agree first: strncasecmp compares just name.size() characters, so "Wo"
    // would otherwise match "Work".
    if (name.size() == std::char_traits<char>::length(named.name) &&
        strncasecmp(name.data(), named.name, name.size()) == 0) {
      *guid = *named.guid;
      return true;
    }
  }
  return ParseGuid(name, guid);
}

struct ConnMgrApiReadyEvent::Impl {
  bool system = false;  // ready while NetworkManager runs; no event of its own
  std::unique_ptr<Event> event;
  std::unique_ptr<RegistryWatch> watch;  // declared last: stops before the event goes
};

ConnMgrApiReadyEvent::ConnMgrApiReadyEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because destroying the pointer to it needs that.
ConnMgrApiReadyEvent::~ConnMgrApiReadyEvent() = default;

std::unique_ptr<ConnMgrApiReadyEvent> ConnMgrApiReadyEvent::Open() {
  auto impl = std::make_unique<Impl>();
  if (SystemBackend()) {
    impl->system = true;
    return std::unique_ptr<ConnMgrApiReadyEvent>(new ConnMgrApiReadyEvent(std::move(impl)));
  }
  impl->event = Event::CreateUnnamed(true, ProfileReady());
  if (!impl->event) return nullptr;
  // The watch callback keeps this plain pointer. The event is on the heap, so moving impl into the
  // returned object leaves the pointer valid.
  Event* event = impl->event.get();
  impl->watch = std::make_unique<RegistryWatch>(RootKey::kLocalMachine, kConnMgrKey, kConnMgrReady,
                                                [event] {
                                                  if (ProfileReady()) {
                                                    event->Set();
                                                  } else {
                                                    event->Reset();
                                                  }
                                                });
  // The profile may have turned ready while the watch was being set up.
  if (ProfileReady()) event->Set();
  return std::unique_ptr<ConnMgrApiReadyEvent>(new ConnMgrApiReadyEvent(std::move(impl)));
}

// The system case must be tested first, since Open creates no event for it.
uint32_t ConnMgrApiReadyEvent::Wait(Milliseconds timeout) {
  if (impl_->system) return internal::NmWaitReady(timeout) ? kWaitObject0 : kWaitTimeout;
  return impl_->event->Wait(timeout);
}

int32_t ConnMgrMapURL(std::string_view url, Guid* destination, uint32_t* index) {
  const std::string host = UrlHost(url);
  if (host.empty()) {
    SetLastError(kErrorInvalidParameter);
    return kE_INVALIDARG;
  }
  Guid mapped = host.find('.') == std::string::npos ? IID_DestNetCorp : IID_DestNetInternet;
  const std::string listed = ProfileString(kConnMgrUrlMapKey, host);
  if (!listed.empty()) {
    Guid named;
    // An entry that is neither a known name nor a GUID is ignored, and the choice made from the
    // dot stands.
    if (DestinationFromName(listed, &named)) mapped = named;
  }
  *destination = mapped;
  if (index) *index = 0;
  return kS_OK;
}

int32_t ConnMgrEstablishConnectionSync(const ConnMgrConnectionInfo& info, ConnectionHandle* connection,
                                       Milliseconds, uint32_t* status) {
  return Establish(info, connection, status);
}

// The connection is settled before this returns, and the outcome is also posted to the window with
// the status as the message's first parameter. A connection that failed is posted too, as
// Establish returns kS_OK for it; a request that could not be carried out posts nothing.
int32_t ConnMgrEstablishConnection(const ConnMgrConnectionInfo& info, ConnectionHandle* connection) {
  uint32_t status = CONNMGR_STATUS_UNKNOWN;
  int32_t hr = Establish(info, connection, &status);
  if (hr >= 0 && !info.hWnd.empty()) {
    PostMessage(info.hWnd, info.uMsg, status, info.lParam);
  }
  return hr;
}

// Releasing an empty handle changes nothing and returns kE_INVALIDARG, which Establish ignores
// when it clears the caller's handle.
int32_t ConnMgrReleaseConnection(ConnectionHandle* connection, int32_t) {
  if (!connection || !*connection) return kE_INVALIDARG;
  connection->reset();
  return kS_OK;
}

// The caller sets dwType before the call to say which kind of proxy it wants. *config is written
// only on success.
int32_t ConnMgrProviderMessage(const ConnMgrConnection& connection, const Guid& provider, uint32_t* index,
                               uint32_t, uint32_t, ProxyConfig* config, uint32_t size) {
  if (index) *index = 0;
  if (!config || size < ProxyConfig::kSize || !(provider == IID_ConnPrv_IProxyExtension)) {
    SetLastError(kErrorInvalidParameter);
    return kE_INVALIDARG;
  }
  const std::string& proxy = ConnMgrAccess::Proxy(connection);
  // A connection that is down, a type other than HTTP and an empty proxy give the same answer,
  // kErrorFileNotFound.
  if (connection.status() != CONNMGR_STATUS_CONNECTED || config->dwType != CONNMGR_FLAG_PROXY_HTTP ||
      proxy.empty()) {
    SetLastError(kErrorFileNotFound);
    return kE_FAIL;
  }
  config->dwEnable = 1;
  config->szProxyServer = proxy;
  return kS_OK;
}

int32_t ConnMgrRegisterForStatusNotification(bool enable, std::string_view windowClass) {
  if (windowClass.empty()) {
    SetLastError(kErrorInvalidParameter);
    return kE_INVALIDARG;
  }
  RegKey key;
  // Only registering may create the key. When unregistering, a missing key or value counts as
  // success, since the class is then not registered anyway.
  long rc = enable ? RegKey::Create(RootKey::kLocalMachine, kConnMgrStatusWindowsKey, &key)
                   : RegKey::Open(RootKey::kLocalMachine, kConnMgrStatusWindowsKey, &key);
  if (rc != kErrorSuccess) {
    if (!enable && rc == kErrorFileNotFound) return kS_OK;
    SetLastError(static_cast<uint32_t>(rc));
    return kE_FAIL;
  }
  // The window class is the value's name, so registering it twice leaves one entry and one message
  // per change.
  rc = enable ? key.SetDword(windowClass, 1) : key.DeleteValue(windowClass);
  if (rc != kErrorSuccess && !(rc == kErrorFileNotFound && !enable)) {
    SetLastError(static_cast<uint32_t>(rc));
    return kE_FAIL;
  }
  // A network that is already up is announced to a new receiver, as its own later transitions
  // will be; otherwise a machine that starts connected would count no connection until it drops.
  uint32_t status = CONNMGR_STATUS_UNKNOWN;
  if (enable && SystemBackend() && internal::NmConnectionStatus(&status) && status == CONNMGR_STATUS_CONNECTED) {
    const uint32_t message = RegisterWindowMessage(kConnMgrStatusMessageName);
    if (message != 0) PostMessage(windowClass, message, CONNMGR_STATUS_CONNECTED, 0);
  }
  // Clears what the calls above may have left, such as the error of a post that found no window.
  SetLastError(kErrorSuccess);
  return kS_OK;
}

// Returns how many windows the message was posted to; one that fails is not counted and does not
// stop the rest.
int PostConnMgrStatus(uint32_t status) {
  RegKey key;
  std::vector<RegValue> windows;
  if (RegKey::Open(RootKey::kLocalMachine, kConnMgrStatusWindowsKey, &key) != kErrorSuccess ||
      key.EnumValues(&windows) != kErrorSuccess || windows.empty()) {
    return 0;
  }
  const uint32_t message = RegisterWindowMessage(kConnMgrStatusMessageName);
  if (message == 0) return 0;
  // Posting must not disturb the caller's last error: a window that has gone is not its fault.
  const uint32_t saved = GetLastError();
  int posted = 0;
  for (const auto& window : windows) {
    if (PostMessage(window.name, message, status, 0)) ++posted;
  }
  SetLastError(saved);
  return posted;
}

// The list is cleared first, so a failed call leaves it empty.
uint32_t RasEnumConnections(std::vector<RasConn>* connections) {
  connections->clear();
  std::vector<std::string> names;
  if (SystemBackend()) {
    if (!internal::NmActiveConnections(&names)) return GetLastError();
  } else {
    if (ProfileDword(kConnMgrKey, kConnMgrRasEnumFails, 0) != 0) {
      SetLastError(kErrorNotSupported);
      return kErrorNotSupported;
    }
    const std::string text = ProfileString(kConnMgrKey, kConnMgrRasEntries);
    std::string_view entries = text;
    // "Office;;Home" yields "Office" and "Home"; the empty piece is skipped. The views point into
    // text, which must outlive the loop.
    while (!entries.empty()) {
      size_t end = entries.find(';');
      std::string_view name = entries.substr(0, end);
      entries = end == std::string_view::npos ? std::string_view{} : entries.substr(end + 1);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  // Handles are numbered from 1 in each call, so they give a place in this list and do not
  // identify a connection across calls.
  uint32_t handle = 0;
  for (const std::string& name : names) {
    RasConn conn;
    conn.hrasconn = ++handle;
    // The limit counts UTF-16 units, and the cut falls between characters, so a long name stays
    // valid UTF-8.
    conn.szEntryName = CutToUtf16(name, kRasMaxEntryName);
    connections->push_back(std::move(conn));
  }
  return kErrorSuccess;
}

}  // namespace platform
