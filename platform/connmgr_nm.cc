// The connection manager on NetworkManager: ready while NetworkManager runs, connected while it
// reports full connectivity, status notices from its state changes.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/connmgr.h"
#include "platform/lasterror.h"
#include "platform/systembackends.h"

namespace platform::internal {
namespace {

constexpr char kNmName[] = "org.freedesktop.NetworkManager";
constexpr char kNmPath[] = "/org/freedesktop/NetworkManager";
constexpr char kNmInterface[] = "org.freedesktop.NetworkManager";
// NMState and NMConnectivityState.
constexpr int64_t kNmStateConnectedGlobal = 70;
constexpr int64_t kNmConnectivityUnknown = 0;
constexpr int64_t kNmConnectivityFull = 4;


// The watch's view of the network, so that notices come in connected/disconnected pairs as the
// sink window counts them.
class NetworkNotices {
 public:
  // The state at the start is not news: a receiver registering later hears it on registration.
  void Begin(bool connected, bool metered) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
    metered_ = metered;
  }
  void Update(bool connected) {
    std::lock_guard lock(mutex_);
    if (connected == connected_) return;
    connected_ = connected;
    PostConnMgrStatus(connected ? CONNMGR_STATUS_CONNECTED : CONNMGR_STATUS_DISCONNECTED);
  }
  // The way out moving from a metered network to one that is not (the phone joining Wi-Fi) is a
  // new connection for whoever waits for an unmetered one: the old one goes, the new one comes.
  void UpdateMetered(bool metered) {
    std::lock_guard lock(mutex_);
    const bool freed = connected_ && metered_ && !metered;
    metered_ = metered;
    if (!freed) return;
    PostConnMgrStatus(CONNMGR_STATUS_DISCONNECTED);
    PostConnMgrStatus(CONNMGR_STATUS_CONNECTED);
  }

 private:
  std::mutex mutex_;
  bool connected_ = false;
  bool metered_ = false;
};

bool IsMetered(int64_t value) { return value == 1 || value == 3; }  // NMMetered yes, guess-yes

int64_t ManagerValue(GDBusConnection* bus, const char* property, int64_t fallback) {
  bus::Variant value = bus::GetProperty(bus, kNmName, kNmPath, kNmInterface, property);
  return bus::AsInteger(value.get(), fallback);
}

// Only a network with a way out counts (a machine that does not check connectivity reports it
// unknown). The state is read when not given.
bool Connected(GDBusConnection* bus, int64_t state = -1) {
  if (state < 0) state = ManagerValue(bus, "State", 0);
  if (state < kNmStateConnectedGlobal) return false;
  const int64_t connectivity = ManagerValue(bus, "Connectivity", kNmConnectivityUnknown);
  return connectivity == kNmConnectivityFull || connectivity == kNmConnectivityUnknown;
}

}  // namespace

bool NmWaitReady(Milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  bus::Connection bus = bus::System(timeout);
  const auto left = timeout - std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
  return bus && bus::WaitForName(bus.get(), kNmName, left);
}

bool NmConnectionStatus(uint32_t* status) {
  bus::Connection bus = bus::System();
  const int64_t state = ManagerValue(bus.get(), "State", -1);
  if (state < 0) {
    SetLastError(kErrorNotReady);
    return false;
  }
  *status = Connected(bus.get(), state) ? CONNMGR_STATUS_CONNECTED : CONNMGR_STATUS_CONNECTIONFAILED;
  return true;
}

bool NmActiveConnections(std::vector<std::string>* names) {
  // More than any machine has; a longer list is cut, not walked.
  constexpr size_t kMaxConnections = 32;
  bus::Connection bus = bus::System();
  bus::Variant paths = bus::GetProperty(bus.get(), kNmName, kNmPath, kNmInterface, "ActiveConnections");
  if (!paths || !g_variant_is_of_type(paths.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    SetLastError(kErrorNotReady);
    return false;
  }
  const size_t count = std::min(g_variant_n_children(paths.get()), kMaxConnections);
  for (size_t i = 0; i < count; ++i) {
    const gchar* path = nullptr;
    g_variant_get_child(paths.get(), i, "&o", &path);
    bus::Variant id = bus::GetProperty(bus.get(), kNmName, path, "org.freedesktop.NetworkManager.Connection.Active", "Id");
    if (std::string name = bus::AsString(id.get()); !name.empty()) names->push_back(std::move(name));
  }
  return true;
}

bool NmMetered() {
  // NMMetered: 0 unknown, 1 yes, 2 no, 3 guess-yes, 4 guess-no.
  bus::Connection bus = bus::System();
  return IsMetered(ManagerValue(bus.get(), "Metered", 0));
}

std::string NmProxy() {
  // NetworkManager only knows proxy auto-configuration scripts; the machine's HTTP proxy is the
  // one its programs are given in the environment.
  const char* text = std::getenv("http_proxy");
  if (!text || !*text) text = std::getenv("HTTP_PROXY");
  if (!text) return {};
  std::string_view proxy(text);
  if (size_t scheme = proxy.find("://"); scheme != std::string_view::npos) proxy.remove_prefix(scheme + 3);
  proxy = proxy.substr(0, proxy.find('/'));
  // Credentials stay out: the proxy text is written into the log.
  if (size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return std::string(proxy);
}

void WatchNetworkManager(bus::SignalThread& thread) {
  GDBusConnection* bus = thread.connection();
  auto notices = std::make_shared<NetworkNotices>();
  thread.Subscribe(kNmName, kNmInterface, "StateChanged", nullptr, [notices, bus](GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) return;
    guint32 state = 0;
    g_variant_get(parameters, "(u)", &state);
    notices->Update(Connected(bus, state));
  });
  thread.Subscribe(kNmName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kNmPath,
                   [notices](GVariant* parameters) {
                     if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
                     const gchar* interface = nullptr;
                     GVariant* changed = nullptr;
                     g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
                     bus::Variant held(changed);
                     guint32 metered = 0;
                     if (g_strcmp0(interface, kNmInterface) == 0 &&
                         g_variant_lookup(changed, "Metered", "u", &metered)) {
                       notices->UpdateMetered(IsMetered(metered));
                     }
                   });
  // NetworkManager stopping takes its connections with it; starting again brings its state.
  thread.Subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                   [notices, bus](GVariant* parameters) {
                     const gchar* name = nullptr;
                     const gchar* owner = nullptr;
                     g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &owner);
                     if (g_strcmp0(name, kNmName) != 0) return;
                     notices->Update(owner && *owner && Connected(bus));
                   });
  thread.OnLost([notices] { notices->Update(false); });
  // Read once the signals are subscribed: a change between the two is then heard, not lost. These
  // reads are round trips behind the subscriptions, so the bus has the match rules once they answer.
  notices->Begin(Connected(bus), IsMetered(ManagerValue(bus, "Metered", 0)));
}

}  // namespace platform::internal
