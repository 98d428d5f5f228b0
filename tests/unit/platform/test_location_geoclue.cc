// The GPS driver on GeoClue (a small mock of GeoClue on a private bus).
#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/kernel.h"
#include "platform/lasterror.h"
#include "platform/phone.h"
#include "tests/support/devicetest.h"
#include "tests/support/privatebus.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr char kGeoclue[] = "org.freedesktop.GeoClue2";
const std::string kTemplate = orvi::test::SourcePath("tests/support/geoclue.py");

class GeoclueTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(SetPortBackend(Port::kLocation, Backend::kSystem), 0);
    ASSERT_TRUE(bus_.ok());
  }
  void SetLocation(double latitude, double longitude) {
    ASSERT_TRUE(bus_.Call(kGeoclue, "/org/freedesktop/GeoClue2/Manager", "org.freedesktop.DBus.Mock", "SetLocation",
                          g_variant_new("(dd)", latitude, longitude)));
  }
  static uint32_t Query(GpsDevice& gps, GpsPosition* position) {
    *position = GpsPosition{};
    return gps.GetPosition(position, 3000, 0);
  }

  orvi::test::PrivateBus bus_;
};

TEST_F(GeoclueTest, PositionsArriveThroughTheNewLocationEvent) {
  auto event = Event::CreateUnnamed(true, false);
  // No GeoClue: no GPS driver.
  EXPECT_FALSE(GpsDevice::Open(event.get(), nullptr, {}, 0));

  ASSERT_TRUE(bus_.StartTemplate(kTemplate, kGeoclue));
  auto gps = GpsDevice::Open(event.get(), nullptr, {}, 0);
  ASSERT_TRUE(gps) << GetLastError();
  GpsPosition position;
  ASSERT_EQ(Query(*gps, &position), 0u);
  EXPECT_EQ(position.dwValidFields, 0u);  // no fix yet
  EXPECT_EQ(event->Wait(0ms), kWaitTimeout);

  SetLocation(39.916527, 116.397128);
  ASSERT_EQ(event->Wait(5000ms), kWaitObject0);
  ASSERT_EQ(Query(*gps, &position), 0u);
  EXPECT_EQ(position.dwValidFields, GPS_VALID_LATITUDE | GPS_VALID_LONGITUDE);
  EXPECT_DOUBLE_EQ(position.dblLatitude, 39.916527);
  EXPECT_DOUBLE_EQ(position.dblLongitude, 116.397128);

  // A position off the globe is not believed; the last good one stays.
  event->Reset();
  SetLocation(95.0, 116.397128);
  EXPECT_EQ(event->Wait(300ms), kWaitTimeout);
  ASSERT_EQ(Query(*gps, &position), 0u);
  EXPECT_DOUBLE_EQ(position.dblLatitude, 39.916527);

  // A fix GeoClue already has is announced as soon as the client starts.
  SetLocation(31.230416, 121.473701);
  gps.reset();
  event->Reset();
  gps = GpsDevice::Open(event.get(), nullptr, {}, 0);
  ASSERT_TRUE(gps);
  EXPECT_EQ(event->Wait(5000ms), kWaitObject0);
}

}  // namespace
}  // namespace platform
