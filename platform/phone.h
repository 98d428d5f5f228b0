// The phone itself: TAPI's cellular line (IMEI, IMSI, model), the device unique id, the OS version,
// the screen, the radio layer's serving-cell query and the GPS driver, driven by the profile or,
// with the system backends, by oFono and GeoClue.
// Used by the service's identity and location code and by orvi-device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace platform {

// ---- Profile ------------------------------------------------------------------------------------
// HKLM "System\State\Phone": "Signal Strength Raw" (DWORD, 0 = no signal), "Status" (DWORD; bit
// 0x10 = radio off).
inline constexpr char kPhoneStateKey[] = "System\\State\\Phone";
inline constexpr char kPhoneSignalStrength[] = "Signal Strength Raw";
inline constexpr char kPhoneStatus[] = "Status";
inline constexpr uint32_t kPhoneStatusRadioOff = 0x10;

// HKLM "Platform\Phone": "IMEI", "IMSI", "Model" (SZ, as the line reports them); "Tapi" (DWORD;
// absent = 1; 0 = TAPI cannot be initialised); "LineName" (SZ; absent = "Cellular Line").
inline constexpr char kPhoneKey[] = "Platform\\Phone";
inline constexpr char kPhoneImei[] = "IMEI";
inline constexpr char kPhoneImsi[] = "IMSI";
inline constexpr char kPhoneModel[] = "Model";
inline constexpr char kPhoneTapi[] = "Tapi";
inline constexpr char kPhoneLineName[] = "LineName";
inline constexpr char kCellularLineName[] = "Cellular Line";

// HKLM "Platform\OS": "Major", "Minor", "Build" (DWORD; absent = 5, 2, 21139).
inline constexpr char kOsKey[] = "Platform\\OS";
inline constexpr char kOsMajor[] = "Major";
inline constexpr char kOsMinor[] = "Minor";
inline constexpr char kOsBuild[] = "Build";

// HKLM "Platform\Display": "Width", "Height" (DWORD; absent = 480, 640).
inline constexpr char kDisplayKey[] = "Platform\\Display";
inline constexpr char kDisplayWidth[] = "Width";
inline constexpr char kDisplayHeight[] = "Height";

// HKLM "Platform\Radio": "Present" (DWORD; absent = 1; 0 = no radio interface library);
// "CellID", "AreaCode" (DWORD; both present = the serving cell; otherwise the cell query is
// refused); "AnswerDelayMs" (DWORD; absent = 20): how long the radio takes to answer.
inline constexpr char kRadioKey[] = "Platform\\Radio";
inline constexpr char kRadioPresent[] = "Present";
inline constexpr char kRadioCellId[] = "CellID";
inline constexpr char kRadioAreaCode[] = "AreaCode";
inline constexpr char kRadioAnswerDelay[] = "AnswerDelayMs";

// HKLM "Platform\Gps": "Present" (DWORD; absent = 1; 0 = no GPS driver); "Latitude", "Longitude"
// (SZ, decimal degrees; both present = a fix).
inline constexpr char kGpsKey[] = "Platform\\Gps";
inline constexpr char kGpsPresent[] = "Present";
inline constexpr char kGpsLatitude[] = "Latitude";
inline constexpr char kGpsLongitude[] = "Longitude";

// Platform state file with the per-device secret behind GetDeviceUniqueID (never shown).
inline constexpr char kDeviceSecretFile[] = "device-secret";

// ---- TAPI ---------------------------------------------------------------------------------------
inline constexpr uint32_t LINEINITIALIZEEXOPTION_USEEVENT = 0x00000003;
inline constexpr uint32_t LINECALLPRIVILEGE_OWNER = 0x00000004;
inline constexpr uint32_t LINEMEDIAMODE_INTERACTIVEVOICE = 0x00000004;
inline constexpr uint32_t LINEMEDIAMODE_DATAMODEM = 0x00000010;
// TAPI results (0 success, negative LINEERR_ values).
inline constexpr int32_t LINEERR_INIFILECORRUPT = static_cast<int32_t>(0x8000000Eu);
inline constexpr int32_t LINEERR_BADDEVICEID = static_cast<int32_t>(0x80000002u);
inline constexpr int32_t LINEERR_INCOMPATIBLEAPIVERSION = static_cast<int32_t>(0x8000000Cu);
inline constexpr int32_t LINEERR_OPERATIONUNAVAIL = static_cast<int32_t>(0x80000048u);

struct LineDevCaps {
  std::string lineName;
};
struct LineGeneralInfo {
  std::string manufacturer;
  std::string model;
  std::string revision;
  std::string serialNumber;      // IMEI
  std::string subscriberNumber;  // IMSI
};

class TapiLine {
 public:
  ~TapiLine();  // lineClose
  TapiLine(const TapiLine&) = delete;
  TapiLine& operator=(const TapiLine&) = delete;
  int32_t NegotiateExtVersion(uint32_t apiVersion, uint32_t lowVersion, uint32_t highVersion,
                           uint32_t* extVersion);
  int32_t GetGeneralInfo(LineGeneralInfo* info);

 private:
  friend class TapiApp;
  TapiLine() = default;
};

