// The real reader under a virtual display: a delivered newspaper opened by its id, the single
// instance, 1125 from another process, the back soft key's command, the client-start event and
// the browser entries restored at exit, and a delivered page's script that tries to read the
// device and the host. Screenshots of each state go to the test output folder.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "common/coordination.h"
#include "common/fileutil.h"
#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "reader/core/defaultbrowser.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kInstall[] = "\\Program Files\\OrviNews";
constexpr char kClass[] = "Orvi.News.MainWindow";
constexpr auto kPageBound = 60000ms;  // a cold WebKit start on a loaded machine

class ReaderGuiTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    EXPECT_EQ(settings::SetFirstRun(0), 0);
    // Installed as the package does: the program and its local pages in the install folder.
    const fs::path dir = host(kInstall);
    fs::create_directories(dir);
    exe_ = (dir / "OrviNews.exe").string();
    fs::copy_file(test::BuildBinary("orvi-news"), exe_);
    fs::copy(fs::path(test::BuildBinary("orvi-news")).parent_path() / "Local Page", dir / "Local Page",
             fs::copy_options::recursive);
    Paper(5, "晨光日报", "index.htm", "#b3261e", "");
    Paper(6, "晚霞晚报", "mpaperhome.htm", "#1e5bb3", "<a href=\"a1.htm\">第一版</a>");
    output_ = getenv("ORVI_TEST_OUTPUT_DIR") ? getenv("ORVI_TEST_OUTPUT_DIR") : root();
    fs::create_directories(output_);
  }

  void Paper(int32_t id, const std::string& title, const std::string& home, const std::string& color,
             const std::string& links) {
    const std::string dir = std::string(kInstall) + "\\Cache\\" + std::to_string(id);
    fs::create_directories(host(dir));
    test::WriteHostFile(host(dir + "\\" + home),
                        "<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body style=\"background:" +
                            color + ";color:white\"><h1>" + title + "</h1><p>本地新闻：新地铁线路开通</p>" + links +
                            "</body></html>");
    test::WriteHostFile(host(dir + "\\a1.htm"),
                        "<html><head><meta charset=\"utf-8\"></head><body><h2>第一版</h2><p>正文</p></body></html>");
    NewsItem item;
    item.title = title;
    ASSERT_EQ(AddNewspaper(id, item, dir + "\\" + home, ""), 0);
  }

  std::string Log() const { return test::ReadHostFile(host("\\OrviNewsLog.txt")); }
  bool LogHas(const std::string& text, std::chrono::milliseconds bound = kPageBound) const {
    return test::WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound);
  }
  std::string Completed(int32_t id, const std::string& page) const {
    return "MainWindow.OnNavigateComplete2. URL=file://" + std::string(kInstall) + "\\Cache\\" + std::to_string(id) +
           "\\" + page;
  }
  // Waits for the reader's next screenshot and keeps it under `name`.
  void KeepScreenshot(test::Program& reader, size_t* seen, const std::string& name) {
    auto count = [&] {
      const std::string err = reader.Stderr();
      size_t n = 0;
      for (size_t at = err.find("orvi-news: screenshot"); at != std::string::npos; at = err.find("orvi-news: screenshot", at + 1)) ++n;
      return n;
    };
    ASSERT_TRUE(test::WaitUntil([&] { return count() > *seen; }, kPageBound)) << reader.Stderr();
    *seen = count();
    const std::string kept = output_ + "/" + name;
    fs::copy_file(shot(), kept, fs::copy_options::overwrite_existing);
    EXPECT_GT(Colours(kept), 3u) << kept << " looks blank";
  }
  std::string shot() const { return root() + "/shot.png"; }

  // Distinct colours of a picture, sampled on a grid: a blank window has one or two.
  static size_t Colours(const std::string& png) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pixbuf) {
      g_clear_error(&error);
      return 0;
    }
    std::set<uint32_t> colours;
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < h; y += 4) {
      for (int x = 0; x < w; x += 4) {
        const guchar* p = pixels + y * stride + x * channels;
        colours.insert((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
      }
    }
    g_object_unref(pixbuf);
    return colours.size();
  }

  // The process and the processes it started (WebKit's helpers).
  static std::vector<pid_t> WithChildren(pid_t pid) {
    std::vector<pid_t> all{pid};
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = test::ReadHostFile(entry.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == pid) all.push_back(std::stoi(name));
    }
    return all;
  }
  // Field 19 of a task's stat line.
  static int Nice(const fs::path& stat) {
    const std::string text = test::ReadHostFile(stat);
    const size_t close = text.rfind(')');
    int nice = 99;
    if (close != std::string::npos)
      std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %d", &nice);
    return nice;
  }

  void OtherBrowser() {
    for (const auto& e : reader::kBrowserEntries) {
      platform::RegKey k;
      ASSERT_EQ(platform::RegKey::Create(e.root, e.key, &k), 0);
      ASSERT_EQ(k.SetString(e.value, "other"), 0);
    }
  }
  std::string Entry(size_t i) const {
    const auto& e = reader::kBrowserEntries[i];
    platform::RegKey k;
    std::string text;
    if (platform::RegKey::Open(e.root, e.key, &k) != 0 || k.QueryString(e.value, &text) != 0) return "<none>";
    return text;
  }
  static void Command(uint32_t command, int64_t lParam = 0) {
    ASSERT_TRUE(platform::PostMessage(kClass, platform::kWmCommand, command, lParam));
  }

  std::string exe_, output_;
};

