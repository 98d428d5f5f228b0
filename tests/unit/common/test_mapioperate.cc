/*
 * Checks how CMAPIOperate finds, marks, deletes and adds notification messages in the SMS store.
 * SmsInbox works on the same store independently: a test plants messages through it, calls
 * CMAPIOperate and reads the inbox back, while the trace lines in the log show which steps were
 * taken. OperateSms goes from the newest message to older ones, looking for the notification class
 * and a body that starts with the wanted number, and changes at most one message per call. Further
 * tests cover the cost of a scan, changes made by others in the middle of it, an unusable store,
 * half-written messages and two processes at work together.
 */
#include "common/mapioperate.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "common/logger.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/uniquefd.h"
#include "tests/support/devicelog.h"
#include "tests/support/smsinbox.h"

namespace orvi {
namespace {

using namespace platform::mapi;
using test::SmsInbox;

// The normal class is a prefix of this one, so a check that compares only the common part would
// take ordinary messages for notifications.
constexpr char kNotice[] = "IPM.SMSText.ORVI";
constexpr char kNormal[] = "IPM.SMSText";

using test::QuotedLine;

class MapiOperateTest : public test::TraceLogTest {};

TEST_F(MapiOperateTest, FreshDeviceHasTheSmsStoreWithItsFolders) {
  // Nothing sets the store up by hand: opening it on a fresh device is enough for the folders
  // below to exist.
  CMAPIOperate op;
  EXPECT_TRUE(op.isOpen());
  SmsInbox inbox;
  std::vector<PropValue> props;
  ASSERT_EQ(inbox.store().GetProps({PR_DISPLAY_NAME}, 0, &props), S_OK);
  EXPECT_EQ(props[0].text, "SMS");
  for (const char* name : {"Inbox", "Outbox", "Sent", "Deleted"}) {
    EntryId id;
    EXPECT_EQ(inbox.store().FolderEntryId(name, &id), S_OK) << name;
  }
  ASSERT_EQ(inbox.inbox().GetProps({PR_DISPLAY_NAME}, 0, &props), S_OK);
  EXPECT_EQ(props[0].text, "Inbox");
}

// The id is the number searched for, which need not be the one in the body; matches tells whether
// the two are expected to meet.
struct KeyCase {
  const char* body;
  int32_t id;
  bool matches;
};

TEST_F(MapiOperateTest, BodyKeyIsReadLikeWtolUpToTheFirstEquals) {
  // Text that does not start with a number reads as 0, so "news=123" and the empty body answer to
  // id 0. "12=3=4" stops at the first equals sign and gives 12. The eleven nines do not fit 32
  // bits and must not come out as 0 either.
  const KeyCase cases[] = {
      {"123=http://news/1", 123, true}, {"123", 123, true},         {"123=http://news/1", 12, false},
      {"news=123", 0, true},            {"news=123", 123, false},   {"12=3=4", 12, true},
      {" 42=x", 42, true},              {"-7=x", -7, true},         {"7a=x", 7, true},
      {"", 0, true},                    {"99999999999=x", 0, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.body);
    SmsInbox inbox;
    EntryId id = inbox.Add(kNotice, c.body);
    CMAPIOperate op;
    // The call returns 0 whether or not something matched, so the outcome has to be read from the
    // inbox.
    EXPECT_EQ(op.OperateSms(c.id, CMAPIOperate::kDelete), 0);
    EXPECT_EQ(inbox.Find(id).has_value(), !c.matches);
    // The store outlives the loop round, so a message that was not matched is removed here;
    // otherwise it would be a candidate in the next case.
    if (inbox.Find(id)) inbox.inbox().DeleteMessages({id});
  }
}

TEST_F(MapiOperateTest, DeleteTakesOnlyTheNewestOfOneIdAndNeverANormalSms) {
  SmsInbox inbox;
  EntryId older = inbox.Add(kNotice, "5=old");
  EntryId newer = inbox.Add(kNotice, "5=new");
  // The newest of all and with the same number, so the scan meets it first and has to pass over it
  // because of its class.
  EntryId normal = inbox.Add(kNormal, "5=newest but a normal SMS");
  CMAPIOperate op;
  EXPECT_EQ(op.OperateSms(5, CMAPIOperate::kDelete), 0);
  EXPECT_TRUE(inbox.Find(older));
  EXPECT_FALSE(inbox.Find(newer));
  EXPECT_TRUE(inbox.Find(normal));
  // With the newer one gone the same id now reaches the older message: one call deletes one
  // message, not all that share the id.
  EXPECT_EQ(op.OperateSms(5, CMAPIOperate::kDelete), 0);  // the same instance serves again
  EXPECT_FALSE(inbox.Find(older));
  EXPECT_TRUE(inbox.Find(normal));
}

TEST_F(MapiOperateTest, MarkReadMarksTheNewestUnreadAndGoesOnPastReadOnes) {
  SmsInbox inbox;
  EntryId oldest = inbox.Add(kNotice, "8=a");
  EntryId middle = inbox.Add(kNotice, "8=b");
  // Already read and the newest, so the scan has to go on to the middle one. Having marked that,
  // it stops, and the oldest stays unread.
  EntryId newest = inbox.Add(kNotice, "8=c", MSGFLAG_READ);
  EntryId normal = inbox.Add(kNormal, "8=d");
  CMAPIOperate op;
  EXPECT_EQ(op.OperateSms(8, CMAPIOperate::kMarkRead), 0);
  EXPECT_EQ(inbox.Find(middle)->flags, MSGFLAG_READ);
  EXPECT_EQ(inbox.Find(oldest)->flags, 0u);
  EXPECT_EQ(inbox.Find(newest)->flags, MSGFLAG_READ);
  EXPECT_EQ(inbox.Find(normal)->flags, 0u);
  // Any other mode finds and leaves alone.
  EXPECT_EQ(op.OperateSms(8, 7), 0);
  EXPECT_EQ(inbox.Find(oldest)->flags, 0u);
  EXPECT_EQ(inbox.List().size(), 4u);
}

TEST_F(MapiOperateTest, TraceOfAMarkReadAndOfAnEmptyInbox) {
  {
    CMAPIOperate op;
    EXPECT_EQ(op.OperateSms(3, CMAPIOperate::kMarkRead), 0);
  }
  // An empty inbox still goes through the full sequence up to the end line, and the result is 0.
  std::vector<std::string> empty = {
      QuotedLine("CMAPIOperate::OperateSms begin. \r\n"),
      QuotedLine("CMAPIOperate::OperateSms GetProps. \r\n"),
      QuotedLine("CMAPIOperate::OperateSms GetContentsTable. \r\n"),
      QuotedLine("CMAPIOperate::OperateSms GetRowCount:0 \r\n"),
      QuotedLine("CMAPIOperate::OperateSms poll message begin. \r\n"),
      QuotedLine("CMAPIOperate::OperateSms end. \r\n"),
  };
  EXPECT_EQ(TraceMessages(), empty);

  SmsInbox inbox;
  inbox.Add(kNotice, "3=x");
  inbox.Add(kNormal, "hello");
  // The log keeps the lines of the first run, so only those after this count belong to the second.
  size_t before = TraceMessages().size();
  {
    CMAPIOperate op;
    EXPECT_EQ(op.OperateSms(3, CMAPIOperate::kMarkRead), 0);
  }
  std::vector<std::string> all = TraceMessages();
  std::vector<std::string> marked(all.begin() + static_cast<long>(before), all.end());
  // The lines are compared character for character, so their spelling, the blank before the line
  // end included, is fixed here. The row count includes the newer normal SMS, but passing over it
  // leaves no line of its own.
  EXPECT_EQ(marked, (std::vector<std::string>{
                        QuotedLine("CMAPIOperate::OperateSms begin. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms GetProps. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms GetContentsTable. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms GetRowCount:2 \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms poll message begin. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms E_SetSmsStatus,ready to set msgflag_read. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms set msgflag_read. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms stoped. \r\n"),
                        QuotedLine("CMAPIOperate::OperateSms end. \r\n"),
                    }));
}

// As the service runs (no trace lines), each mode costs the rows it visits: marking or deleting
// the newest notification the same in any inbox, looking for one that is not there its rows.
TEST_F(MapiOperateTest, EachModeCostsTheRowsItVisitsNotTheInboxSize) {
  struct Case {
    const char* what;
    int mode;
    int32_t id;
    double growth;  // allowed work at 1200 messages over the work at 300
  };
  // The inbox grows fourfold between the measurements. A factor of 1.5 therefore allows only work
  // that hardly depends on its size, while 6 allows work in proportion to the rows with some
  // margin.
  const Case cases[] = {{"mark the newest read", CMAPIOperate::kMarkRead, 900001, 1.5},
                        {"delete the newest", CMAPIOperate::kDelete, 900001, 1.5},
                        {"find one that is absent", 7, 424242, 6}};
  Logger::instance().setLevel(kLogInfo, false);
  SmsInbox inbox;
  int added = 0;
  // The counter carries on between calls: fill(1200) after fill(300) adds 900 more. Every tenth
  // message is a notification, all are already read, and their numbers stay below 1200, so none
  // collides with the ids in the table.
  auto fill = [&](int upTo) {
    for (; added < upTo; ++added)
      inbox.Add(added % 10 ? kNormal : kNotice, std::to_string(added) + "=http://n/" + std::to_string(added),
                MSGFLAG_READ);
  };
  auto work = [&](const Case& c) {
    EntryId newest = inbox.Add(kNotice, std::to_string(c.id) + "=http://n/new");
    // Only the steps between the two readings count. They include opening and closing the
    // instance, but not the planting before or the cleanup after.
    const uint64_t before = ThreadStoreSteps();
    {
      CMAPIOperate op;
      EXPECT_EQ(op.OperateSms(c.id, c.mode), 0);
    }
    const uint64_t steps = ThreadStoreSteps() - before;
    // Delete mode has removed the message already; in the other modes it must go here, so that the
    // next measurement starts from the same inbox.
    if (inbox.Find(newest)) inbox.inbox().DeleteMessages({newest});
    return steps;
  };
  fill(300);
  std::vector<uint64_t> small;
  // All small measurements have to be taken before the inbox grows, since it is never shrunk
  // again.
  for (const Case& c : cases) small.push_back(work(c));
  fill(1200);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const uint64_t large = work(cases[i]);
    EXPECT_LT(static_cast<double>(large), cases[i].growth * static_cast<double>(small[i]))
        << small[i] << " steps at 300 messages, " << large << " at 1200";
  }
  // The logger is one instance for the whole process, so the level lowered to fewer records above
  // is put back.
  Logger::instance().setLevel(kLogTrace, false);
}

// Another process may move (the user deletes it in the messaging application) or delete the
// notification between the scan reading it and the change: a change the store refused is a
// failure, with one ERROR line, and never logged as done.
TEST_F(MapiOperateTest, AChangeTheStoreRefusedIsAFailure) {
  // A null failed marks the row where the change is expected to succeed; the checks below choose
  // their expected counts by it.
  struct {
    const char* name;
    int mode;
    bool moveInstead;  // else deleted
    int result;
    const char* done;    // the line of a change made
    const char* failed;  // the ERROR line's message, up to its code
  } cases[] = {
      {"deleted meanwhile, delete", CMAPIOperate::kDelete, false, -1, "CMAPIOperate::OperateSms E_SetSmsStatus,deleted. \r\n",
       "CMAPIOperate::OperateSms E_SetSmsStatus,delete failed,hr = 0x"},
      {"moved meanwhile, delete", CMAPIOperate::kDelete, true, -1, "CMAPIOperate::OperateSms E_SetSmsStatus,deleted. \r\n",
       "CMAPIOperate::OperateSms E_SetSmsStatus,delete failed,hr = 0x"},
      {"deleted meanwhile, mark read", CMAPIOperate::kMarkRead, false, -1, "CMAPIOperate::OperateSms set msgflag_read. \r\n",
       "CMAPIOperate::OperateSms set msgflag_read failed,hr = 0x"},
      // A moved message is still there to be marked: that change is made.
      {"moved meanwhile, mark read", CMAPIOperate::kMarkRead, true, 0, "CMAPIOperate::OperateSms set msgflag_read. \r\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied in each round because the trace and ERROR lines are counted over the whole log.
    test::WriteHostFile(host("\\OrviNewsLog.txt"), "");
    SmsInbox inbox;
    EntryId id = inbox.Add(kNotice, "6=x");
    EntryId deletedFolder;
    ASSERT_EQ(inbox.store().FolderEntryId("Deleted", &deletedFolder), S_OK);
    std::unique_ptr<MapiFolder> deleted;
    ASSERT_EQ(inbox.store().OpenFolder(deletedFolder, MAPI_MODIFY, &deleted), S_OK);
    // The hook runs after the scan has chosen its message and just before the store changes it.
    // That puts the interference in the critical gap every time, without a second process and its
    // timing.
    platform::mapi::BeforeNextMessageChange([&] {
      if (c.moveInstead) EXPECT_EQ(inbox.inbox().MoveMessages({id}, *deleted), S_OK);
      else EXPECT_EQ(inbox.inbox().DeleteMessages({id}), S_OK);
    });
    CMAPIOperate op;
    EXPECT_EQ(op.OperateSms(6, c.mode), c.result);
    // The hook holds references to this round's inbox, id and folder, so it must not stay armed
    // after they are destroyed.
    platform::mapi::BeforeNextMessageChange(nullptr);

    const std::string log = LogText();
    // A refused change must not log its success line at all, and one that was made logs it exactly
    // once.
    EXPECT_EQ(CountTrace(QuotedLine(c.done)), c.failed ? 0 : 1) << log;
    size_t errors = 0;
    for (size_t at = log.find(" ERROR \t"); at != std::string::npos; at = log.find(" ERROR \t", at + 1)) ++errors;
    EXPECT_EQ(errors, c.failed ? 1u : 0u) << log;
    if (c.failed) {
      EXPECT_NE(log.find(std::string("ERROR \t") + c.failed), std::string::npos) << log;
    }
    EXPECT_EQ(TraceMessages().back(), QuotedLine("CMAPIOperate::OperateSms end. \r\n"));
    if (c.moveInstead) {
      std::unique_ptr<MapiMessage> moved;
      // The id still opens the message after the move to another folder, which shows that it was
      // moved and not lost.
      EXPECT_EQ(inbox.store().OpenMessage(id, 0, &moved), S_OK);  // moved, not deleted by the scan
    }
  }
}

TEST_F(MapiOperateTest, NotificationWithoutBodyEndsTheScanWithFailure) {
  SmsInbox inbox;
  EntryId older = inbox.Add(kNotice, "4=x");
  std::unique_ptr<MapiMessage> bare;
  // Built step by step so that the body can be left out.
  ASSERT_EQ(inbox.inbox().CreateMessage(&bare), S_OK);
  ASSERT_GE(bare->SetProps({PropValue::Text(PR_MESSAGE_CLASS, kNotice),
                            PropValue::Time(PR_MESSAGE_DELIVERY_TIME, 140000000000000000ull)}),
            0);
  ASSERT_EQ(bare->SaveChanges(), S_OK);
  CMAPIOperate op;
  // The older message does match id 4, yet it survives: a notification whose body cannot be read
  // ends the scan instead of being skipped. The trace then stops without the end line.
  EXPECT_EQ(op.OperateSms(4, CMAPIOperate::kDelete), -1);
  EXPECT_TRUE(inbox.Find(older));
  EXPECT_EQ(TraceMessages().back(), QuotedLine("CMAPIOperate::OperateSms poll message begin. \r\n"));
}

TEST_F(MapiOperateTest, UnusableStoreLeavesTheInstanceClosed) {
  // A damaged store database is left as it is, never silently re-created. (Platform state: no
  // device path reaches it.)
  test::WriteHostFile(root() + "/.platform/messages.db", std::string(4096, 'x'));
  CMAPIOperate op;
  // Construction itself does not report the failure. isOpen() tells, and each operation then
  // returns -1 after logging two lines.
  EXPECT_FALSE(op.isOpen());
  EXPECT_EQ(op.OperateSms(1, CMAPIOperate::kDelete), -1);
  EXPECT_EQ(op.AddSmsInfoToMAPI(1, "s", "1=u"), -1);
  EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                         QuotedLine("CMAPIOperate::OperateSms begin. \r\n"),
                         QuotedLine("CMAPIOperate::OperateSms Mapi is not initialized. \r\n"),
                         QuotedLine("CMAPIOperate::AddSmsInfoToMAPI begin. \r\n"),
                         QuotedLine("CMAPIOperate::AddSmsInfoToMAPI Mapi is not initialized. \r\n"),
                     }));
}

