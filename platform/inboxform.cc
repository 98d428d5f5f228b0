/*
 * Looks up in the registry which library handles a message class, and wraps a stored message in
 * COM objects for that library to use. The message wrapper's OpenProperty hands out a separate
 * stream object, whose Read passes the data on through a temporary buffer.
 */
#include "platform/inboxform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/lasterror.h"
#include "platform/registry.h"

namespace platform {
namespace {

class StreamObject final : public ComObject<IStream> {
 public:
  explicit StreamObject(std::unique_ptr<mapi::MapiMessage::Stream> stream)
      : ComObject(IID_IStream), stream_(std::move(stream)) {}
  HRESULT Read(void* buffer, uint32_t bytes, uint32_t* read) override {
    std::vector<uint8_t> data;
    HRESULT hr = stream_->Read(bytes, &data);
    // Limits the copy to the caller's capacity even if the stream returned more; on failure
    // nothing is copied and the reported count is 0.
    size_t n = std::min<size_t>(data.size(), bytes);
    if (hr == kS_OK && n) std::memcpy(buffer, data.data(), n);
    if (read) *read = hr == kS_OK ? static_cast<uint32_t>(n) : 0;
    return hr;
  }

 private:
  std::unique_ptr<mapi::MapiMessage::Stream> stream_;
};

class MessageWrapper final : public ComObject<IMessage> {
 public:
  explicit MessageWrapper(std::unique_ptr<mapi::MapiMessage> message)
      : ComObject(IID_IMessage), message_(std::move(message)) {}
  HRESULT OpenProperty(uint32_t tag, const IID* iid, uint32_t, uint32_t flags, IStream** stream) override {
    if (!stream) return kE_POINTER;
    *stream = nullptr;
    if (iid && *iid != IID_IStream) return kE_NOINTERFACE;
    std::unique_ptr<mapi::MapiMessage::Stream> body;
    HRESULT hr = message_->OpenProperty(tag, flags, &body);
    if (hr != kS_OK) return hr;
    *stream = new (std::nothrow) StreamObject(std::move(body));
    return *stream ? kS_OK : kE_OUTOFMEMORY;
  }

 private:
  std::unique_ptr<mapi::MapiMessage> message_;
};

}  // namespace

std::string MsgTypeKey(std::string_view messageClass) {
  std::string key = std::string(kMsgTypesKey) + "\\";
  for (char c : messageClass) key += c == '.' ? '\\' : c;
  return key;
}

std::string FormProviderLibraryOf(std::string_view messageClass) {
  RegKey classes, type;
  uint32_t listed = 0;
  std::string dll;
  // The class must be listed under the machine key before the user's key is tried. The DWORD only
  // has to be readable: its value is not checked, so a class listed with 0 still counts.
  if (RegKey::Open(RootKey::kLocalMachine, kMsgClassesKey, &classes) != kErrorSuccess ||
      classes.QueryDword(messageClass, &listed) != kErrorSuccess ||
      RegKey::Open(RootKey::kCurrentUser, MsgTypeKey(messageClass), &type) != kErrorSuccess ||
      type.QueryString(kMsgTypeDllValue, &dll) != kErrorSuccess)
    return {};
  return dll;
}

// Null when the wrapper cannot be allocated; the message is destroyed then too, as it was taken by
// value.
IMessage* MessageObject(std::unique_ptr<mapi::MapiMessage> message) {
  return new (std::nothrow) MessageWrapper(std::move(message));
}

}  // namespace platform
