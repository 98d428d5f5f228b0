// Message boxes outside a GUI process: they wait in the device's prompt queue, which any process
// lists and answers.
#include "platform/messagebox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>

#include "platform/lasterror.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class MessageBoxTest : public orvi::test::DeviceTest {};

TEST(MessageBoxStyles, ButtonsAndTheDefaultOfEachStyle) {
  struct Case {
    uint32_t style;
    std::vector<int> buttons;
    int byDefault;
  } cases[] = {
      {kMbOk | kMbIconInformation, {kIdOk}, kIdOk},
      {kMbOkCancel | kMbDefButton2, {kIdOk, kIdCancel}, kIdCancel},
      {kMbAbortRetryIgnore | kMbDefButton3, {kIdAbort, kIdRetry, kIdIgnore}, kIdIgnore},
      {kMbYesNoCancel | kMbIconQuestion, {kIdYes, kIdNo, kIdCancel}, kIdYes},
      {kMbYesNo | kMbDefButton2, {kIdYes, kIdNo}, kIdNo},
      {kMbRetryCancel | kMbDefButton3, {kIdRetry, kIdCancel}, kIdRetry},  // past the last: the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    EXPECT_EQ(MessageBoxButtons(c.style), c.buttons);
    EXPECT_EQ(MessageBoxDefault(c.style), c.byDefault);
  }
}

TEST_F(MessageBoxTest, WaitsInTheQueueUntilAnswered) {
  // MessageBox does not return until someone answers, so it runs on a second thread while this one
  // plays the answering side.
  auto result = std::async(std::launch::async,
                           [] { return MessageBox(nullptr, "两行\n文字", "Orvi新闻", kMbYesNo | kMbIconQuestion); });
  std::vector<Prompt> open;
  // The predicate stores each listing in open, so the checks below read the very list that ended
  // the wait.
  ASSERT_TRUE(orvi::test::WaitUntil([&] { return !(open = ListPrompts()).empty(); }));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].caption, "Orvi新闻");
  EXPECT_EQ(open[0].text, "两行\n文字");
  EXPECT_EQ(open[0].style, kMbYesNo | kMbIconQuestion);
  // Being listed is not an answer: the call is still blocked 50 ms later.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);

  // OK is not a button of a Yes/No box, so it is refused as a bad parameter, while an id that
  // matches no open box is reported as not found. Neither refusal closes the box, as the valid No
  // afterwards still gets through.
  EXPECT_FALSE(AnswerPrompt(open[0].id, kIdOk));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(AnswerPrompt(open[0].id + 1, kIdNo));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  ASSERT_TRUE(AnswerPrompt(open[0].id, kIdNo));
  EXPECT_EQ(result.get(), kIdNo);
  EXPECT_TRUE(ListPrompts().empty());
}

TEST_F(MessageBoxTest, DefaultsModeAnswersAtOnceAndAQueueOfTheDeadIsEmpty) {
  setenv(kPromptDefaultsVariable, "1", 1);
  EXPECT_EQ(MessageBox(nullptr, "t", "c", kMbYesNo | kMbDefButton2), kIdNo);
  // The variable must be gone before the child starts, or its box would be answered at once and
  // never show up in the queue.
  unsetenv(kPromptDefaultsVariable);

  orvi::test::ChildProcess asker([] { return MessageBox(nullptr, "t", "c", kMbOk); });
  ASSERT_TRUE(orvi::test::WaitUntil([] { return !ListPrompts().empty(); }));
  // SIGKILL cannot be caught, so the asker gets no chance to take its own box out of the queue.
  asker.Kill(SIGKILL);
  // Waiting for the child first makes sure the process has really ended when the queue is listed.
  asker.Wait();
  EXPECT_TRUE(ListPrompts().empty()) << "a box whose process died waits for no one";
}

}  // namespace
}  // namespace platform
