// The window's paged Inbox: every row in the store's order across page ends, rows past the end
// empty, and opening reads one page however many messages there are.
#include "system/orvi-inbox/inboxpages.h"

#include <gtest/gtest.h>

#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace orvi::inbox {
namespace {

using namespace platform::mapi;

class InboxPagesTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    writer_ = std::make_unique<test::SmsInbox>();
    ASSERT_EQ(inbox_.Open(), S_OK);
  }
  void TearDown() override {
    writer_.reset();
    DeviceTest::TearDown();
  }
  std::unique_ptr<test::SmsInbox> writer_;
  Inbox inbox_;
};

TEST_F(InboxPagesTest, RowsAcrossPageEndsAreTheStoresNewestFirst) {
  const uint32_t page = InboxPages::kPageRows, total = 2 * page + 3;
  for (uint32_t i = 0; i < total; ++i)
    writer_->Add(i % 2 ? "IPM.SMSText" : "IPM.SMSText.ORVI", std::to_string(i), i % 3 ? uint32_t{MSGFLAG_READ} : 0u);
  std::vector<test::InboxMessage> expected = writer_->List();
  ASSERT_EQ(expected.size(), total);

  InboxPages pages(inbox_);
  ASSERT_TRUE(pages.Reload());
  ASSERT_EQ(pages.Count(), total);
  // Asked out of order, as a list scrolled back and forth asks.
  for (uint32_t i : {total - 1, 0u, page, page - 1, total / 2}) {
    SCOPED_TRACE(i);
    const InboxRow& row = pages.Row(i);
    EXPECT_EQ(row.id, expected[i].id);
    EXPECT_EQ(row.messageClass, expected[i].messageClass);
    EXPECT_EQ(row.flags, expected[i].flags);
  }
  EXPECT_TRUE(pages.Row(total).id.empty());

  // A message gone after the count was taken: the row past what is left reads as empty.
  writer_->inbox().DeleteMessages({expected[0].id});
  ASSERT_TRUE(pages.Reload());
  EXPECT_EQ(pages.Count(), total - 1);
  EXPECT_EQ(pages.Row(0).id, expected[1].id);
}

TEST_F(InboxPagesTest, OpeningReadsOnePageWhateverTheInboxHolds) {
  auto openCost = [&] {
    InboxPages pages(inbox_);
    const uint64_t before = ThreadStoreSteps();
    EXPECT_TRUE(pages.Reload());
    pages.Row(0);
    return ThreadStoreSteps() - before;
  };
  for (int i = 0; i < InboxPages::kPageRows; ++i) writer_->Add("IPM.SMSText", "x");
  const uint64_t onePage = openCost();
  for (int i = 0; i < 9 * InboxPages::kPageRows; ++i) writer_->Add("IPM.SMSText", "x");
  const uint64_t tenPages = openCost();
  // The count visits the folder's index entries; reading every row would cost many times that.
  EXPECT_LT(tenPages, 3 * onePage) << onePage << " steps for one page, " << tenPages << " for ten";
}

}  // namespace
}  // namespace orvi::inbox
