// The service library in the real service host: start, first run, wake-ups and stop.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/window.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

using test::ServiceLibrary;

class ServiceHostTest : public test::DeviceTest {
 protected:
  std::string Log() const { return test::ReadHostFile(host(Logger::kLogPath)); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text, std::chrono::milliseconds bound = 10000ms) const {
    return test::WaitUntil([&] { return LogHas(text); }, bound);
  }
  std::string Device(const std::vector<std::string>& args, int* status = nullptr) const {
    std::vector<std::string> argv{test::BuildBinary("orvi-device")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = test::RunCommand(argv, &out);
    if (status) *status = rc;
    return out;
  }
};

TEST_F(ServiceHostTest, StartFirstRunWakeUpsAndStop) {
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  int status = -1;
  Device({"service", "add", "OrviNews", "ORV", ServiceLibrary()}, &status);
  ASSERT_EQ(status, 0);

  test::Program services("orvi-services", {"--root", root()});
  ASSERT_TRUE(WaitLog("ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1")) << services.Stderr() << Log();
  EXPECT_TRUE(LogHas("Service is Started .BG:version: 20110105_1130 V1.70; BuildID:20110105_1130; Client UID:; "
                     "ChannelID:3001"));
  EXPECT_TRUE(LogHas("ChannelID is Modified from 3001 to ,ignore."));
  EXPECT_NE(services.Stderr().find("loaded OrviNews (ORV) from \\Windows\\Orvi_BgService.dll"), std::string::npos)
      << services.Stderr();

  // The first-run alarm, 210 seconds ahead.
  ASSERT_TRUE(test::WaitUntil([&] { return Device({"alarms"}).find("ORVI_ALARM") != std::string::npos; }));
  std::string alarms = Device({"alarms"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(alarms, m,
                                std::regex(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)  \\\\\.\\Notifications\\NamedEvents\\ORVI_ALARM)")))
      << alarms;
  const platform::SystemTime due = platform::MakeSystemTime(
      std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]));
  platform::FileTime dueFt, nowFt;
  ASSERT_TRUE(platform::SystemTimeToFileTime(due, &dueFt));
  ASSERT_TRUE(platform::SystemTimeToFileTime(platform::GetLocalTime(), &nowFt));
  double ahead = (static_cast<double>(dueFt.value) - static_cast<double>(nowFt.value)) / 1e7;
  EXPECT_GT(ahead, 200);
  EXPECT_LE(ahead, 211);
  EXPECT_EQ(LogHas("ServiceThreadProc first run on start"), false);

  // The device clock moves past it.
  ASSERT_TRUE(platform::SetClockOffsetSeconds(platform::GetClockOffsetSeconds() + static_cast<int64_t>(ahead) + 2));
  ASSERT_TRUE(WaitLog("ServiceThreadProc first run on start end ,Poll Result = ", 20000ms)) << Log();

  // The reader's start event.
  {
    auto event = platform::Event::Open(kClientStartEvent);
    ASSERT_TRUE(event);
    event->Set();
  }
  ASSERT_TRUE(WaitLog("ServiceThreadProc Update on Client start End.Poll Result = ")) << Log();
  EXPECT_TRUE(LogHas("ServiceThreadProc Update on Client start begin."));

  // A wake from suspend just after a poll: nothing is due.
  Device({"resume"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(WaitLog("ServiceThreadProc Power event resume wait for next time.")) << Log();
  EXPECT_TRUE(LogHas("ServiceThreadProc WAIT_OBJECT_0 + 2 event."));

  EXPECT_EQ(services.Stop(SIGTERM), 0) << services.Stderr();
  std::string log = Log();
  EXPECT_NE(log.find("ServiceThreadProc GetExitFlag."), std::string::npos);
  EXPECT_NE(log.find("/**************** ServiceThreadProc Exit ****************/"), std::string::npos);
  EXPECT_NE(log.find("ORV_Deinit"), std::string::npos);
  EXPECT_NE(services.Stderr().find("stopped on SIGTERM"), std::string::npos);

  std::string options = test::ReadHostFile(host("\\Program Files\\OrviNews\\Temp\\temp3.data"));
  EXPECT_TRUE(std::regex_match(options, std::regex("13\t\\d+\n"))) << options;
}

TEST_F(ServiceHostTest, ASecondInstanceStoppingLeavesTheFirstRunning) {
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  int status = -1;
  Device({"service", "add", "OrviNews", "ORV", ServiceLibrary()}, &status);
  ASSERT_EQ(status, 0);
  auto count = [&](const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  auto queues = [&] {
    std::string out = Device({"power"});
    size_t at = out.find("notification queues: ");
    return at == std::string::npos ? out : out.substr(at);
  };

  test::Program first("orvi-services", {"--root", root()});
  ASSERT_TRUE(WaitLog("ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1")) << first.Stderr() << Log();
  test::Program second("orvi-services", {"--root", root()});
  ASSERT_TRUE(WaitLog("Services.exe is started repeatedly .")) << second.Stderr() << Log();
  ASSERT_TRUE(test::WaitUntil([&] { return count("ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1") == 2; })) << Log();
  EXPECT_NE(queues().find(", "), std::string::npos) << queues();  // one queue each

  EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Stderr();
  EXPECT_EQ(count("ServiceThreadProc GetExitFlag."), 1);
  // The stop set the shared service event; the first instance wakes on it once, not ten times a second.
  ASSERT_TRUE(test::WaitUntil([&] { return count("ServiceThreadProc WAIT_OBJECT_0 event.") >= 2; })) << Log();

  // The first keeps its power registration and hears a resume.
  EXPECT_EQ(queues().find(", "), std::string::npos) << queues();
  EXPECT_EQ(queues().find("none"), std::string::npos) << queues();
  Device({"resume"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(WaitLog("ServiceThreadProc Power event resume  first run has not executed,skip")) << Log();
  // Its worker took the resume in a later wait, where a service event it still listened to would
  // have come first and woken it again.
  EXPECT_EQ(count("ServiceThreadProc WAIT_OBJECT_0 event."), 2) << Log();

  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Stderr();
  EXPECT_EQ(count("ServiceThreadProc GetExitFlag."), 2) << Log();
}

// The entry points the host calls besides start-up, in a process of their own.
TEST_F(ServiceHostTest, EntryPointsBesidesStartUp) {
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  test::ChildProcess child([&] {
    void* lib = dlopen(ServiceLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 10;
    auto init = reinterpret_cast<uint32_t (*)(uint32_t)>(dlsym(lib, "ORV_Init"));
    auto deinit = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib, "ORV_Deinit"));
    auto open = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t, uint32_t)>(dlsym(lib, "ORV_Open"));
    auto close = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib, "ORV_Close"));
    auto ioctl = reinterpret_cast<int (*)(uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*)>(
        dlsym(lib, "ORV_IOControl"));
    if (!init || !deinit || !open || !close || !ioctl) return 11;
    if (init(0) != 1) return 12;
    if (!WaitLog("ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1")) return 13;
    if (open(1, 0xC0000000u, 3) != 0) return 14;  // no client opens the service as a stream
    if (close(1) != 0) return 15;
    // Other control codes (the host's neighbours of the stop code among them) change nothing.
    for (uint32_t code : {0u, 0x01040004u, 0x01040009u, 0x00010008u, 0xFFFFFFFFu}) {
      if (ioctl(1, code, nullptr, 0, nullptr, 0, nullptr) != 1) return 16;
    }
    // A resume comes after them; had one of them stopped the service, its event would come
    // first in the worker's wait and the resume would never be heard.
    int status = -1;
    Device({"resume"}, &status);
    if (status != 0) return 21;
    if (!WaitLog("ServiceThreadProc Power event resume  first run has not executed,skip")) return 22;
    if (LogHas("ServiceThreadProc WAIT_OBJECT_0 event.")) return 17;
    if (ioctl(1, 0x01040008u, nullptr, 0, nullptr, 0, nullptr) != 1) return 18;
    if (!WaitLog("/**************** ServiceThreadProc Exit ****************/ \r\n")) return 19;
    if (deinit(1) != 0 || deinit(1) != 0) return 20;  // a second call closes nothing twice
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("ORV_Close"), std::string::npos);
  size_t first = log.find("ORV_Deinit");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("ORV_Deinit", first + 1), std::string::npos);
}

// Loaded, started, stopped and unloaded twice in one process: each start's threads (the worker,
// the sink window) are gone once ORV_Deinit returns, and the second start makes its own window.
TEST_F(ServiceHostTest, EachStartsThreadsAreJoinedOnStop) {
  ASSERT_EQ(settings::SetInstallDir("\\Program Files\\OrviNews"), 0);
  auto count = [&](const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  test::ChildProcess child([&] {
    auto threads = [] {
      int n = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
      return n;
    };
    const int before = threads();
    for (int round = 1; round <= 2; ++round) {
      void* lib = dlopen(ServiceLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) return 10;
      auto init = reinterpret_cast<uint32_t (*)(uint32_t)>(dlsym(lib, "ORV_Init"));
      auto deinit = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib, "ORV_Deinit"));
      auto ioctl = reinterpret_cast<int (*)(uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*)>(
          dlsym(lib, "ORV_IOControl"));
      if (!init || !deinit || !ioctl) return 11;
      if (init(0) != 1) return 12;
      if (!test::WaitUntil([&] { return count("ADVANCED_POWERMGR = 1,UNIFIED_POWERMGR = 1") == round; }, 10000ms))
        return 13;
      if (!test::WaitUntil([] { return platform::FindWindow(kSinkWindowClass); })) return 14;
      if (ioctl(1, kIoctlServiceStop, nullptr, 0, nullptr, 0, nullptr) != 1) return 15;
      if (deinit(1) != 0) return 16;
      if (!test::WaitUntil([&] { return threads() == before; })) return 20 + round;
      if (platform::FindWindow(kSinkWindowClass)) return 30 + round;
      dlclose(lib);
    }
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0) << Log();
  EXPECT_EQ(count("/**************** ServiceThreadProc Exit ****************/ \r\n"), 2) << Log();
}

TEST_F(ServiceHostTest, LibrariesThatCannotServeAreRefused) {
  int status = -1;
  // A real library without the entry points, and a registration whose file is gone.
  Device({"service", "add", "Maths", "ORV", "/lib/x86_64-linux-gnu/libm.so.6"}, &status);
  ASSERT_EQ(status, 0);
  Device({"service", "add", "Gone", "GNE", ServiceLibrary()}, &status);
  ASSERT_EQ(status, 0);
  std::remove(host("\\Windows\\Orvi_BgService.dll").c_str());

  test::Program services("orvi-services", {"--root", root()});
  ASSERT_TRUE(test::WaitUntil([&] {
    std::string err = services.Stderr();
    return err.find("refused Maths") != std::string::npos && err.find("refused Gone") != std::string::npos;
  })) << services.Stderr();
  EXPECT_NE(services.Stderr().find("has no entry point ORV_Init"), std::string::npos) << services.Stderr();
  EXPECT_NE(services.Stderr().find("is missing"), std::string::npos) << services.Stderr();
  EXPECT_EQ(services.Stop(SIGINT), 0);
}

// A host link in a service library's place: `service add` refuses it instead of writing through
// it, and the host refuses to load through one.
TEST_F(ServiceHostTest, ALinkInALibrarysPlaceIsNeitherWrittenThroughNorLoaded) {
  const std::string outside = root() + "-outside";
  std::filesystem::create_directories(outside);
  test::WriteHostFile(outside + "/kept.dll", "keep");
  std::filesystem::create_directories(host("\\Windows"));
  std::filesystem::create_symlink(outside + "/kept.dll", host("\\Windows\\Orvi_BgService.dll"));
  int status = -1;
  std::string out = Device({"service", "add", "Linked", "ORV", ServiceLibrary()}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(test::ReadHostFile(outside + "/kept.dll") == "keep");  // not the library written through

  // A registered file swapped for a link to the very library, outside the device.
  std::filesystem::remove(host("\\Windows\\Orvi_BgService.dll"));
  Device({"service", "add", "Linked", "ORV", ServiceLibrary()}, &status);
  ASSERT_EQ(status, 0);
  std::filesystem::copy_file(ServiceLibrary(), outside + "/service.dll");
  std::filesystem::remove(host("\\Windows\\Orvi_BgService.dll"));
  std::filesystem::create_symlink(outside + "/service.dll", host("\\Windows\\Orvi_BgService.dll"));
  test::Program services("orvi-services", {"--root", root()});
  ASSERT_TRUE(test::WaitUntil([&] { return services.Stderr().find("ready") != std::string::npos; }))
      << services.Stderr();
  EXPECT_NE(services.Stderr().find("refused Linked: library \\Windows\\Orvi_BgService.dll is no plain file"),
            std::string::npos)
      << services.Stderr();
  EXPECT_EQ(services.Stderr().find("loaded Linked"), std::string::npos) << services.Stderr();
  EXPECT_EQ(services.Stop(SIGTERM), 0);
  std::filesystem::remove_all(outside);
}

TEST_F(ServiceHostTest, BadVerbArgumentsExitTwo) {
  struct {
    std::vector<std::string> args;
  } cases[] = {{{"service", "add", "X", "ORV"}}, {{"service", "add", "X", "O-V", ServiceLibrary()}},
               {{"service", "add", "X", "ORV", "/no/such/file.so"}}, {{"alarms", "extra"}}, {{"resume", "x"}},
               {{"power", "x"}}, {{"service", "frobnicate"}}};
  for (const auto& tc : cases) {
    int status = -1;
    std::string out = Device(tc.args, &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("orvi-device: "), std::string::npos) << out;
  }
  int status = -1;
  Device({"resume"}, &status);
  EXPECT_EQ(status, 1);  // nobody listens
}

}  // namespace
}  // namespace orvi
