#include "common/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public test::TraceLogTest {
 protected:
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    // A message's own "\r\n" plus the record's "\n" leaves an empty line: not a record.
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  // The message part of a record: what follows the TAB.
  static std::string messageOf(const std::string& line) { return line.substr(line.find('\t') + 1); }
};

// Up to and including the TAB; the message is compared on its own.
bool IsRecordHead(const std::string& line) {
  static const std::regex head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d ThreadID:0x[0-9a-f]{8} [A-Z0-9 ]* \t)");
  const size_t tab = line.find('\t');
  return tab != std::string::npos && std::regex_match(line.substr(0, tab + 1), head);
}

TEST_F(LoggerTest, RecordCarriesLocalTimeThreadAndLevelName) {
  ASSERT_TRUE(platform::SetDeviceLocalTime(platform::MakeSystemTime(2011, 1, 5, 8, 3, 9)));

  Logger::instance().write(kLogInfo, "ChannelID is Modified from %s to %s,ignore.", "3001", "42");

  const std::string thread = fmt::sprintf("%08x", platform::GetCurrentThreadId());
  const std::string text = LogText();
  // The clock runs on, so only the tens of the seconds are fixed.
  const std::regex expected("2011-01-05T08:03:[01]\\d ThreadID:0x" + thread +
                            " INFO \tChannelID is Modified from 3001 to 42,ignore\\.\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The time stamps follow the device clock however it is moved: from this process at once, from
// another as soon as its change lands (orvi-device does that to a running service).
TEST_F(LoggerTest, TimeStampsFollowTheDeviceClock) {
  Logger& log = Logger::instance();
  log.write(kLogInfo, "before");  // the offset is followed from here on
  ASSERT_TRUE(platform::SetDeviceLocalTime(platform::MakeSystemTime(2011, 1, 5, 8, 3, 9)));
  log.write(kLogInfo, "own change");
  EXPECT_NE(LogText().find("2011-01-05T08:0"), std::string::npos) << LogText();

  test::ChildProcess other([] {
    return platform::SetDeviceLocalTime(platform::MakeSystemTime(2031, 7, 9, 10, 0, 0)) ? 0 : 1;
  });
  ASSERT_EQ(other.Wait(), 0);
  EXPECT_TRUE(test::WaitUntil([&] {
    log.write(kLogInfo, "after another's change");
    return LogText().find("2031-07-09T10:0") != std::string::npos;
  })) << LogText();
}

// Nothing of what the records depend on is read again for each one; what another process
// changes meanwhile still shows in the very next record: the clock it moved, the volume it
// filled (the record is dropped, as a record that does not fit).
TEST_F(LoggerTest, AnotherProcessesChangeShowsInTheVeryNextRecord) {
  Logger& log = Logger::instance();
  log.write(kLogInfo, "before");  // what the records depend on is known from here on
  test::ChildProcess clock([] {
    return platform::SetDeviceLocalTime(platform::MakeSystemTime(2031, 7, 9, 10, 0, 0)) ? 0 : 1;
  });
  ASSERT_EQ(clock.Wait(), 0);
  log.write(kLogInfo, "after the clock moved");
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_EQ(lines[1].rfind("2031-07-09T10:0", 0), 0u) << lines[1];

  test::ChildProcess storage([] {
    platform::RegKey key;
    return platform::RegKey::Create(platform::RootKey::kLocalMachine, platform::profile::kStorageKey, &key) == 0 &&
                   key.SetString(platform::profile::kVolumeSize, "10") == 0
               ? 0
               : 1;
  });
  ASSERT_EQ(storage.Wait(), 0);
  const std::string full = LogText();
  log.write(kLogInfo, "on a full volume");
  EXPECT_EQ(LogText(), full);
}

TEST_F(LoggerTest, MessagesEndingInCrLfStillGetTheirLineFeed) {
  Logger::instance().write(kLogWarning, "first\r\n");
  Logger::instance().write(kLogError, "second %d", 2);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsRecordHead(lines[0]));
  EXPECT_NE(lines[0].find(" WARNING \tfirst\r"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR \tsecond 2"), std::string::npos) << lines[1];
  const std::string text = LogText();
  EXPECT_NE(text.find("\tfirst\r\n\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 9), "second 2\n");
}

TEST_F(LoggerTest, ThresholdDecidesWhichRecordsAreWritten) {
  struct Case {
    int threshold;
    int level;
    bool written;
  };
  const Case cases[] = {
      {kLogTrace, kLogTrace, true},   {kLogInfo, kLogTrace, false}, {kLogBanner, kLogBanner, true},
      {kLogBanner, 8, false},         {kLogNone, kLogBanner, false}, {kLogNone, kLogCritical, false},
  };
  for (const Case& c : cases) {
    fs::remove(host(Logger::kLogPath));
    Logger::instance().setLevel(c.threshold, false);
    Logger::instance().write(c.level, "level %d", c.level);
    EXPECT_EQ(fs::exists(host(Logger::kLogPath)), c.written)
        << "threshold " << c.threshold << " level " << c.level;
  }
}

// The names are read by people and tools across all four deliverables' records.
TEST_F(LoggerTest, EveryLevelIsWrittenWithItsName) {
  const char* const names[] = {"TRACE ", "INFO ", "WARNING ", "ERROR ", "CRITICAL ", "FATAL ",
                               "6 ",     "7 ",    "8 ",       "  ",     "NONE "};
  for (int level = 0; level <= 10; ++level) {
    ASSERT_NE(Logger::nameOf(level), nullptr) << level;
    EXPECT_STREQ(Logger::nameOf(level), names[level]);
  }
  for (int level = 0; level <= 10; ++level) Logger::instance().write(level, "level %d", level);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 11u);
  for (int level = 0; level <= 10; ++level) {
    EXPECT_TRUE(IsRecordHead(lines[level])) << lines[level];
    const std::string tail = std::string(" ") + names[level] + "\tlevel " + std::to_string(level);
    EXPECT_EQ(lines[level].substr(lines[level].size() - tail.size()), tail) << lines[level];
  }
}

TEST_F(LoggerTest, AChildForkedWhileAnotherThreadLogsCanLog) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) Logger::instance().write(kLogInfo, "parent");
  });
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int i = 0; i < 50; ++i) {
    children.push_back(std::make_unique<test::ChildProcess>([i] {
      alarm(5);  // a child stuck on the lock dies instead of hanging the test
      Logger::instance().write(kLogInfo, "child %d", i);
      return 0;
    }));
  }
  int stuck = 0;
  for (auto& child : children) stuck += child->Wait() != 0;
  stop = true;
  writer.join();
  EXPECT_EQ(stuck, 0);
  const std::string text = LogText();
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(text.find("\tchild " + std::to_string(i) + "\n"), std::string::npos) << i;
}

