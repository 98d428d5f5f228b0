// The message store's refusals: entry IDs of the wrong kind, messages of another folder, and
// changes to a message another session deleted; advise sinks hearing of moves.
#include "platform/msgstore.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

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

// Reads the whole inbox newest first, `page` rows at a time: the entry IDs in the order read and
// the store work that took.
struct Reading {
  std::vector<EntryId> ids;
  uint64_t steps = 0;
};
Reading ReadInbox(orvi::test::SmsInbox& inbox, int page) {
  Reading r;
  const uint64_t before = ThreadStoreSteps();
  std::unique_ptr<MapiTable> table;
  EXPECT_EQ(inbox.inbox().GetContentsTable(0, &table), S_OK);
  EXPECT_EQ(table->SortTable(PR_MESSAGE_DELIVERY_TIME, true), S_OK);
  EXPECT_EQ(table->SetColumns({PR_ENTRYID}), S_OK);
  std::vector<Row> rows;
  while (table->QueryRows(page, &rows) == S_OK && !rows.empty())
    for (const Row& row : rows) r.ids.push_back(row[0].binary);
  r.steps = ThreadStoreSteps() - before;
  return r;
}

TEST_F(MsgStoreTest, ReadingTheInboxPageByPageCostsItsRowsNotTheirSquare) {
  struct Case {
    const char* what;
    bool sameTime;  // every message delivered in the same tick
    int page;
  };
  for (const Case& c : {Case{"distinct times, one row a page", false, 1}, Case{"distinct times, pages of 7", false, 7},
                        Case{"one time for all, one row a page", true, 1}}) {
    SCOPED_TRACE(c.what);
    orvi::test::SmsInbox inbox;
    std::vector<EntryId> added;
    auto fill = [&](int upTo) {
      while (static_cast<int>(added.size()) < upTo)
        added.push_back(inbox.Add("IPM.SMSText", "m" + std::to_string(added.size()), 0,
                                  c.sameTime ? 130000000000000000ull : 0));
    };
    fill(300);
    const Reading small = ReadInbox(inbox, c.page);
    fill(1200);
    const Reading large = ReadInbox(inbox, c.page);
    // Newest first, each message once: with equal times the newer is the one added later.
    ASSERT_EQ(large.ids.size(), added.size());
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(large.ids[i], added[added.size() - 1 - i]) << i;
    // Four times the rows: about four times the work when linear, sixteen when each page rescans.
    EXPECT_LT(large.steps, 6 * small.steps) << small.steps << " steps for 300, " << large.steps << " for 1200";
    EXPECT_EQ(inbox.inbox().DeleteMessages(added), S_OK);
  }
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

namespace platform::mapi {
namespace {

// Records what reaches it; optionally ends its own connection from inside the call.
class RecordingSink final : public ComObject<IMAPIAdviseSink> {
 public:
  RecordingSink() : ComObject(IID_IMAPIAdviseSink) {}
  uint32_t OnNotify(uint32_t count, const Notification* notifications) override {
    std::lock_guard lock(mutex);
    for (uint32_t i = 0; i < count; ++i) seen.push_back(notifications[i]);
    if (unadviseFrom) unadviseFrom->Unadvise(connection);
    unadviseFrom = nullptr;
    return 0;
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::mutex mutex;
  std::vector<Notification> seen;
  MsgStore* unadviseFrom = nullptr;
  uint32_t connection = 0;
};

class AdviseTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    inbox_ = std::make_unique<orvi::test::SmsInbox>();
    ASSERT_EQ(inbox_->store().FolderEntryId("Deleted", &deletedId_), S_OK);
    ASSERT_EQ(inbox_->store().OpenFolder(deletedId_, MAPI_MODIFY, &deleted_), S_OK);
  }
  void TearDown() override {
    deleted_.reset();
    inbox_.reset();
    DeviceTest::TearDown();
  }
  std::unique_ptr<orvi::test::SmsInbox> inbox_;
  EntryId deletedId_;
  std::unique_ptr<MapiFolder> deleted_;
};

TEST_F(AdviseTest, MovesByAnyProcessAreReportedOnceAndDeletionsNot) {
  EntryId before = inbox_->Add("IPM.SMSText", "moved before the advise");
  ASSERT_EQ(inbox_->inbox().MoveMessages({before}, *deleted_), S_OK);
  EntryId mine = inbox_->Add("IPM.SMSText", "a");
  EntryId theirs = inbox_->Add("IPM.SMSText", "b");
  EntryId gone = inbox_->Add("IPM.SMSText", "c");
  RecordingSink* sink = new RecordingSink();
  uint32_t connection = 0;
  uint32_t refused = 0;
  EXPECT_EQ(inbox_->store().Advise(&mine, fnevObjectMoved, sink, &refused), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(inbox_->store().Advise(nullptr, fnevObjectMoved, sink, &connection), S_OK);
  ASSERT_NE(connection, 0u);
  ASSERT_EQ(inbox_->inbox().DeleteMessages({gone}), S_OK);
  ASSERT_EQ(inbox_->inbox().MoveMessages({mine}, *deleted_), S_OK);
  // Another process (not a fork of this one: its advise thread may hold a lock the child needs).
  ASSERT_EQ(RunOnDevice("orvi-inbox", {"delete", EntryIdToHex(theirs)}), 0);
  // Moves are reported in the order they were made: one made last, once it has come, shows
  // that nothing else came before it.
  EntryId last = inbox_->Add("IPM.SMSText", "d");
  ASSERT_EQ(inbox_->inbox().MoveMessages({last}, *deleted_), S_OK);
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return sink->Count() >= 3; }));
  ASSERT_EQ(sink->Count(), 3u);
  EXPECT_EQ(sink->seen[0].eventType, fnevObjectMoved);
  EXPECT_EQ(sink->seen[0].entryId, mine);
  EXPECT_EQ(sink->seen[0].parentId, deletedId_);
  EXPECT_EQ(sink->seen[1].entryId, theirs);
  EXPECT_EQ(sink->seen[2].entryId, last);
  EXPECT_EQ(inbox_->store().Unadvise(connection), S_OK);
  EXPECT_EQ(inbox_->store().Unadvise(connection), MAPI_E_NOT_FOUND);
  EXPECT_EQ(sink->Release(), 0u);  // the store let its reference go
}

