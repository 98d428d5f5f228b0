// The phone on oFono (python3-dbusmock's template on a private bus): the modem's identity and
// serving cell, and its signal strength kept in "Signal Strength Raw" as the radio layer does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/backend.h"
#include "platform/phone.h"
#include "platform/registry.h"
#include "platform/systemsources.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr char kOfono[] = "org.ofono";

// Runs each test against a mock oFono on its own bus. The phone port is switched to the system
// backend before the mock starts, and a failed assertion here keeps the test body from running.
class OfonoTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(SetPortBackend(Port::kPhone, Backend::kSystem), 0);
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(bus_.StartTemplate("ofono", kOfono));
  }
  // Takes a freshly made, floating GVariant, which g_variant_new consumes. A failed assertion only
  // leaves this helper, so the calling test carries on.
  void SetNetReg(const char* name, GVariant* value) {
    ASSERT_TRUE(bus_.Call(kOfono, "/ril_0", "org.ofono.NetworkRegistration", "SetProperty",
                          g_variant_new("(sv)", name, value)));
  }
  // Gives -1 when the key or the value is missing; the 64-bit result keeps that apart from every
  // stored 32-bit number.
  static int64_t Signal() {
    RegKey key;
    uint32_t value = 0;
    if (RegKey::Open(RootKey::kLocalMachine, kPhoneStateKey, &key) != 0 ||
        key.QueryDword(kPhoneSignalStrength, &value) != 0) {
      return -1;
    }
    return value;
  }
  // Polls, because the value is written some time after the modem's property changes.
  static bool SignalBecomes(int64_t value) {
    return orvi::test::WaitUntil([&] { return Signal() == value; });
  }

  orvi::test::PrivateBus bus_;
};

// Shared by OnResult and the waiting test, with got and info guarded by lock. Nothing resets got,
// so it marks the first result only.
struct CellAnswer {
  std::mutex lock;
  std::condition_variable arrived;
  bool got = false;
  RilCellTowerInfo info;
} answer;

// A null or too short result still sets got: the waiter wakes at once and fails on the cell values
// instead of timing out.
void OnResult(uint32_t, int32_t, const void* data, uint32_t size, uint32_t) {
  std::lock_guard lock(answer.lock);
  if (data && size >= sizeof(RilCellTowerInfo)) answer.info = *static_cast<const RilCellTowerInfo*>(data);
  answer.got = true;
  answer.arrived.notify_all();
}
void OnNotify(uint32_t, const void*, uint32_t, uint32_t) {}

TEST_F(OfonoTest, TheLineAndTheRadioAnswerFromTheModem) {
  int32_t rc = -1;
  auto app = TapiApp::Initialize("TAPI", LINEINITIALIZEEXOPTION_USEEVENT, 0x20000, &rc);
  ASSERT_TRUE(app);
  std::unique_ptr<TapiLine> line;
  ASSERT_EQ(app->Open(0, 0x20000, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_DATAMODEM, &line), 0);
  LineGeneralInfo info;
  ASSERT_EQ(line->GetGeneralInfo(&info), 0);
  // The template's first modem.
  EXPECT_EQ(info.serialNumber, "12345678-1234-1234-1234-000000000000");
  EXPECT_EQ(info.subscriberNumber, "310150000000000");
  EXPECT_EQ(info.model, "Mock Modem");

  auto ril = RadioLibrary::Load("ril.dll");
  ASSERT_TRUE(ril);
  auto init = reinterpret_cast<RilInitializeFn>(ril->GetProcAddress("RIL_Initialize"));
  auto query = reinterpret_cast<RilGetCellTowerInfoFn>(ril->GetProcAddress("RIL_GetCellTowerInfo"));
  HRIL handle = 0;
  ASSERT_EQ(init(1, &OnResult, &OnNotify, 0, 0, &handle), 0);
  // A positive return only means the request was taken; the cell data comes later through
  // OnResult.
  ASSERT_GT(query(handle), 0);
  {
    std::unique_lock lock(answer.lock);
    // The predicate also covers a result that arrived before this wait began.
    ASSERT_TRUE(answer.arrived.wait_for(lock, 5s, [] { return answer.got; }));
    EXPECT_EQ(answer.info.dwCellID, 10203u);
    EXPECT_EQ(answer.info.dwLocationAreaCode, 987u);
    EXPECT_EQ(answer.info.dwMobileCountryCode, 777u);
    EXPECT_EQ(answer.info.dwMobileNetworkCode, 11u);
  }
  // A model text no modem would give is not believed.
  ASSERT_TRUE(bus_.Call(kOfono, "/ril_0", "org.ofono.Modem", "SetProperty",
                        g_variant_new("(sv)", "Model", g_variant_new_string(std::string(200, 'M').c_str()))));
  // The line opened earlier sees the changed property, and rejecting the model empties that field
  // alone.
  ASSERT_EQ(line->GetGeneralInfo(&info), 0);
  EXPECT_EQ(info.model, "");
  EXPECT_EQ(info.serialNumber, "12345678-1234-1234-1234-000000000000");

  // Off the network there is no serving cell; without oFono no line.
  SetNetReg("Status", g_variant_new_string("unregistered"));
  // The refusal is in the return value, so there is no callback to wait for.
  EXPECT_LT(query(handle), 0);
  bus_.StopTemplate("ofono");
  EXPECT_NE(line->GetGeneralInfo(&info), 0);
}

TEST_F(OfonoTest, SignalStrengthFollowsTheModem) {
  SystemSources sources;
  ASSERT_TRUE(sources.Start());
  // No strength has been set yet, so this comes from the modem's state at start.
  EXPECT_TRUE(SignalBecomes(80)) << Signal();
  SetNetReg("Strength", g_variant_new_byte(35));
  EXPECT_TRUE(SignalBecomes(35)) << Signal();
  // The modem's strength is still 35; the status alone brings the stored value to 0.
  SetNetReg("Status", g_variant_new_string("searching"));
  EXPECT_TRUE(SignalBecomes(0)) << Signal();
  // Roaming counts as being on the network, so 35 returns without a new Strength.
  SetNetReg("Status", g_variant_new_string("roaming"));
  EXPECT_TRUE(SignalBecomes(35)) << Signal();
  bus_.StopTemplate("ofono");
  // Losing oFono stores 0; a removed value would read as -1.
  EXPECT_TRUE(SignalBecomes(0)) << Signal();
}

}  // namespace
}  // namespace platform
