// SmsFormHost's exports, as the messaging application and the installer hooks call them.
#include "common/logger.h"
#include "common/settings.h"
#include "formprovider/formprovider.h"

using namespace platform;
namespace fp = orvi::formprovider;

namespace {

// Load: the shared log's level, without the banner the service writes at its start.
__attribute__((constructor)) void OnLoad() {
  orvi::Logger::instance().setLevel(static_cast<int>(orvi::settings::GetLogLevel()), false);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return fp::RegisterServer(); }

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return fp::UnregisterServer(); }

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** object) {
  return fp::GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return fp::ModuleLocks() == 0 ? kS_OK : kS_FALSE;
}

__attribute__((visibility("default"))) HRESULT FormFactoryEx(const char16_t* messageClass,
                                                             IFormProviderEx** provider) {
  return fp::CreateFormProvider(messageClass, provider);
}

}  // extern "C"
