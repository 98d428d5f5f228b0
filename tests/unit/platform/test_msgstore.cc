// The message store's refusals: entry IDs of the wrong kind, messages of another folder, and
// changes to a message another session deleted.
#include "platform/msgstore.h"

#include <gtest/gtest.h>

#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace platform::mapi {
namespace {

class MsgStoreTest : public orvi::test::DeviceTest {};

TEST_F(MsgStoreTest, EntryIdsOpenOnlyWhatTheyName) {
  orvi::test::SmsInbox inbox;
  EntryId message = inbox.Add("IPM.SMSText", "hi");
  EntryId folder;
  ASSERT_EQ(inbox.store().FolderEntryId("Sent", &folder), S_OK);
  std::unique_ptr<MapiFolder> f;
  std::unique_ptr<MapiMessage> m;
  EXPECT_EQ(inbox.store().OpenFolder(message, 0, &f), MAPI_E_INVALID_ENTRYID);
  EXPECT_EQ(inbox.store().OpenMessage(folder, 0, &m), MAPI_E_INVALID_ENTRYID);
  EntryId missing = message;
  missing.back() ^= 0x40;
  EXPECT_EQ(inbox.store().OpenMessage(missing, 0, &m), MAPI_E_NOT_FOUND);
  EXPECT_EQ(inbox.store().FolderEntryId("Drafts", &folder), MAPI_E_NOT_FOUND);
  EntryId parsed;
  EXPECT_TRUE(EntryIdFromHex(EntryIdToHex(message), &parsed));
  EXPECT_EQ(parsed, message);
  for (const char* bad : {"", "4", "4g", "4d 0"}) EXPECT_FALSE(EntryIdFromHex(bad, &parsed)) << bad;
}

TEST_F(MsgStoreTest, FolderChangesOnlyItsOwnMessages) {
  orvi::test::SmsInbox inbox;
  EntryId id = inbox.Add("IPM.SMSText", "hi");
  EntryId deletedId;
  ASSERT_EQ(inbox.store().FolderEntryId("Deleted", &deletedId), S_OK);
  std::unique_ptr<MapiFolder> deleted;
  ASSERT_EQ(inbox.store().OpenFolder(deletedId, MAPI_MODIFY, &deleted), S_OK);
  EXPECT_EQ(deleted->DeleteMessages({id}), MAPI_W_ERRORS_RETURNED);
  EXPECT_TRUE(inbox.Find(id));
  ASSERT_EQ(inbox.inbox().MoveMessages({id}, *deleted), S_OK);
  EXPECT_TRUE(inbox.List().empty());
  EXPECT_EQ(inbox.inbox().DeleteMessages({id}), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(deleted->DeleteMessages({id}), S_OK);
  EXPECT_FALSE(inbox.Find(id));
}

TEST_F(MsgStoreTest, MessageDeletedByAnotherSessionIsNotBroughtBack) {
  orvi::test::SmsInbox inbox;
  EntryId id = inbox.Add("IPM.SMSText.ORVI", "5=u");
  std::unique_ptr<MapiMessage> held;
  ASSERT_EQ(inbox.store().OpenMessage(id, MAPI_MODIFY, &held), S_OK);
  orvi::test::ChildProcess other([id] {
    orvi::test::SmsInbox reader;
    return reader.inbox().DeleteMessages({id}) == S_OK ? 0 : 1;
  });
  ASSERT_EQ(other.Wait(), 0);
  std::vector<PropValue> props;
  EXPECT_EQ(held->GetProps({PR_MESSAGE_FLAGS}, 0, &props), MAPI_E_NOT_FOUND);
  ASSERT_EQ(held->SetProps({PropValue::Long(PR_MESSAGE_FLAGS, MSGFLAG_READ)}), S_OK);
  EXPECT_EQ(held->SaveChanges(), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(inbox.List().empty());
}

}  // namespace
}  // namespace platform::mapi
