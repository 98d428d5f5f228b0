// The messaging application's custom-form contract: the registry entries by which it finds the
// provider library of a message class, the library's FormFactoryEx export and IFormProviderEx, and
// the COM face (IMessage, IStream) of a stored message it hands to the provider.
// Used by the form provider (SmsFormHost) and orvi-inbox.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/msgstore.h"

namespace platform {

// HKLM: one DWORD per message class the SMS transport hands to a custom form.
inline constexpr char kMsgClassesKey[] = "Software\\Microsoft\\Inbox\\Svc\\SMS\\MsgClasses";
// HKCU: <this>\<class, "." as "\">, value "DLL" = the device path of the provider library.
inline constexpr char kMsgTypesKey[] = "Software\\Microsoft\\Inbox\\MsgTypes";
inline constexpr char kMsgTypeDllValue[] = "DLL";
inline constexpr char kMsgTypeGlyphValue[] = "GlyphInfo";
// "IPM.SMSText.ORVI" -> "Software\Microsoft\Inbox\MsgTypes\IPM\SMSText\ORVI".
std::string MsgTypeKey(std::string_view messageClass);
// The provider library registered for a class: listed under MsgClasses and a "DLL" under its
// message type key; empty otherwise.
std::string FormProviderLibraryOf(std::string_view messageClass);

inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMessage = {0x00020307, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IFormProviderEx = {0x3F1A2C6E, 0x8B4D, 0x4E27, {0x9C, 0x51, 0x6D, 0x0B, 0x7A, 0x2E, 0x94, 0x13}};

struct IStream : IUnknown {
  // Up to `bytes` bytes from the current position; *read (may be null) gets how many came.
  virtual HRESULT Read(void* buffer, uint32_t bytes, uint32_t* read) = 0;

 protected:
  ~IStream() = default;
};

struct IMessage : IUnknown {
  // Only PR_BODY opens, as a stream of its UTF-16LE text; a message without a body answers
  // MAPI_E_NOT_FOUND. `iid` may be null (the stream is meant).
  virtual HRESULT OpenProperty(uint32_t tag, const IID* iid, uint32_t interfaceOptions, uint32_t flags,
                               IStream** stream) = 0;

 protected:
  ~IMessage() = default;
};

// What the messaging application asks of a provider, in its slot order.
struct IFormProviderEx : IUnknown {
  // The message list's glyph: an index into the provider's glyph strip.
  virtual HRESULT GetMsgStatusIconIndex(const char16_t* messageClass, uint32_t status, uint32_t reserved,
                                        uint32_t messageFlags, uint32_t lastVerb, uint32_t iconFlags,
                                        uint32_t size, int32_t* index) = 0;
  virtual HRESULT CreateComposeForm(IUnknown* host, IMessage* message, uint32_t flags, IUnknown** form) = 0;
  // The user opened the message.
  virtual HRESULT CreateReadForm(IUnknown* host, IMessage* message, uint32_t flags, IUnknown** form) = 0;

 protected:
  ~IFormProviderEx() = default;
};

// The provider library's export.
inline constexpr char kFormFactoryExport[] = "FormFactoryEx";
using FormFactoryExFn = HRESULT (*)(const char16_t* messageClass, IFormProviderEx** provider);

// A stored message as IMessage (reference count 1); the wrapper owns it.
IMessage* MessageObject(std::unique_ptr<mapi::MapiMessage> message);

}  // namespace platform
