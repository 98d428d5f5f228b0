/*
 * Checks what an application learns about the phone it runs on: line identity, device id, system
 * version, screen size, serving cell and position. Most tests write values into the device profile
 * and read them back through the platform calls, then switch a feature off or pass bad arguments
 * to see the refusal. The radio is the asynchronous case: a query returns only a command number,
 * and the result comes later through a callback on another thread. That callback records into a
 * shared structure reached through a global pointer, which has to be set before the first query
 * and stay valid until the answers are in.
 */
#include "platform/phone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/devfs.h"
#include "platform/registry.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using orvi::test::SetProfileDword;
using orvi::test::SetProfileString;

class PhoneTest : public orvi::test::DeviceTest {
 protected:
  // Returns the raw id bytes for the given application data, or an empty string on failure, so
  // callers detect an error by comparing the size with kDeviceIdLength.
  static std::string DeviceId(const std::string& appData) {
    uint8_t id[kDeviceIdLength] = {};
    uint32_t size = sizeof id;
    if (GetDeviceUniqueID(appData.data(), static_cast<uint32_t>(appData.size()), kDeviceIdVersion1, id,
                          &size) != 0) {
      return {};
    }
    return std::string(reinterpret_cast<const char*>(id), size);
  }
};

TEST_F(PhoneTest, CellularLineReportsTheProfileIdentity) {
  SetProfileString(kPhoneKey, kPhoneImei, "352099001761481");
  SetProfileString(kPhoneKey, kPhoneImsi, "460001234567890");
  SetProfileString(kPhoneKey, kPhoneModel, "HTC Touch");
  int32_t rc = -1;
  auto app = TapiApp::Initialize("TAPI", LINEINITIALIZEEXOPTION_USEEVENT, 0x20000, &rc);
  ASSERT_TRUE(app);
  ASSERT_EQ(rc, 0);
  ASSERT_GE(app->numDevices(), 1u);
  uint32_t version = 0;
  // The high word is the major version: a range of only 3.0 is refused, and a range of only 2.0
  // succeeds and fills the version that the later calls pass on.
  EXPECT_NE(app->NegotiateApiVersion(0, 0x30000, 0x30000, &version), 0);
  ASSERT_EQ(app->NegotiateApiVersion(0, 0x20000, 0x20000, &version), 0);
  LineDevCaps caps;
  ASSERT_EQ(app->GetDevCaps(0, version, &caps), 0);
  EXPECT_EQ(caps.lineName, "Cellular Line");
  std::unique_ptr<TapiLine> line;
  ASSERT_EQ(app->Open(0, version, LINECALLPRIVILEGE_OWNER, 0x14, &line), 0);
  uint32_t ext = 0;
  ASSERT_EQ(line->NegotiateExtVersion(version, 0x10000, 0x10000, &ext), 0);
  LineGeneralInfo info;
  ASSERT_EQ(line->GetGeneralInfo(&info), 0);
  EXPECT_EQ(info.serialNumber, "352099001761481");
  EXPECT_EQ(info.subscriberNumber, "460001234567890");
  EXPECT_EQ(info.model, "HTC Touch");

  // With telephony switched off in the profile, Initialize returns null and puts a negative code
  // in rc.
  SetProfileDword(kPhoneKey, kPhoneTapi, 0);
  EXPECT_FALSE(TapiApp::Initialize("TAPI", LINEINITIALIZEEXOPTION_USEEVENT, 0x20000, &rc));
  EXPECT_LT(rc, 0);
}

