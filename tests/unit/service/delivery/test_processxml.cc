// The news list reply: error replies, entries that inherit fields, the accept switches, text
// conversions and the values the server pushes with the list.

#include "service/delivery/processxml.h"

#include <filesystem>
#include <memory>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

constexpr char kReply[] = "\\Temp\\msg.xml";

NewsItem Item(int type, int term, std::string remind, std::string title, std::string zip,
              std::string url, std::string ver = "", std::string pub = "") {
  return NewsItem{type, term, remind, title, zip, url, ver, pub};
}

class ProcessXmlTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    fs::create_directories(host("\\Temp"));
    state_ = std::make_unique<ReplyState>();
  }
  std::unique_ptr<ReplyState> state_;  // a fresh service start's
  void reply(const std::string& xml) { test::WriteHostFile(host(kReply), xml); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ProcessXmlTest, Replies) {
  const std::string entries =
      "<a><a1>早报提醒</a1><a2>早报</a2><a3>http://s/p/1.zip</a3><a4>http://s/m/1/index.htm</a4>"
      "<a5>0</a5><a6>11</a6><a7>v1</a7><a8>http://s/pub/v1.zip</a8></a>"
      "<a><a2>晚报</a2><a3>http://s/p/2.zip</a3><a5>1</a5><a6>12</a6></a>"
      "<a><a1>其他</a1><a3>http://s/p/3.zip</a3><a4>http://s/m/3/index.htm</a4><a5>2</a5>"
      "<a6>13x</a6></a>";
  const NewsItem first = Item(0, 11, "早报提醒", "早报", "http://s/p/1.zip", "http://s/m/1/index.htm",
                              "v1", "http://s/pub/v1.zip");
  // The second entry lacks a1, a4, a7 and a8: it keeps the first entry's values.
  const NewsItem second = Item(1, 12, "早报提醒", "晚报", "http://s/p/2.zip", "http://s/m/1/index.htm",
                               "v1", "http://s/pub/v1.zip");
  const NewsItem third = Item(2, 13, "其他", "晚报", "http://s/p/3.zip", "http://s/m/3/index.htm",
                              "v1", "http://s/pub/v1.zip");
  const std::string pushed = "<b><b1>11,12,13</b1></b><c><c1>2.1.0</c1></c><d><d1>U-77</d1></d>"
                             "<f>http://s/mpaper</f><e><e1>ignored</e1></e>";

  struct Case {
    const char* what;
    std::string xml;  // empty: no file at all
    bool morning, evening;
    int result;
    std::vector<NewsItem> items;
    std::vector<std::string> logged;
    std::string classIds;  // afterwards; the list before is "7,8"
    std::string version;   // empty: left as it was
    std::string uid;       // registry afterwards
  } cases[] = {
      {"error with a code", "<root><error><value>102</value></error>" + entries + pushed + "</root>",
       true, true, 1, {}, {"ERROR", "ProcessXml : Server error,return code = 102"}, "7,8", "", ""},
      {"error without a code", "<root>" + pushed + "<error/></root>", true, true, 1, {},
       {"ProcessXml : Server error without error code"}, "7,8", "", ""},
      {"entries inherit missing fields", "<root>" + entries + pushed + "</root>", true, true, 0,
       {first, second, third},
       {"ProcessSrvNewsXml classid = 11,12,13", "ProcessMsg Set Client UID U-77",
        "ProcessMsg Set Server Url Prefix http://s/mpaper"},
       "11,12,13", "2.1.0", "U-77"},
      {"no class-ID list keeps the old one", "<root>" + entries + "<b/></root>", true, true, 0,
       {first, second, third}, {"ProcessSrvNewsXml No classid info "}, "7,8", "", ""},
      // A skipped entry reads nothing past its type, so the next entry cannot inherit from it.
      {"morning entries skipped", "<root>" + entries + "</root>", false, true, 0,
       {Item(1, 12, "", "晚报", "http://s/p/2.zip", ""),
        Item(2, 13, "其他", "晚报", "http://s/p/3.zip", "http://s/m/3/index.htm")},
       {"ProcessXml : Skip moring news ... "}, "7,8", "", ""},
      {"evening entries skipped", "<root>" + entries + "</root>", true, false, 0,
       {first, Item(2, 13, "其他", "早报", "http://s/p/3.zip", "http://s/m/3/index.htm", "v1",
                    "http://s/pub/v1.zip")},
       {"ProcessXml : Skip evening news ... "}, "7,8", "", ""},
      {"not well-formed", "<root><a><a2>x</a2></root>", true, true, -1, {},
       {"ProcessSrvNewsXml load xml failed,path = \\Temp\\msg.xml"}, "7,8", "", ""},
      {"another root element", "<reply>" + entries + "</reply>", true, true, -1, {}, {}, "7,8", "", ""},
      {"empty file", " ", true, true, -1, {}, {}, "7,8", "", ""},
      {"no file", "", true, true, -1, {}, {"ProcessSrvNewsXml load xml failed"}, "7,8", "", ""},
      {"no entries", "<root/>", true, true, 0, {}, {"ProcessSrvNewsXml No classid info "}, "7,8", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(host(Logger::kLogPath));
    fs::remove(host(kReply));
    if (!c.xml.empty()) reply(c.xml);
    state_ = std::make_unique<ReplyState>();
    state_->SetClassIdList("7,8");
    ASSERT_EQ(settings::SetUid(""), 0);

    std::vector<NewsItem> items;
    std::string version;
    EXPECT_EQ(ProcessXml(*state_, kReply, &items, &version, c.morning, c.evening), c.result);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(state_->GetClassIdList(), c.classIds);
    EXPECT_EQ(settings::GetUid(), c.uid);
    const std::string text = LogText();
    for (const std::string& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Replies built to exhaust the parser (its stack, its CPU, its memory) are refused unparsed,
// as a malformed one is: -1, one ERROR line, nothing changed.
TEST_F(ProcessXmlTest, OversizedRepliesAreRefusedBeforeParsing) {
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string entry = "<a><a3>http://s/p/1.zip</a3><a5>0</a5></a>";
  const std::string pushed = "<b><b1>1,2</b1></b><d><d1>U-1</d1></d>";
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"nested 40 000 levels", "<root>" + repeat("<a>", 40000) + repeat("</a>", 40000) + "</root>"},
      {"40 000 attributes", "<root>" + pushed + "<a " + repeat("x=\"1\" ", 40000) + "/></root>"},
      {"500 000 empty entries", "<root>" + pushed + repeat("<a/>", 500000) + "</root>"},
      {"12 000 entries in 500 KB", "<root>" + pushed + repeat(entry, 12000) + "</root>"},
      {"a large list padded past a megabyte", "<root>" + pushed + entry + "<e>" +
                                                  std::string(2 << 20, 'x') + "</e></root>"},
      // Quoted '>' and "/>" must not hide the levels that follow them.
      {"levels behind quoted brackets", "<root>" + repeat("<a x=\"/>\" y='>'>", 100) +
                                            repeat("</a>", 100) + "</root>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(host(Logger::kLogPath));
    reply(c.xml);
    state_->SetClassIdList("7,8");
    ASSERT_EQ(settings::SetUid(""), 0);
    std::vector<NewsItem> items;
    std::string version;
    EXPECT_EQ(ProcessXml(*state_, kReply, &items, &version, true, true), -1);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(state_->GetClassIdList(), "7,8");
    EXPECT_EQ(settings::GetUid(), "");
    EXPECT_EQ(count(LogText(), "ERROR"), 1u) << LogText();
  }

  // What the bounds leave room for: a list of a thousand newspapers, comments and all.
  reply("<?xml version=\"1.0\"?><!-- " + repeat("<a>", 1000) + " --><root>" +
        repeat(entry, 1000) + "<f><![CDATA[" + repeat("<a>", 1000) + "]]></f></root>");
  std::vector<NewsItem> items;
  EXPECT_EQ(ProcessXml(*state_, kReply, &items, nullptr, true, true), 0);
  EXPECT_EQ(items.size(), 1000u);
}

// TinyXML, reading UTF-8, steps over a lead byte's whole sequence even when the text ends
// inside it. A reply cut there must fail like any broken one, without the parser reading on past
// the end of the reply (which only memcheck or a sanitizer sees).
TEST_F(ProcessXmlTest, RepliesCutInsideACharacterAreRefused) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<root>\n<a>\n";
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"three-byte character cut after two", head + "<a1>晚霞晚报1\xe6\x9c"},
      {"a declaration without encoding", "<?xml><a>\xe6"},
      {"three-byte character cut after one", head + "<a1>晚霞\xe6"},
      {"four-byte character cut after three", head + "<a2>x\xf0\x9f\x98"},
      {"four-byte lead alone", head + "<a2>\xf0"},
      {"two-byte lead alone", head + "<a2>\xc3"},
      {"inside a name", head + "<a\xe6\x9c"},
      {"after a byte-order mark", "\xef\xbb\xbf<root><a><a1>\xe6\x9c"},
      // The step over the terminator used to land on the rest of the file and read on.
      {"before a terminator inside the file",
       head + "<a1>\xe6" + std::string(1, '\0') + "x</a1></a></root>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(host(Logger::kLogPath));
    reply(c.xml);
    std::vector<NewsItem> items;
    EXPECT_EQ(ProcessXml(*state_, kReply, &items, nullptr, true, true), -1);
    EXPECT_TRUE(items.empty());
    EXPECT_NE(LogText().find("ProcessSrvNewsXml load xml failed"), std::string::npos) << LogText();
  }
}

// Memory is reused from reply to reply: a reply cut inside a character, read right after a
// longer one that it begins, must not be completed by what is left of the longer one. Lengths
// over two allocator steps, so that some pairs share one block whatever its rounding.
TEST_F(ProcessXmlTest, ACutReplyIsNotCompletedByThePreviousOne) {
  for (size_t pad = 180; pad < 212; ++pad) {
    SCOPED_TRACE(pad);
    const std::string cut = "\xef\xbb\xbf<root x=\"" + std::string(pad, 'p') + "\xe6";
    const std::string whole = cut + "\x9c\xaa\"/>";
    reply(whole);
    ASSERT_EQ(ProcessXml(*state_, kReply, nullptr, nullptr, true, true), 0);
    reply(cut);
    EXPECT_EQ(ProcessXml(*state_, kReply, nullptr, nullptr, true, true), -1);
  }
}

// What reaches the items is the reply's own bytes, as the file loader always gave them: text
// in the ANSI code page read as it is, line ends made "\n".
TEST_F(ProcessXmlTest, ReplyBytesReachTheItemsAsBefore) {
  struct Case {
    const char* what;
    std::string xml;
    std::string zipUrl;
  } cases[] = {
      {"ANSI URL, no declaration", "<root><a><a3>http://s/\xd6\xd0.zip</a3></a></root>",
       "http://s/中.zip"},
      {"ANSI URL under a UTF-8 declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><a><a3>http://s/\xd6\xd0.zip</a3></a></root>",
       "http://s/中.zip"},
      {"CR LF inside CDATA", "<root>\r\n<a><a3><![CDATA[x\r\ny]]></a3></a>\r\n</root>\r\n", "x\ny"},
      {"a lone CR inside CDATA", "<root><a><a3><![CDATA[x\ry\r]]></a3></a></root>", "x\ny\n"},
      {"ends at the first terminator",
       "<root><a><a3>u</a3></a></root>" + std::string(1, '\0') + "<a>", "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reply(c.xml);
    std::vector<NewsItem> items;
    ASSERT_EQ(ProcessXml(*state_, kReply, &items, nullptr, true, true), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].zipUrl, c.zipUrl);
  }
}

TEST_F(ProcessXmlTest, TitlesAndRemindersPassThroughTheAnsiCodePage) {
  // Thai and an emoji are not in the Chinese code page; the rest is.
  reply("<root><a><a1>提醒ก</a1><a2>标题 😀 end</a2><a3>http://s/p/1.zip</a3></a></root>");
  std::vector<NewsItem> items;
  std::string version;
  ASSERT_EQ(ProcessXml(*state_, kReply, &items, &version, true, true), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].remind, platform::AnsiToUtf8(platform::Utf8ToAnsi("提醒ก")));
  EXPECT_EQ(items[0].remind.rfind("提醒", 0), 0u);
  EXPECT_EQ(items[0].remind.find("ก"), std::string::npos);
  EXPECT_EQ(items[0].title.find("😀"), std::string::npos);
  EXPECT_NE(items[0].title.find("标题 "), std::string::npos);
  EXPECT_NE(items[0].title.find(" end"), std::string::npos);
}

