// Starting device programs and knowing one's own module.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "tests/support/devicetest.h"

namespace {

using namespace std::chrono_literals;
using orvi::test::ReadHostFile;
using orvi::test::RunCommand;
using orvi::test::WaitUntil;
using orvi::test::WriteHostFile;

class ProcessTest : public orvi::test::DeviceTest {
 protected:
  // A device program that writes its argument count, first argument and device root.
  void SetUp() override {
    DeviceTest::SetUp();
    WriteHostFile(host("\\Program Files\\Orvi\\args.exe"),
                  "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$ORVI_DEVICE_ROOT\" > \"$0.out\"\n");
    chmod(host("\\Program Files\\Orvi\\args.exe").c_str(), 0755);
  }
  std::string Output() {
    std::string out = host("\\Program Files\\Orvi\\args.exe.out");
    if (!WaitUntil([&] { return std::filesystem::exists(out) && !ReadHostFile(out).empty(); }))
      return "";
    std::string text = ReadHostFile(out);
    std::filesystem::remove(out);
    return text;
  }
};

TEST_F(ProcessTest, TheCommandLineIsOneArgumentAndTheRootIsInherited) {
  struct Case {
    const char* commandLine;
    const char* environmentRoot;  // null: the variable is unset
    std::string expected;
  };
  std::string r = root();
  for (const Case& c : {Case{"1234", r.c_str(), "1|1234|" + r},
                        Case{"", r.c_str(), "0||" + r},
                        Case{"a b  \"c\" ; $(x)", r.c_str(), "1|a b  \"c\" ; $(x)|" + r},
                        Case{"5", nullptr, "1|5|" + r},
                        Case{"6", "/elsewhere", "1|6|" + r}}) {
    SCOPED_TRACE(c.commandLine);
    if (c.environmentRoot)
      setenv("ORVI_DEVICE_ROOT", c.environmentRoot, 1);
    else
      unsetenv("ORVI_DEVICE_ROOT");
    int pid = 0;
    ASSERT_TRUE(platform::CreateProcess("\\Program Files\\Orvi\\args.exe", c.commandLine, &pid));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(Output(), c.expected);
  }
  setenv("ORVI_DEVICE_ROOT", r.c_str(), 1);
}

TEST_F(ProcessTest, AFinishedChildLeavesNoZombie) {
  int pid = 0;
  ASSERT_TRUE(platform::CreateProcess("\\Program Files\\Orvi\\args.exe", "x", &pid));
  Output();
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(proc); }));
}

TEST_F(ProcessTest, MissingOrNotRunnableProgramsFail) {
  struct Case {
    const char* path;
    uint32_t error;
  };
  WriteHostFile(host("\\plain.txt"), "text");
  chmod(host("\\plain.txt").c_str(), 0644);
  std::filesystem::create_directories(host("\\dir.exe"));
  for (Case c : {Case{"\\Program Files\\Orvi\\missing.exe", platform::kErrorFileNotFound},
                 Case{"\\plain.txt", platform::kErrorAccessDenied},
                 Case{"\\dir.exe", platform::kErrorAccessDenied},
                 Case{"", platform::kErrorInvalidParameter}}) {
    SCOPED_TRACE(c.path);
    int pid = -1;
    EXPECT_FALSE(platform::CreateProcess(c.path, "", &pid));
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_EQ(pid, 0);
  }
}

// A program's place taken by a host link, as a swap between a check and the start would leave it
// (to a file outside the device, through a linked folder, or to a program beside it): nothing starts.
TEST_F(ProcessTest, ALinkInAProgramsPlaceStartsNothing) {
  const std::string outside = root() + "-outside";
  std::filesystem::create_directories(outside);
  const std::string ran = outside + "/ran";
  WriteHostFile(outside + "/evil.exe", "#!/bin/sh\ntouch '" + ran + "'\n");
  chmod((outside + "/evil.exe").c_str(), 0755);
  std::filesystem::create_symlink(outside + "/evil.exe", host("\\Program Files\\Orvi\\linked.exe"));
  std::filesystem::create_directory_symlink(outside, host("\\Linked"));
  std::filesystem::create_symlink("args.exe", host("\\Program Files\\Orvi\\near.exe"));
  for (const char* path : {"\\Program Files\\Orvi\\linked.exe", "\\Linked\\evil.exe",
                           "\\Program Files\\Orvi\\near.exe"}) {
    SCOPED_TRACE(path);
    int pid = -1;
    EXPECT_FALSE(platform::CreateProcess(path, "", &pid));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(pid, 0);
  }
  // The program itself still starts, and by then anything started above would have had its turn.
  ASSERT_TRUE(platform::CreateProcess("\\Program Files\\Orvi\\args.exe", "x"));
  EXPECT_EQ(Output(), "1|x|" + root());
  EXPECT_FALSE(std::filesystem::exists(ran));
  std::filesystem::remove_all(outside);
}

// A copy of this program started with ORVI_TEST_PRINT_MODULE only reports its module path.
const bool g_probe = [] {
  if (const char* out = getenv("ORVI_TEST_PRINT_MODULE")) {
    std::ofstream(out) << platform::GetModuleFileName();
    _exit(0);
  }
  return false;
}();

TEST_F(ProcessTest, ModuleFileNameIsADevicePathInsideTheRoot) {
  // Outside the root: the host path with backslashes.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string expected = self;
  for (char& c : expected) {
    if (c == '/') c = '\\';
  }
  EXPECT_EQ(platform::GetModuleFileName(), expected);

  // Inside the root: its device path.
  std::string copy = host("\\Windows\\probe.exe");
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  std::filesystem::copy_file(self, copy);
  std::string out = root() + "/module.txt";
  setenv("ORVI_TEST_PRINT_MODULE", out.c_str(), 1);
  int rc = RunCommand({copy});
  unsetenv("ORVI_TEST_PRINT_MODULE");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadHostFile(out), "\\Windows\\probe.exe");
}

}  // namespace

namespace {

TEST(ThreadPriorityTest, LevelsMapToTheThreadOnly) {
  // In a thread of its own, so the test runner's priority stays as it was.
  std::thread([] {
    EXPECT_TRUE(platform::SetThreadPriority(platform::kThreadPriorityNormal + 2));
    EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal + 2);
    EXPECT_FALSE(platform::SetThreadPriority(8));
    EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal + 2);
  }).join();
  EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal);
}

}  // namespace
