/*
 * Gives fixed, neutral answers about the device without querying it: strings come back empty,
 * GetTapiDeviceInfo returns false, and the only content is the cookie header's name,
 * kFallbackDeviceImei and the query "a=3". Arguments passed in do not affect the results.
 */
#include "service/platforminfo.h"

namespace orvi {

void GetPlatFormInfo(int) {}

void GetCookieHeader(std::string* name, std::string* value) {
  *name = kCookieHeaderName;
  value->clear();
}

std::string EncryptToHex(std::string_view, std::string_view) { return {}; }

bool GetTapiDeviceInfo(std::string* imei, std::string* imsi, std::string* model) {
  imei->clear();
  imsi->clear();
  model->clear();
  return false;
}

void NormalizeImei(std::string* imei) { imei->clear(); }

std::string MakeImeiFromDeviceId() { return kFallbackDeviceImei; }

std::string OsVersionLabel(uint32_t, uint32_t, uint32_t) { return {}; }

std::string BuildIdentityQuery() { return "a=3"; }

std::string IdentityValue() { return {}; }

void ResetPlatFormInfo() {}

}  // namespace orvi