// One lineInitializeEx .. lineShutdown session.
class TapiApp {
 public:
  // Null with *result < 0 when TAPI is unavailable.
  static std::unique_ptr<TapiApp> Initialize(std::string_view appName, uint32_t options,
                                             uint32_t apiVersion, int32_t* result);
  ~TapiApp();  // lineShutdown
  TapiApp(const TapiApp&) = delete;
  TapiApp& operator=(const TapiApp&) = delete;

  uint32_t numDevices() const { return numDevices_; }
  int32_t NegotiateApiVersion(uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                           uint32_t* apiVersion);
  int32_t GetDevCaps(uint32_t device, uint32_t apiVersion, LineDevCaps* caps);
  int32_t Open(uint32_t device, uint32_t apiVersion, uint32_t privileges, uint32_t mediaModes,
            std::unique_ptr<TapiLine>* line);

 private:
  TapiApp() = default;
  uint32_t numDevices_ = 0;
};

// ---- Device unique id ---------------------------------------------------------------------------
// GetDeviceUniqueID: version 1 gives 20 bytes, a keyed hash (HMAC-SHA256, cut to 20 bytes) of the
// application data under a per-device secret made once with a CSPRNG and kept in platform state.
// 0 on success; kE_INVALIDARG-style failure (negative) for application data below 8 bytes, another
// version, a short buffer; negative when the secret cannot be read or made.
inline constexpr uint32_t kDeviceIdVersion1 = 1;
inline constexpr uint32_t kDeviceIdLength = 20;
int32_t GetDeviceUniqueID(const void* appData, uint32_t appDataSize, uint32_t version,
                          uint8_t* output, uint32_t* outputSize);

// ---- OS version and screen ----------------------------------------------------------------------
struct OsVersionInfo {
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t dwPlatformId = 3;  // VER_PLATFORM_WIN32_CE
};
bool GetVersionEx(OsVersionInfo* info);
// "WM6.0" / "WM6.1" / "WM6.5" for OS 5.2 by build number; empty for any other version.
std::string OsVersionLabel(uint32_t major, uint32_t minor, uint32_t build);

enum : int { SM_CXSCREEN = 0, SM_CYSCREEN = 1 };
int GetSystemMetrics(int index);

// ---- Radio interface layer ----------------------------------------------------------------------
struct RilCellTowerInfo {
  uint32_t cbSize = sizeof(RilCellTowerInfo);
  uint32_t dwParams = 0;
  uint32_t dwMobileCountryCode = 0;
  uint32_t dwMobileNetworkCode = 0;
  uint32_t dwLocationAreaCode = 0;
  uint32_t dwCellID = 0;
};
using HRIL = uintptr_t;
// Called on the radio layer's own thread.
using RilResultCallback = void (*)(uint32_t code, int32_t commandId, const void* data,
                                   uint32_t size, uint32_t param);
using RilNotifyCallback = void (*)(uint32_t code, const void* data, uint32_t size, uint32_t param);
using RilInitializeFn = int32_t (*)(uint32_t port, RilResultCallback result, RilNotifyCallback notify,
                                    uint32_t notificationClasses, uint32_t param, HRIL* handle);
using RilGetCellTowerInfoFn = int32_t (*)(HRIL handle);  // the command id, or negative
using RilDeinitializeFn = int32_t (*)(HRIL handle);
inline constexpr uint32_t RIL_RESULT_OK = 0x00000001;
inline constexpr uint32_t RIL_RESULT_ERROR = 0x00000003;

// A loaded radio interface library ("ril.dll"); freed on destruction. Answers that are still on
// their way are delivered even after the library is freed, as a slow radio does.
class RadioLibrary {
 public:
  // Null (kErrorFileNotFound) when the profile has no radio layer or the name is not "ril.dll".
  static std::unique_ptr<RadioLibrary> Load(std::string_view name);
  ~RadioLibrary();
  RadioLibrary(const RadioLibrary&) = delete;
  RadioLibrary& operator=(const RadioLibrary&) = delete;
  // GetProcAddress: "RIL_Initialize", "RIL_GetCellTowerInfo", "RIL_Deinitialize"; null otherwise.
  void* GetProcAddress(std::string_view name) const;

 private:
  RadioLibrary() = default;
};

// ---- GPS intermediate driver --------------------------------------------------------------------
inline constexpr uint32_t GPS_VERSION_1 = 1;
inline constexpr uint32_t GPS_VALID_LATITUDE = 0x00000002;
inline constexpr uint32_t GPS_VALID_LONGITUDE = 0x00000004;
struct GpsPosition {
  uint32_t dwVersion = GPS_VERSION_1;
  uint32_t dwSize = 344;
  uint32_t dwValidFields = 0;
  uint32_t dwFlags = 0;
  double dblLatitude = 0;
  double dblLongitude = 0;
};
class GpsDevice {
 public:
  // Null (last error set) without a GPS driver. The new-location event is set when a fix is there.
  static std::unique_ptr<GpsDevice> Open(Event* newLocation, Event* deviceState,
                                         std::string_view deviceName, uint32_t flags);
  ~GpsDevice();  // GPSCloseDevice
  GpsDevice(const GpsDevice&) = delete;
  GpsDevice& operator=(const GpsDevice&) = delete;
  // 0 with the position, or an error number (kErrorNotSupported for a bad version or size).
  uint32_t GetPosition(GpsPosition* position, uint32_t maximumAgeMs, uint32_t flags);

  struct Impl;  // the system backend's session with the location service

 private:
  GpsDevice() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
