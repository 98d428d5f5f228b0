/*
 * Answers each location query with "nothing found": outputs are cleared or zeroed before false or
 * kLocationNone is returned, so a caller's old values do not survive, and timeouts are ignored.
 */
#include "service/location.h"

namespace orvi {

void InitLocationInfo(std::chrono::milliseconds) {}

bool GetGpsPosition(std::string* longitude, std::string* latitude, std::chrono::milliseconds) {
  longitude->clear();
  latitude->clear();
  return false;
}

bool GetCellTowerInfo(uint32_t* areaCode, uint32_t* cellId, std::chrono::milliseconds) {
  *areaCode = 0;
  *cellId = 0;
  return false;
}

int GetLocationForIdentity(std::string* first, std::string* second, std::chrono::milliseconds) {
  first->clear();
  second->clear();
  return kLocationNone;
}

}  // namespace orvi
