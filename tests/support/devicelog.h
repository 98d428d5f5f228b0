// Test support: a device test that records every level of the shared trace and reads it back, for
// tests that check what a module wrote to "\OrviNewsLog.txt".
#pragma once

#include <string>
#include <vector>

#include "tests/support/devicetest.h"

namespace orvi::test {

// Trace level for the test, the default (info) again afterwards, so later tests see the default.
class TraceLogTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The whole log file as it stands; empty when nothing was written.
  std::string LogText() const;
  // The message texts of the records, in order, without time stamps and line ends.
  std::vector<std::string> TraceMessages() const;
  // How many records carry exactly this message.
  int CountTrace(const std::string& message) const;
};

// A quoted trace line as a record's message: without its trailing "\r\n".
std::string QuotedLine(std::string text);

}  // namespace orvi::test
