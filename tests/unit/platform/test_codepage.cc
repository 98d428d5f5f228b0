#include "platform/codepage.h"

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

class CodePageTest : public orvi::test::DeviceTest {};

TEST_F(CodePageTest, ChineseTextRoundTripsThroughTheAnsiCodePage) {
  EXPECT_EQ(GetAnsiCodePage(), 936u);
  const std::string text = "Orvi新闻：早报 12月23日";
  std::string gbk = Utf8ToAnsi(text);
  EXPECT_EQ(gbk.substr(4, 4), "\xD0\xC2\xCE\xC5");
  EXPECT_EQ(AnsiToUtf8(gbk), text);
  EXPECT_EQ(AnsiToUtf8(gbk, 936), text);

  // What CP936 lacks becomes its default character; the rest survives.
  struct Case {
    const char* utf8;
    const char* ansi;
    bool usedDefault;
  } cases[] = {
      {"a😀b", "a?b", true},
      {"新€闻", "\xD0\xC2\x80\xCE\xC5", false},  // CP936 has the euro sign at 0x80
      {"ok", "ok", false},
      {"", "", false},
      {"x\xE6\x96", "x?", true},  // a cut UTF-8 sequence at the end
  };
  for (const auto& c : cases) {
    bool usedDefault = !c.usedDefault;
    EXPECT_EQ(Utf8ToAnsi(c.utf8, 0, &usedDefault), c.ansi) << c.utf8;
    EXPECT_EQ(usedDefault, c.usedDefault) << c.utf8;
  }
  // A broken double-byte sequence reads as the replacement character, not as lost text.
  EXPECT_EQ(AnsiToUtf8("a\xD0"), "a\xEF\xBF\xBD");
}

TEST_F(CodePageTest, TheCodePageComesFromTheProfile) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, profile::kLocaleKey, &key), 0);
  ASSERT_EQ(key.SetDword(profile::kAnsiCodePage, 1252), 0);
  EXPECT_EQ(GetAnsiCodePage(), 1252u);
  EXPECT_EQ(Utf8ToAnsi("café"), "caf\xE9");
  EXPECT_EQ(AnsiToUtf8("caf\xE9"), "café");
  bool usedDefault = false;
  EXPECT_EQ(Utf8ToAnsi("新", 0, &usedDefault), "?");
  EXPECT_TRUE(usedDefault);
  // An explicit code page wins over the profile.
  EXPECT_EQ(AnsiToUtf8("\xD0\xC2", 936), "新");
}

TEST(Utf16Test, ConversionsAndCutsKeepCharactersWhole) {
  const std::string text = "a😀新";  // 1 + 2 + 1 UTF-16 units
  EXPECT_EQ(Utf16Length(text), 4u);
  EXPECT_EQ(Utf8ToUtf16(text), u"a😀新");
  EXPECT_EQ(Utf16ToUtf8(u"a😀新"), text);

  struct Cut {
    size_t units;
    const char* expected;
  } cuts[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a😀"}, {4, "a😀新"}, {99, "a😀新"}};
  for (const auto& c : cuts) {
    std::string cut = CutToUtf16(text, c.units);
    EXPECT_EQ(cut, c.expected) << c.units;
    EXPECT_LE(Utf16Length(cut), c.units);
  }
  // 1023 characters of Chinese text are 1023 units and 3069 bytes.
  std::string long_text;
  for (int i = 0; i < 1100; ++i) long_text += "闻";
  EXPECT_EQ(CutToUtf16(long_text, 1023).size(), 1023u * 3);

  // A lone surrogate reads as one replacement character; what follows it is kept.
  const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDE00, u'新', 0};
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "新");
  const char16_t trailing[] = {u'x', 0xD83D, 0};
  EXPECT_EQ(Utf16ToUtf8(trailing), "x\xEF\xBF\xBD");
  // Invalid UTF-8 becomes the replacement character on the way to UTF-16.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
}

}  // namespace
}  // namespace platform
