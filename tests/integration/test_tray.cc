// The service's bubbles in the device's tray, listed and tapped with orvi-device.
#include <gtest/gtest.h>

#include <regex>

#include "common/coordination.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "service/host/sinkwindow.h"
#include "service/notify/bubbles.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

// Shows bubbles by calls within the test, then lists and taps them through the separate
// orvi-device program. A shifted clock offset stands in for waiting, and taps come back as
// messages to a sink window the test pumps itself. The steps build on one another: the same two
// bubbles age, are tapped, and one is removed.
class TrayTest : public test::DeviceTest {
 protected:
  int Device(const std::vector<std::string>& args, std::string* out = nullptr) {
    return RunOnDevice("orvi-device", args, out);
  }
};

TEST_F(TrayTest, BubblesPopUpForTheirSecondsThenSitInTheTrayAndTapsReachTheSinkWindow) {
  ShowNewsBubble(42, "早报", "今日要闻");
  ShowBubble(kStorageBubbleId, kSinkWindowClass, "存储空间不足！", "Orvi新闻", 30, WM_COMMAND_SPACE_CANCEL, "取消", 0, "");
  std::string out;
  ASSERT_EQ(Device({"bubbles"}, &out), 0);
  std::smatch m;
  // Two values are accepted for each countdown because a second may pass before the listing.
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("42\tpopup\t(59|60)\t早报\t今日要闻\t查看=1125\t取消=1148\n"
                                          "100002\tpopup\t(29|30)\tOrvi新闻\t存储空间不足！\t取消=1154\t-\n")))
      << out;

  // Of 60 seconds 45 leave 15, or 14 after a tick; the 30 of the storage bubble are used up, so it
  // sits in the tray with 0.
  ASSERT_TRUE(platform::SetClockOffsetSeconds(platform::GetClockOffsetSeconds() + 45));
  ASSERT_EQ(Device({"bubbles"}, &out), 0);
  EXPECT_TRUE(std::regex_search(out, std::regex("^42\tpopup\t1[45]\t"))) << out;
  EXPECT_NE(out.find("100002\ttray\t0\t"), std::string::npos) << out;

  std::vector<platform::Message> seen;
  auto sink = platform::Window::Create(kSinkWindowClass, [&](platform::Window&, const platform::Message& msg) -> int64_t {
    seen.push_back(msg);
    return 0;
  });
  ASSERT_TRUE(sink);
  // Status 1 means a well-formed tap with no such bubble or key, 2 a malformed one. Bubble 42
  // takes two taps, so the first does not remove it.
  struct {
    std::vector<std::string> args;
    int status;
  } taps[] = {{{"tap", "42", "1"}, 0}, {{"tap", "42", "2"}, 0}, {{"tap", "100002", "1"}, 0},
              {{"tap", "100002", "2"}, 1}, {{"tap", "7", "1"}, 1},  {{"tap", "42", "3"}, 2},
              {{"tap", "x", "1"}, 2},   {{"tap", "42"}, 2}};
  for (const auto& t : taps) {
    SCOPED_TRACE(t.args[1] + " " + (t.args.size() > 2 ? t.args[2] : ""));
    EXPECT_EQ(Device(t.args), t.status);
  }
  // The wait dispatches the window's messages itself; the exact count after it catches a surplus
  // one.
  ASSERT_TRUE(test::WaitUntil([&] {
    sink->DispatchPending();
    return seen.size() >= 3;
  }));
  ASSERT_EQ(seen.size(), 3u);
  // wParam carries the tapped key's command as listed above, lParam the bubble's id.
  const std::pair<uint64_t, int64_t> expected[] = {{1125, 42}, {1148, 42}, {1154, 100002}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].msg, platform::kWmCommand);
    EXPECT_EQ(seen[i].wParam, expected[i].first);
    EXPECT_EQ(seen[i].lParam, expected[i].second);
  }

  RemoveBubble(42);
  ASSERT_EQ(Device({"bubbles"}, &out), 0);
  EXPECT_EQ(out.find("42\t"), std::string::npos) << out;
  sink.reset();
  // The sink window is gone: the tap has nowhere to go, and says so rather than blame the key.
  EXPECT_EQ(Device({"tap", "100002", "1"}, &out), 1);
  // A missing key also gives status 1, so only the text tells the two apart.
  EXPECT_NE(out.find("no window Orvi.News.SinkWindow runs to take the tap"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvi
