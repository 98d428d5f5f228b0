// SmsFormHost's exports, as the messaging application and the installer hooks call them.
#include <mutex>

#include "common/logger.h"
#include "common/settings.h"
#include "formprovider/formprovider.h"
#include "msgglyphs_data.h"
#include "platform/resources.h"

using namespace platform;
namespace fp = orvi::formprovider;

namespace {

// The attach work (the shared log's level, without the banner the service writes at its start)
// runs at the first call of any export, never from a load-time constructor: the loader runs
// those before this library's own objects (the device root, the registry's state) exist, and
// nothing of the platform may be touched until they do.
void Attach() {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      orvi::Logger::instance().setLevel(static_cast<int>(orvi::settings::GetLogLevel()), false);
    });
  } catch (...) {
    // The level stays at its start value; the export goes on.
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  Attach();
  return fp::RegisterServer();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  Attach();
  return fp::UnregisterServer();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** object) {
  Attach();
  return fp::GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  Attach();
  return fp::ModuleLocks() == 0 ? kS_OK : kS_FALSE;
}

__attribute__((visibility("default"))) HRESULT FormFactoryEx(const char16_t* messageClass,
                                                             IFormProviderEx** provider) {
  Attach();
  return fp::CreateFormProvider(messageClass, provider);
}

// IDB_MSG_GLYPHS: the message list's glyph strip, as the library's bitmap resource.
static_assert(fp::kGlyphBitmapId == 101, "the resource's exported name carries its number");
__attribute__((visibility("default"))) extern const ResourceData OrviResource_Bitmap_101;
const ResourceData OrviResource_Bitmap_101 = {kMsgGlyphsBmp, sizeof kMsgGlyphsBmp};

}  // extern "C"
