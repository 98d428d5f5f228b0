// The form provider the messaging application creates for notification messages: opening one
// hands its newspaper to the reader, and a store sink removes the newspaper of a notification
// that is moved away (deleted). Also the library's registration. Built into SmsFormHost.so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com.h"
#include "platform/inboxform.h"
#include "platform/msgstore.h"

namespace orvi::formprovider {

inline constexpr platform::CLSID CLSID_SmsFormProvider = {
    0x6B0E5D37, 0x2C84, 0x4F1A, {0xB9, 0x63, 0x4E, 0x15, 0xD2, 0x8A, 0x70, 0xC9}};
// Where the messaging application loads the library from, wherever it was loaded from now.
inline constexpr char kRegisteredDir[] = "\\Windows";
inline constexpr char kLibraryName[] = "SmsFormHost.dll";
inline constexpr uint32_t kGlyphBitmapId = 101;  // IDB_MSG_GLYPHS
inline constexpr size_t kBodyReadBytes = 4096;

// Registry rows of the registration, written in this order and removed by UnregisterServer.
platform::HRESULT RegisterServer();
platform::HRESULT UnregisterServer();

// Every live object of the library and every LockServer(true) counts, so the messaging
// application does not unload code that a provider, a factory or an advised sink still runs.
void LockModule();
void UnlockModule();
int32_t ModuleLocks();

// The last release of an initialised provider disconnects the current sink, then frees the class
// copy; one whose initialisation failed is only destroyed.
class CFormProvider final : public platform::ComObject<platform::IFormProviderEx> {
 public:
  CFormProvider();
  ~CFormProvider() override;
  platform::HRESULT GetMsgStatusIconIndex(const char16_t* messageClass, uint32_t status, uint32_t reserved,
                                          uint32_t messageFlags, uint32_t lastVerb, uint32_t iconFlags,
                                          uint32_t size, int32_t* index) override;
  platform::HRESULT CreateComposeForm(platform::IUnknown* host, platform::IMessage* message, uint32_t flags,
                                      platform::IUnknown** form) override;
  platform::HRESULT CreateReadForm(platform::IUnknown* host, platform::IMessage* message, uint32_t flags,
                                   platform::IUnknown** form) override;
  platform::HRESULT Init(const char16_t* messageClass);

 private:
  bool initialised_ = false;
  std::u16string messageClass_;
};

// The last release makes the library forget it as its current sink.
class CSmsStoreSink final : public platform::ComObject<platform::mapi::IMAPIAdviseSink> {
 public:
  CSmsStoreSink();
  ~CSmsStoreSink() override;
  uint32_t OnNotify(uint32_t count, const platform::mapi::Notification* notifications) override;

 private:
  friend int SetSinkConnection();
  friend void SinkTeardown();
  uint32_t connection_ = 0;
  std::unique_ptr<platform::mapi::MsgStore> store_;
};

// FormFactoryEx: a provider for any message class, and a new store sink.
platform::HRESULT CreateFormProvider(const char16_t* messageClass, platform::IFormProviderEx** provider);
// What opening a notification message does.
void OpenNewsViewer(platform::IMessage* message);
// Makes a new sink current and advises it on the SMS store for moves. 0, or -1 (no current sink).
int SetSinkConnection();
// Unadvises the current sink (from a provider's last release).
void SinkTeardown();

// The class factory DllGetClassObject hands out for the provider class.
platform::HRESULT GetClassObject(const platform::CLSID* clsid, const platform::IID* iid, void** object);

}  // namespace orvi::formprovider
