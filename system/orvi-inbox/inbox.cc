// What orvi-inbox's verbs share: the store session, the exit-status lines and the message helpers.
#include <cstdio>

#include "platform/clock.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

using namespace platform::mapi;

// Gives the verbs one store session and the small conversions they share. Open has to succeed
// before Folder or Message is called, because both go straight through the store pointer it fills.
// Those two answer null instead of an error code, so a caller tests the pointer. Usage and Fail
// each print one line to stderr and return the exit status, 2 or 1, for a verb to pass on.
int Usage(const std::string& message) {
  std::fprintf(stderr, "orvi-inbox: %s\n", message.c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvi-inbox: %s\n", message.c_str());
  return 1;
}

HRESULT Inbox::Open() {
  if (HRESULT hr = MAPIInitialize(); hr != S_OK) return hr;
  if (HRESULT hr = MAPILogonEx(&session_); hr != S_OK) return hr;
  std::unique_ptr<MapiTable> stores;
  std::vector<Row> rows;
  if (HRESULT hr = session_->GetMsgStoresTable(MAPI_UNICODE, &stores); hr != S_OK) return hr;
  // Stores come five at a time until an empty page. The first "SMS" store that opens is kept; if
  // one fails to open, store_ stays null and a later row may still match.
  while (stores->QueryRows(5, &rows) == S_OK && !rows.empty())
    for (const Row& row : rows)
      if (!store_ && row.size() == 2 && !row[1].IsError() && row[1].text == "SMS")
        (void)session_->OpenMsgStore(row[0].binary, 0, &store_);  // told by store_ below
  return store_ ? S_OK : MAPI_E_NOT_FOUND;
}

std::unique_ptr<MapiFolder> Inbox::Folder(const std::string& name) {
  EntryId id;
  std::unique_ptr<MapiFolder> folder;
  if (store_->FolderEntryId(name, &id) == S_OK)
    (void)store_->OpenFolder(id, MAPI_MODIFY, &folder);  // no folder tells the caller
  return folder;
}

std::unique_ptr<MapiMessage> Inbox::Message(const EntryId& id) {
  std::unique_ptr<MapiMessage> message;
  (void)store_->OpenMessage(id, MAPI_MODIFY, &message);  // no message tells the caller
  return message;
}

std::string LocalTimeText(uint64_t fileTime) {
  platform::FileTime local;
  platform::SystemTime t;
  if (!platform::FileTimeToLocalFileTime({fileTime}, &local) || !platform::FileTimeToSystemTime(local, &t))
    return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

std::u16string BodyOf(MapiMessage& message) {
  std::unique_ptr<MapiMessage::Stream> stream;
  std::u16string body;
  if (message.OpenProperty(PR_BODY, 0, &stream) != S_OK) return body;
  std::vector<uint8_t> bytes;
  (void)stream->Read(SIZE_MAX, &bytes);  // an unreadable body shows as empty
  // Two bytes make one UTF-16 unit, low byte first: 2D 4E becomes 0x4E2D. An odd last byte is
  // dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) body.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return body;
}

HRESULT MarkRead(MapiMessage& message) {
  std::vector<PropValue> flags;
  // Only a negative result is a failure here. A missing flags property comes back as an error
  // value and counts as 0.
  if (message.GetProps({PR_MESSAGE_FLAGS}, 0, &flags) < 0) return MAPI_E_CALL_FAILED;
  uint32_t value = flags[0].IsError() ? 0 : static_cast<uint32_t>(flags[0].number);
  // A message already read is not saved again, so the store sees no write.
  if (value & MSGFLAG_READ) return S_OK;
  if (HRESULT hr = message.SetProps({PropValue::Long(PR_MESSAGE_FLAGS, static_cast<int32_t>(value | MSGFLAG_READ))});
      hr != S_OK)
    return hr;
  return message.SaveChanges();
}

uint64_t Now() {
  platform::FileTime now;
  (void)platform::SystemTimeToFileTime(platform::GetSystemTime(), &now);  // the clock's reading is in range
  return now.value;
}

}  // namespace orvi::inbox
