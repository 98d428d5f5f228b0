// The connection manager on NetworkManager (python3-dbusmock's template on a private bus).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/backend.h"
#include "platform/connmgr.h"
#include "platform/lasterror.h"
#include "platform/systemsources.h"
#include "platform/window.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"
#include "tests/support/windowreceiver.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using orvi::test::Receiver;

constexpr char kNm[] = "org.freedesktop.NetworkManager";
// NMState / NMConnectivityState values.
constexpr uint32_t kConnecting = 40, kDisconnected = 20, kConnectedSite = 60, kConnectedGlobal = 70;
constexpr uint32_t kConnectivityUnknown = 0, kConnectivityNone = 1, kConnectivityFull = 4;

class NetworkManagerTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(SetPortBackend(Port::kConnMgr, Backend::kSystem), 0);
    ASSERT_TRUE(bus_.ok());
  }
  bool StartNm() { return bus_.StartTemplate("networkmanager", kNm); }
  // The mock's own state setters (StateChanged is emitted with the global state).
  void SetState(uint32_t state) {
    ASSERT_TRUE(bus_.Call(kNm, "/org/freedesktop", "org.freedesktop.DBus.Mock", "SetGlobalConnectionState",
                          g_variant_new("(u)", state)));
  }
  void SetConnectivity(uint32_t connectivity) {
    ASSERT_TRUE(bus_.Call(kNm, "/org/freedesktop", "org.freedesktop.DBus.Mock", "SetConnectivity",
                          g_variant_new("(u)", connectivity)));
  }
  static int32_t Establish(uint32_t* status, std::string* proxy) {
    ConnMgrConnectionInfo info;
    info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
    info.dwFlags = CONNMGR_FLAG_PROXY_HTTP;
    info.guidDestNet = IID_DestNetInternet;
    ConnectionHandle connection;
    int32_t hr = ConnMgrEstablishConnectionSync(info, &connection, 1000ms, status);
    if (hr >= 0 && proxy) {
      ProxyConfig config;
      config.dwType = CONNMGR_FLAG_PROXY_HTTP;
      proxy->clear();
      if (ConnMgrProviderMessage(*connection, IID_ConnPrv_IProxyExtension, nullptr, 0, 0, &config,
                                 ProxyConfig::kSize) == kS_OK) {
        *proxy = config.szProxyServer;
      }
    }
    return hr;
  }

  void AddMetered(uint32_t value) {
    ASSERT_TRUE(bus_.Call(kNm, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock", "AddProperty",
                          g_variant_new("(ssv)", kNm, "Metered", g_variant_new_uint32(value))));
  }
  void SetMetered(uint32_t value) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "Metered", g_variant_new_uint32(value));
    ASSERT_TRUE(bus_.Call(kNm, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock", "UpdateProperties",
                          g_variant_new("(sa{sv})", kNm, &props)));
  }

  orvi::test::PrivateBus bus_;
};

TEST_F(NetworkManagerTest, ReadyWhileNetworkManagerRuns) {
  auto ready = ConnMgrApiReadyEvent::Open();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Wait(50ms), kWaitTimeout);
  // NetworkManager appearing during the wait ends it.
  bool started = false;
  std::thread later([&] { started = StartNm(); });
  EXPECT_EQ(ready->Wait(20000ms), kWaitObject0);
  later.join();
  ASSERT_TRUE(started);
  // A fresh handle asks the bus itself: ready within the service's own readiness wait.
  EXPECT_EQ(ConnMgrApiReadyEvent::Open()->Wait(2000ms), kWaitObject0);
}

TEST_F(NetworkManagerTest, EstablishAnswersFromConnectivity) {
  uint32_t status = 0;
  // No NetworkManager: the call itself fails.
  SetLastError(0);
  EXPECT_LT(Establish(&status, nullptr), 0);
  EXPECT_EQ(GetLastError(), kErrorNotReady);

  ASSERT_TRUE(StartNm());
  struct Case {
    uint32_t state, connectivity, status;
  } cases[] = {
      {kConnectedGlobal, kConnectivityFull, CONNMGR_STATUS_CONNECTED},
      {kConnectedGlobal, kConnectivityUnknown, CONNMGR_STATUS_CONNECTED},  // no connectivity check here
      {kConnectedGlobal, kConnectivityNone, CONNMGR_STATUS_CONNECTIONFAILED},
      {kConnectedSite, kConnectivityFull, CONNMGR_STATUS_CONNECTIONFAILED},
      {kDisconnected, kConnectivityFull, CONNMGR_STATUS_CONNECTIONFAILED},
  };
  for (const Case& c : cases) {
    SetState(c.state);
    SetConnectivity(c.connectivity);
    status = 0;
    EXPECT_EQ(Establish(&status, nullptr), kS_OK) << c.state << "/" << c.connectivity;
    EXPECT_EQ(status, c.status) << c.state << "/" << c.connectivity;
  }
}

