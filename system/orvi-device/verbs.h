// orvi-device's verbs: each group of verbs lives in its own file and registers itself here.
// A verb gets the words after its name; it returns the exit status (2 for a bad argument,
// after printing one line on stderr through Usage).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvi::device {

using Args = std::vector<std::string>;
using VerbFn = std::function<int(const Args& args)>;

struct VerbRegistrar {
  // `usage` is the verb's line in `orvi-device --help`, e.g. "reg get ROOT KEY VALUE".
  VerbRegistrar(const char* name, const char* usage, VerbFn fn);
};

// Prints "orvi-device: <message>" on stderr and returns 2.
int Usage(const std::string& message);
// Decimal or 0x... hexadecimal numbers (a leading 0 is still decimal); false when the text is not
// a number in range. ParseSigned also takes a leading '-'.
bool ParseNumber(const std::string& text, unsigned long long* value);
bool ParseSigned(const std::string& text, long long* value);
// The device path of the service's log, which wait-log and status read.
std::string DeviceLogPath();

}  // namespace orvi::device
