// orvi-inbox's `open`: what tapping a message does. A class with a registered form provider (a
// newspaper notice) opens in that provider; any other message is printed. Either way it is read.
#include <cstdio>

#include "platform/inboxform.h"
#include "system/orvi-inbox/formproviderhost.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

using namespace platform::mapi;

namespace {

// Opening a message of a class with a form provider of its own, as the phone's messaging
// application does: load the library, create the provider for the class, ask it for the
// message's glyph, hand it the message to read, release it.
int OpenInFormProvider(const std::string& dll, const std::string& messageClass,
                       std::unique_ptr<MapiMessage> message) {
  std::string error;
  std::unique_ptr<FormProviderHost> provider = FormProviderHost::Load(dll, messageClass, &error);
  if (!provider) return Fail(error);
  std::vector<PropValue> flags;
  (void)message->GetProps({PR_MESSAGE_FLAGS}, 0, &flags);  // unreadable shows as unread, as below
  provider->Glyph(flags.empty() || flags[0].IsError() ? 0 : static_cast<uint32_t>(flags[0].number));
  platform::HRESULT hr = provider->OpenRead(std::move(message));
  return hr == platform::kS_OK ? 0 : Fail("the form provider could not open the message");
}

}  // namespace

int Open(Inbox& inbox, const EntryId& id, std::unique_ptr<MapiMessage> message) {
  std::vector<PropValue> cls;
  bool read = message->GetProps({PR_MESSAGE_CLASS}, 0, &cls) >= 0 && !cls.empty() && !cls[0].IsError();
  std::string messageClass = read ? cls[0].text : kNormalSmsClass;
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