TEST_F(NetworkManagerTest, TheProxyComesFromTheEnvironmentWithoutCredentials) {
  ASSERT_TRUE(StartNm());
  struct Case {
    const char* environment;
    const char* proxy;
  } cases[] = {
      {"http://proxy.example:3128/", "proxy.example:3128"},
      {"http://user:secret@10.0.0.1:8080", "10.0.0.1:8080"},
      {"wap.operator:80", "wap.operator:80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ::setenv("http_proxy", c.environment, 1);
    uint32_t status = 0;
    std::string proxy = "unchanged";
    ASSERT_EQ(Establish(&status, &proxy), kS_OK);
    EXPECT_EQ(proxy, c.proxy) << c.environment;
  }
  ::unsetenv("http_proxy");
}

TEST_F(NetworkManagerTest, RasListsTheActiveConnections) {
  std::vector<RasConn> connections;
  EXPECT_EQ(RasEnumConnections(&connections), kErrorNotReady);
  ASSERT_TRUE(StartNm());
  ASSERT_EQ(RasEnumConnections(&connections), kErrorSuccess);
  EXPECT_TRUE(connections.empty());

  const char* mock = "org.freedesktop.DBus.Mock";
  bus::Variant device = bus_.Call(kNm, "/org/freedesktop", mock, "AddEthernetDevice",
                                  g_variant_new("(ssi)", "eth0", "eth0", 100), "(s)");
  bus::Variant settings = bus_.Call(
      kNm, "/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings", "AddConnection",
      g_variant_new_parsed("({'connection': {'id': <'Wired connection with a long name'>, 'type': <'802-3-ethernet'>}},)"),
      "(o)");
  ASSERT_TRUE(device && settings);
  const gchar* devicePath = nullptr;
  const gchar* settingsPath = nullptr;
  g_variant_get(device.get(), "(&s)", &devicePath);
  g_variant_get(settings.get(), "(&o)", &settingsPath);
  const gchar* devices[] = {devicePath};
  ASSERT_TRUE(bus_.Call(kNm, "/org/freedesktop", mock, "AddActiveConnection",
                        g_variant_new("(@assssu)", g_variant_new_strv(devices, 1), settingsPath, "/", "0", 2u)));

  ASSERT_EQ(RasEnumConnections(&connections), kErrorSuccess);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].szEntryName, "Wired connection wit");  // 20 characters at most
}

TEST_F(NetworkManagerTest, StateChangesBecomeStatusNotices) {
  ASSERT_TRUE(StartNm());
  Receiver sink("Test.Nm.Sink");
  ASSERT_TRUE(sink.ok());
  const uint32_t message = RegisterWindowMessage(kConnMgrStatusMessageName);
  // Registering while connected hears the connection that is already up.
  ASSERT_EQ(ConnMgrRegisterForStatusNotification(true, "Test.Nm.Sink"), kS_OK);
  SystemSources sources;
  ASSERT_TRUE(sources.Start());

  // Intermediate states are no news; every drop and return is one notice.
  for (uint32_t state : {kConnecting, kDisconnected, kConnecting, kConnectedSite, kConnectedGlobal, kConnectedGlobal})
    SetState(state);
  auto got = sink.Drain(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) EXPECT_EQ(m.msg, message);
  EXPECT_EQ(got[0].wParam, CONNMGR_STATUS_CONNECTED);
  EXPECT_EQ(got[1].wParam, CONNMGR_STATUS_DISCONNECTED);
  EXPECT_EQ(got[2].wParam, CONNMGR_STATUS_CONNECTED);

  // NetworkManager stopping takes the connection with it.
  bus_.StopTemplate("networkmanager");
  got = sink.Drain(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].wParam, CONNMGR_STATUS_DISCONNECTED);
  EXPECT_EQ(sink.Drain(5, 200ms).size(), 4u);
}

