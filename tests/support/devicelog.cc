/*
 * Reads the shared trace log back as messages a test can compare. SetUp switches the logger to
 * trace level once the base class has made the device root, and TearDown restores info.
 * TraceMessages reads the file afresh on each call, and CountTrace counts over its result.
 */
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

std::vector<std::string> TraceLogTest::TraceMessages() const {
  const std::string text = LogText();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t tab = line.find('\t');  // after the time stamp, thread and level
    if (tab == std::string::npos) continue;  // the rest of a message that ended in "\r\n"
    out.push_back(QuotedLine(line.substr(tab + 1)));
  }
  return out;
}

// Compares whole messages after QuotedLine has cut the line ends, so a `message` still ending in
// "\r\n" counts 0.
int TraceLogTest::CountTrace(const std::string& message) const {
  int n = 0;
  for (const std::string& m : TraceMessages()) n += m == message;
  return n;
}

std::string QuotedLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace orvi::test
