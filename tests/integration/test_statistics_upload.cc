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

}  // namespace
}  // namespace orvi