TEST_F(LoggerTest, OutOfRangeLevelsAreRejected) {
  Logger::instance().setLevel(kLogError, false);
  for (int bad : {11, -1}) {
    EXPECT_EQ(Logger::instance().setLevel(bad, true), bad);
    EXPECT_EQ(Logger::instance().level(), kLogError);
  }
  EXPECT_FALSE(fs::exists(host(Logger::kLogPath)));
  EXPECT_EQ(Logger::nameOf(11), nullptr);
  EXPECT_EQ(Logger::nameOf(-1), nullptr);
}

TEST_F(LoggerTest, AnnouncedLevelWritesTheBannerPair) {
  EXPECT_EQ(Logger::instance().setLevel(kLogWarning, true), 0);
  EXPECT_EQ(Logger::instance().level(), kLogWarning);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("   \t"), std::string::npos) << "level 9 is named by two blanks";
  EXPECT_EQ(messageOf(lines[0]), std::string(109, '='));
  EXPECT_EQ(messageOf(lines[1]), "Logger: Current Log Level is set to WARNING \r");

  EXPECT_EQ(Logger::instance().setLevel(kLogTrace, false), kLogTrace);
  EXPECT_EQ(logLines().size(), 2u);
}

TEST_F(LoggerTest, MessageIsCutAt1023Utf16Characters) {
  struct Case {
    std::string unit;
    size_t count;
  };
  // The cut counts characters, not bytes: 1023 Chinese characters are 3069 bytes.
  for (const Case& c : {Case{"a", 2000}, Case{"中", 1100}}) {
    fs::remove(host(Logger::kLogPath));
    std::string message;
    for (size_t i = 0; i < c.count; ++i) message += c.unit;
    Logger::instance().write(kLogInfo, "%s", message);
    std::string expected;
    for (size_t i = 0; i < 1023; ++i) expected += c.unit;
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), expected) << c.unit;
  }
}

