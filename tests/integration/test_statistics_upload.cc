// The statistics upload end to end against orvi-newsd: what the server stores decodes, as form
// data, into the very texts of the files, and over as many uploads as it takes every record
// reaches the server exactly once while the files keep what has not been sent yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/collection.h"
#include "common/settings.h"
#include "service/statistics/statupload.h"
#include "service/talk/httpasync.h"
#include "service/talk/newsserver.h"
#include "service/talk/platforminfo.h"
#include "tests/integration/deliverydevice.h"
#include "tests/support/devicetest.h"
#include "tests/support/newsdpeer.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;

// A body as a server decodes application/x-www-form-urlencoded: fields at "&", name and value at
// the first "=", "+" a blank, "%XX" a byte.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
  auto decode = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string field = body.substr(start, end - start);
    size_t eq = field.find('=');
    if (!field.empty())
      fields.emplace_back(decode(field.substr(0, eq)), eq == std::string::npos ? "" : decode(field.substr(eq + 1)));
    start = end + 1;
  }
  return fields;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

class StatisticsUploadTest : public test::DeliveryDeviceTest {
 protected:
  void SetUp() override {
    DeliveryDeviceTest::SetUp();
    EXPECT_EQ(settings::SetLogLevel(1), 0);
    newsd_ = test::StartNewsdPeer(test::SourcePath("newsd/sample"), State(), test::kDeliveryKey);
    // The server takes statistics only from a device it has given an id, as a first poll does.
    CHttpAsync http;
    AddCookieHeader(identity(), http);
    http.SetSaveFileName(CCollection::DataFilePath("list.xml"));
    ASSERT_EQ(http.Connect(newsserver::NewsListUrl(), "", 0), 0);
    ASSERT_EQ(http.DownloadFile(), 0);
    ASSERT_EQ(http.GetStatusCode(), 200);
  }
  void TearDown() override {
    newsd_.reset();
    std::error_code ec;
    fs::remove_all(State(), ec);
    DeliveryDeviceTest::TearDown();
  }
  std::string State() const { return root() + "-newsd"; }
  std::string File(const char* name) const { return host(CCollection::DataFilePath(name)); }
  // The uploads orvi-newsd stored, oldest first, decoded.
  std::vector<std::map<std::string, std::string>> Uploads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(State() + "/uploads", ec)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::map<std::string, std::string>> uploads;
    for (const std::string& n : names) {
      std::map<std::string, std::string> fields;
      for (auto& [name, value] : DecodeForm(test::ReadHostFile(n))) {
        EXPECT_FALSE(fields.count(name)) << "field " << name << " twice";
        fields[name] = value;
      }
      uploads.push_back(fields);
    }
    return uploads;
  }

  std::unique_ptr<test::Program> newsd_;
};

// Page names and the server's own text quoted in an error record may hold "&", "=", "%" and "+".
TEST_F(StatisticsUploadTest, TextsWithFormCharactersArriveAsTheyStand) {
  const std::string clicks = "a&error=forged.htm\t1\t1700000001\n100%+1 =x.htm\t0\t1700000002\n";
  const std::string options = "13\t1700000003\n";
  const std::string error = "1700000004\t3\tCheck Srv invalid rtn=1&b=%41+c\n";
  test::WriteHostFile(File(CCollection::kClickFile), clicks);
  test::WriteHostFile(File(CCollection::kOptionFile), options);
  test::WriteHostFile(File(CCollection::kErrorFile), error);
  ASSERT_EQ(Collect(CCollection::instance(), identity()), 1);

  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::map<std::string, std::string> expected = {
      {"receive", ""}, {"clicks", clicks}, {"options", options}, {"error", error}};
  EXPECT_EQ(uploads[0], expected);
}

