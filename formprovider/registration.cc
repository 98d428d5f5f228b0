// The library's registration rows and the class factory of the provider class.
#include <new>

#include "common/coordination.h"
#include "formprovider/formprovider.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace orvi::formprovider {

using namespace platform;

namespace {

std::string RegisteredPath() { return std::string(kRegisteredDir) + "\\" + kLibraryName; }
std::string ServerKey() { return "CLSID\\" + GuidToString(CLSID_SmsFormProvider) + "\\InProcServer32"; }
std::string ClassKey() { return "CLSID\\" + GuidToString(CLSID_SmsFormProvider); }
// The message type key spells "SMStext" as the messaging application's own entries do.
constexpr char kTypeKey[] = "Software\\Microsoft\\Inbox\\MsgTypes\\IPM\\SMStext\\ORVI";

// Word 1 the value's length, words 2 and 3 the glyph strip, word 4 set; little-endian.
constexpr uint32_t kGlyphInfo[8] = {32, kGlyphBitmapId, kGlyphBitmapId, 1, 0, 0, 0, 0};

class CClassFactory final : public ComObject<IClassFactory> {
 public:
  CClassFactory() : ComObject(IID_IClassFactory) { LockModule(); }
  ~CClassFactory() override { UnlockModule(); }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (!object) return kE_POINTER;
    *object = nullptr;
    if (outer) return kCLASS_E_NOAGGREGATION;
    std::u16string cls(kNotificationMessageClass, kNotificationMessageClass + sizeof kNotificationMessageClass - 1);
    IFormProviderEx* provider = nullptr;
    HRESULT hr = CreateFormProvider(cls.c_str(), &provider);
    if (hr != kS_OK) return hr;
    hr = provider->QueryInterface(iid, object);
    provider->Release();
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    lock ? LockModule() : UnlockModule();
    return kS_OK;
  }
};

}  // namespace

HRESULT RegisterServer() {
  const std::string path = RegisteredPath();
  // Every row is tried; one missing row is enough for the inbox not to find the provider. The rows
  // land together, in one commit instead of one each (an installer waits on them).
  bool complete = true;
  auto done = [&complete](long rc) { complete = complete && rc == kErrorSuccess; };
  platform::RegTransaction rows;
  RegKey key;
  long rc = RegKey::Create(RootKey::kClassesRoot, ServerKey(), &key);
  done(rc);
  if (rc == kErrorSuccess) {
    done(key.SetString("", path));
    done(key.SetString("ThreadingModel", "Free"));
    key.Close();
  }
  rc = RegKey::Create(RootKey::kLocalMachine, kMsgClassesKey, &key);
  done(rc);
  if (rc == kErrorSuccess) {
    done(key.SetDword(kNotificationMessageClass, 1));
    key.Close();
  }
  rc = RegKey::Create(RootKey::kCurrentUser, kTypeKey, &key);
  done(rc);
  if (rc == kErrorSuccess) {
    done(key.SetString(kMsgTypeDllValue, path));
    done(key.SetBinary(kMsgTypeGlyphValue, kGlyphInfo, sizeof kGlyphInfo));
  }
  if (rows.ok()) done(rows.Commit());
  return complete ? kS_OK : kE_FAIL;
}

// Removes what RegisterServer wrote and nothing around it: other classes' entries stay.
HRESULT UnregisterServer() {
  platform::RegTransaction rows;
  RegDeleteTree(RootKey::kClassesRoot, ClassKey());
  RegKey key;
  if (RegKey::Open(RootKey::kLocalMachine, kMsgClassesKey, &key) == kErrorSuccess)
    key.DeleteValue(kNotificationMessageClass);
  RegDeleteTree(RootKey::kCurrentUser, kTypeKey);
  if (rows.ok()) rows.Commit();
  return kS_OK;
}

HRESULT GetClassObject(const CLSID* clsid, const IID* iid, void** object) {
  if (!object) return kE_POINTER;
  *object = nullptr;
  if (!clsid || !iid) return kE_INVALIDARG;
  if (*clsid != CLSID_SmsFormProvider) return kCLASS_E_CLASSNOTAVAILABLE;
  CClassFactory* factory = new (std::nothrow) CClassFactory();
  if (!factory) return kE_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(*iid, object);
  factory->Release();
  return hr;
}

}  // namespace orvi::formprovider
