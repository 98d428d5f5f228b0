/*
 * Writes messages into the SMS store and reads them back as InboxMessage values. The constructor
 * opens a session, then a store, then its inbox folder, and the other methods work through those
 * handles. Add returns the entry id that Find takes, while List walks the inbox's contents table
 * and passes the ids to Find, so both ways of reading decode a message alike.
 */
#include "tests/support/smsinbox.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace orvi::test {

using namespace platform::mapi;

SmsInbox::SmsInbox() {
  EXPECT_EQ(MAPIInitialize(), S_OK);
  EXPECT_EQ(MAPILogonEx(&session_), S_OK);
  if (!session_) return;
  std::unique_ptr<MapiTable> stores;
  std::vector<Row> rows;
  EXPECT_EQ(session_->GetMsgStoresTable(0, &stores), S_OK);
  EXPECT_EQ(stores->QueryRows(5, &rows), S_OK);
  EXPECT_FALSE(rows.empty());
  // Without a store row there is no entry id to open, so store_ and inbox_ stay null.
  if (rows.empty()) return;
  EXPECT_EQ(session_->OpenMsgStore(rows[0][0].binary, 0, &store_), S_OK);
  std::vector<PropValue> props;
  EXPECT_EQ(store_->GetProps({PR_CE_IPM_INBOX_ENTRYID}, 0, &props), S_OK);
  EXPECT_EQ(store_->OpenFolder(props[0].binary, MAPI_MODIFY, &inbox_), S_OK);
}

// Members would otherwise be destroyed after this body, that is after MAPIUninitialize, so the
// handles are released here first, innermost first.
SmsInbox::~SmsInbox() {
  inbox_.reset();
  store_.reset();
  session_.reset();
  MAPIUninitialize();
}

EntryId SmsInbox::Add(const std::string& messageClass, const std::string& body, uint32_t flags,
                      uint64_t delivery) {
  // An explicit time also becomes the new base: a message added at 500 is followed by one at 501
  // when the next call passes 0.
  lastDelivery_ = delivery ? delivery : lastDelivery_ + 1;
  std::unique_ptr<MapiMessage> message;
  EXPECT_EQ(inbox_->CreateMessage(&message), S_OK);
  EXPECT_EQ(message->SetProps({PropValue::Text(PR_MESSAGE_CLASS, messageClass),
                               PropValue::Long(PR_MESSAGE_FLAGS, static_cast<int32_t>(flags)),
                               PropValue::Text(PR_SUBJECT, "subject of " + body),
                               PropValue::Text(PR_SENDER_EMAIL_ADDRESS, "10086"),
                               PropValue::Time(PR_MESSAGE_DELIVERY_TIME, lastDelivery_)}),
            S_OK);
  std::unique_ptr<MapiMessage::Stream> stream;
  EXPECT_EQ(message->OpenProperty(PR_BODY, MAPI_CREATE | MAPI_MODIFY, &stream), S_OK);
  std::u16string units = platform::Utf8ToUtf16(body);
  // The length is in bytes, two per UTF-16 unit, and no terminator is written.
  EXPECT_EQ(stream->Write(units.data(), units.size() * 2), S_OK);
  EXPECT_EQ(stream->Commit(), S_OK);
  std::vector<PropValue> props;
  EXPECT_EQ(message->GetProps({PR_ENTRYID}, 0, &props), S_OK);
  return props.empty() ? EntryId{} : props[0].binary;
}

std::optional<InboxMessage> SmsInbox::Find(const EntryId& id) {
  std::unique_ptr<MapiMessage> message;
  if (store_->OpenMessage(id, 0, &message) != S_OK) return std::nullopt;
  std::vector<PropValue> props;
  // Only negative results are failures; a success code other than S_OK passes, and the count check
  // still guards the indexing below.
  if (message->GetProps({PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_MESSAGE_DELIVERY_TIME, PR_SUBJECT,
                         PR_SENDER_EMAIL_ADDRESS},
                        0, &props) < 0 || props.size() != 5)
    return std::nullopt;
  InboxMessage m;
  m.id = id;
  m.messageClass = props[0].text;
  m.flags = static_cast<uint32_t>(props[1].number);
  m.delivery = static_cast<uint64_t>(props[2].number);
  m.subject = props[3].text;
  m.sender = props[4].text;
  std::unique_ptr<MapiMessage::Stream> stream;
  if (message->OpenProperty(PR_BODY, 0, &stream) == S_OK) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(stream->Read(1 << 20, &bytes), S_OK);
    std::u16string units;
    // Low byte first: 0x34 0x12 becomes 0x1234. An odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    m.body = platform::Utf16ToUtf8(units);
  }
  return m;
}

std::vector<InboxMessage> SmsInbox::List() {
  std::vector<InboxMessage> out;
  std::unique_ptr<MapiTable> table;
  EXPECT_EQ(inbox_->GetContentsTable(0, &table), S_OK);
  EXPECT_EQ(table->SortTable(PR_MESSAGE_DELIVERY_TIME, true), S_OK);
  EXPECT_EQ(table->SetColumns({PR_ENTRYID}), S_OK);
  std::vector<Row> rows;
  // Rows come in batches of ten until an empty one; a message that Find cannot open is left out.
  while (table->QueryRows(10, &rows) == S_OK && !rows.empty())
    for (const Row& row : rows)
      if (auto m = Find(row[0].binary)) out.push_back(*m);
  return out;
}

}  // namespace orvi::test
