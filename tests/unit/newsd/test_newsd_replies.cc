/*
 * Builds each reply with the newsd code and, where it is XML, parses it back with TinyXML and
 * compares element text. That tests escaping and which elements are present, not the exact bytes.
 * The plain-text check reply is compared whole, and the ID list goes the other way, from a
 * comma-separated string to a set. The tests share no state: each fills its own input and walks
 * its own document through TiXmlHandle, which passes a missing element along as null instead of
 * crashing.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "newsd/replies.h"

namespace orvi::newsd {
namespace {

// Gives "" for a missing element as well as an empty one, so a test that must tell them apart also
// asks ToElement(). GetText() returns null when there is no leading text.
const char* Text(TiXmlHandle h) {
  TiXmlElement* e = h.ToElement();
  return e && e->GetText() ? e->GetText() : "";
}

TEST(NewsdReplies, CheckReplyIsFlagCommaPeriod) {
  EXPECT_EQ(CheckReply(true, 30), "1,30");
  // The period is still sent when the flag is 0.
  EXPECT_EQ(CheckReply(false, 720), "0,720");
}

TEST(NewsdReplies, NewsListReadsBackAsTheClientReadsIt) {
  NewsList list;
  NewsListEntry morning;
  morning.remind = "晨光日报已送达";
  // The angle brackets and the ampersand come back intact only if the builder escapes them; the
  // "&" in the url below tests the same.
  morning.title = "晨光日报 <早报> & 要闻";
  morning.zipUrl = "http://h:1/pkg/1001.zip";
  morning.url = "http://h:1/paper/chenguang/0105/index.htm?x=1&y=2";
  morning.type = 0;
  morning.term = 1001;
  morning.publicVersion = "pc1";
  morning.publicUrl = "http://h:1/pkg/public/pc1.zip";
  NewsListEntry evening;  // no public cache
  evening.title = "晚霞晚报";
  evening.zipUrl = "http://h:1/pkg/2001.zip";
  evening.url = "http://h:1/paper/wanxia/0105/index.htm";
  evening.type = 1;
  evening.term = 2001;
  // The order counts: the first entry is read back as "a" number 0, the second as number 1.
  list.entries = {morning, evening};
  list.classIds = "1001,2001";
  list.latestVersion = "1.80";
  list.uid = "10001";
  list.prefix = "http://h:1/paper/";

  TiXmlDocument doc;
  doc.Parse(BuildNewsList(list).c_str());
  ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
  TiXmlHandle root = TiXmlHandle(&doc).FirstChildElement("root");
  TiXmlHandle first = root.ChildElement("a", 0);
  EXPECT_STREQ(Text(first.FirstChildElement("a1")), "晨光日报已送达");
  EXPECT_STREQ(Text(first.FirstChildElement("a2")), "晨光日报 <早报> & 要闻");
  EXPECT_STREQ(Text(first.FirstChildElement("a4")),
               "http://h:1/paper/chenguang/0105/index.htm?x=1&y=2");
  EXPECT_STREQ(Text(first.FirstChildElement("a5")), "0");
  EXPECT_STREQ(Text(first.FirstChildElement("a6")), "1001");
  EXPECT_STREQ(Text(first.FirstChildElement("a8")), "http://h:1/pkg/public/pc1.zip");
  // A child left out would make the client keep the morning paper's public cache.
  TiXmlHandle second = root.ChildElement("a", 1);
  // Text() would give "" for an absent element too, so these two assertions are what prove a7 and
  // a8 were written.
  ASSERT_TRUE(second.FirstChildElement("a7").ToElement());
  ASSERT_TRUE(second.FirstChildElement("a8").ToElement());
  EXPECT_STREQ(Text(second.FirstChildElement("a7")), "");
  EXPECT_STREQ(Text(second.FirstChildElement("a5")), "1");
  EXPECT_FALSE(root.ChildElement("a", 2).ToElement());
  EXPECT_STREQ(Text(root.FirstChildElement("b").FirstChildElement("b1")), "1001,2001");
  EXPECT_STREQ(Text(root.FirstChildElement("c").FirstChildElement("c1")), "1.80");
  EXPECT_STREQ(Text(root.FirstChildElement("d").FirstChildElement("d1")), "10001");
  EXPECT_STREQ(Text(root.FirstChildElement("f")), "http://h:1/paper/");
  EXPECT_FALSE(root.FirstChildElement("error").ToElement());
}

TEST(NewsdReplies, EmptySettingsAreLeftOutSoTheClientKeepsItsOwn) {
  TiXmlDocument doc;
  doc.Parse(BuildNewsList(NewsList()).c_str());
  ASSERT_FALSE(doc.Error());
  TiXmlElement* root = doc.FirstChildElement("root");
  ASSERT_TRUE(root);
  // A default list yields a bare root, without even empty b, c, d or f elements.
  EXPECT_EQ(root->FirstChildElement(), nullptr);
}

TEST(NewsdReplies, ErrorReplyCarriesTheCode) {
  TiXmlDocument doc;
  doc.Parse(BuildErrorReply("102").c_str());
  ASSERT_FALSE(doc.Error());
  EXPECT_STREQ(
      Text(TiXmlHandle(&doc).FirstChildElement("root").FirstChildElement("error").FirstChildElement(
          "value")),
      "102");
}

TEST(NewsdReplies, UpgradeDescriptionOffersOrDeclines) {
  UpgradeOffer offer;
  offer.offered = true;
  offer.type = 3;
  offer.remind = "新版本：更快的下载";
  offer.size = 123456;
  offer.url = "http://h:1/upgrade/OrviNews.cab";
  offer.version = "1.80";
  TiXmlDocument doc;
  doc.Parse(BuildUpgradeDescription(offer).c_str());
  ASSERT_FALSE(doc.Error());
  TiXmlHandle u = TiXmlHandle(&doc).FirstChildElement("root").FirstChildElement("update");
  EXPECT_STREQ(Text(u.FirstChildElement("a")), "1");
  EXPECT_STREQ(Text(u.FirstChildElement("b")), "3");
  EXPECT_STREQ(Text(u.FirstChildElement("c")), "新版本：更快的下载");
  EXPECT_STREQ(Text(u.FirstChildElement("d")), "123456");
  EXPECT_STREQ(Text(u.FirstChildElement("e")), "http://h:1/upgrade/OrviNews.cab");
  EXPECT_STREQ(Text(u.FirstChildElement("f")), "1.80");

  // Parse() adds to what the document already holds, so without Clear() the look-up would find the
  // first reply's root again. Clear() also deletes the nodes u points to, so u is looked up anew
  // before use.
  doc.Clear();
  doc.Parse(BuildUpgradeDescription(UpgradeOffer()).c_str());
  u = TiXmlHandle(&doc).FirstChildElement("root").FirstChildElement("update");
  EXPECT_STREQ(Text(u.FirstChildElement("a")), "0");
  // A declined offer leaves e out altogether; comparing its text with "" could not show that.
  EXPECT_FALSE(u.FirstChildElement("e").ToElement());
}

TEST(NewsdReplies, ClassIdListsToleratePartsTheClientLeavesBehind) {
  using Ids = std::set<std::string>;
  EXPECT_EQ(ParseClassIds("1001,2001"), (Ids{"1001", "2001"}));
  // The client removes a failed ID by text and may leave commas.
  EXPECT_EQ(ParseClassIds(",2001"), (Ids{"2001"}));
  EXPECT_EQ(ParseClassIds(","), Ids{});
  EXPECT_EQ(ParseClassIds(""), Ids{});
  EXPECT_EQ(ParseClassIds("1001,,1001"), (Ids{"1001"}));
  // Unfit parts are dropped one at a time and do not spoil the list: "../x" and "a b" go, 1001
  // stays.
  EXPECT_EQ(ParseClassIds("1001,../x,a b"), (Ids{"1001"}));
}

}  // namespace
}  // namespace orvi::newsd
