// The messaging application's side of a message class's form provider: the library loaded from
// its registration, the provider FormFactoryEx made for the class, its status glyph, opening a
// message in it, and the glyph strip (bitmap 101) the library carries. Used by `open` and the
// inbox window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com.h"
#include "platform/inboxform.h"
#include "platform/msgstore.h"
#include "platform/resources.h"

namespace orvi::inbox {

class FormProviderHost {
 public:
  // Null, with the reason in *error, when the library cannot be loaded, has no FormFactoryEx or
  // refuses the class. The provider's store sink is advised from then on, in this process.
  static std::unique_ptr<FormProviderHost> Load(const std::string& dll, const std::string& messageClass,
                                                std::string* error);
  // Releases the provider; the library stays while a sink of its own is still advised.
  ~FormProviderHost();
  FormProviderHost(const FormProviderHost&) = delete;
  FormProviderHost& operator=(const FormProviderHost&) = delete;

  // The glyph the provider answers for a message with these MAPI flags; -1 when it answers none.
  int32_t Glyph(uint32_t messageFlags);
  // Hands the message to the provider to read.
  platform::HRESULT OpenRead(std::unique_ptr<platform::mapi::MapiMessage> message);
  // The library's glyph strip; false when it carries none that reads as a palette bitmap.
  bool GlyphStrip(platform::PaletteBitmap* strip) const;

 private:
  FormProviderHost() = default;
  std::u16string class_;
  std::unique_ptr<platform::Library> library_;
  platform::ComPtr<platform::IFormProviderEx> provider_;
};

}  // namespace orvi::inbox
