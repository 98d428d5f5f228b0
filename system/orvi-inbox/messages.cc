// orvi-inbox's `receive` (a normal SMS arrives), `delete` (to Deleted, then for good) and the new
// message both it and the composer make.
#include <cstdio>

#include "platform/codepage.h"
#include "platform/inboxform.h"
#include "system/orvi-inbox/formproviderhost.h"
#include "system/orvi-inbox/verbs.h"

namespace orvi::inbox {

using namespace platform::mapi;

// Creates the message first and fills it afterwards: the caller's properties with subject, class
// and status appended, then the body through a stream, then the entry id read back from the store.
// props comes by value because it is extended here. Returns 0 once the id is printed in hex, else
// 1.
int AddMessage(Inbox& inbox, const char* folderName, std::vector<PropValue> props, const std::string& text) {
  const std::string refused = std::string("the ") + folderName + " cannot take a message";
  std::unique_ptr<MapiFolder> folder = inbox.Folder(folderName);
  std::unique_ptr<MapiMessage> message;
  if (!folder || folder->CreateMessage(&message) != S_OK) return Fail(refused);
  props.push_back(PropValue::Text(PR_SUBJECT, text));
  props.push_back(PropValue::Text(PR_MESSAGE_CLASS, kNormalSmsClass));
  props.push_back(PropValue::Long(PR_MSG_STATUS, static_cast<int32_t>(MSGSTATUS_RECTYPE_SMS)));
  if (message->SetProps(props) < 0) return Fail(refused);
  std::unique_ptr<MapiMessage::Stream> stream;
  std::u16string body = platform::Utf8ToUtf16(text);
  // The body goes in as UTF-16 without a terminator, two bytes to a code unit, so "hello" writes
  // 10 bytes. Commit's result counts as much as Write's.
  if (message->OpenProperty(PR_BODY, MAPI_CREATE | MAPI_MODIFY, &stream) != S_OK ||
      stream->Write(body.data(), body.size() * 2) != S_OK || stream->Commit() != S_OK)
    return Fail(refused);
  std::vector<PropValue> id;
  // GetProps can succeed with a warning and leave an error value in the slot, so the value itself
  // is checked before its binary is used.
  if (message->GetProps({PR_ENTRYID}, 0, &id) < 0 || id.empty() || id[0].IsError())
    return Fail("the message's id cannot be read");
  std::printf("%s\n", EntryIdToHex(id[0].binary).c_str());
  return 0;
}

int Receive(Inbox& inbox, const std::string& from, const std::string& text) {
  // The limit counts UTF-8 bytes, not characters; exactly 65536 still passes, and an empty text is
  // accepted.
  if (from.empty() || text.size() > kMaxTextBytes) return Usage("usage: receive FROM TEXT (at most 64 KiB of text)");
  // Read once, so both times of the message are equal.
  const uint64_t now = Now();
  return AddMessage(inbox, "Inbox",
                    {PropValue::Long(PR_MESSAGE_FLAGS, 0), PropValue::Time(PR_LAST_MODIFICATION_TIME, now),
                     PropValue::Time(PR_MESSAGE_DELIVERY_TIME, now), PropValue::Text(PR_SENDER_EMAIL_ADDRESS, from)},
                    text);
}

// Into Deleted; from Deleted, for good.
int Delete(Inbox& inbox, const EntryId& id, MapiMessage& message) {
  std::vector<PropValue> parent;
  // Exactly S_OK is required, so a warning is refused too: parent[0] is used below with no check
  // of its own.
  if (message.GetProps({PR_PARENT_ENTRYID}, 0, &parent) != S_OK) return Fail("the message cannot be read");
  std::unique_ptr<MapiFolder> from, deleted = inbox.Folder("Deleted");
  if (inbox.store().OpenFolder(parent[0].binary, MAPI_MODIFY, &from) != S_OK || !deleted)
    return Fail("the message's folder cannot be opened");
  std::vector<PropValue> deletedId;
  if (deleted->GetProps({PR_ENTRYID}, 0, &deletedId) < 0 || deletedId.empty())
    return Fail("the message's folder cannot be opened");
  // The parent's id decides: a message in the Inbox is moved, one already in Deleted is removed.
  HRESULT hr = parent[0].binary == deletedId[0].binary ? from->DeleteMessages({id}) : from->MoveMessages({id}, *deleted);
  return hr == S_OK ? 0 : Fail("the message cannot be deleted");
}

int DeleteVerb(Inbox& inbox, const EntryId& id, MapiMessage& message) {
  // As the inbox window does: the class's provider is loaded first, so its store sink hears the
  // move and takes a notice's newspaper along before it is released.
  std::vector<PropValue> cls;
  const bool read = message.GetProps({PR_MESSAGE_CLASS}, 0, &cls) >= 0 && !cls.empty() && !cls[0].IsError();
  // Declared outside the block so that the provider lives until Delete has returned.
  std::unique_ptr<FormProviderHost> provider;
  if (read && cls[0].text != kNormalSmsClass) {
    if (std::string dll = platform::FormProviderLibraryOf(cls[0].text); !dll.empty()) {
      std::string error;
      provider = FormProviderHost::Load(dll, cls[0].text, &error);
      // Reported only; the message is deleted even when its provider does not load.
      if (!provider) std::fprintf(stderr, "orvi-inbox: %s\n", error.c_str());
    }
  }
  return Delete(inbox, id, message);
}

}  // namespace orvi::inbox
