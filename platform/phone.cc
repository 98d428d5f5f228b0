/*
 * Answers questions about the phone from the profile or, where PortBackend selects the system,
 * from the oFono and GeoClue helpers. TAPI, version, screen and GPS calls return their results
 * directly, and a line exists only through an initialised TapiApp. Cell queries are asynchronous:
 * a client registers a callback with the process-wide RadioThread, a query builds its complete
 * answer at once and queues it, and the worker thread delivers it when due. The device id is an
 * HMAC of the caller's data under a secret file that all processes of the device root share,
 * created on first use. RadioThread's mutex guards its clients and its queue.
 */
#include "platform/phone.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/backend.h"
#include "platform/com.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/profile_values.h"
#include "platform/registry.h"
#include "platform/systembackends.h"
#include "platform/uniquefd.h"

namespace platform {
namespace {

constexpr int32_t kE_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x8007007Au);
constexpr uint32_t kTapiVersion = 0x20000;
constexpr uint32_t kTapiExtVersion = 0x10000;
constexpr size_t kSecretSize = 32;

using internal::ProfileDword;
using internal::ProfileString;

// Tells an absent value from one stored as 0, which ProfileDword's default cannot do. A cell id of
// 0 in the profile therefore still counts as present.
bool ProfileDwordPresent(std::string_view key, std::string_view name, uint32_t* value) {
  RegKey reg;
  return RegKey::Open(RootKey::kLocalMachine, key, &reg) == kErrorSuccess &&
         reg.QueryDword(name, value) == kErrorSuccess;
}

// ---- The per-device secret ------------------------------------------------------------------------

bool ReadSecret(const std::string& path, uint8_t* secret) {
  // Succeeds only with a full kSecretSize bytes. A read may return fewer bytes than asked for, so
  // the loop continues from `got`; end of file before 32 bytes is a failure, and bytes beyond the
  // 32nd are ignored. The buffer may be partly filled when this returns false.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  size_t got = 0;
  while (got < kSecretSize) {
    ssize_t n = ::read(fd.get(), secret + got, kSecretSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Loops because write may accept only part of the data: if 20 of 32 bytes go out, the next round
// writes the remaining 12. The closing fsync makes success mean that the contents have reached the
// disk, which LoadSecret needs before it gives the file its final name.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Made once per device root; every process then reads the same bytes. The new secret is written
// to a private file and linked into place, so two first users agree on whichever landed first.
bool LoadSecret(uint8_t* secret) {
  const std::string dir = DeviceRoot() + "/.platform";
  const std::string path = dir + "/" + kDeviceSecretFile;
  // The usual path: once the secret exists, nothing is created or written.
  if (ReadSecret(path, secret)) return true;

  // EEXIST is no failure here, since another process or another part of the platform may have made
  // the directory already.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  uint8_t fresh[kSecretSize];
  size_t got = 0;
  while (got < kSecretSize) {
    ssize_t n = ::getrandom(fresh + got, kSecretSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  // The temporary file sits in the target's own directory because link cannot cross file systems.
  // mkstemp replaces the XXXXXX in place, so `temp` holds the real name for the link and unlink
  // below.
  std::string temp = dir + "/.device-secret.XXXXXX";
  int raw = ::mkstemp(temp.data());
  if (raw < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  bool ok;
  {
    UniqueFd fd(raw);
    ::fchmod(fd.get(), 0600);
    ok = WriteAll(fd.get(), fresh, sizeof fresh);
  }
  // link refuses to replace an existing file, where rename would overwrite it and change ids
  // already handed out. EEXIST means that another first user landed first, and its secret is the
  // one to use.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  std::memset(fresh, 0, sizeof fresh);
  if (!ok) {
    SetLastErrorFromErrno();
    return false;
  }
  // Reads the file back instead of returning `fresh`, because after a lost race the file holds the
  // other process's bytes.
  return ReadSecret(path, secret);
}

// `digest` must have room for 32 bytes, the full SHA-256 length; callers that want less cut it
// afterwards.
bool HmacSha256(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size,
                uint8_t* digest) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keySize), data, size, digest, &length) &&
         length == 32;
}

// ---- The radio layer --------------------------------------------------------------------------------

struct RilClient {
  RilResultCallback result = nullptr;
  uint32_t param = 0;
};

// A self-contained copy of everything the delivery needs. Callback and param are taken from the
// client when the query is made, so a later Deinitialize neither cancels the answer nor leaves it
// pointing at an erased client.
struct RilAnswer {
  RilResultCallback callback;
  uint32_t code;
  int32_t commandId;
  bool hasData;
  RilCellTowerInfo info;
  uint32_t param;
};

// The radio's own thread: answers are delivered when due, whether or not anybody still waits.
class RadioThread {
 public:
  // A function-local static gives one thread-safe instance per process; its destructor runs at
  // normal process exit and joins the worker.
  static RadioThread& instance() {
    static RadioThread thread;
    return thread;
  }

  HRIL Initialize(RilResultCallback result, uint32_t param) {
    std::lock_guard lock(mutex_);
    HRIL handle = nextHandle_++;
    clients_[handle] = RilClient{result, param};
    return handle;
  }
  bool Deinitialize(HRIL handle) {
    std::lock_guard lock(mutex_);
    return clients_.erase(handle) != 0;
  }
  // Copies the client out under the lock, so the caller can go on using it while another thread
  // erases the handle.
  bool Client(HRIL handle, RilClient* client) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(handle);
    if (it == clients_.end()) return false;
    *client = it->second;
    return true;
  }
  int32_t NextCommandId() { return nextCommand_.fetch_add(1); }

  // Starts the worker on the first query, so a process that never asks for a cell has no extra
  // thread. The notification is needed even while the worker is already waiting: a new answer due
  // in 5 ms must cut short a wait for one due in 20 ms.
  void Schedule(std::chrono::milliseconds delay, const RilAnswer& answer) {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    pending_.emplace(std::chrono::steady_clock::now() + delay, answer);
    wake_.notify_all();
  }

  // The stop flag is set under the lock so the worker cannot miss it between its check and its
  // wait. A callback in progress is waited for by join; answers still queued are dropped.
  ~RadioThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  RadioThread() = default;

  // Holds the mutex except while waiting or inside a callback. After each wait it starts over from
  // the queue's head, which handles spurious wakeups, a stop request and an earlier answer that
  // arrived meanwhile.
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto due = pending_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      // The answer is copied and erased before the lock is released, since the queue may change
      // during the callback. Calling without the lock lets the callback use the RIL functions
      // itself; with the lock held, they would deadlock on the mutex.
      RilAnswer answer = pending_.begin()->second;
      pending_.erase(pending_.begin());
      lock.unlock();
      answer.callback(answer.code, answer.commandId, answer.hasData ? &answer.info : nullptr,
                      answer.hasData ? sizeof answer.info : 0, answer.param);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Ordered by due time, so begin() is the next delivery. A multimap keeps answers with equal due
  // times, and delivers those in the order they were queued.
  std::multimap<std::chrono::steady_clock::time_point, RilAnswer> pending_;
  std::map<HRIL, RilClient> clients_;
  // Counts up from 1 and handles are not reused after Deinitialize, so a stale handle is rejected
  // instead of reaching a newer client.
  HRIL nextHandle_ = 1;
  std::atomic<int32_t> nextCommand_{1};
  bool stop_ = false;
  std::thread worker_;
};

int32_t RilInitialize(uint32_t, RilResultCallback result, RilNotifyCallback, uint32_t, uint32_t param,
                      HRIL* handle) {
  if (!result || !handle) return kE_INVALIDARG;
  *handle = RadioThread::instance().Initialize(result, param);
  return kS_OK;
}

// Returns a positive command id that the callback receives too, or a negative error, in which case
// no callback follows. The cell is read now, not at delivery, so a profile change during the delay
// does not affect the answer.
int32_t RilGetCellTowerInfo(HRIL handle) {
  RadioThread& radio = RadioThread::instance();
  RilClient client;
  if (!radio.Client(handle, &client)) return kE_INVALIDARG;
  RilAnswer answer{};
  if (PortBackend(Port::kPhone) == Backend::kSystem) {
    if (!internal::OfonoServingCell(&answer.info)) return kE_FAIL;
  } else {
    // No serving cell: the radio refuses the query.
    if (!ProfileDwordPresent(kRadioKey, kRadioCellId, &answer.info.dwCellID) ||
        !ProfileDwordPresent(kRadioKey, kRadioAreaCode, &answer.info.dwLocationAreaCode)) {
      return kE_FAIL;
    }
  }
  answer.callback = client.result;
  answer.code = RIL_RESULT_OK;
  answer.commandId = radio.NextCommandId();
  answer.hasData = true;
  answer.param = client.param;
  // With a short or zero delay the callback can run on the radio thread before this function has
  // returned the id, so a caller must be ready for an answer whose command id it has not stored
  // yet.
  radio.Schedule(std::chrono::milliseconds(ProfileDword(kRadioKey, kRadioAnswerDelay, 20)), answer);
  return answer.commandId;
}

int32_t RilDeinitialize(HRIL handle) {
  return RadioThread::instance().Deinitialize(handle) ? kS_OK : kE_INVALIDARG;
}

// Accepts the text only if strtod consumes all of it: "52.5" passes, "52.5N" and an empty string
// do not. errno is cleared first because strtod reports a range error through it but leaves it
// alone on success. `*value` is written only on success.
bool ParseDegrees(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

// Both coordinates must parse. On failure `latitude` may already have been written, so callers use
// the outputs only when this returns true.
bool ProfileFix(double* latitude, double* longitude) {
  return ParseDegrees(ProfileString(kGpsKey, kGpsLatitude), latitude) &&
         ParseDegrees(ProfileString(kGpsKey, kGpsLongitude), longitude);
}

}  // namespace

// ---- TAPI -------------------------------------------------------------------------------------------

TapiLine::~TapiLine() = default;

// Succeeds when the caller's inclusive range contains the single supported version: 0x10000 to
// 0x20000 does, while a range starting at 0x10001 does not.
int32_t TapiLine::NegotiateExtVersion(uint32_t, uint32_t lowVersion, uint32_t highVersion,
                                   uint32_t* extVersion) {
  if (lowVersion > kTapiExtVersion || highVersion < kTapiExtVersion) return LINEERR_INCOMPATIBLEAPIVERSION;
  *extVersion = kTapiExtVersion;
  return 0;
}

int32_t TapiLine::GetGeneralInfo(LineGeneralInfo* info) {
  // The result is reset first so that no field from an earlier use of the caller's structure
  // survives; the profile branch below assigns every field instead.
  if (PortBackend(Port::kPhone) == Backend::kSystem) {
    *info = LineGeneralInfo{};
    return internal::OfonoGeneralInfo(info) ? 0 : LINEERR_OPERATIONUNAVAIL;
  }
  info->manufacturer = "Orvi";
  info->model = ProfileString(kPhoneKey, kPhoneModel);
  info->revision.clear();
  info->serialNumber = ProfileString(kPhoneKey, kPhoneImei);
  info->subscriberNumber = ProfileString(kPhoneKey, kPhoneImsi);
  return 0;
}

std::unique_ptr<TapiApp> TapiApp::Initialize(std::string_view, uint32_t, uint32_t apiVersion, int32_t* result) {
  if (ProfileDword(kPhoneKey, kPhoneTapi, 1) == 0) {
    *result = LINEERR_INIFILECORRUPT;
    return nullptr;
  }
  // Only a lower bound: a caller that names a newer API version is accepted, and
  // NegotiateApiVersion then settles on kTapiVersion.
  if (apiVersion < kTapiVersion) {
    *result = LINEERR_INCOMPATIBLEAPIVERSION;
    return nullptr;
  }
  std::unique_ptr<TapiApp> app(new TapiApp);
  // One line device exists, so 0 is the only valid device number in the calls below; device 1
  // already gets LINEERR_BADDEVICEID.
  app->numDevices_ = 1;
  *result = 0;
  return app;
}

TapiApp::~TapiApp() = default;

int32_t TapiApp::NegotiateApiVersion(uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                  uint32_t* apiVersion) {
  if (device >= numDevices_) return LINEERR_BADDEVICEID;
  if (lowVersion > kTapiVersion || highVersion < kTapiVersion) return LINEERR_INCOMPATIBLEAPIVERSION;
  *apiVersion = kTapiVersion;
  return 0;
}

int32_t TapiApp::GetDevCaps(uint32_t device, uint32_t, LineDevCaps* caps) {
  if (device >= numDevices_) return LINEERR_BADDEVICEID;
  caps->lineName = ProfileString(kPhoneKey, kPhoneLineName, kCellularLineName);
  return 0;
}

int32_t TapiApp::Open(uint32_t device, uint32_t, uint32_t, uint32_t, std::unique_ptr<TapiLine>* line) {
  if (device >= numDevices_) return LINEERR_BADDEVICEID;
  line->reset(new TapiLine);
  return 0;
}

// ---- Device unique id ---------------------------------------------------------------------------------

int32_t GetDeviceUniqueID(const void* appData, uint32_t appDataSize, uint32_t version, uint8_t* output,
                          uint32_t* outputSize) {
  if (!appData || appDataSize < 8 || version != kDeviceIdVersion1 || !outputSize) {
    SetLastError(kErrorInvalidParameter);
    return kE_INVALIDARG;
  }
  // Also serves as the size query: a null output, or a buffer of 16 bytes, fails but leaves 20 in
  // `*outputSize` for a second call. The application data must be valid even then, because it is
  // checked first.
  if (!output || *outputSize < kDeviceIdLength) {
    *outputSize = kDeviceIdLength;
    SetLastError(kErrorInsufficientBuffer);
    return kE_INSUFFICIENT_BUFFER;
  }
  uint8_t secret[kSecretSize];
  if (!LoadSecret(secret)) return kE_FAIL;
  uint8_t digest[32];
  bool ok = HmacSha256(secret, sizeof secret, static_cast<const uint8_t*>(appData),
                                          appDataSize, digest);
  std::memset(secret, 0, sizeof secret);
  if (!ok) {
    SetLastError(kErrorNotSupported);
    return kE_FAIL;
  }
  // Keeps the first 20 of the 32 digest bytes. The same application data gives the same id as long
  // as the secret file stays, and different data gives an unrelated one.
  std::memcpy(output, digest, kDeviceIdLength);
  *outputSize = kDeviceIdLength;
  return kS_OK;
}

// ---- OS version and screen ----------------------------------------------------------------------------

bool GetVersionEx(OsVersionInfo* info) {
  info->dwMajorVersion = ProfileDword(kOsKey, kOsMajor, 5);
  info->dwMinorVersion = ProfileDword(kOsKey, kOsMinor, 2);
  info->dwBuildNumber = ProfileDword(kOsKey, kOsBuild, 21139);
  info->dwPlatformId = 3;
  return true;
}

// The limits are inclusive: build 19000 is "WM6.0", 19001 to 21000 are "WM6.1", and the default
// build 21139 is "WM6.5".
std::string OsVersionLabel(uint32_t major, uint32_t minor, uint32_t build) {
  if (major != 5 || minor != 2) return {};
  if (build <= 19000) return "WM6.0";
  if (build <= 21000) return "WM6.1";
  return "WM6.5";
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return static_cast<int>(ProfileDword(kDisplayKey, kDisplayWidth, 480));
    case SM_CYSCREEN:
      return static_cast<int>(ProfileDword(kDisplayKey, kDisplayHeight, 640));
    default:
      return 0;
  }
}

// ---- Radio interface library ----------------------------------------------------------------------------

std::unique_ptr<RadioLibrary> RadioLibrary::Load(std::string_view name) {
  if (name != "ril.dll" || ProfileDword(kRadioKey, kRadioPresent, 1) == 0) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  return std::unique_ptr<RadioLibrary>(new RadioLibrary);
}

RadioLibrary::~RadioLibrary() = default;

// The pointers must be cast back to the matching Ril...Fn types before use. They refer to
// functions of this program, so they and the registered clients outlive the RadioLibrary object.
void* RadioLibrary::GetProcAddress(std::string_view name) const {
  if (name == "RIL_Initialize") return reinterpret_cast<void*>(&RilInitialize);
  if (name == "RIL_GetCellTowerInfo") return reinterpret_cast<void*>(&RilGetCellTowerInfo);
  if (name == "RIL_Deinitialize") return reinterpret_cast<void*>(&RilDeinitialize);
  SetLastError(kErrorNotSupported);
  return nullptr;
}

// ---- GPS ----------------------------------------------------------------------------------------------------

std::unique_ptr<GpsDevice> GpsDevice::Open(Event* newLocation, Event*, std::string_view, uint32_t) {
  if (PortBackend(Port::kLocation) == Backend::kSystem) {
    auto session = internal::GeoclueOpen(newLocation);
    if (!session) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it and the object is created
    // with new.
    std::unique_ptr<GpsDevice> device(new GpsDevice);
    device->impl_ = std::move(session);
    return device;
  }
  if (ProfileDword(kGpsKey, kGpsPresent, 1) == 0) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  double latitude = 0;
  double longitude = 0;
  // In profile mode the event is set at most once, here at opening, because no thread watches the
  // profile for later changes. GetPosition does look the values up again on each call.
  if (newLocation && ProfileFix(&latitude, &longitude)) newLocation->Set();
  return std::unique_ptr<GpsDevice>(new GpsDevice);
}

GpsDevice::~GpsDevice() = default;

// Having no fix is not an error: the call returns success with dwValidFields 0 and leaves the
// coordinates as they were, so callers must test the flags before using them. Whether impl_ was
// set at Open decides the source for the device's whole life.
uint32_t GpsDevice::GetPosition(GpsPosition* position, uint32_t, uint32_t) {
  if (!position || position->dwVersion != GPS_VERSION_1 || position->dwSize != 344) {
    SetLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  position->dwValidFields = 0;
  double latitude = 0;
  double longitude = 0;
  if (impl_ ? impl_->Position(&latitude, &longitude) : ProfileFix(&latitude, &longitude)) {
    position->dblLatitude = latitude;
    position->dblLongitude = longitude;
    position->dwValidFields = GPS_VALID_LATITUDE | GPS_VALID_LONGITUDE;
  }
  return kErrorSuccess;
}

}  // namespace platform