TEST_F(PhoneTest, DeviceUniqueIdIsStablePerDeviceAndKeyedByTheApplication) {
  const std::string first = DeviceId("OrviNewsApp");
  ASSERT_EQ(first.size(), kDeviceIdLength);
  EXPECT_NE(DeviceId("SomeOtherApp"), first);

  // Another process on the same device (a restart) sees the same id.
  const std::string out = host("\\id.bin");
  // The child's exit status only says whether the id had the full length, so the bytes themselves
  // travel through a file that the parent compares with its own id.
  orvi::test::ChildProcess child([&] {
    std::string id = DeviceId("OrviNewsApp");
    orvi::test::WriteHostFile(out, id);
    return id.size() == kDeviceIdLength ? 0 : 1;
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(orvi::test::ReadHostFile(out), first);

  // The secret behind it is private to the device's owner.
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/.platform/" + kDeviceSecretFile).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PhoneTest, DeviceUniqueIdRejectsBadArguments) {
  uint8_t id[kDeviceIdLength];
  uint32_t size = sizeof id;
  // Each call spoils one argument: five bytes of application data are too few, version 2 is not
  // accepted, and a buffer size of 10 is too small.
  EXPECT_LT(GetDeviceUniqueID("short", 5, kDeviceIdVersion1, id, &size), 0);
  EXPECT_LT(GetDeviceUniqueID("OrviNewsApp", 11, 2, id, &size), 0);
  // The size goes both ways: it states the room in the buffer on entry and holds the required
  // length after the refusal.
  size = 10;
  EXPECT_LT(GetDeviceUniqueID("OrviNewsApp", 11, kDeviceIdVersion1, id, &size), 0);
  EXPECT_EQ(size, kDeviceIdLength);  // tells the size it needs
}

TEST_F(PhoneTest, VersionAndScreenFromTheProfile) {
  OsVersionInfo os;
  ASSERT_TRUE(GetVersionEx(&os));
  EXPECT_EQ(os.dwMajorVersion, 5u);
  EXPECT_EQ(os.dwMinorVersion, 2u);
  SetProfileDword(kOsKey, kOsBuild, 19000);
  SetProfileDword(kDisplayKey, kDisplayWidth, 240);
  SetProfileDword(kDisplayKey, kDisplayHeight, 320);
  // OsVersionInfo is a snapshot, so it has to be filled again to show the build number just
  // written.
  ASSERT_TRUE(GetVersionEx(&os));
  EXPECT_EQ(os.dwBuildNumber, 19000u);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 240);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 320);
}

// What the radio's result callback saw.
struct Answers {
  // Guards got, which the radio's thread appends to while the test thread waits and reads.
  std::mutex lock;
  std::condition_variable arrived;
  struct One {
    int32_t command;
    uint32_t cell;
    uint32_t area;
    std::thread::id thread;
  };
  std::vector<One> got;
};
// OnResult finds its record through this pointer without a null check, so it must be set for as
// long as a result can still arrive.
Answers* g_answers = nullptr;

// Cell and area stay 0 when a result carries no data or less than a whole RilCellTowerInfo. The
// thread id is kept so the test can tell that the call did not come from its own thread.
void OnResult(uint32_t, int32_t command, const void* data, uint32_t size, uint32_t) {
  std::lock_guard guard(g_answers->lock);
  Answers::One one{command, 0, 0, std::this_thread::get_id()};
  if (data && size >= sizeof(RilCellTowerInfo)) {
    one.cell = static_cast<const RilCellTowerInfo*>(data)->dwCellID;
    one.area = static_cast<const RilCellTowerInfo*>(data)->dwLocationAreaCode;
  }
  g_answers->got.push_back(one);
  g_answers->arrived.notify_all();
}
void OnNotify(uint32_t, const void*, uint32_t, uint32_t) {}

