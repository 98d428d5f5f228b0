/*
 * Checks how ConnectNetwork opens a connection for the poll, upgrade and collect callers, and what
 * it logs on the way. The calls run through a fixed sequence: a cellular signal check, a wait for
 * the connection manager, then attempts through the URL's own destination, the Internet and the
 * work network until one succeeds. Tests steer each step through profile values and recognise the
 * step reached by the exact log lines. The fixture holds the connection and proxy that a call
 * fills, and loops that reconnect release the connection first.
 */
#include "service/talk/netconn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/backend.h"
#include "platform/phone.h"
#include "platform/registry.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using test::SetProfileDword;
using test::SetProfileString;
using platform::RegKey;
using platform::RootKey;

// The host part, without port or path, is what the URL map is keyed by in the fallback test.
constexpr char kCheckUrl[] = "http://news.example.com:8080/api/check.do";

class NetConnTest : public test::TraceLogTest {
 protected:
  // The install directory's Temp folder has to exist because the usage statistics are read back
  // from there. A signal of 17 lets each test pass the signal check unless it sets another value.
  void SetUp() override {
    TraceLogTest::SetUp();
    EXPECT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
    std::filesystem::create_directories(host("\\Program Files\\OrviNews\\Temp"));
    SetSignal(17);
  }

  // A negative signal deletes the value instead of writing it, which makes the read itself fail.
  // That is a different case from 0, where the read works and reports no signal.
  static void SetSignal(int signal) {
    if (signal < 0) {
      RegKey reg;
      if (RegKey::Open(RootKey::kLocalMachine, platform::kPhoneStateKey, &reg) == 0) {
        reg.DeleteValue(platform::kPhoneSignalStrength);
      }
      return;
    }
    SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, static_cast<uint32_t>(signal));
  }
  // Gives the profile key of one named destination, where a test sets its refusal, error code or
  // proxy.
  static std::string Dest(const char* name) {
    return std::string(platform::kConnMgrDestinationsKey) + "\\" + name;
  }

  // The log's messages, each as "LEVEL|message" without the record head.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string head = line.substr(0, tab);
      // The level is the last word of the head. The search starts at the second to last character
      // so that one padding space after a short level is not taken for the separator: "x INFO "
      // finds the space at index 1 and yields "INFO ", which is then trimmed. Two or more padding
      // spaces would yield an empty level.
      std::string level = head.substr(head.rfind(' ', head.size() - 2) + 1);
      while (!level.empty() && level.back() == ' ') level.pop_back();
      std::string message = line.substr(tab + 1);
      while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
      out.push_back(level + "|" + message);
    }
    return out;
  }
  bool Logged(const std::string& entry) const {
    for (const auto& line : Log()) {
      if (line == entry) return true;
    }
    return false;
  }
  // Counts lines, not occurrences: a line that holds the part twice adds one.
  size_t CountContaining(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : Log()) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string UsageErrors() const {
    return test::ReadHostFile(host("\\Program Files\\OrviNews\\Temp\\temp4.data"));
  }

  // Short bounds keep the failing cases quick: 100 ms for the manager to become ready and 1000 ms
  // for an attempt to connect. The results land in connection_ and proxy_.
  ConnectOutcome Connect(NetCaller caller = NetCaller::kPoll) {
    NetConnBounds bounds;
    bounds.readyWait = 100ms;
    bounds.establishTimeout = 1000ms;
    return ConnectNetwork(caller, kCheckUrl, &connection_, &proxy_, bounds);
  }

  platform::ConnectionHandle connection_;
  std::string proxy_;
};