TEST_F(ProcessXmlTest, ServerPrefixIsWrittenOnlyWhenItChanges) {
  const std::string xml = "<root><f>http://s/one</f></root>";
  reply(xml);
  ASSERT_EQ(ProcessXml(*state_, kReply, nullptr, nullptr, true, true), 0);
  EXPECT_EQ(settings::GetServerPrefix(), "http://s/one");

  // Same prefix again: no write (the value someone else put there stays), but the line is logged.
  ASSERT_EQ(settings::SetServerPrefix("changed elsewhere"), 0);
  ASSERT_EQ(ProcessXml(*state_, kReply, nullptr, nullptr, true, true), 0);
  EXPECT_EQ(settings::GetServerPrefix(), "changed elsewhere");
  EXPECT_EQ(count(LogText(), "ProcessMsg Set Server Url Prefix http://s/one"), 2u);
  EXPECT_EQ(state_->GetServerUrlPrefix(), "http://s/one");

  reply("<root><f>http://s/two</f></root>");
  ASSERT_EQ(ProcessXml(*state_, kReply, nullptr, nullptr, true, true), 0);
  EXPECT_EQ(settings::GetServerPrefix(), "http://s/two");
}

TEST_F(ProcessXmlTest, ClassIdListOperations) {
  struct Case {
    const char* list;
    const char* id;
    const char* after;
  } cases[] = {
      {"12,34,56", "34", "12,56"},
      {"12,34,34,56", "34", "12,56"},
      {"12,34,56", "99", "12,34,56"},
      {"12,34,56", "", "12,34,56"},
      {"12,,34", "", "12,34"},
  };
  for (const Case& c : cases) {
    state_->SetClassIdList(c.list);
    state_->RemoveClassId(c.id);
    EXPECT_EQ(state_->GetClassIdList(), c.after) << c.list << " without " << c.id;
  }

  state_->SetClassIdList("12,56");
  ASSERT_EQ(state_->SaveClassIdList(), 0);
  EXPECT_EQ(settings::GetMsgClass(), "12,56");
  state_->SetClassIdList(std::string(300, '1'));
  ASSERT_EQ(state_->SaveClassIdList(), 0);
  EXPECT_EQ(settings::GetMsgClass(), std::string(259, '1'));
}

}  // namespace
}  // namespace orvi
