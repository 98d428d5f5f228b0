/*
 * Tests the connection manager, whose network is played by the device profile: values under each
 * destination's key decide whether a request connects, is refused or fails outright. Request
 * builds a plain request for one destination, which the tests send synchronously, reading the
 * status from a variable, or asynchronously, getting it as a window message. Others cover mapping
 * URLs to destinations, status broadcasts to registered windows, the ready event and the list of
 * dial-up connections. Receiver windows collect the posted messages so that their order and number
 * can be checked.
 */
#include "platform/connmgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"
#include "tests/support/windowreceiver.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using orvi::test::SetProfileDword;
using orvi::test::SetProfileString;

class ConnMgrTest : public orvi::test::DeviceTest {
 protected:
  // The profile key of one destination, by its profile name: the one with IID_DestNetCorp is
  // called "Work".
  static std::string Dest(const char* name) { return std::string(kConnMgrDestinationsKey) + "\\" + name; }

  // dwParams tells the connection manager that guidDestNet is filled in. No window is named, so a
  // caller that wants the status posted has to add hWnd and uMsg.
  static ConnMgrConnectionInfo Request(const Guid& destination) {
    ConnMgrConnectionInfo info;
    info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
    info.dwFlags = CONNMGR_FLAG_PROXY_HTTP;
    info.dwPriority = CONNMGR_PRIORITY_HIPRIBKGND;
    info.guidDestNet = destination;
    return info;
  }
};

using orvi::test::Receiver;

TEST_F(ConnMgrTest, GuidTextRoundTripsAndNamesTheDestinations) {
  EXPECT_EQ(GuidToString(IID_DestNetInternet), "{436EF144-B4FB-4863-A041-8F905A62C572}");
  Guid parsed;
  // Parsing takes lower case and missing braces, while the text form above is upper case in
  // braces.
  ASSERT_TRUE(ParseGuid("a1182988-0d73-439e-87ad-2a5b369f808b", &parsed));
  EXPECT_EQ(parsed, IID_DestNetCorp);
  // One digit short; the next one has the right length but ends in G, which is no hex digit.
  EXPECT_FALSE(ParseGuid("{A1182988-0D73-439E-87AD-2A5B369F808}", &parsed));
  EXPECT_FALSE(ParseGuid("A1182988-0D73-439E-87AD-2A5B369F808G", &parsed));

  EXPECT_EQ(DestinationName(IID_DestNetCorp), "Work");
  // Names are looked up without regard to case.
  ASSERT_TRUE(DestinationFromName("wap", &parsed));
  EXPECT_EQ(parsed, IID_DestNetWAP);
  EXPECT_FALSE(DestinationFromName("Moon", &parsed));
}

TEST_F(ConnMgrTest, MapUrlByHost) {
  // Maps a host name to a destination by name. The cases below show that port, user, path and
  // letter case do not matter to the match.
  SetProfileString(kConnMgrUrlMapKey, "news.operator.example", "WAP");
  struct Case {
    const char* url;
    Guid expected;
  } cases[] = {
      {"http://127.0.0.1:8080/api/check.do", IID_DestNetInternet},
      {"http://newsserver/api/check.do", IID_DestNetCorp},  // an intranet name
      {"http://News.Operator.Example:80/api/g.do", IID_DestNetWAP},
      {"http://user@news.operator.example/x?y#z", IID_DestNetWAP},
  };
  for (const auto& c : cases) {
    Guid mapped;
    EXPECT_EQ(ConnMgrMapURL(c.url, &mapped, nullptr), kS_OK) << c.url;
    EXPECT_EQ(DestinationName(mapped), DestinationName(c.expected)) << c.url;
  }
  Guid mapped;
  // An empty host leaves nothing to map by, and the result is a failure code, below zero.
  EXPECT_LT(ConnMgrMapURL("http:///nohost", &mapped, nullptr), 0);
}

