// The reader's URL rules: request parameters, cache redirection (with escape attempts), tagging,
// the back target, the soft key's page kinds, the view's own URIs and the files served for them.

#include "reader/core/navigation.h"

#include <filesystem>

#include "common/fileutil.h"
#include "platform/devfs.h"
#include "tests/support/devicetest.h"

namespace orvi::reader {
namespace {

namespace fs = std::filesystem;

TEST(ReaderParamsTest, Base64LinesBreakAfter57Bytes) {
  EXPECT_EQ(Base64Lines("abc"), "YWJj");
  EXPECT_EQ(Base64Lines("abcd"), "YWJjZA==");
  EXPECT_EQ(Base64Lines("abcde"), "YWJjZGU=");
  // 56 bytes are one short of a full line, so no break is added.
  EXPECT_EQ(Base64Lines(std::string(56, 'a')).find("\r\n"), std::string::npos);
  // 57 bytes fill one line exactly: the (empty) last line follows a line break.
  const std::string full = Base64Lines(std::string(57, 'a'));
  // 57 bytes are 19 groups of three, which give 76 characters; the line break makes 78.
  ASSERT_EQ(full.size(), 78u);
  EXPECT_EQ(full.substr(76), "\r\n");
  // The padded leftover follows the last line directly.
  const std::string more = Base64Lines(std::string(58, 'a'));
  EXPECT_EQ(more.substr(76), "\r\nYQ==");
}

TEST(ReaderParamsTest, EscapingKeepsLettersAndDigitsOnly) {
  EXPECT_EQ(EscapeParam("aZ09"), "aZ09");
  // The characters that Base64 uses besides letters and digits would change their meaning inside a
  // query, a plus sign being read as a blank.
  EXPECT_EQ(EscapeParam("a+b/c="), "a%2Bb%2Fc%3D");
  // Six kinds of white space become six plus signs, one for one. A line break from Base64Lines
  // therefore turns into two.
  EXPECT_EQ(EscapeParam(" \t\r\n\v\f"), "++++++");
  // A byte above 127 still gives two hex digits, so it must not be widened as a negative number.
  EXPECT_EQ(EscapeParam("\xff"), "%FF");
}

TEST(ReaderParamsTest, UidOrDeviceDescription) {
  ParamSource withUid;
  withUid.uid = "u123";
  // A uid alone is enough: it goes out as p1, and the device description, p3, is sent only when
  // there is none.
  EXPECT_EQ(BuildReaderParams(withUid), "p1=" + EscapeParam(Base64Lines("u123")));

  ParamSource device;
  device.osMajor = 5;
  device.osMinor = 2;
  device.osBuild = 19500;
  device.screenWidth = 480;
  device.screenHeight = 640;
  device.mod = "HTC";
  // The screen is written width first, and version 5.2 is what brings the label WM6.1.
  EXPECT_EQ(BuildReaderParams(device), "p3=" + EscapeParam(Base64Lines("f=PPC&g=WM6.1&h=480x640&i=HTC")));
  device.osMinor = 1;  // not 5.2: no label, "&g=" stays
  EXPECT_EQ(BuildReaderParams(device), "p3=" + EscapeParam(Base64Lines("f=PPC&g=&h=480x640&i=HTC")));

  // A long uid reaches the server with its line break as two plus signs.
  ParamSource longUid;
  longUid.uid = std::string(57, 'u');
  EXPECT_NE(BuildReaderParams(longUid).find("++"), std::string::npos);
}

TEST(ReaderUrlTest, Tagging) {
  const std::string params = "p1=abc";
  EXPECT_EQ(TaggedUrl("http://s/a.htm", params), "http://s/a.htm?p1=abc");
  EXPECT_EQ(TaggedUrl("http://s/a.htm?x=1", params), "http://s/a.htm?x=1&p1=abc");
  // No value means that the URL is to be left as it is. For a URL that already has the parameters
  // this is what lets a tagged navigation go ahead instead of being tagged again.
  EXPECT_EQ(TaggedUrl("http://s/a.htm?p1=abc", params), std::nullopt);
  EXPECT_EQ(TaggedUrl("file://\\Cache\\a.htm", params), std::nullopt);
  EXPECT_EQ(TaggedUrl("https://s/a.htm", params), std::nullopt);  // only "http://" is tagged
  // The parameters go into the query, before a fragment, where the server sees them.
  EXPECT_EQ(TaggedUrl("http://s/p/mpaperhome.htm#a123", params), "http://s/p/mpaperhome.htm?p1=abc#a123");
  EXPECT_EQ(TaggedUrl("http://s/p/mpaperhome.htm?d=1#a123", params), "http://s/p/mpaperhome.htm?d=1&p1=abc#a123");
  // The question mark here belongs to the fragment, so the URL has no query yet and the parameters
  // are joined with "?" rather than "&".
  EXPECT_EQ(TaggedUrl("http://s/a.htm#x?y", params), "http://s/a.htm?p1=abc#x?y");

  // The joining character goes together with the parameters, so that the result equals the URL
  // before tagging.
  EXPECT_EQ(WithoutParams("http://s/a.htm?p1=abc", params), "http://s/a.htm");
  EXPECT_EQ(WithoutParams("http://s/a.htm?x=1&p1=abc", params), "http://s/a.htm?x=1");
  EXPECT_EQ(WithoutParams("?p1=abc", params), "?p1=abc");  // they begin at the second character
}

TEST(ReaderUrlTest, BackTargetFollowsTheIndexPage) {
  const std::string index = "http://s/paper/mpaperhome.htm?day=5#top";
  // On the index page itself the target is that page without query and fragment, whatever was
  // shown before.
  EXPECT_EQ(NextBackTarget(index, ""), "http://s/paper/mpaperhome.htm");
  // Coming from the index page, the target keeps its query but swaps "#top" for the name of the
  // article.
  EXPECT_EQ(NextBackTarget("http://s/paper/a123.html", index), "http://s/paper/mpaperhome.htm?day=5#a123");
  // From one article to the next there is no new target. The caller keeps the old one, which still
  // leads to the index page.
  EXPECT_EQ(NextBackTarget("http://s/paper/b.html", "http://s/paper/a123.html"), std::nullopt);
  // The fragment ends at a question mark, so a query written after it is kept.
  EXPECT_EQ(WithoutFragment("x#frag?q=1"), "x?q=1");
  // The base name ends at the first dot, not the last, and loses its folder.
  EXPECT_EQ(PageBaseName("file://\\Cache\\0105\\a1.tar.htm"), "a1");
  EXPECT_EQ(PageName("http://s/p/a1.htm?x=1#y"), "a1.htm");
}

TEST(ReaderUrlTest, ExitKeyPages) {
  struct Case {
    const char* url;
    bool exit;
  } cases[] = {
      {"http://s/mpaperhome.htm", true},
      {"file://\\Program Files\\OrviNews\\Local Page\\subscribe.html", true},
      {"file://\\Program Files\\OrviNews\\Local Page\\OrviNewsHelp.html", true},
      {"http://s/SUBSCRIBE", true},   // the page names compare in lower case
      {"http://s/MPAPERHOME", false},  // but the index page's does not
      {"mpaperhome", false},           // a position of 1 or more
      {"http://s/a1.htm", false},
  };
  // The result chooses the left soft key once a page has loaded: exit on these pages, return on
  // the others.
  for (const Case& c : cases) EXPECT_EQ(IsExitPage(c.url), c.exit) << c.url;
}

class CacheRedirectTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    fs::create_directories(host("\\OrviNews\\Cache\\0105"));
    test::WriteHostFile(host("\\OrviNews\\Cache\\0105\\index.htm"), "<html/>");
    test::WriteHostFile(host("\\OrviNews\\Cache\\0105\\要闻.htm"), "<html/>");
    // This file lies right beside the cache folder, where a path with ".." would lead.
    test::WriteHostFile(host("\\OrviNews\\news.xml"), "<news/>");
    fs::create_directories(host("\\Outside"));
    test::WriteHostFile(host("\\Outside\\secret.htm"), "x");
    // Both links lead to a file that exists, so a lookup that followed them would report a cached
    // copy.
    fs::create_symlink(host("\\Outside"), host("\\OrviNews\\Cache\\away"));
    fs::create_symlink(host("\\Outside\\secret.htm"), host("\\OrviNews\\Cache\\0105\\linked.htm"));
  }
};