// Only a signal read as 0 together with a net status of 0 stops the connection. A missing value is
// logged as a warning and the attempt goes on, since an unreadable signal doesn't prove that there
// is no network.
TEST_F(NetConnTest, SignalPrecheck) {
  struct Case {
    int signal;  // -1: value missing
    uint32_t netstatus;
    ConnectOutcome outcome;
    const char* line;  // expected log entry, or null for none of the precheck lines
  } cases[] = {
      {-1, 0, ConnectOutcome::kConnected, "WARNING|Poll : GetCellularSignal error."},
      {-1, 1, ConnectOutcome::kConnected, "WARNING|Poll : GetCellularSignal error."},
      {0, 0, ConnectOutcome::kNoNetwork, "INFO|Poll : No Cellular signal,return."},
      {0, 1, ConnectOutcome::kConnected,
       "INFO|Poll : No Cellular signal,but Network is connected through other ways,continue."},
      {17, 0, ConnectOutcome::kConnected, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " netstatus " << c.netstatus);
    // The log is removed on each pass because the counts below expect lines from this case alone.
    std::filesystem::remove(host(Logger::kLogPath));
    SetSignal(c.signal);
    EXPECT_EQ(settings::SetNetStatus(c.netstatus), 0);
    EXPECT_EQ(Connect(), c.outcome);
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    // The two searches can't match the same text, as one has a space and a small s where the other
    // has neither. Their sum is therefore the number of precheck lines: one when the case names a
    // line, none otherwise.
    EXPECT_EQ(CountContaining("Cellular signal") + CountContaining("GetCellularSignal"), c.line ? 1u : 0u);
    // No signal and no other network: the connection manager is not even asked.
    EXPECT_EQ(CountContaining("Connection result"), c.outcome == ConnectOutcome::kNoNetwork ? 0u : 1u);
    ReleaseConnection(&connection_);
  }
}

