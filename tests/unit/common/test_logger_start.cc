// The logger of a process that has not set a level yet: its own program, so nothing else in it
// has touched the logger first.
#include <gtest/gtest.h>

#include "common/logger.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

class LoggerStartTest : public test::DeviceTest {};

TEST_F(LoggerStartTest, ThresholdIsInfoUntilALevelIsSet) {
  EXPECT_EQ(Logger::instance().level(), 1);
  Logger::instance().write(0, "trace");
  Logger::instance().write(1, "info");
  const std::string text = test::ReadHostFile(host(Logger::kLogPath));
  EXPECT_EQ(text.find("trace"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO \tinfo\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvi
