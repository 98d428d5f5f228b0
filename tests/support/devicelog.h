// Test support: a device test that records every level of the shared trace and reads it back, for
// tests that check what a module wrote to "\OrviNewsLog.txt".
#pragma once

#include <string>

#include "tests/support/devicetest.h"

namespace orvi::test {

// Trace level for the test, the default (info) again afterwards, so later tests see the default.
class TraceLogTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The whole log file as it stands; empty when nothing was written.
  std::string LogText() const;
  // How often the text stands in the log.
  size_t LogCount(const std::string& text) const;
};

}  // namespace orvi::test