TEST_F(PhoneTest, RadioAnswersOnItsOwnThreadEvenAfterDeinitialize) {
  Answers answers;
  g_answers = &answers;
  SetProfileDword(kRadioKey, kRadioCellId, 12345);
  SetProfileDword(kRadioKey, kRadioAreaCode, 6789);
  // The delay holds the answers back, so that the deinitialize and the release of the library
  // below come before them.
  SetProfileDword(kRadioKey, kRadioAnswerDelay, 100);

  auto ril = RadioLibrary::Load("ril.dll");
  ASSERT_TRUE(ril);
  EXPECT_FALSE(ril->GetProcAddress("RIL_Dial"));
  auto init = reinterpret_cast<RilInitializeFn>(ril->GetProcAddress("RIL_Initialize"));
  auto query = reinterpret_cast<RilGetCellTowerInfoFn>(ril->GetProcAddress("RIL_GetCellTowerInfo"));
  auto deinit = reinterpret_cast<RilDeinitializeFn>(ril->GetProcAddress("RIL_Deinitialize"));
  ASSERT_TRUE(init && query && deinit);
  HRIL handle = 0;
  ASSERT_EQ(init(1, &OnResult, &OnNotify, 0x80FF0000, 0, &handle), 0);
  int32_t first = query(handle);
  int32_t second = query(handle);
  // A positive return is the command number that the callback later repeats, and two queries need
  // different ones for their answers to be told apart.
  ASSERT_GT(first, 0);
  ASSERT_NE(first, second);
  EXPECT_EQ(deinit(handle), 0);
  ril.reset();

  std::unique_lock lock(answers.lock);
  // The wait gives up the lock while it sleeps, which lets OnResult record, and the count is
  // tested again on each wakeup, so one answer alone does not end it. The lock is held again
  // afterwards for reading got.
  ASSERT_TRUE(answers.arrived.wait_for(lock, 5s, [&] { return answers.got.size() == 2; }));
  EXPECT_EQ(answers.got[0].command, first);
  EXPECT_EQ(answers.got[0].cell, 12345u);
  EXPECT_EQ(answers.got[0].area, 6789u);
  EXPECT_NE(answers.got[0].thread, std::this_thread::get_id());
  lock.unlock();

  // No serving cell: the query is refused; no radio layer: nothing loads.
  SetProfileDword(kRadioKey, kRadioPresent, 1);
  RegKey reg;
  ASSERT_EQ(RegKey::Open(RootKey::kLocalMachine, kRadioKey, &reg), 0);
  // Only the cell id is removed. The radio stays present, so the library still loads and
  // initializes, and it is the query that fails with a negative value in place of a command
  // number.
  ASSERT_EQ(reg.DeleteValue(kRadioCellId), 0);
  ril = RadioLibrary::Load("ril.dll");
  ASSERT_EQ(init(1, &OnResult, &OnNotify, 0x80FF0000, 0, &handle), 0);
  EXPECT_LT(query(handle), 0);
  deinit(handle);
  SetProfileDword(kRadioKey, kRadioPresent, 0);
  EXPECT_FALSE(RadioLibrary::Load("ril.dll"));
  g_answers = nullptr;
}

TEST_F(PhoneTest, GpsSignalsANewLocationOnlyWithAFix) {
  auto event = Event::CreateUnnamed(true, false);
  ASSERT_TRUE(event);
  {
    auto gps = GpsDevice::Open(event.get(), nullptr, {}, 0);
    ASSERT_TRUE(gps);
    // A zero timeout only polls the event: without coordinates in the profile, opening the device
    // leaves it unsignalled, and the position read below succeeds with no valid fields.
    EXPECT_EQ(event->Wait(0ms), kWaitTimeout);
    GpsPosition pos;
    ASSERT_EQ(gps->GetPosition(&pos, 3000, 0), 0u);
    EXPECT_EQ(pos.dwValidFields, 0u);
  }
  SetProfileString(kGpsKey, kGpsLatitude, "39.916527");
  SetProfileString(kGpsKey, kGpsLongitude, "116.397128");
  {
    auto gps = GpsDevice::Open(event.get(), nullptr, {}, 0);
    ASSERT_TRUE(gps);
    // With coordinates set before the open, the event is already signalled when Open returns, as
    // this poll does not wait.
    EXPECT_EQ(event->Wait(0ms), kWaitObject0);
    GpsPosition pos;
    ASSERT_EQ(gps->GetPosition(&pos, 3000, 0), 0u);
    EXPECT_EQ(pos.dwValidFields, GPS_VALID_LATITUDE | GPS_VALID_LONGITUDE);
    EXPECT_DOUBLE_EQ(pos.dblLatitude, 39.916527);
    EXPECT_DOUBLE_EQ(pos.dblLongitude, 116.397128);
    // The caller's dwSize is checked: the same device that has just answered refuses a structure
    // claiming 100 bytes.
    pos.dwSize = 100;
    EXPECT_NE(gps->GetPosition(&pos, 3000, 0), 0u);
  }
  // The coordinates are still in the profile, so it is the missing receiver alone that makes Open
  // return null.
  SetProfileDword(kGpsKey, kGpsPresent, 0);
  EXPECT_FALSE(GpsDevice::Open(event.get(), nullptr, {}, 0));
}

}  // namespace
}  // namespace platform
