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

}  // namespace orvi::test