TEST_F(MapiOperateTest, AddedNotificationCarriesItsSevenPropertiesAndTheBareBody) {
  platform::FileTime before, after;
  // The two readings of the clock enclose the call, so the delivery time can be checked as a range
  // instead of an exact value.
  ASSERT_TRUE(platform::SystemTimeToFileTime(platform::GetSystemTime(), &before));
  {
    SmsInbox inbox;
    inbox.Add(kNormal, "an older SMS");
  }
  {
    CMAPIOperate op;
    // The id and the number in the body differ on purpose: the body is stored exactly as given,
    // without 999 being put into it. A later OperateSms would have to ask for 57, since it goes by
    // the body.
    EXPECT_EQ(op.AddSmsInfoToMAPI(999, "早间新闻到了", "57=http://n/57"), 0);
  }
  ASSERT_TRUE(platform::SystemTimeToFileTime(platform::GetSystemTime(), &after));
  SmsInbox inbox;
  std::vector<test::InboxMessage> list = inbox.List();
  ASSERT_EQ(list.size(), 2u);
  const test::InboxMessage& m = list[0];  // newest first
  EXPECT_EQ(m.messageClass, "IPM.SMSText.ORVI");
  EXPECT_EQ(m.subject, "早间新闻到了");
  EXPECT_EQ(m.sender, "Orvi");
  EXPECT_EQ(m.flags, 0u);
  EXPECT_GE(m.delivery, before.value);
  EXPECT_LE(m.delivery, after.value);

  std::unique_ptr<MapiMessage> message;
  ASSERT_EQ(inbox.store().OpenMessage(m.id, 0, &message), S_OK);
  std::vector<PropValue> props;
  ASSERT_EQ(message->GetProps({PR_MSG_STATUS, PR_LAST_MODIFICATION_TIME}, 0, &props), S_OK);
  EXPECT_EQ(props[0].number, 0x00040000);
  // Both times come from one stamp, so they are equal and not merely close.
  EXPECT_EQ(static_cast<uint64_t>(props[1].number), m.delivery);
  std::unique_ptr<MapiMessage::Stream> stream;
  ASSERT_EQ(message->OpenProperty(PR_BODY, 0, &stream), S_OK);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(stream->Read(4096, &bytes), S_OK);
  std::u16string expected = u"57=http://n/57";
  // 14 characters of two bytes each make 28 bytes; a terminator would make it 30. The read asked
  // for up to 4096, so nothing beyond was cut off.
  ASSERT_EQ(bytes.size(), expected.size() * 2);  // no terminator
  EXPECT_EQ(0, std::memcmp(bytes.data(), expected.data(), bytes.size()));
  EXPECT_EQ(TraceMessages(), (std::vector<std::string>{QuotedLine("CMAPIOperate::AddSmsInfoToMAPI begin. \r\n"),
                                               QuotedLine("CMAPIOperate::AddSmsInfoToMAPI success. \r\n")}));
}