// 1667 arrival records do not fit one upload's 20480 bytes: each upload takes what fits, and the
// rest, with the start record beside them, waits in the files for the next.
TEST_F(StatisticsUploadTest, WhatDidNotFitGoesWithTheNextUpload) {
  std::string recv;
  for (int i = 0; i < 1667; ++i) recv += std::to_string(100000 + i) + "\t" + std::to_string(1700000000 + i) + "\n";
  const std::string options = "13\t1700009999\n";
  test::WriteHostFile(File(CCollection::kRecvFile), recv);
  test::WriteHostFile(File(CCollection::kOptionFile), options);

  std::vector<std::string> received, optionsReceived;
  for (int upload = 1; fs::exists(File(CCollection::kRecvFile)) || fs::exists(File(CCollection::kOptionFile));
       ++upload) {
    ASSERT_LE(upload, 5) << "the files never empty";
    ASSERT_EQ(Collect(CCollection::instance(), identity()), 1);
    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), static_cast<size_t>(upload));
    auto& sent = uploads.back();
    for (const std::string& line : SplitLines(sent["receive"])) received.push_back(line);
    for (const std::string& line : SplitLines(sent["options"])) optionsReceived.push_back(line);
    // What is left is exactly what has not been sent, in its order.
    std::vector<std::string> all = SplitLines(recv), left;
    if (fs::exists(File(CCollection::kRecvFile))) left = SplitLines(test::ReadHostFile(File(CCollection::kRecvFile)));
    std::vector<std::string> expectedLeft;
    for (const std::string& line : all)
      if (std::find(received.begin(), received.end(), line) == received.end()) expectedLeft.push_back(line);
    EXPECT_EQ(left, expectedLeft) << "after upload " << upload;
  }
  std::vector<std::string> all = SplitLines(recv);
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, all);  // every record once (the lines sort as they were written)
  EXPECT_EQ(optionsReceived, std::vector<std::string>{options});
}

// Lines of `bytes` each, line end included, that sort in the order they were written.
std::string ShortLines(size_t bytes, int count, char tag) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::string(1, tag) + std::to_string(100000 + i) + "\t1\t1700000000";
    line.resize(bytes - 1, 'x');
    text += line + "\n";
  }
  return text;
}

// One record of `bytes` (line end included), as a page name or a server's text can make it.
std::string LongLine(size_t bytes, char tag) { return std::string(1, tag) + std::string(bytes - 2, tag) + "\n"; }

// A line no upload can carry whole (one at least as long as its file's share of the budget) is
// set aside beside its file with a warning, never sent, and holds back none of the others; a line
// that fits goes whole, and the rest of a long line the tail read could not skip is not sent as a
// record of its own.
TEST_F(StatisticsUploadTest, OneLongLineNeitherBlocksTheOthersNorGoesInPieces) {
  struct Case {
    const char* name;
    const char* file;
    const char* field;
    std::string text;
    std::string setAside;  // what must end up beside the file, in order
  };
  const std::string error30000 = LongLine(30000, 'E'), click16000 = LongLine(16000, 'K');
  const std::string click15000 = LongLine(15000, 'C'), click5000 = LongLine(5000, 'P');
  const std::vector<Case> cases = {
      {"an error text longer than the whole budget", CCollection::kErrorFile, "error",
       ShortLines(60, 5, 'a') + error30000 + ShortLines(60, 5, 'b'), error30000},
      {"a page name within the budget but over the clicks' share", CCollection::kClickFile, "clicks",
       ShortLines(60, 400, 'a') + click16000 + ShortLines(60, 3, 'b') + click16000, click16000 + click16000},
      {"a page name within the clicks' share", CCollection::kClickFile, "clicks",
       ShortLines(60, 20, 'a') + click15000 + ShortLines(60, 3, 'b'), ""},
      {"a long page name where the tail begins", CCollection::kClickFile, "clicks",
       click5000 + ShortLines(60, 200, 'a'), ""},
  };
  size_t uploadsBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteHostFile(File(c.file), c.text);
    std::vector<std::string> received;
    for (int upload = 1; fs::exists(File(c.file)); ++upload) {
      if (upload > 5) {
        ADD_FAILURE() << "the file never empties";
        fs::remove(File(c.file));
        break;
      }
      ASSERT_EQ(Collect(CCollection::instance(), identity()), 1);
      auto uploads = Uploads();
      ASSERT_EQ(uploads.size(), uploadsBefore + static_cast<size_t>(upload));
      for (const std::string& line : SplitLines(uploads.back()[c.field])) received.push_back(line);
    }
    uploadsBefore = Uploads().size();
    // Every other record reached the server once and whole.
    std::vector<std::string> expected;
    for (const std::string& line : SplitLines(c.text))
      if (c.setAside.find(line) == std::string::npos) expected.push_back(line);
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);

    const std::string asidePath = File(c.file) + ".overlong";
    if (c.setAside.empty()) {
      EXPECT_FALSE(fs::exists(asidePath));
    } else {
      EXPECT_EQ(test::ReadHostFile(asidePath), c.setAside);
      fs::remove(asidePath);
      int longLines = static_cast<int>(SplitLines(c.setAside).size());
      int longest = std::string(c.file) == CCollection::kErrorFile ? 20480 : 15360;
      EXPECT_EQ(CountTrace("Collect set aside " + std::to_string(longLines) + " line(s) of " + std::to_string(longest) +
                           " bytes or more from " + CCollection::DataFilePath(c.file) + " in " +
                           CCollection::DataFilePath(c.file) + ".overlong, never sent."),
                1);
    }
  }
}

}  // namespace
}  // namespace orvi
