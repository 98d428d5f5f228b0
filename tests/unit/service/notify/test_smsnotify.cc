/*
 * Sends news notices through NotifyNewsBySms and checks what reaches the inbox. One test spoils
 * the message store and looks for the failure in the trace log. The other sends two notices, reads
 * them back, then has child processes delete them by id.
 */
#include "service/notify/smsnotify.h"

#include <gtest/gtest.h>

#include "common/mapioperate.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace orvi {
namespace {

class SmsNotifyTest : public test::DeviceTest {};
class SmsNotifyLogTest : public test::TraceLogTest {};

TEST_F(SmsNotifyLogTest, ANoticeTheInboxCannotTakeIsLogged) {
  // Plain x bytes in place of the message store make the insert fail.
  test::WriteHostFile(root() + "/.platform/messages.db", std::string(8192, 'x'));
  NotifyNewsBySms(57, "remind", "http://news.example/57");
  EXPECT_EQ(CountTrace("NotifyNewsBySms AddSmsInfoToMAPI failed,LocalID = 57"), 1)
      << ::testing::PrintToString(TraceMessages());
}

TEST_F(SmsNotifyTest, ReaderInAnotherProcessFindsTheNewspaperOfEachNotice) {
  struct Case {
    int32_t id;
    const char* url;
    const char* body;
  } cases[] = {{57, "http://news.example/57", "57=http://news.example/57"}, {58, "", "58="}};
  for (const Case& c : cases) NotifyNewsBySms(c.id, "remind", c.url);

  std::vector<test::InboxMessage> list = test::SmsInbox().List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].body, cases[1].body);  // the newest on top
  EXPECT_EQ(list[1].body, cases[0].body);
  for (const test::InboxMessage& m : list) {
    EXPECT_EQ(m.subject, "remind");
    EXPECT_EQ(m.flags, 0u);
  }

  // Each child process is given just the id, so a successful delete shows the message can be found
  // by 57 or 58 outside the sending process.
  for (const Case& c : cases) {
    test::ChildProcess reader([id = c.id] {
      CMAPIOperate op;
      return op.OperateSms(id, CMAPIOperate::kDelete) == 0 ? 0 : 1;
    });
    EXPECT_EQ(reader.Wait(), 0);
  }
  EXPECT_TRUE(test::SmsInbox().List().empty());
}

}  // namespace
}  // namespace orvi