TEST_F(NetConnTest, EachCallerWritesItsOwnLines) {
  // With the signal value missing and the manager not ready, a single call passes through both
  // steps and writes both lines. The wording, punctuation and level differ by caller, so the
  // entries are compared whole.
  SetSignal(-1);
  SetProfileDword(platform::kConnMgrKey, platform::kConnMgrReady, 0);
  struct Case {
    NetCaller caller;
    const char* signalLine;
    const char* notReadyLine;
  } cases[] = {
      {NetCaller::kPoll, "WARNING|Poll : GetCellularSignal error.",
       "ERROR|Connection Mgr is not ready , Result = -1."},
      {NetCaller::kUpgrade, "ERROR|RunUpgrade : GetCellularSignal error.",
       "ERROR|RunUpgrade Connection Mgr is not ready ,result = -1."},
      {NetCaller::kCollect, "ERROR|Collect : GetCellularSignal error.",
       "ERROR|Collect : Connection Mgr is not ready, result = -1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signalLine);
    std::filesystem::remove(host(Logger::kLogPath));
    EXPECT_EQ(Connect(c.caller), ConnectOutcome::kConnMgrNotReady);
    EXPECT_TRUE(Logged(c.signalLine));
    EXPECT_TRUE(Logged(c.notReadyLine));
    EXPECT_FALSE(connection_);
  }
  // Only the poll counts the failure in the usage statistics.
  const std::string errors = UsageErrors();
  EXPECT_NE(errors.find("\t3\tConn Mgr not ready\n"), std::string::npos) << errors;
  // First and last position being equal means one occurrence, given that the check above found
  // one. The statistics are not cleared between the three passes, so an upgrade or collect entry
  // would show up as a second one.
  EXPECT_EQ(errors.find("Conn Mgr not ready"), errors.rfind("Conn Mgr not ready"));
}

// The URL's host is mapped to WAP, which refuses, so the second attempt goes to the Internet
// destination and succeeds with that destination's proxy. The search ends there, and no UseCorpCfg
// line may appear.
TEST_F(NetConnTest, FallsBackFromTheUrlsDestinationToTheInternet) {
  SetProfileString(platform::kConnMgrUrlMapKey, "news.example.com", "WAP");
  SetProfileDword(Dest("WAP"), platform::kConnMgrConnect, 0);
  SetProfileString(Dest("Internet"), platform::kConnMgrProxy, "10.0.0.172:80");

  ASSERT_EQ(Connect(), ConnectOutcome::kConnected);
  EXPECT_TRUE(connection_);
  EXPECT_EQ(proxy_, "10.0.0.172:80");
  EXPECT_TRUE(Logged("TRACE|Poll Connection result:-1 ,proxy = ,error code:0."));
  EXPECT_TRUE(Logged("TRACE|Poll Connection UseNetCfg result:0 ,proxy = 10.0.0.172:80,error code:0."));
  EXPECT_EQ(CountContaining("UseCorpCfg"), 0u);
  ReleaseConnection(&connection_);
  EXPECT_FALSE(connection_);
}

// No URL mapping is set, so the first attempt goes to the Internet destination too. Refusing that
// one destination therefore fails both the first and the second attempt and leaves only the work
// network.
TEST_F(NetConnTest, WorkNetworkIsTheLastResort) {
  SetProfileDword(Dest("Internet"), platform::kConnMgrConnect, 0);
  ASSERT_EQ(Connect(NetCaller::kCollect), ConnectOutcome::kConnected);
  EXPECT_TRUE(proxy_.empty());  // no proxy: the transfer goes direct
  EXPECT_TRUE(Logged("TRACE|Collect Connection result:-1 ,proxy = ,error code:0."));
  EXPECT_TRUE(Logged("TRACE|Collect Connection UseNetCfg result:-1 ,proxy = ,error code:0."));
  EXPECT_TRUE(Logged("TRACE|Collect Connection UseCorpCfg result:0 ,proxy = ,error code:0."));
}

// The two destinations fail with different codes to show which one is reported. The closing error
// line and the usage statistics both carry 1232, from the last attempt, and not the earlier 1231.
TEST_F(NetConnTest, AllAttemptsFailing) {
  SetProfileDword(Dest("Internet"), platform::kConnMgrError, 1231);
  SetProfileDword(Dest("Work"), platform::kConnMgrError, 1232);
  EXPECT_EQ(Connect(), ConnectOutcome::kConnectFailed);
  EXPECT_FALSE(connection_);
  EXPECT_TRUE(Logged("TRACE|Poll Connection result:-1 ,proxy = ,error code:1231."));
  EXPECT_TRUE(Logged("TRACE|Poll Connection UseCorpCfg result:-1 ,proxy = ,error code:1232."));
  EXPECT_TRUE(Logged("ERROR|Poll Connection error and return. result:-1 ,error code:1232."));
  EXPECT_NE(UsageErrors().find("\t3\tConn to network errCode=1232\n"), std::string::npos);
}

TEST_F(NetConnTest, OnNetworkManagerTheLinesAreTheSame) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // From here on the connection manager is answered by NetworkManager on the private bus instead
  // of by the profile. The expected log lines keep the same form.
  ASSERT_EQ(platform::SetPortBackend(platform::Port::kConnMgr, platform::Backend::kSystem), 0);
  // Level 0 turns on trace mode, which the check for the connection listing below depends on.
  EXPECT_EQ(settings::SetLogLevel(0), 0);

  // NetworkManager not running: the connection manager is not ready.
  EXPECT_EQ(Connect(), ConnectOutcome::kConnMgrNotReady);
  EXPECT_TRUE(Logged("ERROR|Connection Mgr is not ready , Result = -1."));

  // Running but offline: every attempt ends without the connected status.
  ASSERT_TRUE(bus.StartTemplate("networkmanager", "org.freedesktop.NetworkManager"));
  ASSERT_TRUE(bus.Call("org.freedesktop.NetworkManager", "/org/freedesktop", "org.freedesktop.DBus.Mock",
                       "SetGlobalConnectionState", g_variant_new("(u)", 20u)));
  std::filesystem::remove(host(Logger::kLogPath));
  EXPECT_EQ(Connect(), ConnectOutcome::kConnectFailed);
  EXPECT_TRUE(Logged("TRACE|Poll Connection UseCorpCfg result:-1 ,proxy = ,error code:0."));
  EXPECT_TRUE(Logged("TRACE|TRACE MODE,Enum current connections succeed, count = 0"));

  // Online behind the machine's proxy.
  ASSERT_TRUE(bus.Call("org.freedesktop.NetworkManager", "/org/freedesktop", "org.freedesktop.DBus.Mock",
                       "SetGlobalConnectionState", g_variant_new("(u)", 70u)));
  ::setenv("http_proxy", "http://10.0.0.172:80/", 1);
  std::filesystem::remove(host(Logger::kLogPath));
  // The proxy variable belongs to the whole process, so it is set just before this call and
  // removed right after it, to keep it out of later tests.
  EXPECT_EQ(Connect(), ConnectOutcome::kConnected);
  ::unsetenv("http_proxy");
  // The scheme and the trailing slash of http_proxy are dropped, leaving the host:port form that a
  // profile proxy has.
  EXPECT_EQ(proxy_, "10.0.0.172:80");
  EXPECT_TRUE(Logged("TRACE|Poll Connection result:0 ,proxy = 10.0.0.172:80,error code:0."));
  ReleaseConnection(&connection_);
}

