// The device identity sent with every news, upgrade and statistics request as the header SCOOKIE:
// a query describing phone and client, AES-128 encrypted under the deployment's cipher key, in hex.
// Used by the service worker (GetPlatFormInfo at its first run) and by every request builder.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clientinfo.h"
#include "platform/phone.h"
#include "service/talk/newsserver.h"

namespace orvi {

class CHttpAsync;

// What the identity uses when the device gives no unique id at all.
inline constexpr char kFallbackDeviceImei[] = "00001234567890000";

// The identity value as one service start holds it in memory: built once per start, then sent
// by every request of that start. The start's ServiceState owns it and hands it to the poll, the
// upgrade manager and the statistics upload; a test makes a fresh one for a fresh start.
class IdentityMemo {
 public:
  IdentityMemo() = default;
  IdentityMemo(const IdentityMemo&) = delete;
  IdentityMemo& operator=(const IdentityMemo&) = delete;

  // Empty until built or loaded.
  std::string value() const;
  void Store(const std::string& value);

 private:
  mutable std::mutex lock_;
  std::string value_;
};

// Builds the identity value and stores it in `memo` and as `extheader`. Without force it does
// nothing when `memo` already holds a value. With no usable cipher key nothing is stored.
void GetPlatFormInfo(IdentityMemo& memo, int force);

// name := "SCOOKIE"; value := the identity value (from `memo`, else `extheader`, else built).
// False (value empty) when there is no identity value, e.g. no cipher key is configured: the
// caller then sends no SCOOKIE header at all.
bool GetCookieHeader(IdentityMemo& memo, std::string* name, std::string* value);

// Adds SCOOKIE to every request of `http` when there is an identity value.
void AddCookieHeader(IdentityMemo& memo, CHttpAsync& http);

// PKCS #7 padded AES-128-ECB of `plain` under the 16-byte `key`, as lower-case hex. Empty when
// the key is not 16 bytes long or the text is 1024 bytes or longer.
std::string EncryptToHex(std::string_view plain, std::string_view key);

// TAPI's cellular line: serial number (IMEI), subscriber number (IMSI) and model.
bool GetTapiDeviceInfo(std::string* imei, std::string* imsi, std::string* model);

// Removes every blank; keeps the text only when exactly 15 decimal digits remain.
void NormalizeImei(std::string* imei);

// "00" + 13 digits from the device unique id + "00", or kFallbackDeviceImei.
std::string MakeImeiFromDeviceId();

// The reader's request parameters name the OS the same way.
using platform::OsVersionLabel;

// The plain identity query ("a=3&b=..."), as GetPlatFormInfo builds it; also stores `imei` and
// `mod` as a side effect, exactly as the build does.
std::string BuildIdentityQuery(std::chrono::milliseconds cellWait = std::chrono::milliseconds(3000));

}  // namespace orvi
