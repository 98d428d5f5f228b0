// Power on systemd-logind (python3-dbusmock's template on a private bus): the keep-awake state as
// an inhibitor lock, and the wake from sleep as a resume notification.
#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/kernel.h"
#include "platform/power.h"
#include "platform/systemsources.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";

class LogindTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(bus_.StartTemplate("logind", kLogind));
  }
  // (what, who, why, mode) of every lock logind holds.
  std::vector<std::string> Inhibitors() {
    std::vector<std::string> out;
    bus::Variant reply = bus_.Call(kLogind, kLogindPath, "org.freedesktop.login1.Manager", "ListInhibitors",
                                   nullptr, "(a(ssssuu))");
    if (!reply) return {"no answer"};
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, nullptr, nullptr))
      out.push_back(std::string(what) + "|" + who + "|" + mode);
    g_variant_iter_free(iter);
    return out;
  }
  bool PrepareForSleep(bool starting) {
    return bus_.EmitSignal(kLogind, kLogindPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           g_variant_new_parsed("[<%b>]", starting));
  }

  orvi::test::PrivateBus bus_;
};

TEST_F(LogindTest, UnattendedModeHoldsOneInhibitorUntilReleased) {
  // The simulated backend stays off the machine's power manager.
  ASSERT_TRUE(PowerPolicyNotify(kPpnUnattendedMode, 1));
  EXPECT_TRUE(Inhibitors().empty());
  ASSERT_TRUE(PowerPolicyNotify(kPpnUnattendedMode, 0));

  ASSERT_EQ(SetPortBackend(Port::kPower, Backend::kSystem), 0);
  ASSERT_TRUE(PowerPolicyNotify(kPpnUnattendedMode, 1));
  ASSERT_TRUE(PowerPolicyNotify(kPpnUnattendedMode, 1));  // calls are not counted
  EXPECT_EQ(Inhibitors(), std::vector<std::string>{"sleep:idle|Orvi News|block"});
  EXPECT_TRUE(GetPowerState().unattended);

  ASSERT_TRUE(PowerPolicyNotify(kPpnUnattendedMode, 0));
  EXPECT_TRUE(orvi::test::WaitUntil([&] { return Inhibitors().empty(); })) << Inhibitors().size();
  EXPECT_FALSE(GetPowerState().unattended);
  ASSERT_TRUE(PowerPolicyNotify(kPpnUnattendedMode, 0));  // releasing what is not held is fine

  // Without logind the device is not kept awake, and the caller hears it.
  bus_.StopTemplate("logind");
  EXPECT_FALSE(PowerPolicyNotify(kPpnUnattendedMode, 1));
  EXPECT_TRUE(GetPowerState().unattended);
}

TEST_F(LogindTest, WakeFromSleepIsAResume) {
  ASSERT_EQ(SetPortBackend(Port::kPower, Backend::kSystem), 0);
  EXPECT_TRUE(SystemSources::ResumeFromLogind());
  auto queue = MessageQueue::Create("Test.Power.Queue", 4, 536);
  ASSERT_TRUE(queue);
  auto registration = PowerNotifications::Request("Test.Power.Queue", kPbtResume);
  ASSERT_TRUE(registration);
  SystemSources sources;
  ASSERT_TRUE(sources.Start());

  uint8_t buffer[536];
  uint32_t size = 0;
  ASSERT_TRUE(PrepareForSleep(true));  // going to sleep is not a resume
  EXPECT_FALSE(queue->Read(buffer, sizeof buffer, &size, 300ms));
  ASSERT_TRUE(PrepareForSleep(false));
  ASSERT_TRUE(queue->Read(buffer, sizeof buffer, &size, 5000ms));
  PowerBroadcast broadcast;
  ASSERT_TRUE(ParsePowerBroadcast(buffer, size, &broadcast));
  EXPECT_EQ(broadcast.message, kPbtResume);
}

}  // namespace
}  // namespace platform