TEST_F(MapiOperateTest, CreatedMessageIsInvisibleUntilItsBodyIsCommitted) {
  SmsInbox inbox;
  std::unique_ptr<MapiMessage> message;
  ASSERT_EQ(inbox.inbox().CreateMessage(&message), S_OK);
  ASSERT_EQ(message->SetProps({PropValue::Text(PR_MESSAGE_CLASS, kNotice)}), S_OK);
  std::unique_ptr<MapiMessage::Stream> stream;
  ASSERT_EQ(message->OpenProperty(PR_BODY, MAPI_CREATE | MAPI_MODIFY, &stream), S_OK);
  // The length is in bytes: two UTF-16 characters are 4, without the terminator.
  ASSERT_EQ(stream->Write(u"9=", 4), S_OK);
  {
    // A separate view of the store, so it sees only what has been committed and not the pending
    // message.
    SmsInbox other;
    EXPECT_TRUE(other.List().empty());
  }
  // Neither the stream nor the message was committed. Letting go of them must drop the message,
  // not save it, and the fresh view below confirms that.
  stream.reset();
  message.reset();  // given up half way
  SmsInbox after;
  EXPECT_TRUE(after.List().empty());
}

TEST_F(MapiOperateTest, NotificationsAddedInOneProcessAreListedWholeAndDeletedInAnother) {
  constexpr int kCount = 150;
  // The reader below sleeps until the store's files change, as the store's own advise
  // connections do; the watch is there before the writer starts, so no change is missed.
  { SmsInbox made; }
  // Non-blocking, so that the loop in drain() ends once the queue is empty instead of waiting for
  // the next change.
  platform::UniqueFd changes(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(changes);
  ASSERT_GE(inotify_add_watch(changes.get(), (root() + "/.platform").c_str(),
                              IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE),
            0);
  auto drain = [&] {
    // The kernel fills the buffer with inotify_event records, hence the alignment. Their contents
    // do not matter, only that something changed.
    alignas(inotify_event) char buffer[4096];
    while (read(changes.get(), buffer, sizeof buffer) > 0) {
    }
  };
  test::ChildProcess writer([] {
    for (int i = 1; i <= kCount; ++i) {
      // A new instance for each message, so the store is opened and closed 150 times while the
      // reader is at work on it.
      CMAPIOperate op;
      if (op.AddSmsInfoToMAPI(i, "s", std::to_string(i) + "=http://n/" + std::to_string(i)) != 0) return 1;
    }
    return 0;
  });
  std::set<int> seen;
  bool halfMessage = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < static_cast<size_t>(kCount) && std::chrono::steady_clock::now() < deadline) {
    // Draining has to come before the listing. A message added after it leaves an event behind, so
    // poll() returns at once; draining after the listing could throw that event away and let the
    // loop sleep although a message is waiting.
    drain();  // this loop's own changes too
    SmsInbox inbox;
    std::vector<test::InboxMessage> list = inbox.List();
    for (const test::InboxMessage& m : list) {
      // A message has to appear complete or not at all: a missing class or a body without its
      // address part means it was seen half written.
      if (m.messageClass != kNotice || m.body.find("=http://n/") == std::string::npos) halfMessage = true;
      seen.insert(std::atoi(m.body.c_str()));
      EXPECT_EQ(inbox.inbox().DeleteMessages({m.id}), S_OK);
    }
    if (list.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{changes.get(), POLLIN, 0};
      // Clamped at zero because poll() takes a negative timeout as waiting without limit, which
      // would defeat the deadline.
      poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    }
  }
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_FALSE(halfMessage);
  // 150 different numbers with 1 as the smallest and 150 as the largest leave no room for a gap,
  // so each message arrived.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kCount);
  EXPECT_TRUE(SmsInbox().List().empty());
}

}  // namespace
}  // namespace orvi
