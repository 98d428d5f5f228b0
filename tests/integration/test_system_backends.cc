// The service host on the system backends: the backend verb, a wake from sleep reported by logind
// reaching the service, and the system bus going away under the running host.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "common/logger.h"
#include "common/settings.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

// Judges the orvi-device and orvi-services programs from outside, by exit status, printed text,
// standard error and the log under the test's root. Backends are chosen per port through the
// command verb. The host test makes its settings first, starts the host on a private bus, then
// sends it a logind signal and finally stops the bus under it.
class SystemBackendsTest : public test::DeviceTest {
 protected:
  std::string Log() const { return test::ReadHostFile(host(Logger::kLogPath)); }
  bool WaitLog(const std::string& text, std::chrono::milliseconds bound = 10000ms) const {
    return test::WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound);
  }
  int Device(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::vector<std::string> argv{test::BuildBinary("orvi-device")};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunCommand(argv, out);
  }
};

TEST_F(SystemBackendsTest, BackendVerbChoosesPerPort) {
  std::string out;
  ASSERT_EQ(Device({"backend"}, &out), 0);
  EXPECT_EQ(out, "connmgr: simulated\npower: simulated\nphone: simulated\nlocation: simulated\n");
  ASSERT_EQ(Device({"backend", "power", "system"}), 0);
  ASSERT_EQ(Device({"backend"}, &out), 0);
  EXPECT_EQ(out, "connmgr: simulated\npower: system\nphone: simulated\nlocation: simulated\n");
  // Refused with status 2 are a port without a backend, an unknown port, an unknown backend and a
  // surplus word. The first element spells out its type so that the bare brace lists after it can
  // be deduced.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"backend", "power"}, {"backend", "radio", "system"}, {"backend", "power", "real"},
        {"backend", "power", "system", "now"}}) {
    EXPECT_EQ(Device(bad), 2) << bad.size();
  }
}

TEST_F(SystemBackendsTest, LogindResumeReachesTheServiceAndALostBusIsNoHang) {
  // Declared before the host, so an assertion that returns early still destroys the host first and
  // the bus after it.
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.StartTemplate("logind", "org.freedesktop.login1"));
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  ASSERT_EQ(Device({"service", "add", "OrviNews", "ORV", test::ServiceLibrary()}), 0);
  ASSERT_EQ(Device({"backend", "power", "system"}), 0);
  ASSERT_EQ(Device({"backend", "connmgr", "system"}), 0);

  test::Program services("orvi-services", {"--root", root()});
  // D-Bus keeps no signal for later subscribers, so the test waits for the service's power line
  // before it emits one.
  ASSERT_TRUE(WaitLog("ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1")) << services.Stderr() << Log();
  // logind sends PrepareForSleep with true before sleep and false after waking, so false is the
  // resume.
  ASSERT_TRUE(bus.EmitSignal("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "PrepareForSleep", "b", g_variant_new_parsed("[<false>]")));
  EXPECT_TRUE(WaitLog("ServiceThreadProc Power event resume  first run has not executed,skip")) << Log();

  bus.StopBus();
  EXPECT_TRUE(test::WaitUntil([&] { return services.Stderr().find("system bus went away") != std::string::npos; }))
      << services.Stderr();
  EXPECT_EQ(services.Stop(SIGTERM), 0) << services.Stderr();
  const std::string said = services.Stderr();
  // The wait above has already found the phrase; equal first and last positions mean the loss was
  // reported once.
  EXPECT_EQ(said.find("system bus"), said.rfind("system bus")) << said;
  EXPECT_NE(said.find("stopped on SIGTERM"), std::string::npos) << said;
}

}  // namespace
}  // namespace orvi
