// orvi-services shows the tray's bubbles as desktop notifications: against a mock notification
// daemon on a private session bus, a bubble appears with its actions, an invoked action reaches
// the sink window, and removing the bubble closes it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/coordination.h"
#include "platform/window.h"
#include "service/host/sinkwindow.h"
#include "service/notify/bubbles.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";  // the system's, which has python3-dbusmock

class PresenterTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    bus_ = std::make_unique<test::Program>("/usr/bin/dbus-daemon",
                                           std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(test::WaitUntil([&] { return bus_->Stdout().find('\n') != std::string::npos; })) << bus_->Stderr();
    std::string address = bus_->Stdout().substr(0, bus_->Stdout().find('\n'));
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) oldAddress_ = old;
    hadAddress_ = old != nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    daemon_ = std::make_unique<test::Program>(
        kPython, std::vector<std::string>{"-m", "dbusmock", "--template", "notification_daemon"});
    ASSERT_TRUE(test::WaitUntil([&] { return MockCall("GetCalls", {}, nullptr); }, 10000ms)) << daemon_->Stderr();
  }
  void TearDown() override {
    services_.reset();
    daemon_.reset();
    bus_.reset();
    if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    DeviceTest::TearDown();
  }

  // A method of the mock's control interface through gdbus; its printed reply in *out.
  bool MockCall(const std::string& method, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{"gdbus",         "call",        "--session",
                                  "--dest",        "org.freedesktop.Notifications",
                                  "--object-path", "/org/freedesktop/Notifications",
                                  "--method",      "org.freedesktop.DBus.Mock." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    int rc = test::RunCommand(argv, &text);
    if (out) *out = text;
    return rc == 0;
  }
  std::string Calls() {
    std::string out;
    MockCall("GetCalls", {}, &out);
    return out;
  }

  std::unique_ptr<test::Program> bus_, daemon_, services_;
  std::string oldAddress_;
  bool hadAddress_ = false;
};