TEST_F(NetworkManagerTest, ABusThatGoesAwayIsNotReadyWithOneLine) {
  ASSERT_TRUE(StartNm());
  Receiver sink("Test.Nm.Sink");
  ASSERT_EQ(ConnMgrRegisterForStatusNotification(true, "Test.Nm.Sink"), kS_OK);
  SystemSources sources;
  ASSERT_TRUE(sources.Start());
  uint32_t status = 0;
  ASSERT_EQ(Establish(&status, nullptr), kS_OK);
  ASSERT_EQ(sink.Drain(1).size(), 1u);

  testing::internal::CaptureStderr();
  bus_.StopBus();
  auto got = sink.Drain(2);
  EXPECT_EQ(ConnMgrApiReadyEvent::Open()->Wait(2000ms), kWaitTimeout);
  EXPECT_LT(Establish(&status, nullptr), 0);
  EXPECT_LT(Establish(&status, nullptr), 0);
  const std::string said = testing::internal::GetCapturedStderr();

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].wParam, CONNMGR_STATUS_DISCONNECTED);
  size_t lines = 0;
  for (size_t at = said.find("system bus"); at != std::string::npos; at = said.find("system bus", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << said;
}

TEST_F(NetworkManagerTest, ABusThatNeverAnswersIsNotReadyWithinTheWait) {
  // A socket that takes the connection and never speaks.
  const std::string path = host("\\stuck-bus");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  // A bus that takes the connection and never speaks: the wait still ends, as a timeout.
  EXPECT_EQ(ConnMgrApiReadyEvent::Open()->Wait(300ms), kWaitTimeout);
  ::close(listener);
}

TEST_F(NetworkManagerTest, MeteredIsNetworkManagersYesOrGuessedYes) {
  // Without NetworkManager nothing is known: not metered.
  EXPECT_FALSE(ConnMgrNetworkMetered());
  ASSERT_TRUE(StartNm());
  SetState(kConnectedGlobal);
  SetConnectivity(kConnectivityFull);
  EXPECT_FALSE(ConnMgrNetworkMetered());  // the template has no Metered: unknown
  AddMetered(0);
  // NMMetered: 0 unknown, 1 yes, 2 no, 3 guess-yes, 4 guess-no.
  const struct {
    uint32_t value;
    bool metered;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    SetMetered(c.value);
    EXPECT_EQ(ConnMgrNetworkMetered(), c.metered) << c.value;
    // A connection keeps what its network was when it came up.
    ConnMgrConnectionInfo info;
    info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
    info.guidDestNet = IID_DestNetInternet;
    ConnectionHandle connection;
    uint32_t status = 0;
    ASSERT_EQ(ConnMgrEstablishConnectionSync(info, &connection, 1000ms, &status), kS_OK);
    ASSERT_EQ(status, CONNMGR_STATUS_CONNECTED);
    EXPECT_EQ(connection->metered(), c.metered) << c.value;
  }
}

TEST_F(NetworkManagerTest, LeavingAMeteredNetworkForAnUnmeteredOneIsANewConnection) {
  ASSERT_TRUE(StartNm());
  SetState(kConnectedGlobal);
  SetConnectivity(kConnectivityFull);
  AddMetered(1);
  Receiver sink("Test.Nm.Sink");
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(ConnMgrRegisterForStatusNotification(true, "Test.Nm.Sink"), kS_OK);
  SystemSources sources;
  ASSERT_TRUE(sources.Start());
  ASSERT_EQ(sink.Drain(1).size(), 1u);  // the connection already up

  SetMetered(4);  // guess-no: the phone joined Wi-Fi
  auto got = sink.Drain(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].wParam, CONNMGR_STATUS_DISCONNECTED);
  EXPECT_EQ(got[2].wParam, CONNMGR_STATUS_CONNECTED);
  // Back to metered, or unmetered again: no new way out worth telling.
  SetMetered(3);
  SetMetered(2);
  EXPECT_EQ(sink.Drain(5, 300ms).size(), 5u);
  SetMetered(2);
  EXPECT_EQ(sink.Drain(6, 300ms).size(), 5u);
}

}  // namespace
}  // namespace platform
