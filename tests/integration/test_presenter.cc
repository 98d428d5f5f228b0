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
  EXPECT_NE(calls.find("['1125', '查看', '1148', '取消']"), std::string::npos) << calls;
  EXPECT_NE(calls.find("60000"), std::string::npos) << calls;

  // The mock numbers its notifications from 1.
  ASSERT_TRUE(MockCall("EmitSignal", {"org.freedesktop.Notifications", "ActionInvoked", "us", "[<uint32 1>, <'1125'>]"},
                       nullptr));
  ASSERT_TRUE(test::WaitUntil([&] {
    sink->DispatchPending();
    return !seen.empty();
  }));
  EXPECT_EQ(seen[0].msg, platform::kWmCommand);
  EXPECT_EQ(seen[0].wParam, 1125u);
  EXPECT_EQ(seen[0].lParam, 42);
  // An action that is no soft key of the bubble taps nothing.
  ASSERT_TRUE(MockCall("EmitSignal", {"org.freedesktop.Notifications", "ActionInvoked", "us", "[<uint32 1>, <'1147'>]"},
                       nullptr));

  RemoveBubble(42);
  ASSERT_TRUE(test::WaitUntil([&] { return Calls().find("'CloseNotification', [<1>]") != std::string::npos; }))
      << Calls();
  sink->DispatchPending();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(services_->Stop(), 0) << services_->Stderr();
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
