// ShellExecuteEx: a file opens with the program its extension names in the classes root.
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/lasterror.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

class ShellTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The handler writes the one argument it was given.
    std::string handler = host("\\Windows\\handler.exe");
    orvi::test::WriteHostFile(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.args\"\n");
    chmod(handler.c_str(), 0755);
    orvi::test::WriteHostFile(host("\\Temp\\OrviNews.cab"), "cab");
    orvi::test::WriteHostFile(host("\\Temp\\page.zip"), "zip");
  }
  void Associate(const std::string& extension, const std::string& className, const std::string& command) {
    RegKey ext, cmd;
    ASSERT_EQ(RegKey::Create(RootKey::kClassesRoot, extension, &ext), 0);
    ASSERT_EQ(ext.SetString("", className), 0);
    ASSERT_EQ(RegKey::Create(RootKey::kClassesRoot, className + "\\Shell\\Open\\Command", &cmd), 0);
    ASSERT_EQ(cmd.SetString("", command), 0);
  }
  std::string Args() const {
    std::string path = host("\\Windows\\handler.exe.args");
    orvi::test::WaitUntil([&] { return std::filesystem::exists(path); });
    return orvi::test::ReadHostFile(path);
  }
};

TEST_F(ShellTest, OpensAFileWithItsExtensionsCommand) {
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"\"\\Windows\\handler.exe\" \"%1\"", "\"\\Temp\\OrviNews.cab\""},
      {"\\Windows\\handler.exe %1 /q", "\\Temp\\OrviNews.cab /q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::filesystem::remove(host("\\Windows\\handler.exe.args"));
    Associate(".cab", "cabfile", c.command);
    ShellExecuteInfo info;
    info.file = "\\Temp\\OrviNews.cab";
    ASSERT_TRUE(ShellExecuteEx(&info)) << GetLastError();
    EXPECT_GT(info.processId, 0);
    EXPECT_EQ(Args(), c.args);
  }
}

TEST_F(ShellTest, RefusesAMissingFileAndAnExtensionWithoutHandler) {
  Associate(".cab", "cabfile", "\"\\Windows\\missing.exe\" \"%1\"");
  struct Case {
    const char* file;
    uint32_t error;
  } cases[] = {
      {"\\Temp\\Absent.cab", kErrorFileNotFound},
      {"\\Temp\\page.zip", kErrorNoAssociation},
      {"\\Temp\\OrviNews.cab", kErrorFileNotFound},  // the associated program is missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ShellExecuteInfo info;
    info.file = c.file;
    EXPECT_FALSE(ShellExecuteEx(&info));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace platform