TEST_F(CacheRedirectTest, EachKindOfUrl) {
  const std::string prefix = "http://news.example/paper/";
  struct Case {
    const char* url;
    CacheLookup result;
    const char* local;
  } cases[] = {
      {"http://news.example/paper/0105/index.htm?p1=x#top", CacheLookup::kFound, "\\OrviNews\\Cache\\0105\\index.htm"},
      {"http://news.example/paper/0105/%E8%A6%81%E9%97%BB.htm", CacheLookup::kFound, "\\OrviNews\\Cache\\0105\\要闻.htm"},
      {"http://news.example/paper/0105/gone.htm", CacheLookup::kNone, ""},
      {"http://news.example/mpaper", CacheLookup::kNone, ""},
      {"http://other.example/paper/0105/index.htm", CacheLookup::kNone, ""},
      {"http://news.example/paper/", CacheLookup::kNone, ""},  // the prefix is as long as the URL
      {"http://news.example/paper/?x", CacheLookup::kNone, ""},
      {"http://news.example/paper/../news.xml", CacheLookup::kRefused, ""},
      {"http://news.example/paper/%2E%2E/news.xml", CacheLookup::kRefused, ""},
      // The device's file system follows no link, so a linked folder or page has no cached copy.
      {"http://news.example/paper/away/secret.htm", CacheLookup::kNone, ""},
      {"http://news.example/paper/0105/linked.htm", CacheLookup::kNone, ""},
      {"http://news.example/paper/0105/index.htm%00.txt", CacheLookup::kRefused, ""},
  };
  // Query and fragment are cut off, the rest is decoded, and its slashes become the device's
  // separators. The check for ".." has to see the decoded text, or "%2E%2E" would pass. kRefused
  // marks a path that is not acceptable at all, kNone one that simply has no cached copy.
  for (const Case& c : cases) {
    CacheRedirect r = FindCachedCopy(c.url, prefix, "\\OrviNews");
    EXPECT_EQ(r.result, c.result) << c.url;
    EXPECT_EQ(r.localPath, c.local) << c.url;
  }
  EXPECT_EQ(FindCachedCopy("http://news.example/paper/0105/index.htm", "", "\\OrviNews").result, CacheLookup::kNone);
}