TEST_F(ConnMgrTest, EstablishFollowsTheProfile) {
  // One destination for each outcome: Internet connects and has a proxy, Work is refused, and WAP
  // makes the call itself fail with error 1231.
  SetProfileString(Dest("Internet"), kConnMgrProxy, "10.0.0.172:80");
  SetProfileDword(Dest("Work"), kConnMgrConnect, 0);
  SetProfileDword(Dest("WAP"), kConnMgrError, 1231);

  // Connected, with the destination's proxy.
  ConnectionHandle conn;
  uint32_t status = 0;
  ASSERT_EQ(ConnMgrEstablishConnectionSync(Request(IID_DestNetInternet), &conn, 1000ms, &status), kS_OK);
  ASSERT_TRUE(conn);
  EXPECT_EQ(status, CONNMGR_STATUS_CONNECTED);
  ProxyConfig config;
  // The type is set before the call, to say which kind of proxy is being asked for.
  config.dwType = CONNMGR_FLAG_PROXY_HTTP;
  EXPECT_EQ(ConnMgrProviderMessage(*conn, IID_ConnPrv_IProxyExtension, nullptr, 0, 0, &config,
                                   ProxyConfig::kSize),
            kS_OK);
  EXPECT_EQ(config.szProxyServer, "10.0.0.172:80");

  // Refused: the call succeeds, the status says why.
  ASSERT_EQ(ConnMgrEstablishConnectionSync(Request(IID_DestNetCorp), &conn, 1000ms, &status), kS_OK);
  // A caller must look at the status as well as the result: the call returned kS_OK although there
  // is no connection.
  EXPECT_EQ(status, CONNMGR_STATUS_CONNECTIONFAILED);
  ProxyConfig none;
  none.dwType = CONNMGR_FLAG_PROXY_HTTP;
  // A refused connection still has a handle to ask with, but the query fails and leaves the proxy
  // text empty.
  EXPECT_LT(ConnMgrProviderMessage(*conn, IID_ConnPrv_IProxyExtension, nullptr, 0, 0, &none,
                                   ProxyConfig::kSize),
            0);
  EXPECT_TRUE(none.szProxyServer.empty());

  // The call itself fails with the profile's error.
  ASSERT_LT(ConnMgrEstablishConnectionSync(Request(IID_DestNetWAP), &conn, 1000ms, &status), 0);
  EXPECT_EQ(GetLastError(), 1231u);
  // conn held the refused connection until now; the failed call leaves it empty.
  EXPECT_FALSE(conn);

  // No destination at all.
  EXPECT_LT(ConnMgrEstablishConnectionSync(Request(Guid{}), &conn, 1000ms, &status), 0);
}

TEST_F(ConnMgrTest, RegisteredWindowsHearTheNetworkComeAndGo) {
  Receiver sink("Test.ConnMgr.Sink");
  Receiver other("Test.ConnMgr.Other");
  ASSERT_TRUE(sink.ok() && other.ok());
  ASSERT_EQ(ConnMgrRegisterForStatusNotification(true, "Test.ConnMgr.Sink"), kS_OK);
  // Registering goes by window name and succeeds even though no such window exists.
  ASSERT_EQ(ConnMgrRegisterForStatusNotification(true, "Test.ConnMgr.Vanished"), kS_OK);
  // The message number is looked up from its shared name, and the posted messages must carry the
  // same number.
  const uint32_t msg = RegisterWindowMessage(kConnMgrStatusMessageName);
  ASSERT_NE(msg, 0u);

  EXPECT_EQ(PostConnMgrStatus(CONNMGR_STATUS_CONNECTED), 1);  // the vanished window is skipped
  EXPECT_EQ(PostConnMgrStatus(CONNMGR_STATUS_DISCONNECTED), 1);
  auto got = sink.Drain(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg, msg);
  EXPECT_EQ(got[0].wParam, CONNMGR_STATUS_CONNECTED);
  EXPECT_EQ(got[1].wParam, CONNMGR_STATUS_DISCONNECTED);
  // This window exists but never registered, so it must hear nothing.
  EXPECT_TRUE(other.Drain(1, 200ms).empty());

  // The service's own requests are not announced, and after unregistering nothing arrives.
  ConnectionHandle conn;
  uint32_t status = 0;
  ASSERT_EQ(ConnMgrEstablishConnectionSync(Request(IID_DestNetInternet), &conn, 1000ms, &status), kS_OK);
  ASSERT_EQ(ConnMgrReleaseConnection(&conn, 0), kS_OK);
  EXPECT_FALSE(conn);
  ASSERT_EQ(ConnMgrRegisterForStatusNotification(false, "Test.ConnMgr.Sink"), kS_OK);
  // Only the name without a window is still registered, so the post reaches nobody.
  EXPECT_EQ(PostConnMgrStatus(CONNMGR_STATUS_CONNECTED), 0);
  // The receiver keeps what it has drained, so the two earlier messages still count. Asking for
  // three waits 200 ms for one more, which must not come.
  EXPECT_EQ(sink.Drain(3, 200ms).size(), 2u);
}

