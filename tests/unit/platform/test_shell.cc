// ShellExecuteEx: a file opens with the program its extension names in the classes root; a web
// URL goes to the desktop's opener as one argument, and nothing else looking like a link does.
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/lasterror.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

// This fixture associates no extension itself, so page.zip has no handler unless a test calls
// Associate for it.
class ShellTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The handler writes the one argument it was given.
    std::string handler = host("\\Windows\\handler.exe");
    // The script's $0 is its own path, so the record lands beside it as handler.exe.args. Only $1
    // is written and no newline is added, so a command tail split into several arguments would
    // show up as a shortened text in Args.
    orvi::test::WriteHostFile(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.args\"\n");
    chmod(handler.c_str(), 0755);
    orvi::test::WriteHostFile(host("\\Temp\\OrviNews.cab"), "cab");
    orvi::test::WriteHostFile(host("\\Temp\\page.zip"), "zip");
  }
  // The lookup takes two steps: the extension key's default value names a class, and the default
  // value of that class's Shell\Open\Command key holds the command line. A failed ASSERT here
  // leaves only this helper, and the calling test carries on.
  void Associate(const std::string& extension, const std::string& className, const std::string& command) {
    RegKey ext, cmd;
    ASSERT_EQ(RegKey::Create(RootKey::kClassesRoot, extension, &ext), 0);
    ASSERT_EQ(ext.SetString("", className), 0);
    ASSERT_EQ(RegKey::Create(RootKey::kClassesRoot, className + "\\Shell\\Open\\Command", &cmd), 0);
    ASSERT_EQ(cmd.SetString("", command), 0);
  }
  // The handler runs as its own process, so its record can appear after ShellExecuteEx has
  // returned; hence the wait.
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
    // Without this, the second round's wait would be satisfied at once by the first round's
    // record.
    std::filesystem::remove(host("\\Windows\\handler.exe.args"));
    // The second round writes the same two keys again, so creating a key that already exists has
    // to succeed and the new command has to replace the old one.
    Associate(".cab", "cabfile", c.command);
    ShellExecuteInfo info;
    info.file = "\\Temp\\OrviNews.cab";
    ASSERT_TRUE(ShellExecuteEx(&info)) << GetLastError();
    EXPECT_GT(info.processId, 0);
    EXPECT_EQ(Args(), c.args);
  }
}

TEST_F(ShellTest, RefusesAMissingFileAndAnExtensionWithoutHandler) {
  // page.zip exists, so its error can only concern the association. OrviNews.cab exists and has
  // one, so its error comes from the program named in the command.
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

// The desktop's opener, played by a host script that writes each argument on a line of its own.
class WebUrlTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    opener_ = root() + "/opener.sh";
    record_ = root() + "/opened.txt";
    // The record is written under another name and then moved into place, so Opened never finds a
    // half-written file. With one argument per line, a URL split in two would give two lines and
    // fail the comparison.
    orvi::test::WriteHostFile(opener_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record_ +
                                           ".part\"\nmv \"" + record_ + ".part\" \"" + record_ + "\"\n");
    chmod(opener_.c_str(), 0755);
    setenv(kUrlOpenerVariable, opener_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kUrlOpenerVariable);
    ShellTest::TearDown();
  }
  // Taking the record away lets the next URL start with none. On a timeout the placeholder text
  // makes the comparison fail legibly.
  std::string Opened() const {
    if (!orvi::test::WaitUntil([&] { return std::filesystem::exists(record_); })) return "(nothing)";
    std::string text = orvi::test::ReadHostFile(record_);
    std::filesystem::remove(record_);
    return text;
  }
  std::string opener_, record_;
};

TEST_F(WebUrlTest, AWebUrlGoesToTheDesktopWhole) {
  const char* urls[] = {
      "http://d.example/get",
      "HTTPS://d.example:8443/a?b=1&c=$(touch${IFS}pwned);d`id`|e",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    ShellExecuteInfo info;
    info.verb = "open";
    info.file = url;
    ASSERT_TRUE(ShellExecuteEx(&info)) << GetLastError();
    EXPECT_GT(info.processId, 0);
    EXPECT_EQ(Opened(), std::string(url) + "\n");
  }
  // Had a shell expanded the second URL, touch would have left this file in its working directory,
  // so both likely directories are checked.
  EXPECT_FALSE(std::filesystem::exists(root() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(WebUrlTest, OnlyHttpAndHttpsAreWebUrls) {
  const struct {
    const char* text;
    bool web;
  } cases[] = {
      {"http://d.example/", true},
      {"https://d.example", true},
      {"hTTp://d.example/x", true},
      {"ftp://d.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http:/d.example", false},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"http://d.example/ -o x", false},
      {"http://d.example/\n", false},
      {" http://d.example/", false},
      {"xhttp://d.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebUrl(c.text), c.web) << c.text;
  // What is not a web URL is a device path: not opened by the desktop.
  for (const char* text : {"file:///etc/passwd", "javascript:alert(1)", "ftp://d.example/"}) {
    ShellExecuteInfo info;
    info.file = text;
    EXPECT_FALSE(ShellExecuteEx(&info)) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(WebUrlTest, AMissingOpenerIsReportedAsAMissingFile) {
  // This replaces the opener chosen in SetUp; TearDown unsets the variable either way. The URL
  // itself is valid, so the failure comes from starting the opener.
  setenv(kUrlOpenerVariable, (root() + "/no-such-opener").c_str(), 1);
  ShellExecuteInfo info;
  info.file = "http://d.example/get";
  EXPECT_FALSE(ShellExecuteEx(&info));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