TEST_F(NetConnTest, RasListingOnlyInTraceMode) {
  struct Case {
    uint32_t logLevel;
    const char* ras;  // RasEntries, "fail", or null for none
    const char* line;
  } cases[] = {
      {0, nullptr, "TRACE|TRACE MODE,Enum current connections succeed, count = 0"},
      {0, "GPRS;CMWAP", "TRACE|TRACE MODE,Enum current connections: count = 2,Entrys = GPRS;CMWAP;"},
      {0, "fail", "TRACE|TRACE MODE,Enum current connections failed"},
      {1, "GPRS", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "LogLevel " << c.logLevel << " ras " << (c.ras ? c.ras : "none"));
    std::filesystem::remove(host(Logger::kLogPath));
    EXPECT_EQ(settings::SetLogLevel(c.logLevel), 0);
    // The word "fail" is a marker for this table, not an entry name: it sets the failure switch
    // and leaves the entry list empty. Both values are written on every pass, because a case would
    // otherwise inherit them from the one before.
    const bool fail = c.ras && std::string(c.ras) == "fail";
    SetProfileDword(platform::kConnMgrKey, platform::kConnMgrRasEnumFails, fail ? 1 : 0);
    SetProfileString(platform::kConnMgrKey, platform::kConnMgrRasEntries, c.ras && !fail ? c.ras : "");
    ASSERT_EQ(Connect(), ConnectOutcome::kConnected);
    // At log level 1 the listing must be missing although an entry exists. In trace mode exactly
    // one line appears, even when the enumeration fails or finds nothing, and each listed entry is
    // followed by a semicolon.
    EXPECT_EQ(CountContaining("TRACE MODE"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    ReleaseConnection(&connection_);
  }
}

TEST_F(NetConnTest, ErrorCodeStartsAtZeroOnEveryAttempt) {
  // Starting at 99 shows that a successful attempt also writes the error code, rather than leaving
  // the caller's old value.
  uint32_t error = 99;
  std::string proxy;
  ASSERT_EQ(UseNetCfg(&connection_, &proxy, &error, 1000ms), 0);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(connection_);

  SetProfileDword(Dest("Internet"), platform::kConnMgrError, 1231);
  EXPECT_EQ(EstablishConnectionForUrl(&connection_, kCheckUrl, &proxy, &error, 1000ms), -1);
  EXPECT_EQ(error, 1231u);
  // The handle was filled by the successful call above, so a failed attempt must also empty it.
  EXPECT_FALSE(connection_);

  SetProfileDword(Dest("Work"), platform::kConnMgrConnect, 0);
  // The code still holds 1231 from the attempt before. A refusal returns -1 but has no error code
  // of its own, so 0 here shows that the old one was cleared.
  EXPECT_EQ(UseCorpCfg(&connection_, &proxy, &error, 1000ms), -1);
  EXPECT_EQ(error, 0u);  // refused, not a failing call
}

}  // namespace
}  // namespace orvi