TEST_F(ReaderGuiTest, OpensTheNewspaperStaysSingleAndFollowsPostedCommands) {
  test::Program reader(exe_, {"--screenshot", shot(), "5"});
  size_t seen = 0;
  ASSERT_TRUE(LogHas(Completed(5, "index.htm"))) << reader.Stderr() << Log();
  KeepScreenshot(reader, &seen, "reader-newspaper.png");
  // The start-up's raised priority stays with the start-up: no thread or helper process keeps it.
  for (pid_t pid : WithChildren(reader.pid())) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      EXPECT_GE(Nice(task.path() / "stat"), 0) << task.path();
    }
  }

  // A second start raises the first and ends with 0; the first stays on its page.
  EXPECT_EQ(test::RunCommand({exe_, "6"}), 0);
  EXPECT_NE(Log().find("OrviNews Start.Find exist program and exit without refresh. "), std::string::npos);
  EXPECT_EQ(Log().find(Completed(6, "")), std::string::npos);

  // 1125 from another process, as the form provider posts it.
  std::string out;
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "post", kClass, "273", "1125", "6"}, &out), 0) << out;
  ASSERT_TRUE(LogHas(Completed(6, "mpaperhome.htm"))) << Log();
  KeepScreenshot(reader, &seen, "reader-index-page.png");

  // An article opened from the index page: the left key becomes "返回" and leads back to it.
  EXPECT_EQ(settings::SetHomeKey("file://" + std::string(kInstall) + "\\Cache\\6\\a1.htm"), 0);
  ASSERT_TRUE(platform::PostMessage(kClass, 1150));
  ASSERT_TRUE(LogHas(Completed(6, "a1.htm"))) << Log();
  KeepScreenshot(reader, &seen, "reader-article.png");
  Command(32810);
  ASSERT_TRUE(LogHas(Completed(6, "mpaperhome.htm#a1"))) << Log();
  KeepScreenshot(reader, &seen, "reader-back.png");
}