TEST_F(PresenterTest, BubbleBecomesADesktopNotificationWhoseActionsTapItsSoftKeys) {
  std::vector<platform::Message> seen;
  auto sink = platform::Window::Create(kSinkWindowClass, [&](platform::Window&, const platform::Message& m) -> int64_t {
    seen.push_back(m);
    return 0;
  });
  ASSERT_TRUE(sink);
  services_ = std::make_unique<test::Program>("orvi-services", std::vector<std::string>{"--root", root()});
  ASSERT_TRUE(test::WaitUntil([&] { return services_->Stderr().find("no services registered") != std::string::npos; }));

  ShowNewsBubble(42, "早报", "今日<b>要闻</b> &amp; 天气");
  ASSERT_TRUE(test::WaitUntil([&] { return Calls().find("'Notify'") != std::string::npos; })) << services_->Stderr();
  std::string calls = Calls();
  EXPECT_NE(calls.find("'早报'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'今日要闻 & 天气'"), std::string::npos) << calls;
  // A click on the notification itself is its first soft key.
  EXPECT_NE(calls.find("['default', '查看', '1125', '查看', '1148', '取消']"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'desktop-entry': <'org.orvi.News'>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("60000"), std::string::npos) << calls;

  // The mock numbers its notifications from 1. An action that is no soft key of the bubble
  // taps nothing; the last one tells when the others have been handled.
  struct Case {
    const char* action;
    uint32_t command;  // 0: none
  } cases[] = {{"1125", 1125}, {"default", 1125}, {"1147", 0}, {"1148", 1148}};
  for (const Case& c : cases)
    ASSERT_TRUE(MockCall("EmitSignal", {"org.freedesktop.Notifications", "ActionInvoked", "us",
                                        std::string("[<uint32 1>, <'") + c.action + "'>]"},
                         nullptr));
  ASSERT_TRUE(test::WaitUntil([&] {
    sink->DispatchPending();
    return !seen.empty() && seen.back().wParam == 1148u;
  }));
  std::vector<uint32_t> commands;
  for (const platform::Message& m : seen) {
    EXPECT_EQ(m.msg, platform::kWmCommand);
    EXPECT_EQ(m.lParam, 42);
    commands.push_back(static_cast<uint32_t>(m.wParam));
  }
  EXPECT_EQ(commands, (std::vector<uint32_t>{1125, 1125, 1148}));

  RemoveBubble(42);
  ASSERT_TRUE(test::WaitUntil([&] { return Calls().find("'CloseNotification', [<1>]") != std::string::npos; }))
      << Calls();
  sink->DispatchPending();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(services_->Stop(), 0) << services_->Stderr();
}

// The desktop keeps a bubble for as long as the tray does, whatever the host does meanwhile.
TEST_F(PresenterTest, HostStartedAgainShowsWhatTheTrayHoldsOnceAndClosesWhatLeftIt) {
  auto start = [&] {
    services_ = std::make_unique<test::Program>("orvi-services", std::vector<std::string>{"--root", root()});
    ASSERT_TRUE(
        test::WaitUntil([&] { return services_->Stderr().find("no services registered") != std::string::npos; }));
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  start();
  ShowNewsBubble(42, "早报", "要闻");
  ShowNewsBubble(43, "晚报", "要闻");
  ASSERT_TRUE(test::WaitUntil([&] { return count(Calls(), "'Notify'") == 2; })) << Calls();
  EXPECT_EQ(services_->Stop(), 0) << services_->Stderr();
  // A host that stops withdraws nothing.
  EXPECT_EQ(Calls().find("CloseNotification"), std::string::npos) << Calls();

  RemoveBubble(43);  // tapped away on the phone while no host ran
  // Past its minute of pop-up, 42 only sits in the tray now.
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "time", "shift", "120"}), 0);
  start();
  // 42 again in its own place (the mock's notification 1), quietly, 43 closed: nothing shown twice.
  ASSERT_TRUE(test::WaitUntil([&] { return Calls().find("'CloseNotification', [<2>]") != std::string::npos; }))
      << Calls();
  ASSERT_TRUE(test::WaitUntil([&] { return count(Calls(), "'Notify'") == 3; })) << Calls();
  std::string calls = Calls();
  const size_t again = calls.find("'Notify', [<'Orvi News'>, <uint32 1>, ");
  ASSERT_NE(again, std::string::npos) << calls;
  EXPECT_NE(calls.find("'urgency': <byte 0x00>", again), std::string::npos) << calls;
  EXPECT_NE(calls.find("<-1>", again), std::string::npos) << "the desktop keeps it as long as it keeps its own:\n"
                                                          << calls;
  EXPECT_EQ(count(calls, "<uint32 0>"), 2u) << "only the first two are new:\n" << calls;
  EXPECT_EQ(services_->Stop(), 0) << services_->Stderr();

  // Another daemon knows none of the numbers: everything the tray holds is new to it.
  daemon_.reset();
  daemon_ = std::make_unique<test::Program>(
      kPython, std::vector<std::string>{"-m", "dbusmock", "--template", "notification_daemon"});
  ASSERT_TRUE(test::WaitUntil([&] { return MockCall("GetCalls", {}, nullptr); }, 10000ms)) << daemon_->Stderr();
  start();
  ASSERT_TRUE(test::WaitUntil([&] { return count(Calls(), "'Notify'") == 1; })) << Calls();
  calls = Calls();
  EXPECT_NE(calls.find("'Notify', [<'Orvi News'>, <uint32 0>, "), std::string::npos) << calls;
  EXPECT_EQ(calls.find("CloseNotification"), std::string::npos) << calls;
}

class PresenterWithoutBusTest : public test::DeviceTest {};

TEST_F(PresenterWithoutBusTest, SaysSoOnceAndRunsOn) {
  test::Program services("/usr/bin/env", {"-u", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=/nonexistent",
                                          test::BuildBinary("orvi-services"), "--root", root()});
  ASSERT_TRUE(test::WaitUntil([&] { return services.Stderr().find("no services registered") != std::string::npos; }));
  EXPECT_EQ(services.Stop(), 0);
  std::string err = services.Stderr();
  size_t first = err.find("no session bus");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("no session bus", first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace orvi
