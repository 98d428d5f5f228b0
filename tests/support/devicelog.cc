#include "tests/support/devicelog.h"

#include "common/logger.h"

namespace orvi::test {

void TraceLogTest::SetUp() {
  DeviceTest::SetUp();
  Logger::instance().setLevel(kLogTrace, false);
}

void TraceLogTest::TearDown() {
  Logger::instance().setLevel(kLogInfo, false);
  DeviceTest::TearDown();
}

std::string TraceLogTest::LogText() const { return ReadHostFile(host(Logger::kLogPath)); }

size_t TraceLogTest::LogCount(const std::string& text) const {
  const std::string log = LogText();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace orvi::test