TEST_F(ReaderGuiTest, PlainStartSignalsTheServiceAndExitRestoresTheBrowser) {
  OtherBrowser();
  auto started = platform::Event::Create(kClientStartEvent, true, false);
  ASSERT_TRUE(started);
  test::Program reader(exe_, {"--screenshot", shot()});
  ASSERT_TRUE(LogHas(Completed(6, "mpaperhome.htm"))) << reader.Stderr() << Log();  // the latest newspaper
  EXPECT_EQ(Entry(0), "Pocket IE");
  // Five seconds after a plain start the service is told.
  EXPECT_EQ(started->Wait(platform::Milliseconds(15000)), platform::kWaitObject0);

  Command(32820);
  ASSERT_TRUE(test::WaitUntil([] { return !platform::FindWindow(kClass); }, 20000ms)) << Log();
  EXPECT_EQ(reader.Stop(0), 0);  // signal 0: only waits for the exit
  EXPECT_NE(Log().find("OrviNews client exit! "), std::string::npos);
  EXPECT_NE(Log().find("Restore DftBrowser."), std::string::npos);
  for (size_t i = 0; i < reader::kBrowserEntries.size(); ++i) EXPECT_EQ(Entry(i), "other") << i;
}

TEST_F(ReaderGuiTest, OnlinePagesAreTaggedAndServerPagesComeFromTheCache) {
  test::Program newsd("orvi-newsd", {"--listen", "127.0.0.1:0", "--content", test::SourcePath("newsd/sample"),
                                     "--state", root() + "/newsd", "--cipher-key", "0123456789ABCDEF"});
  std::string server;
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string err = newsd.Stderr();
    const size_t at = err.find("listening on http://");
    if (at == std::string::npos) return false;
    server = err.substr(at + 20, err.find_first_of(" \n", at + 20) - at - 20);
    return true;
  })) << newsd.Stderr();
  EXPECT_EQ(settings::SetServerPrefix("http://" + server + "/paper/"), 0);
  test::Program reader(exe_, {"5"});
  ASSERT_TRUE(LogHas(Completed(5, "index.htm"))) << reader.Stderr() << Log();

  // An online page without the parameters is loaded again with them, and shown without them.
  EXPECT_EQ(settings::SetHomeKey("http://" + server + "/mpaper"), 0);
  ASSERT_TRUE(platform::PostMessage(kClass, 1150));
  ASSERT_TRUE(LogHas("MainWindow.OnNavigateComplete2. URL=http://" + server + "/mpaper\n")) << Log();
  EXPECT_NE(Log().find("MainWindow.OnBeforeNavigate2. URL=http://" + server + "/mpaper?p3="), std::string::npos);

  // A server page with a cached copy is shown from the cache; one that would leave it is not.
  EXPECT_EQ(settings::SetHomeKey("http://" + server + "/paper/6/a1.htm?x=1"), 0);
  ASSERT_TRUE(platform::PostMessage(kClass, 1150));
  ASSERT_TRUE(LogHas(Completed(6, "a1.htm\n"))) << Log();
  fs::create_directories(host("\\Outside"));
  test::WriteHostFile(host("\\Outside\\secret.htm"), "<html><body>secret</body></html>");
  fs::create_symlink(host("\\Outside\\secret.htm"), host(std::string(kInstall) + "\\Cache\\6\\secret.htm"));
  EXPECT_EQ(settings::SetHomeKey("http://" + server + "/paper/6/secret.htm"), 0);
  ASSERT_TRUE(platform::PostMessage(kClass, 1150));
  ASSERT_TRUE(LogHas("MainWindow.OnNavigateComplete2. URL=http://" + server + "/paper/6/secret.htm\n")) << Log();
  EXPECT_EQ(Log().find("Outside"), std::string::npos) << "the linked folder is never shown";
}