// A move committed just before Unadvise still reaches the sink: a notice deleted as its provider
// is released keeps its newspaper otherwise.
TEST_F(AdviseTest, MovesCommittedBeforeUnadviseAreDelivered) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RecordingSink* sink = new RecordingSink();
    uint32_t connection = 0;
    ASSERT_EQ(inbox_->store().Advise(nullptr, fnevObjectMoved, sink, &connection), S_OK);
    ASSERT_EQ(inbox_->inbox().MoveMessages({inbox_->Add("IPM.SMSText", "x")}, *deleted_), S_OK);
    EXPECT_EQ(inbox_->store().Unadvise(connection), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    sink->Release();
  }
}

// A list that follows the store is told of every kind of commit, by any process, without ids.
TEST_F(AdviseTest, TableChangesOfAnyProcessAreTold) {
  RecordingSink* sink = new RecordingSink();
  uint32_t connection = 0, refused = 0;
  EXPECT_EQ(inbox_->store().Advise(nullptr, 0x2 /* new mail */, sink, &refused), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(inbox_->store().Advise(nullptr, 0, sink, &refused), MAPI_E_NO_SUPPORT);
  ASSERT_EQ(inbox_->store().Advise(nullptr, fnevTableModified, sink, &connection), S_OK);
  std::string out;
  ASSERT_EQ(RunOnDevice("orvi-inbox", {"receive", "10086", "hello"}, &out), 0) << out;
  const std::string theirs = out.substr(0, out.find('\n'));
  struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"this process adds", [&] { inbox_->Add("IPM.SMSText", "a"); }},
      {"another process marks read", [&] { ASSERT_EQ(RunOnDevice("orvi-inbox", {"read", theirs}), 0); }},
      {"another process moves to Deleted", [&] { ASSERT_EQ(RunOnDevice("orvi-inbox", {"delete", theirs}), 0); }},
      {"another process deletes for good", [&] { ASSERT_EQ(RunOnDevice("orvi-inbox", {"delete", theirs}), 0); }},
      {"another process receives", [&] { ASSERT_EQ(RunOnDevice("orvi-inbox", {"receive", "10010", "b"}), 0); }},
  };
  // The receive before the first step may still be on its way.
  orvi::test::WaitUntil([&] { return sink->Count() >= 1; });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = sink->Count();
    step.change();
    EXPECT_TRUE(orvi::test::WaitUntil([&] { return sink->Count() > before; }));
  }
  {
    std::lock_guard lock(sink->mutex);
    for (const Notification& n : sink->seen) {
      EXPECT_EQ(n.eventType, fnevTableModified);
      EXPECT_TRUE(n.entryId.empty());
    }
  }
  EXPECT_EQ(inbox_->store().Unadvise(connection), S_OK);
  EXPECT_EQ(sink->Release(), 0u);
}

TEST_F(AdviseTest, SinkMayEndItsOwnConnectionFromInsideTheCall) {
  RecordingSink* sink = new RecordingSink();
  sink->unadviseFrom = &inbox_->store();
  ASSERT_EQ(inbox_->store().Advise(nullptr, fnevObjectMoved, sink, &sink->connection), S_OK);
  ASSERT_EQ(inbox_->inbox().MoveMessages({inbox_->Add("IPM.SMSText", "a")}, *deleted_), S_OK);
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return sink->Count() == 1; }));
  // The connection's thread ends after that call and lets the sink go: nothing can reach it then.
  auto references = [&] {
    sink->AddRef();
    return sink->Release();
  };
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return references() == 1; }));
  // A sink still listening hears the next move; the ended one does not.
  RecordingSink* witness = new RecordingSink();
  uint32_t witnessConnection = 0;
  ASSERT_EQ(inbox_->store().Advise(nullptr, fnevObjectMoved, witness, &witnessConnection), S_OK);
  ASSERT_EQ(inbox_->inbox().MoveMessages({inbox_->Add("IPM.SMSText", "b")}, *deleted_), S_OK);
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return witness->Count() == 1; }));
  EXPECT_EQ(sink->Count(), 1u);
  EXPECT_EQ(inbox_->store().Unadvise(witnessConnection), S_OK);
  witness->Release();
  sink->Release();
}

}  // namespace
}  // namespace platform::mapi