TEST_F(CacheRedirectTest, ThePrefixCountsOnlyAtTheBeginning) {
  const std::string prefix = "http://news.example/paper/";
  // Each of these holds the prefix somewhere, and a cached file sits where the text after the
  // prefix's length would point.
  for (const char* url : {
           "http://evil.example/aaaaaa0105/index.htm?x=http://news.example/paper/",
           "http://evil.example/http://news.example/paper/0105/index.htm",
           "https://news.example/paper/0105/index.htm",
           "xhttp://news.example/paper/0105/index.htm",
           "HTTP://NEWS.EXAMPLE/PAPER/0105/index.htm",
       }) {
    EXPECT_EQ(FindCachedCopy(url, prefix, "\\OrviNews").result, CacheLookup::kNone) << url;
  }
  // The same page with the real prefix is found, so the misses above are due to the prefix and not
  // to the file.
  EXPECT_EQ(FindCachedCopy("http://news.example/paper/0105/index.htm", prefix, "\\OrviNews").localPath,
            "\\OrviNews\\Cache\\0105\\index.htm");
}

// The cache folder comes first, then the local pages; view URIs call them "cache" and "local".
const ViewFolders kFolders{"\\OrviNews\\Cache", "\\OrviNews\\Local Page"};

TEST(ReaderViewUriTest, OnlyTheCacheAndTheLocalPagesHaveViewUris) {
  struct Case {
    const char* url;
    const char* uri;
  } cases[] = {
      {"\\OrviNews\\Cache\\0105\\要闻.htm#a1", "orvinews://cache/0105/%E8%A6%81%E9%97%BB.htm#a1"},
      {"file://\\OrviNews\\Cache\\0105\\index.htm?x=1", "orvinews://cache/0105/index.htm?x=1"},
      {"\\OrviNews\\Local Page\\subscribe.html", "orvinews://local/subscribe.html"},
      {"\\orvinews\\CACHE\\0105\\index.htm", "orvinews://cache/0105/index.htm"},  // the phone's names ignore case
      {"\\OrviNews\\Cache\\0105\\.\\x\\..\\a.htm", "orvinews://cache/0105/a.htm"},
      {"http://s/a.htm", "http://s/a.htm"},
      // Nothing else of the device, and nothing of the host.
      {"\\OrviNews\\Cache\\..\\news.xml", ""},
      {"file://\\OrviNews\\news.xml", ""},
      {"\\OrviNews\\Cache", ""},
      {"\\OrviNews\\Cache2\\a.htm", ""},
      {"\\.platform\\registry.db", ""},
      {"\\..\\etc\\passwd", ""},
      {"file:///etc/passwd", ""},
      {"FILE:///etc/passwd", ""},
  };
  // The path is resolved before it is compared: ".\x\.." disappears from the fifth path, while
  // "..\news.xml" ends up outside the cache and gives an empty result. The folder name must end at
  // a separator, which keeps Cache2 out. Web addresses pass through as they are.
  for (const Case& c : cases) EXPECT_EQ(ToViewUri(c.url, kFolders), c.uri) << c.url;

  struct Back {
    const char* uri;
    const char* url;
  } back[] = {
      {"orvinews://cache/0105/%E8%A6%81%E9%97%BB.htm#a1", "file://\\OrviNews\\Cache\\0105\\要闻.htm#a1"},
      {"orvinews://local/subscribe.html", "file://\\OrviNews\\Local Page\\subscribe.html"},
      {"orvinews://other/a.htm", "orvinews://other/a.htm"},
      {"http://s/a.htm?x", "http://s/a.htm?x"},
  };
  // The way back gives a file URL with the name decoded again. An unknown folder name is not an
  // error here, the address is returned unchanged; it is ReadViewFile that refuses it.
  for (const Back& b : back) EXPECT_EQ(FromViewUri(b.uri, kFolders), b.url) << b.uri;
}

class ViewFileTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    fs::create_directories(host("\\OrviNews\\Cache\\0105\\img"));
    fs::create_directories(host("\\OrviNews\\Local Page"));
    test::WriteHostFile(host("\\OrviNews\\Cache\\0105\\index.htm"), "<html>index</html>");
    test::WriteHostFile(host("\\OrviNews\\Cache\\0105\\要闻.htm"), "<html>news</html>");
    // The extension is in capitals, so the type image/png is found only if case is ignored.
    test::WriteHostFile(host("\\OrviNews\\Cache\\0105\\img\\a.PNG"), "png");
    test::WriteHostFile(host("\\OrviNews\\Local Page\\subscribe.html"), "<html>subscribe</html>");
    test::WriteHostFile(host("\\OrviNews\\news.xml"), "<news/>");
    fs::create_directories(host("\\Outside"));
    test::WriteHostFile(host("\\Outside\\secret.htm"), "secret");
    fs::create_directories(fs::path(root()) / ".platform");
    // The device keeps its own state below the same root, within reach of a path with enough "..",
    // so the test puts a file there to be refused.
    test::WriteHostFile((fs::path(root()) / ".platform" / "registry.db-wal").string(), "CipherKey");
    fs::create_symlink(host("\\Outside"), host("\\OrviNews\\Cache\\away"));
    fs::create_symlink(host("\\Outside\\secret.htm"), host("\\OrviNews\\Cache\\0105\\linked.htm"));
    fs::create_symlink("/etc", host("\\OrviNews\\Cache\\0105\\etc"));
    // This link offers a second way to that state, one without ".." in the address.
    fs::create_symlink(fs::path(root()) / ".platform", host("\\OrviNews\\Cache\\state"));
  }
};