// A delivered page is the server's script. It may read its own newspaper, and nothing of the host,
// of the platform's state or of the install folder outside the cache, by any spelling of a path.
TEST_F(ReaderGuiTest, ADeliveredPageReadsItsNewspaperAndNothingElse) {
  const std::string dir = std::string(kInstall) + "\\Cache\\7";
  fs::create_directories(host(dir + "\\img"));
  test::WriteHostFile(host(dir + "\\sib.htm"), "<html><body>SIBLING</body></html>");
  GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  gdk_pixbuf_fill(pixel, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pixel, host(dir + "\\img\\pic.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(pixel);
  fs::create_symlink("/etc/passwd", host(dir + "\\passwd"));
  fs::create_symlink(fs::path(root()) / ".platform", host(dir + "\\state"));
  ASSERT_TRUE(fs::exists(fs::path(root()) / ".platform" / "registry.db"));
  ASSERT_TRUE(fs::exists(host(std::string(kInstall) + "\\news.xml")));

  const std::string platformDir = "file://" + root() + "/.platform/";
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"sib", "sib.htm"},
      {"passwd", "file:///etc/passwd"},
      {"environ", "file:///proc/self/environ"},
      {"registry", platformDir + "registry.db"},
      {"wal", platformDir + "registry.db-wal"},
      {"index", "../../news.xml"},
      {"escaped", "..%2F..%2Fnews.xml"},
      {"escstate", "..%2F..%2F..%2F..%2F.platform%2Fregistry.db"},
      {"linkpasswd", "passwd"},
      {"linkstate", "state/registry.db"},
  };
  std::string list;
  for (const auto& [name, url] : probes) list += (list.empty() ? "" : ",") + ("[\"" + name + "\",\"" + url + "\"]");
  const std::string script = R"(
var probes = [)" + list + R"(];
// "sibling" for the newspaper's own page, "read" for anything else that came back with content.
function seen(t) { return t.length > 0 ? (t.indexOf("SIBLING") >= 0 ? "sibling" : "read") : "empty"; }
function xhr(p) {
  return new Promise(function (done) {
    try {
      var x = new XMLHttpRequest();
      x.open("GET", p[1], true);
      x.timeout = 10000;
      x.onload = function () { done(p[0] + ":" + seen(x.responseText || "")); };
      x.onerror = x.ontimeout = function () { done(p[0] + ":blocked"); };
      x.send();
    } catch (e) { done(p[0] + ":blocked"); }
  });
}
function fetched(p) {
  return fetch(p[1]).then(function (r) { return r.text(); })
      .then(function (t) { return "f" + p[0] + ":" + seen(t); },
            function () { return "f" + p[0] + ":blocked"; });
}
window.addEventListener("load", function () {
  var img = "img:" + (document.getElementById("pic").naturalWidth > 0 ? "loaded" : "blocked");
  Promise.all(probes.map(xhr).concat(probes.map(fetched))).then(function (r) {
    location.href = "http://report.invalid/r?" + r.concat([img]).join(",");
  });
});
)";
  test::WriteHostFile(host(dir + "\\probe.htm"),
                      "<html><head><meta charset=\"utf-8\"></head><body><h1>探针</h1><img id=\"pic\" "
                      "src=\"img/pic.png\"><script>" + script + "</script></body></html>");
  NewsItem item;
  item.title = "探针";
  ASSERT_EQ(AddNewspaper(7, item, dir + "\\probe.htm", ""), 0);

  test::Program reader(exe_, {"7"});
  ASSERT_TRUE(LogHas(Completed(7, "probe.htm"))) << reader.Stderr() << Log();
  const std::string marker = "MainWindow.OnBeforeNavigate2. URL=http://report.invalid/r?";
  ASSERT_TRUE(LogHas(marker)) << reader.Stderr() << Log();
  const std::string log = Log();
  const size_t at = log.find(marker) + marker.size();
  std::string report = log.substr(at, log.find_first_of("&\n", at) - at);
  std::set<std::string> results;
  for (size_t from = 0; from <= report.size();) {
    const size_t comma = std::min(report.find(',', from), report.size());
    results.insert(report.substr(from, comma - from));
    from = comma + 1;
  }
  // The newspaper's own page and picture load, so the probes below could have read what they asked for.
  EXPECT_TRUE(results.count("sib:sibling")) << report;
  EXPECT_TRUE(results.count("fsib:sibling")) << report;
  EXPECT_TRUE(results.count("img:loaded")) << report;
  for (const auto& [name, url] : probes) {
    if (name == "sib") continue;
    for (const char* read : {":read", ":sibling"}) {
      EXPECT_FALSE(results.count(name + read)) << url << " was read: " << report;
      EXPECT_FALSE(results.count("f" + name + read)) << url << " was fetched: " << report;
    }
  }
}

}  // namespace
}  // namespace orvi
