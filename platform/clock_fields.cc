// SystemTime from its fields: plain data, no clock involved.
#include "platform/clock.h"

namespace platform {

SystemTime MakeSystemTime(int year, int month, int day, int hour, int minute, int second,
                          int milliseconds) {
  SystemTime t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDay = static_cast<uint16_t>(day);
  t.wHour = static_cast<uint16_t>(hour);
  t.wMinute = static_cast<uint16_t>(minute);
  t.wSecond = static_cast<uint16_t>(second);
  t.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return t;
}

}  // namespace platform