TEST_F(ViewFileTest, ServesFilesBelowItsFoldersAndNothingElse) {
  struct Case {
    const char* uri;
    const char* data;  // nullptr: refused
    const char* type;
  } cases[] = {
      {"orvinews://cache/0105/index.htm", "<html>index</html>", "text/html"},
      {"orvinews://cache/0105/index.htm?x=1#top", "<html>index</html>", "text/html"},
      {"orvinews://cache/0105/%E8%A6%81%E9%97%BB.htm", "<html>news</html>", "text/html"},
      {"orvinews://cache/0105/img/a.PNG", "png", "image/png"},
      {"orvinews://cache/0105/img/../index.htm", "<html>index</html>", "text/html"},  // still below the folder
      {"orvinews://local/subscribe.html", "<html>subscribe</html>", "text/html"},
      {"orvinews://cache/0105/../../news.xml", nullptr, ""},
      {"orvinews://cache/0105/..%2F..%2Fnews.xml", nullptr, ""},
      {"orvinews://cache/%2E%2E/news.xml", nullptr, ""},
      {"orvinews://cache/..%5C..%5C.platform%5Cregistry.db-wal", nullptr, ""},
      {"orvinews://cache/../../.platform/registry.db-wal", nullptr, ""},
      {"orvinews://local/../Cache/0105/index.htm", nullptr, ""},  // each folder only its own files
      {"orvinews://cache//etc/passwd", nullptr, ""},
      {"orvinews://cache/0105/linked.htm", nullptr, ""},
      {"orvinews://cache/away/secret.htm", nullptr, ""},
      {"orvinews://cache/0105/etc/passwd", nullptr, ""},
      {"orvinews://cache/state/registry.db-wal", nullptr, ""},
      {"orvinews://cache/0105", nullptr, ""},
      {"orvinews://cache/", nullptr, ""},
      {"orvinews://cache/0105/index.htm%00.txt", nullptr, ""},
      {"orvinews://cache/0105/gone.htm", nullptr, ""},
      {"orvinews://other/OrviNews/news.xml", nullptr, ""},
      {"file:///etc/passwd", nullptr, ""},
  };
  // What counts is where the resolved path ends: "img/.." stays below the cache and is served, but
  // "local/../Cache" is refused even though the cache is itself a served folder. Encoded
  // separators are decoded first, and links, folders and names with a zero byte give no file.
  for (const Case& c : cases) {
    std::optional<ViewFile> file = ReadViewFile(c.uri, kFolders);
    // The comparison must be fatal, because file is read below whenever a value is present, and
    // c.data may then be null.
    ASSERT_EQ(file.has_value(), c.data != nullptr) << c.uri;
    if (!file) continue;
    EXPECT_EQ(file->data, c.data) << c.uri;
    EXPECT_EQ(file->mimeType, c.type) << c.uri;
  }
}

TEST_F(ViewFileTest, RefusesAFileOverTheBound) {
  const std::string path = host("\\OrviNews\\Cache\\0105\\big.htm");
  // resize_file needs an existing file, so an empty one is written first.
  test::WriteHostFile(path, "");
  for (const uint64_t size : {kMaxViewFileBytes, kMaxViewFileBytes + 1}) {
    fs::resize_file(path, size);  // sparse: no disk taken
    std::optional<ViewFile> file = ReadViewFile("orvinews://cache/0105/big.htm", kFolders);
    // The limit itself is still accepted; one byte more gives no file at all, not a shortened one.
    ASSERT_EQ(file.has_value(), size <= kMaxViewFileBytes) << size;
    if (file) {
      EXPECT_EQ(file->data.size(), size);
    }
  }
}

}  // namespace
}  // namespace orvi::reader