TEST_F(LoggerTest, CallersLastErrorSurvivesARecord) {
  platform::SetLastError(1234);
  Logger::instance().write(kLogInfo, "written");
  EXPECT_EQ(platform::GetLastError(), 1234u);

  // A log path that cannot be opened fails inside, and still leaves the caller's value.
  fs::remove(host(Logger::kLogPath));
  fs::create_directory(host(Logger::kLogPath));
  platform::SetLastError(87);
  Logger::instance().write(kLogInfo, "dropped");
  EXPECT_EQ(platform::GetLastError(), 87u);
}

class LoggerRotateTest : public LoggerTest {
 protected:
  void makeLog(size_t size) { test::WriteHostFile(host(Logger::kLogPath), std::string(size, 'x')); }
  std::string backup() const { return host(std::string(Logger::kLogPath) + ".bak"); }
};

TEST_F(LoggerRotateTest, RotatesFromExactlyOneMebibyte) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (const Case& c : {Case{1048576, true}, Case{1048575, false}, Case{2000000, true}}) {
    fs::remove(backup());
    makeLog(c.size);
    Logger::instance().rotate();
    EXPECT_EQ(fs::exists(host(Logger::kLogPath)), !c.rotated) << c.size;
    ASSERT_EQ(fs::exists(backup()), c.rotated) << c.size;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(backup()), c.size);
    }
  }
}

TEST_F(LoggerRotateTest, ReplacesAnOldBackup) {
  test::WriteHostFile(backup(), "old backup");
  makeLog(1048576);
  Logger::instance().rotate();
  EXPECT_FALSE(fs::exists(host(Logger::kLogPath)));
  EXPECT_EQ(fs::file_size(backup()), 1048576u);

  // The next record starts a fresh file.
  Logger::instance().write(kLogInfo, "after rotation");
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(LoggerRotateTest, LeavesADirectoryNamedLikeTheBackupAlone) {
  fs::create_directory(backup());
  test::WriteHostFile(backup() + "/keep.txt", "kept");
  makeLog(1048576);
  Logger::instance().rotate();
  EXPECT_TRUE(fs::is_directory(backup()));
  EXPECT_TRUE(fs::exists(backup() + "/keep.txt"));
  EXPECT_EQ(fs::file_size(host(Logger::kLogPath)), 1048576u);

  Logger::instance().write(kLogInfo, "still logging");
  EXPECT_GT(fs::file_size(host(Logger::kLogPath)), 1048576u);
}

TEST_F(LoggerRotateTest, MissingLogIsNotAnError) {
  Logger::instance().rotate();
  EXPECT_FALSE(fs::exists(host(Logger::kLogPath)));
  EXPECT_FALSE(fs::exists(backup()));
}

// Two processes (and two threads in one) append long records at once: every line of the file
// must be one whole record of one writer.
TEST_F(LoggerTest, RecordsOfTwoProcessesNeverMixInsideALine) {
  constexpr int kRecords = 300;
  const std::string childText(1000, 'C');
  const std::string parentText(1000, 'P');
  const std::string chineseText = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "中";
    return s;
  }();

  test::ChildProcess child([&] {
    for (int i = 0; i < kRecords; ++i) Logger::instance().write(kLogInfo, "%s", childText);
    return 0;
  });
  std::thread other([&] {
    for (int i = 0; i < kRecords; ++i) Logger::instance().write(kLogInfo, "%s", chineseText);
  });
  for (int i = 0; i < kRecords; ++i) Logger::instance().write(kLogInfo, "%s", parentText);
  other.join();
  ASSERT_EQ(child.Wait(), 0);

  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 3u * kRecords);
  int counts[3] = {0, 0, 0};
  for (const std::string& line : lines) {
    ASSERT_TRUE(IsRecordHead(line)) << line.substr(0, 80);
    const std::string message = messageOf(line);
    if (message == childText) {
      ++counts[0];
    } else if (message == parentText) {
      ++counts[1];
    } else if (message == chineseText) {
      ++counts[2];
    } else {
      FAIL() << "mixed record: " << message.substr(0, 80);
    }
  }
  EXPECT_EQ(counts[0], kRecords);
  EXPECT_EQ(counts[1], kRecords);
  EXPECT_EQ(counts[2], kRecords);
}

}  // namespace
}  // namespace orvi
