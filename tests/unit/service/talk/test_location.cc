/*
 * Checks how a position is found, stored and handed to the identity: a GPS fix first, then the
 * radio's serving cell, then none. Each test writes device state into the test profile, calls the
 * location functions with a time bound, and compares the return value, the out parameters and the
 * stored settings. Two values come back in an order that depends on the source: longitude then
 * latitude for GPS, cell id then area code for a cell.
 */
#include "service/talk/location.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/phone.h"
#include "platform/registry.h"
#include "service/delivery/poll.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using test::SetProfileDword;
using test::SetProfileString;
using platform::RootKey;

class LocationTest : public test::TraceLogTest {
 protected:
  PollRunningFlag pollRunning_;
  // The radio gives this cell and area only after delayMs. Whether a query succeeds therefore
  // depends on the delay set here against the bound the test passes to it.
  static void SetCell(uint32_t cell, uint32_t area, uint32_t delayMs) {
    SetProfileDword(platform::kRadioKey, platform::kRadioCellId, cell);
    SetProfileDword(platform::kRadioKey, platform::kRadioAreaCode, area);
    SetProfileDword(platform::kRadioKey, platform::kRadioAnswerDelay, delayMs);
  }
  // The value starts as "<absent>", so a test that expects "" passes only if the read really
  // delivered an empty text.
  static std::string Stored(const char* name) {
    std::string value = "<absent>";
    settings::ReadString(RootKey::kCurrentUser, settings::kLocationKey, name, &value);
    return value;
  }
};

TEST_F(LocationTest, GpsFixIsStoredAndUsedForTheIdentity) {
  SetProfileString(platform::kGpsKey, platform::kGpsLatitude, "39.916527");
  SetProfileString(platform::kGpsKey, platform::kGpsLongitude, "116.397128");
  InitLocationInfo(pollRunning_, 1000ms);
  EXPECT_EQ(Stored("Longitude"), "116.397128");
  EXPECT_EQ(Stored("Latitude"), "39.916527");
  EXPECT_NE(LogText().find("InitLocationInfo Result = 1, Longitude = 116.397128,Latitude = 39.916527"),
            std::string::npos);
  // The poll's running flag must be back at 0 once the call returns.
  EXPECT_EQ(pollRunning_.value(), 0);

  std::string first;
  std::string second;
  EXPECT_EQ(GetLocationForIdentity(&first, &second, 100ms), kLocationGps);
  EXPECT_EQ(first, "116.397128");
  EXPECT_EQ(second, "39.916527");
}

TEST_F(LocationTest, NoFixErasesTheOldOneAndTheCellIsUsed) {
  EXPECT_EQ(settings::SetLocationText({"116.397128", "39.916527"}), 0);
  // The 50 ms run out without a fix, and the old coordinates are overwritten with empty texts.
  // Were they kept, the identity below would report the old GPS position instead of the cell.
  InitLocationInfo(pollRunning_, 50ms);  // the driver is there but has no fix
  EXPECT_EQ(Stored("Longitude"), "");
  EXPECT_EQ(Stored("Latitude"), "");
  EXPECT_NE(LogText().find("InitLocationInfo Result = 0, Longitude = ,Latitude = "), std::string::npos);

  SetCell(12345, 6789, 20);
  std::string first;
  std::string second;
  EXPECT_EQ(GetLocationForIdentity(&first, &second, 2000ms), kLocationCell);
  EXPECT_EQ(first, "12345");
  EXPECT_EQ(second, "6789");
  auto cell = settings::GetCellLocation();
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->cellId, 12345u);
  EXPECT_EQ(cell->areaCode, 6789u);
}

TEST_F(LocationTest, NoGpsDriverStoresEmptyTexts) {
  SetProfileDword(platform::kGpsKey, platform::kGpsPresent, 0);
  std::string lon = "x";
  std::string lat = "y";
  EXPECT_FALSE(GetGpsPosition(&lon, &lat, 1000ms));
  InitLocationInfo(pollRunning_, 1000ms);
  EXPECT_EQ(Stored("Longitude"), "");
}

TEST_F(LocationTest, CellAnswerArrivesWhileTheWorkerWaits) {
  // Slower than a quick check, well inside the bound: only a real wait sees it.
  SetCell(4321, 17, 200);
  uint32_t area = 0;
  uint32_t cell = 0;
  // GetCellTowerInfo takes the area before the cell, the reverse of the cell-then-area order
  // GetLocationForIdentity returns.
  EXPECT_TRUE(GetCellTowerInfo(&area, &cell, 5000ms));
  EXPECT_EQ(cell, 4321u);
  EXPECT_EQ(area, 17u);

  // A radio that answers at once is not missed either.
  SetCell(4322, 18, 0);
  EXPECT_TRUE(GetCellTowerInfo(&area, &cell, 5000ms));
  EXPECT_EQ(cell, 4322u);
}

TEST_F(LocationTest, LateAnswerIsIgnored) {
  SetCell(1111, 11, 400);
  uint32_t area = 9;
  uint32_t cell = 9;
  // The answer is due after 400 ms but the wait ends at 50 ms. The outputs start at 9 to show that
  // a timeout resets them to 0.
  EXPECT_FALSE(GetCellTowerInfo(&area, &cell, 50ms));
  EXPECT_EQ(area, 0u);
  EXPECT_EQ(cell, 0u);

  // The next query is still waiting when the first answer turns up; it keeps its own.
  SetCell(2222, 22, 800);
  // The first answer comes about 350 ms into this wait and the second at about 800 ms. Accepting
  // whichever answer arrives first would give 1111 and 11 here.
  EXPECT_TRUE(GetCellTowerInfo(&area, &cell, 5000ms));
  EXPECT_EQ(cell, 2222u);
  EXPECT_EQ(area, 22u);
}

TEST_F(LocationTest, NoCellMeansNoPosition) {
  struct Case {
    const char* what;
    bool radioPresent;
  } cases[] = {{"no radio layer", false}, {"no serving cell", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetProfileDword(platform::kRadioKey, platform::kRadioPresent, c.radioPresent ? 1 : 0);
    // An old cell is stored on each pass, so the zeros read back below prove that the failed query
    // overwrote it.
    EXPECT_EQ(settings::SetCellLocation({5, 5}), 0);
    std::string first = "x";
    std::string second = "y";
    EXPECT_EQ(GetLocationForIdentity(&first, &second, 100ms), kLocationNone);
    EXPECT_EQ(first, "");
    auto stored = settings::GetCellLocation();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->cellId, 0u);
    EXPECT_EQ(stored->areaCode, 0u);
  }
}

}  // namespace
}  // namespace orvi
