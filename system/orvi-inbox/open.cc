// orvi-inbox's `open`: what tapping a message does. A class with a registered form provider (a
// newspaper notice) opens in that provider; any other message is printed. Either way it is read.
#include <cstdio>

#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/inboxform.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

using namespace platform::mapi;

namespace {

// Opening a message of a class with a form provider of its own, as the phone's messaging
// application does: load the library, create the provider for the class, ask it for the
// message's glyph, hand it the message to read, release it.
int OpenInFormProvider(const std::string& dll, const std::string& messageClass,
                       std::unique_ptr<MapiMessage> message) {
  platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
  std::unique_ptr<platform::Library> library = platform::Library::Load(dll);
  if (!library) return Fail("the form provider " + dll + " cannot be loaded");
  auto factory = reinterpret_cast<platform::FormFactoryExFn>(library->Symbol(platform::kFormFactoryExport));
  if (!factory) return Fail("the form provider " + dll + " has no " + platform::kFormFactoryExport);
  std::vector<PropValue> flags;
  message->GetProps({PR_MESSAGE_FLAGS}, 0, &flags);
  uint32_t messageFlags = flags.empty() || flags[0].IsError() ? 0 : static_cast<uint32_t>(flags[0].number);
  std::u16string wideClass = platform::Utf8ToUtf16(messageClass);
  platform::ComPtr<platform::IFormProviderEx> provider;
  platform::HRESULT hr = factory(wideClass.c_str(), provider.put());
  if (hr != platform::kS_OK || !provider) {
    std::fprintf(stderr, "orvi-inbox: the form provider refused class %s (0x%08X)\n", messageClass.c_str(),
                 static_cast<uint32_t>(hr));
    return 1;
  }
  int32_t glyph = 0;
  provider->GetMsgStatusIconIndex(wideClass.c_str(), 0, 0, messageFlags, 0, 0, 0, &glyph);
  platform::IMessage* object = platform::MessageObject(std::move(message));
  if (!object) return Fail("out of memory");
  platform::ComPtr<platform::IUnknown> form;
  hr = provider->CreateReadForm(nullptr, object, 0, form.put());
  object->Release();
  form.reset();
  provider.reset();
  // The library stays while a sink of its own is still advised: the process ends soon enough.
  if (auto canUnload = reinterpret_cast<platform::HRESULT (*)()>(library->Symbol("DllCanUnloadNow"));
      !canUnload || canUnload() != platform::kS_OK)
    library.release();
  platform::CoUninitialize();
  return hr == platform::kS_OK ? 0 : Fail("the form provider could not open the message");
}

}  // namespace

int Open(Inbox& inbox, const EntryId& id, std::unique_ptr<MapiMessage> message) {
  std::vector<PropValue> cls;
  message->GetProps({PR_MESSAGE_CLASS}, 0, &cls);
  std::string messageClass = cls[0].IsError() ? kNormalSmsClass : cls[0].text;
  if (messageClass != kNormalSmsClass) {
    if (std::string dll = platform::FormProviderLibraryOf(messageClass); !dll.empty()) {
      int result = OpenInFormProvider(dll, messageClass, std::move(message));
      if (result != 0) return result;
      std::unique_ptr<MapiMessage> opened = inbox.Message(id);
      return opened && MarkRead(*opened) == S_OK ? 0 : Fail("the message cannot be marked read");
    }
  }
  PrintMessage(*message);
  return MarkRead(*message) == S_OK ? 0 : Fail("the message cannot be marked read");
}

}  // namespace orvi::inbox