TEST_F(ConnMgrTest, AsynchronousRequestPostsItsStatusToTheGivenWindow) {
  Receiver main("Test.ConnMgr.Main");
  ASSERT_TRUE(main.ok());
  SetProfileDword(Dest("Work"), kConnMgrConnect, 0);
  // Both requests use this one structure with only the destination changed. The refusal shows in
  // the posted status alone, since both calls return kS_OK.
  ConnMgrConnectionInfo info = Request(IID_DestNetInternet);
  info.dwPriority = CONNMGR_PRIORITY_USERINTERACTIVE;
  info.hWnd = "Test.ConnMgr.Main";
  info.uMsg = 1149;
  ConnectionHandle conn;
  ASSERT_EQ(ConnMgrEstablishConnection(info, &conn), kS_OK);
  info.guidDestNet = IID_DestNetCorp;
  ConnectionHandle refused;
  ASSERT_EQ(ConnMgrEstablishConnection(info, &refused), kS_OK);

  // The status travels in wParam, and the messages arrive in the order of the requests.
  auto got = main.Drain(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg, 1149u);
  EXPECT_EQ(got[0].wParam, CONNMGR_STATUS_CONNECTED);
  EXPECT_EQ(got[1].wParam, CONNMGR_STATUS_CONNECTIONFAILED);
}

TEST_F(ConnMgrTest, ApiReadyEventFollowsTheProfile) {
  SetProfileDword(kConnMgrKey, kConnMgrReady, 0);
  auto ready = ConnMgrApiReadyEvent::Open();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Wait(50ms), kWaitTimeout);

  // Turning ready while somebody waits wakes the wait.
  const pid_t waiting = orvi::test::ThreadId();
  std::thread later([waiting] {
    // Holds the change back until the main thread is asleep in its wait. Made earlier, it would
    // let the wait return at once and the wake-up would go untested.
    EXPECT_TRUE(orvi::test::WaitAsleep(getpid(), waiting));
    SetProfileDword(kConnMgrKey, kConnMgrReady, 1);
  });
  EXPECT_EQ(ready->Wait(5000ms), kWaitObject0);
  // The check above is an EXPECT, so this line is reached even when it fails; destroying a thread
  // that was not joined would end the whole test program.
  later.join();

  // A fresh event on a ready (or unconfigured) device is signalled at once.
  EXPECT_EQ(ConnMgrApiReadyEvent::Open()->Wait(0ms), kWaitObject0);
}

TEST_F(ConnMgrTest, RasEnumerationFromTheProfile) {
  std::vector<RasConn> conns;
  // Having no connections is a success with an empty list, not an error.
  EXPECT_EQ(RasEnumConnections(&conns), 0u);
  EXPECT_TRUE(conns.empty());

  // Entries are separated by semicolons, and the empty one in the middle is skipped, which leaves
  // two.
  SetProfileString(kConnMgrKey, kConnMgrRasEntries, "GPRS;;CMWAP-with-a-very-long-name");
  ASSERT_EQ(RasEnumConnections(&conns), 0u);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].szEntryName, "GPRS");
  EXPECT_EQ(conns[1].szEntryName, "CMWAP-with-a-very-lo");  // 20 characters at most
  EXPECT_NE(conns[0].hrasconn, conns[1].hrasconn);

  SetProfileDword(kConnMgrKey, kConnMgrRasEnumFails, 1);
  EXPECT_NE(RasEnumConnections(&conns), 0u);
  // The failed call also empties the list, which still held the two entries from before.
  EXPECT_TRUE(conns.empty());
}

}  // namespace
}  // namespace platform
