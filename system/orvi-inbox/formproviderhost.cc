// A class's form provider, loaded and driven as the phone's messaging application does.
#include "system/orvi-inbox/formproviderhost.h"

#include <cstdio>

#include "platform/codepage.h"

namespace orvi::inbox {

namespace {
constexpr uint32_t kGlyphBitmap = 101;  // IDB_MSG_GLYPHS, as the provider registers it in GlyphInfo
}  // namespace

// Returns a host whose library and provider are both present, or null with the reason in *error.
// The other methods use provider_ or library_ unchecked and rely on this.
std::unique_ptr<FormProviderHost> FormProviderHost::Load(const std::string& dll, const std::string& messageClass,
                                                         std::string* error) {
  // Comes before the host exists, so that each early return below destroys the host and its
  // destructor makes the matching CoUninitialize call.
  platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
  std::unique_ptr<FormProviderHost> host(new FormProviderHost);
  host->library_ = platform::Library::Load(dll);
  if (!host->library_) {
    *error = "the form provider " + dll + " cannot be loaded";
    return nullptr;
  }
  auto factory = reinterpret_cast<platform::FormFactoryExFn>(host->library_->Symbol(platform::kFormFactoryExport));
  if (!factory) {
    *error = "the form provider " + dll + " has no " + platform::kFormFactoryExport;
    return nullptr;
  }
  host->class_ = platform::Utf8ToUtf16(messageClass);
  platform::HRESULT hr = factory(host->class_.c_str(), host->provider_.put());
  // A success code without a provider object counts as a refusal too.
  if (hr != platform::kS_OK || !host->provider_) {
    char text[128];
    // Text beyond 127 characters is cut, so a very long class name can push the error code out of
    // the message.
    std::snprintf(text, sizeof text, "the form provider refused class %s (0x%08X)", messageClass.c_str(),
                  static_cast<uint32_t>(hr));
    *error = text;
    host->provider_.reset();
    return nullptr;
  }
  return host;
}

FormProviderHost::~FormProviderHost() {
  // The provider's code lives in the library, so its reference must go before the library can be
  // unloaded.
  provider_.reset();
  // The library stays while a sink of its own is still advised: the process ends soon enough.
  if (library_) {
    auto canUnload = reinterpret_cast<platform::HRESULT (*)()>(library_->Symbol("DllCanUnloadNow"));
    // Giving up ownership keeps the library loaded. A library without the export is treated like
    // one that answers anything but S_OK.
    if (!canUnload || canUnload() != platform::kS_OK) library_.release();
  }
  platform::CoUninitialize();
}

// Returns -1 when the provider reports failure, or succeeds without setting an index.
int32_t FormProviderHost::Glyph(uint32_t messageFlags) {
  int32_t glyph = -1;
  if (provider_->GetMsgStatusIconIndex(class_.c_str(), 0, 0, messageFlags, 0, 0, 0, &glyph) != platform::kS_OK)
    return -1;
  return glyph;
}

// Checks that a read form can be created for the message, which it takes over; the form itself is
// released on return.
platform::HRESULT FormProviderHost::OpenRead(std::unique_ptr<platform::mapi::MapiMessage> message) {
  platform::IMessage* object = platform::MessageObject(std::move(message));
  if (!object) return platform::kE_OUTOFMEMORY;
  platform::ComPtr<platform::IUnknown> form;
  platform::HRESULT hr = provider_->CreateReadForm(nullptr, object, 0, form.put());
  // Drops our own reference whether or not the form was created.
  object->Release();
  return hr;
}

bool FormProviderHost::GlyphStrip(platform::PaletteBitmap* strip) const {
  std::vector<uint8_t> bytes;
  return platform::LoadResource(*library_, platform::kBitmapResource, kGlyphBitmap, &bytes) &&
         platform::ParsePaletteBitmap(bytes, strip);
}

}  // namespace orvi::inbox
