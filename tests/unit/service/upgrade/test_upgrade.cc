// The upgrade manager against nginx on loopback: the description, the status table, the package
// path rules, the download with resume, the install hand-over with and without a signature key,
// and the clean-up after an installed upgrade; the update key and the log read back.
#include "service/upgrade/upgrade.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/collection.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/phone.h"
#include "platform/profile.h"
#include "tests/support/devicelog.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicetest.h"
#include "tests/support/standininstaller.h"
#include "tests/support/nginx.h"
#include "tests/support/scriptedserver.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using test::ReadHostFile;
using test::WriteHostFile;

constexpr char kInstallDir[] = "\\Program Files\\OrviNews";
constexpr char kTemp[] = "\\Program Files\\OrviNews\\Temp";

// The frame that ParseUpMsg expects: the fields are children of update inside root. Tests that
// need a field missing or in another order call this directly.
std::string Description(const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><update>" + children + "</update></root>\n";
}

// In the order written: a says that there is an offer, b is the type, c the text for the reader, d
// the size, e the package URL and f the version. The URL is inserted as it is, so it must not
// contain characters that XML reserves.
std::string Offer(const std::string& version, const std::string& url, int type = 1, int size = 4096) {
  return Description("<a>1</a><b>" + std::to_string(type) + "</b><c>新版本</c><d>" + std::to_string(size) +
                     "</d><e>" + url + "</e><f>" + version + "</f>");
}

// The letters A to W, repeated every 23 bytes. A part joined at the wrong offset shows: byte 10000
// has to be S, since 10000 % 23 is 18, while a package wrongly started again there would put an A.
std::string Package(size_t bytes) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('A' + i % 23);
  return data;
}

// An Ed25519 key pair made for the test; signs with the private half, hands out the public one.
class SigningKey {
 public:
  // key_ starts as null, which makes EVP_PKEY_keygen allocate the key. The destructor frees it.
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // 32 raw bytes become 64 lowercase hex digits, the form in which the tests pass the key to
  // SetUpgradeKey.
  std::string PublicHex() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += fmt::sprintf("%02x", raw[i]);
    return hex;
  }
  // Ed25519 signs the whole message in one call and gives 64 bytes. It is deterministic: signing
  // the same text twice gives the same signature, which the download test relies on when it signs
  // again to compare.
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument has to be null for Ed25519, which does its own hashing.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    size_t n = sig.size();
    // n goes in as the room available and comes back as the length written.
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::sprintf("%02x", digest[i]);
  return hex;
}

// What the server signs for a package offered as `version`.
std::string Statement(const std::string& version, const std::string& package, const std::string& product = "OrviNews") {
  // Three lines, each ended by a newline: product, version and the hash of the package as 64 hex
  // digits. With product and version inside, a signature cannot be moved to another offer even if
  // the bytes are the same.
  return product + "\n" + version + "\n" + Sha256Hex(package) + "\n";
}

// Holds a device with an install folder, a news server on loopback and a working signal, so an
// upgrade run can go through from the poll to the hand-over. State passes between the steps
// through the settings, and many tests set these directly to begin in the middle.
class UpgradeTest : public test::TraceLogTest {
 protected:
  IdentityMemo identity_;   // a fresh service start's
  // Built from identity_, which therefore has to be declared before it; members are initialised in
  // the order of their declaration.
  UpgradeState upgrade_{identity_};
  void SetUp() override {
    TraceLogTest::SetUp();
    // The server's folder lies beside root() and not in it, so its files do not count as the
    // device's when a test adds up the space used. The log format is method, path, status and
    // Range, without the query.
    nginx_ = std::make_unique<test::Nginx>(root() + "-nginx", "location / { }\n",
                                           "$request_method $uri $status $http_range");
    ASSERT_TRUE(nginx_->ready()) << nginx_->ErrorLog();
    EXPECT_EQ(settings::SetInstallDir(kInstallDir), 0);
    // Host and port only; the client adds the scheme and /api/u.do.
    EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(nginx_->port())), 0);
    // A signal other than zero. With strength 0 and no net status RunUpgrade gives up before it
    // downloads.
    test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 17);
    // The installation makes its folder; Temp is the upgrade manager's to make.
    fs::create_directories(host(kInstallDir));
  }
  void TearDown() override {
    nginx_.reset();
    // This folder is outside root(), so it is removed here.
    fs::remove_all(root() + "-nginx");
    TraceLogTest::TearDown();
  }

  // The description at /api/u.do offering `version` with the package at /pkg/<name>.
  std::string Serve(const std::string& version, const std::string& name, const std::string& package,
                    int type = 1) {
    // The description carries the real length of the package, so an offer made here agrees with
    // what is served. A second call replaces the description, which is how tests publish a newer
    // version.
    nginx_->Put("pkg/" + name, package);
    std::string url = nginx_->Url("/pkg/" + name);
    nginx_->Put("api/u.do", Offer(version, url, type, static_cast<int>(package.size())));
    return url;
  }
  // A path as the device sees it. It has to go through host() before the file functions of the
  // test machine can use it.
  std::string TempFile(const std::string& name) const { return std::string(kTemp) + "\\" + name; }
  // The level name and the tab are part of the search, so the message has to begin right after
  // them. The match may end before the line does.
  bool Logged(int level, const std::string& message) const {
    return LogText().find(std::string(Logger::nameOf(level)) + "\t" + message) != std::string::npos;
  }
  // nginx logs a request after answering it: waits a little for the count to be reached.
  bool SeenRequests(const std::string& what, size_t count) const {
    size_t n = 0;
    test::WaitUntil([&] {
      // The whole log is read again on each try, so the count starts over.
      n = 0;
      for (const std::string& line : nginx_->Requests()) n += line.find(what) != std::string::npos;
      return n >= count;
    }, std::chrono::milliseconds(count == 0 ? 200 : 3000));
    // Equality and not "at least": a request more than expected is a failure too.
    return n == count;
  }
  std::string Errors() const {
    return ReadHostFile(host(CCollection::DataFilePath(CCollection::kErrorFile)));
  }
  // A whole package in Temp, as a finished download leaves it.
  std::string Downloaded(const std::string& data) {
    // Status 1 together with a path is how the settings say that the package is complete. Tests
    // that want a partial one change the status afterwards.
    std::string path = TempFile("setup.cab");
    WriteHostFile(host(path), data);
    EXPECT_EQ(settings::SetDownloadState({1, path}), 0);
    return path;
  }

  std::unique_ptr<test::Nginx> nginx_;
};

// ParseUpMsg has three results: 1 for an offer, 0 for a readable description that offers nothing,
// and -1 for one that is broken or has no usable a.
TEST_F(UpgradeTest, ParseUpMsgReadsTheSixChildren) {
  struct Case {
    const char* name;
    std::string xml;
    int result;
    UpgradeDescription expected;
  };
  // Forty open elements inside each other, none of them closed. The parser has to come back with
  // -1.
  std::string nested = "<root><update><a>1</a>";
  for (int i = 0; i < 40; ++i) nested += "<x>";
  // The first row lists the children from f to a, so their order does not matter. A missing number
  // is reported as -1 and a missing text as empty. For a only "1" is an offer: "01" counts as no
  // offer, while b and d are read leniently, "3x" as 3.
  const std::vector<Case> cases = {
      {"whole", Description("<f>2.0</f><e>http://h/p.cab</e><d>1234</d><c>新版本</c><b>3</b><a>1</a>"), 1,
       {1, 3, 1234, "新版本", "2.0", "http://h/p.cab"}},
      {"no b and d", Description("<a>1</a><c>x</c><e>u</e><f>2.0</f>"), 1, {1, -1, -1, "x", "2.0", "u"}},
      {"no c e f", Description("<a>1</a><b>1</b><d>7</d>"), 1, {1, 1, 7, "", "", ""}},
      // Characters CP936 lacks go through the code page once and come back replaced.
      {"description outside the code page", Description("<a>1</a><c>Ωk😀</c><f>2</f>"), 1,
       {1, -1, -1, "Ωk?", "2", ""}},
      {"numbers as atoi reads them", Description("<a>1</a><b>3x</b><d> 12 </d>"), 1, {1, 3, 12, "", "", ""}},
      {"a is 0", Description("<a>0</a><f>2.0</f>"), 0, {}},
      {"a is 01", Description("<a>01</a><f>2.0</f>"), 0, {}},
      {"a is empty", Description("<a></a><f>2.0</f>"), -1, {}},
      {"no a", Description("<f>2.0</f>"), -1, {}},
      {"no update", "<root><a>1</a></root>", -1, {}},
      {"broken", "<root><update><a>1</a>", -1, {}},
      {"nested past every bound", nested, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempFile("upgrade.xml");
    WriteHostFile(host(path), c.xml);
    UpgradeDescription got;
    EXPECT_EQ(ParseUpMsg(path, &got), c.result);
    // Without an offer the fields are not looked at; callers have to go by the result.
    if (c.result != 1) continue;
    EXPECT_EQ(got.offered, c.expected.offered);
    EXPECT_EQ(got.type, c.expected.type);
    EXPECT_EQ(got.size, c.expected.size);
    EXPECT_EQ(got.remind, c.expected.remind);
    EXPECT_EQ(got.version, c.expected.version);
    EXPECT_EQ(got.url, c.expected.url);
  }
}

// Shows which record wins. A different version is new whatever else is stored, then an existing
// file decides by its status, and only without a file do the refusals count and the user's choice
// matter.
TEST_F(UpgradeTest, CheckUpdateStatusCoversEveryRow) {
  struct Case {
    const char* name;
    const char* recorded;  // `version`
    bool file;             // `savefile` names an existing file
    uint32_t status;
    int notifycount;  // -1: missing
    uint32_t userchoice;
    UpgradeStatus expected;
  };
  // Versions are compared with case, so "2.0A" recorded against "2.0a" offered is new. Status 1
  // without the file does not count as downloaded. From three refusals on, an agreement changes
  // nothing.
  const std::vector<Case> cases = {
      {"other version", "1.9", true, 1, 0, 1, UP_NEW_VERSION},
      {"version differs in case only", "2.0A", false, 0, 0, 0, UP_NEW_VERSION},
      {"downloaded", "2.0a", true, 1, 2, 0, UP_DOWNLOAD_OK},
      {"partial", "2.0a", true, 0, 3, 0, S_UP_DOWNLOAD_CONTINUE},
      {"no file, never refused", "2.0a", false, 1, 0, 0, UP_NO_RECORD},
      {"no file, count missing", "2.0a", false, 0, -1, 1, UP_NO_RECORD},
      {"refused once", "2.0a", false, 0, 1, 0, UP_RECORD_ONCE},
      {"refused twice", "2.0a", false, 0, 2, 0, UP_RECORD_TWO},
      {"refused once, then agreed", "2.0a", false, 0, 1, 1, UP_RECORD_AGREED},
      {"refused twice, then agreed", "2.0a", false, 0, 2, 1, UP_RECORD_AGREED},
      {"refused often", "2.0a", false, 0, 3, 1, UP_RECORD_MANY},
  };
  UpgradeDescription offer{1, 1, 10, "", "2.0a", "http://h/p.cab"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::UpgradeInfo info;
    info.needupdate = 1;
    info.version = c.recorded;
    EXPECT_EQ(settings::SetUpgradeInfo(info), 0);
    std::string path = TempFile("p.cab");
    WriteHostFile(host(path), "x");
    // Removed after it was written, so savefile names a path where nothing exists.
    if (!c.file) fs::remove(host(path));
    EXPECT_EQ(settings::SetDownloadState({c.status, path}), 0);
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Open(platform::RootKey::kCurrentUser, settings::kUpdateKey, &key), 0);
    // A missing count and a count of 0 are different states of the registry, and the setter can
    // only write a number. The value is therefore deleted each time and written back where the row
    // has one.
    key.DeleteValue("notifycount");
    if (c.notifycount >= 0) {
      EXPECT_EQ(settings::SetNotifyCount(static_cast<uint32_t>(c.notifycount)), 0);
    }
    EXPECT_EQ(settings::SetUserChoice(c.userchoice), 0);
    EXPECT_EQ(CheckUpdateStatus(offer), c.expected);
  }
  // A folder of the package's name is no package.
  fs::create_directories(host(TempFile("p.cab")));
  // The last row left no file, so the folder can take its name. Its choice of 1 still stands, but
  // with a count of 0 the answer is "no record".
  EXPECT_EQ(settings::SetNotifyCount(0), 0);
  EXPECT_EQ(CheckUpdateStatus(offer), UP_NO_RECORD);
}

// The name is the last part of the URL without query and fragment. An ending other than .cab, in
// any case, gets .cab appended and a warning, so "pkg.zip" becomes "pkg.zip.cab". A savefile
// recorded earlier wins over the URL.
TEST_F(UpgradeTest, PackagePathFollowsTheUrlAndEndsInCab) {
  struct Case {
    const char* savefile;
    const char* url;
    std::string path;
    bool warned;
  };
  const std::string temp = kTemp;
  const std::vector<Case> cases = {
      {"", "http://h/dl/setup.CAB?v=2#top", temp + "\\setup.CAB", false},
      {"", "http://h/dl/pkg.zip", temp + "\\pkg.zip.cab", true},
      {"", "http://h/dl/", temp + "\\.cab", true},
      {"\\Storage\\old.cab", "http://h/dl/new.cab", "\\Storage\\old.cab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Taken away so that each call has to make the folder itself. That holds even for the row
    // whose package lies elsewhere.
    fs::remove_all(host(kTemp));
    EXPECT_EQ(ChoosePackagePath(c.savefile, c.url, "path warning %s"), c.path);
    EXPECT_EQ(LogText().find("path warning " + c.path) != std::string::npos, c.warned);
    EXPECT_TRUE(fs::is_directory(host(kTemp)));
  }
}

// Follows one poll from the description to the stored package, then repeats it. Status 1 and the
// saved path are what make the second poll skip the package.
TEST_F(UpgradeTest, NewOfferIsRecordedAndItsPackageDownloaded) {
  std::string package = Package(50000);
  std::string url = Serve("2.0", "setup.cab", package, 3);
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0) << LogText();

  settings::UpgradeInfo info;
  ASSERT_TRUE(settings::GetUpgradeInfo(&info));
  EXPECT_EQ(info.needupdate, 1u);
  EXPECT_EQ(info.updatetype, 3u);
  EXPECT_EQ(info.size, 50000u);
  EXPECT_EQ(info.version, "2.0");
  EXPECT_EQ(info.updateurl, url);
  EXPECT_EQ(info.remind, "新版本");
  platform::SystemTime notify;
  // The reader is to be told at 07:00 on the day of the poll, so the hour is fixed and the day is
  // taken from the local clock.
  ASSERT_TRUE(platform::FileTimeToSystemTime(platform::FileTime{info.notifyTime()}, &notify));
  platform::SystemTime now = platform::GetLocalTime();
  EXPECT_EQ(notify.wHour, 7);
  EXPECT_EQ(notify.wMinute, 0);
  EXPECT_EQ(notify.wDay, now.wDay);

  EXPECT_EQ(settings::GetStatus(), 1u);
  EXPECT_EQ(settings::GetSaveFile(), TempFile("setup.cab"));
  // Agreed to when parsed, then cleared with the older record.
  EXPECT_EQ(settings::GetUserChoice(), 0u);
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), package);
  EXPECT_TRUE(Logged(kLogInfo, "Get Upgrade info : Version = 2.0,Size = 50000,Upgrade type = 3"));
  EXPECT_TRUE(Logged(kLogInfo, "Upgrade : UP_NEW_VERSION ,Download upgrade package"));
  EXPECT_TRUE(Logged(kLogTrace, "DownloadUpgradePack DownloadUpdateFiles success.\r\n"));
  // Trace mode keeps a time-stamped copy of the description.
  EXPECT_TRUE(Logged(kLogTrace, "TRACE MODE,Backup upgrade Info xml to " + std::string(kTemp) + "\\upgrade "));
  // No key deployed: no signature is asked for.
  EXPECT_TRUE(SeenRequests(".sig", 0));

  // The same offer again: nothing is fetched but the description.
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
  EXPECT_TRUE(Logged(kLogInfo, "Upgrade : UP_DOWNLOAD_OK ,Skip Downloading upgrade package"));
  // Still one request after two polls, the one from the first.
  EXPECT_TRUE(SeenRequests("/pkg/setup.cab", 1));
}

// One package is kept at a time: recording 2.0 removes the file of 1.9 before savefile is pointed
// at the new name, after which nothing would lead to the old one.
TEST_F(UpgradeTest, NewerVersionDeletesTheOlderPackageFirst) {
  Serve("1.9", "old.cab", Package(100));
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
  ASSERT_TRUE(fs::exists(host(TempFile("old.cab"))));
  Serve("2.0", "new.cab", Package(200));
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
  EXPECT_FALSE(fs::exists(host(TempFile("old.cab"))));
  EXPECT_EQ(settings::GetSaveFile(), TempFile("new.cab"));
  EXPECT_EQ(settings::GetVersion(), "2.0");
}

// Covers an offer that is recorded while its package is gone. It is fetched again only if the user
// never refused it.
TEST_F(UpgradeTest, RecordedOfferWithoutPackageIsFetchedAgainOrSkipped) {
  struct Case {
    uint32_t notifycount;
    uint32_t userchoice;  // what the reader and the sink window left
    const char* line;
    bool fetched;
  };
  // The last three rows reach the default branch, which logs the status as a number. It is 8 for a
  // count of 1 or 2 with choice 1, the combination the status table calls UP_RECORD_AGREED.
  const std::vector<Case> cases = {
      {0, 0, "Upgrade : UP_NO_RECORD ,Download upgrade package", true},
      // The user's refusals hold at every poll; an agreement after them is RunUpgrade's to fetch.
      {1, 0, "Upgrade : UP_RECORD_ONCE，Skip Downloading upgrade package", false},
      {2, 0, "Upgrade : UP_RECORD_TWO，Skip Downloading upgrade package", false},
      {1, 1, "Upgrade : CheckUpdateStatus default = 8", false},
      {2, 1, "Upgrade : CheckUpdateStatus default = 8", false},
      {5, 0, "Upgrade : CheckUpdateStatus default = 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Serve("2.0", "setup.cab", Package(300));
    // Clears what the row before left, so the first poll below meets a new offer and records it.
    CleanUpgradeInfo();
    ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
    fs::remove(host(TempFile("setup.cab")));
    // With file, status and path gone, only the recorded version is left, and the count and the
    // choice set next decide alone.
    EXPECT_EQ(settings::SetDownloadState({0, ""}), 0);
    EXPECT_EQ(settings::SetNotifyCount(c.notifycount), 0);
    EXPECT_EQ(settings::SetUserChoice(c.userchoice), 0);
    // Marks the end of the log so far, because the preparing poll has written lines of its own.
    size_t before = LogText().size();
    ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
    EXPECT_EQ(fs::exists(host(TempFile("setup.cab"))), c.fetched);
    EXPECT_EQ(settings::GetUserChoice(), c.fetched ? 0u : c.userchoice);
    if (c.fetched) {
      EXPECT_NE(LogText().find(std::string("INFO \t") + c.line, before), std::string::npos) << LogText();
      continue;
    }
    // The next poll gives the same answer.
    ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
    std::string fresh = LogText().substr(before);
    size_t lines = 0;
    for (size_t at = fresh.find(c.line); at != std::string::npos; at = fresh.find(c.line, at + 1)) ++lines;
    // One line for each of the two polls, so answering the offer once has not changed the recorded
    // state.
    EXPECT_EQ(lines, 2u) << fresh;
    EXPECT_FALSE(fs::exists(host(TempFile("setup.cab"))));
  }
}

// The record keeps 31 characters of a version and 511 of a URL: an offer it cannot hold whole is
// refused, and with a key deployed so is one the install would refuse as not newer. The package
// of the offer before stays as it was.
TEST_F(UpgradeTest, AnOfferThatCannotBeTakenIsRefusedAtEveryPoll) {
  struct Case {
    const char* name;
    std::string version;
    std::string file;
    std::string query;
    bool key;
    std::string why;
  };
  // The first version has 5 + 35 = 40 characters and the long URL has 580 in its query alone,
  // beyond the limits of 31 and 511. "2.0beta" could not be compared at the install. The last
  // three rows are refused just because a key is set.
  const std::vector<Case> cases = {
      {"40-character version", "1.80." + std::string(35, '7'), "next.cab", "", false,
       "version or url longer than the record keeps,Version = 1.80." + std::string(35, '7')},
      {"600-character url", "2.1", "long.cab", "?" + std::string(580, 'q'), false,
       "version or url longer than the record keeps,Version = 2.1"},
      {"a name the phone cannot hold", "2.2", "a:b.cab", "", false,
       "package name is not a plain file name,url = "},
      {"older, with a key", "1.50", "older.cab", "", true, "version 1.50 is not newer than the installed 1.70"},
      {"the running one, with a key", "1.70", "same.cab", "", true,
       "version 1.70 is not newer than the installed 1.70"},
      {"not dotted numbers, with a key", "2.0beta", "beta.cab", "", true, "version 2.0beta is not dotted numbers"},
  };
  SigningKey key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanUpgradeInfo();
    std::string package = Package(700);
    Serve("2.0", "setup.cab", package);
    // A good offer is taken first and marked for installation. That state is what the refused
    // offer must leave untouched.
    ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
    EXPECT_EQ(settings::SetInstallNotify(1), 0);
    if (c.key) {
      EXPECT_EQ(settings::SetUpgradeKey(key.PublicHex()), 0);
    }
    // The refused package can be fetched without trouble, so its absence from the access log shows
    // that it was never asked for.
    nginx_->Put("pkg/" + c.file, Package(800));
    nginx_->Put("api/u.do", Offer(c.version, nginx_->Url("/pkg/" + c.file) + c.query));
    size_t before = LogText().size();
    // Two polls, because a refusal is not remembered: the second has to come to the same result
    // and not treat the offer as recorded.
    for (int poll = 0; poll < 2; ++poll) EXPECT_EQ(DownloadUpgradePack(identity_, ""), 0);
    platform::RegKey product;
    ASSERT_EQ(platform::RegKey::Open(platform::RootKey::kCurrentUser, settings::kProductKey, &product), 0);
    // Deletes the key so that the next row starts without one.
    product.DeleteValue("UpgradeKey");

    std::string fresh = LogText().substr(before);
    // A refusal that quotes the offer's address ends with it.
    const std::string why = c.why.ends_with("url = ") ? c.why + nginx_->Url("/pkg/" + c.file) + c.query : c.why;
    // One error line a poll (the fixture deploys no cipher key, which each request notes too).
    auto opens = [&](size_t at, const std::string& text) { return fresh.compare(at, text.size(), text) == 0; };
    // errors counts the error lines apart from the known GetPlatFormInfo ones, refusals those that
    // match the expected text up to the line end. Both being 2 means that each poll wrote its
    // refusal and no other error.
    size_t errors = 0, refusals = 0;
    for (size_t at = fresh.find("ERROR \t"); at != std::string::npos; at = fresh.find("ERROR \t", at + 1)) {
      errors += !opens(at, "ERROR \tGetPlatFormInfo");
      refusals += opens(at, "ERROR \tDownloadUpgradePack upgrade info refused," + why + "\n");
    }
    EXPECT_EQ(errors, 2u) << fresh;
    EXPECT_EQ(refusals, 2u) << fresh;
    EXPECT_TRUE(SeenRequests("/pkg/" + c.file, 0));
    // Package, version, status and install mark are still those of 2.0, so it can be installed as
    // if the other offer had never come.
    EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), package);
    EXPECT_EQ(settings::GetVersion(), "2.0");
    EXPECT_EQ(settings::GetStatus(), 1u);
    EXPECT_EQ(settings::GetInstallNotify(), 1u);
  }
  // Without a key an older offer is taken as before.
  nginx_->Put("api/u.do", Offer("1.50", nginx_->Url("/pkg/older.cab")));
  EXPECT_EQ(DownloadUpgradePack(identity_, ""), 0);
  EXPECT_EQ(settings::GetVersion(), "1.50");
  EXPECT_TRUE(SeenRequests("/pkg/older.cab", 1));
}

// A description longer than the record keeps is stored cut; the cut one is the same offer.
TEST_F(UpgradeTest, ALongDescriptionDoesNotRestartAResumedDownload) {
  std::string package = Package(30000);
  std::string url = nginx_->Url("/pkg/setup.cab");
  nginx_->Put("pkg/setup.cab", package);
  std::string remind;
  // 600 characters of three bytes each in UTF-8, more than the record holds.
  for (int i = 0; i < 600; ++i) remind += "新";
  nginx_->Put("api/u.do", Description("<a>1</a><b>1</b><c>" + remind + "</c><d>30000</d><e>" + url + "</e><f>2.0</f>"));
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0) << LogText();
  // Cuts the finished download back to 10000 bytes; with the status set to 0 it looks like a
  // broken transfer. If the full text were compared with the cut one, the offer would seem new and
  // the part would be thrown away.
  WriteHostFile(host(TempFile("setup.cab")), package.substr(0, 10000));
  EXPECT_EQ(settings::SetStatus(0), 0);
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0) << LogText();
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), package);
  // A request starting at byte 10000 is the proof of a resume; the right content alone would also
  // result from a new download.
  EXPECT_TRUE(SeenRequests("GET /pkg/setup.cab 206 bytes=10000-", 1));
}

TEST_F(UpgradeTest, BrokenDownloadIsResumedByTheNextRun) {
  std::string package = Package(40000);
  std::string url = Serve("2.0", "setup.cab", package);
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
  // As a transfer cut after 10000 bytes leaves it.
  WriteHostFile(host(TempFile("setup.cab")), package.substr(0, 10000));
  // Status 0 with an existing file is what CheckUpdateStatus calls a partial download.
  EXPECT_EQ(settings::SetStatus(0), 0);
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0) << LogText();
  EXPECT_TRUE(Logged(kLogInfo, "Upgrade : S_UP_DOWNLOAD_CONTINUE ,continue to Download upgrade package"));
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), package);
  EXPECT_EQ(settings::GetStatus(), 1u);
  EXPECT_TRUE(SeenRequests("GET /pkg/setup.cab 206 bytes=10000-", 1));

  // The server changed the offer meanwhile: recorded afresh, and the part is not trusted.
  WriteHostFile(host(TempFile("setup.cab")), package.substr(0, 10000));
  EXPECT_EQ(settings::SetStatus(0), 0);
  // Version, size and URL are the same and only the text differs. That is enough to make it
  // another offer, since the server may have changed the package too.
  nginx_->Put("api/u.do", Description("<a>1</a><b>1</b><c>修订</c><d>40000</d><e>" + url + "</e><f>2.0</f>"));
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0) << LogText();
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), package);
  EXPECT_EQ(settings::GetRemind(), "修订");
  EXPECT_EQ(settings::GetStatus(), 1u);
  // Two requests from byte 0: the very first download and the one after the change. The resumed
  // transfer in between began at 10000.
  EXPECT_TRUE(SeenRequests("GET /pkg/setup.cab 206 bytes=0-", 2));
}

// The steps build on each other. No failure before the last one records an offer, which is why
// needupdate is still 0 until the package itself is missing.
TEST_F(UpgradeTest, FailuresLeaveTheRecordAsItWasOrReadyToResume) {
  // Nobody listens at the news server.
  test::ClosedPort nobody;
  std::string dead = "127.0.0.1:" + std::to_string(nobody.port());
  EXPECT_EQ(settings::SetNewsServer(dead), 0);
  EXPECT_EQ(DownloadUpgradePack(identity_, ""), -1);
  EXPECT_TRUE(Logged(kLogError, "DownloadUpgradeMsg http.Connect failed,url:http://" + dead + "/api/u.do ,error code:"));
  EXPECT_NE(Errors().find("3\tConn UpMsgSrv errCode="), std::string::npos) << Errors();
  // Points the client back to the running nginx for the remaining steps.
  EXPECT_EQ(settings::SetNewsServer("127.0.0.1:" + std::to_string(nginx_->port())), 0);

  // Description missing: a network usage error, nothing recorded.
  EXPECT_EQ(DownloadUpgradePack(identity_, ""), -1);
  EXPECT_TRUE(Logged(kLogError, "DownloadUpgradeMsg http.DownloadFile failed,error code:"));
  EXPECT_NE(Errors().find("\tDld UpMsgInfo errCode="), std::string::npos) << Errors();
  // SetUp puts up no description, so nginx answers 404. The connection worked, and the error is
  // therefore one of the download and not of the connection.
  EXPECT_NE(Errors().find(",HTTPCode=404"), std::string::npos);
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);

  // Unreadable description: an upgrade usage error.
  nginx_->Put("api/u.do", "<root><update>");
  EXPECT_EQ(DownloadUpgradePack(identity_, ""), -1);
  EXPECT_TRUE(Logged(kLogError, "DownloadUpgradePack parse upgrade msg failed"));
  EXPECT_NE(Errors().find("5\tParseUpMsg err Code="), std::string::npos) << Errors();

  // No offer.
  nginx_->Put("api/u.do", Description("<a>0</a>"));
  // Offering nothing is a normal answer and returns 0, with just a warning in the log.
  EXPECT_EQ(DownloadUpgradePack(identity_, ""), 0);
  EXPECT_TRUE(Logged(kLogWarning, "DownloadUpgradePack upgrade info conflict... "));
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);

  // Package missing: the offer stays recorded with its path, status 0, for the next poll.
  nginx_->Put("api/u.do", Offer("2.0", nginx_->Url("/pkg/gone.cab")));
  EXPECT_EQ(DownloadUpgradePack(identity_, ""), -1);
  EXPECT_TRUE(Logged(kLogError, "DownloadUpdateFiles2 http.DownloadFile ,error code:"));
  EXPECT_TRUE(Logged(kLogError, "DownloadUpgradePack DownloadUpdateFiles error.\r\n"));
  EXPECT_NE(Errors().find("5\tDld upPack errCode="), std::string::npos);
  EXPECT_EQ(settings::GetNeedUpdate(), 1u);
  EXPECT_EQ(settings::GetStatus(), 0u);
  // The path is recorded before the transfer starts, so a later poll finds the same name and can
  // go on from there.
  EXPECT_EQ(settings::GetSaveFile(), TempFile("gone.cab"));
}

TEST_F(UpgradeTest, RunUpgradeDownloadsOutsideAPollAndAnnouncesOnce) {
  std::string package = Package(3000);
  std::string url = Serve("2.0", "setup.cab", package);
  settings::UpgradeInfo info;
  info.needupdate = 1;
  info.version = "2.0";
  info.updateurl = url;
  // The offer is written straight into the settings, as an earlier poll would have left it; no
  // poll runs in this test.
  EXPECT_EQ(settings::SetUpgradeInfo(info), 0);

  // Downloads the recorded package and then sets the install mark, which is how the announcement
  // reaches the rest of the program.
  EXPECT_EQ(RunUpgrade(upgrade_, true), 0);
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), package);
  EXPECT_EQ(settings::GetStatus(), 1u);
  EXPECT_EQ(settings::GetSaveFile(), TempFile("setup.cab"));
  EXPECT_TRUE(Logged(kLogTrace, "CUpgrade::RunUpgrade() Notify to install.\r\n"));
  EXPECT_EQ(settings::GetInstallNotify(), 1u);
  EXPECT_TRUE(Logged(kLogTrace, "CUpgrade::RunUpgrade() upgradeInfo end.\r\n"));

  // Downloaded and announced: neither again; without notify only the line says so.
  EXPECT_EQ(RunUpgrade(upgrade_, true), 0);
  EXPECT_EQ(RunForceUpgrade(upgrade_), 0);
  EXPECT_TRUE(SeenRequests("/pkg/setup.cab", 1));
  // Cleared first, because a mark left at 1 would hide whether the call without notify sets it.
  EXPECT_EQ(settings::SetInstallNotify(0), 0);
  EXPECT_EQ(RunUpgrade(upgrade_, false), 0);
  EXPECT_TRUE(Logged(kLogTrace, "CUpgrade::RunUpgrade() Upgrade info is OK, But bkg notify is not needed .\r\n"));
  EXPECT_EQ(settings::GetInstallNotify(), 0u);
  // Several runs have passed, but the announcement was counted once.
  EXPECT_EQ(settings::GetNotifyCount(), 1u);
}

TEST_F(UpgradeTest, ASecondRunUpgradeReturnsWhileOneRuns) {
  // Shared between the test and the server's thread, hence atomic. While it is false the reply is
  // held back and the first run stays inside its download.
  std::atomic<bool> release{false};
  test::ScriptedServer server([&](test::ScriptedServer::Connection& c, const std::string&) {
    while (!release && !c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ncab");
  });
  EXPECT_EQ(settings::SetUpgradeInfo({1, 1, 0, 0, 3, "2.0", server.Url("/setup.cab"), ""}), 0);
  std::thread first([this] { RunUpgrade(upgrade_, true); });
  // The second run may start only after the request has arrived. Before that the first thread
  // might not have entered RunUpgrade yet.
  ASSERT_TRUE(test::WaitUntil([&] { return !server.Requests().empty(); }));
  // Returns at once with 0, not as an error, and without a request of its own; the server counts
  // just one at the end.
  EXPECT_EQ(RunUpgrade(upgrade_, true), 0);
  EXPECT_TRUE(Logged(kLogInfo, "CUpgrade::RunUpgrade() return 1.\r\n"));
  release = true;
  // The status and the file are written by the first run, so they are read after it has ended.
  first.join();
  EXPECT_EQ(settings::GetStatus(), 1u);
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab"))), "cab");
  EXPECT_EQ(server.Requests().size(), 1u);
  // Ended, the flag lets the next run in.
  EXPECT_EQ(settings::SetInstallNotify(0), 0);
  EXPECT_EQ(RunUpgrade(upgrade_, true), 0);
  EXPECT_EQ(settings::GetInstallNotify(), 1u);
}

TEST_F(UpgradeTest, RunUpgradeWithoutNetworkShowsNoBubble) {
  settings::UpgradeInfo info;
  info.needupdate = 1;
  info.version = "2.0";
  info.updateurl = Serve("2.0", "setup.cab", Package(10));
  EXPECT_EQ(settings::SetUpgradeInfo(info), 0);
  // An earlier package marked complete. The run has to reset the status to 0 but keep the path, so
  // a package that was not fetched is never announced as ready.
  EXPECT_EQ(settings::SetDownloadState({1, TempFile("earlier.cab")}), 0);
  test::SetProfileDword(platform::kPhoneStateKey, platform::kPhoneSignalStrength, 0);
  // Signal strength and net status both have to be 0 for the client to find no network.
  EXPECT_EQ(settings::SetNetStatus(0), 0);

  // The missing network is reported in the log; the result is still 0.
  EXPECT_EQ(RunUpgrade(upgrade_, true), 0);
  EXPECT_TRUE(Logged(kLogInfo, "RunUpgrade : No Cellular signal,return.\r\n"));
  EXPECT_TRUE(Logged(kLogError, "CUpgrade::RunUpgrade() DownloadUpdateFiles error.\r\n"));
  EXPECT_EQ(settings::GetStatus(), 0u);
  EXPECT_EQ(settings::GetSaveFile(), TempFile("earlier.cab"));
  EXPECT_EQ(settings::GetInstallNotify(), 0u);
}

TEST_F(UpgradeTest, RunInstallHandsOnlyAWholePackageToTheInstaller) {
  test::InstallStandInInstaller();
  // Not downloaded completely: nothing at all.
  EXPECT_EQ(settings::SetDownloadState({0, Downloaded("cab")}), 0);
  // The package exists but its status is 0. The next step is the reverse, status 1 without a file.
  // Neither may start the installer or touch the installed flag, which stays -1.
  EXPECT_EQ(RunInstall(), -1);
  EXPECT_EQ(settings::SetDownloadState({1, TempFile("missing.cab")}), 0);
  EXPECT_EQ(RunInstall(), -1);
  EXPECT_EQ(settings::GetInstalledFlag(), -1);

  std::string path = Downloaded("cab");
  EXPECT_EQ(RunInstall(), 0);
  // The installer is a process of its own, so its record is waited for. It may note the package by
  // its device path or by its host path, and both are accepted.
  EXPECT_TRUE(test::WaitUntil([&] { return test::StandInInstalled() == host(path) || test::StandInInstalled() == path; })) << test::StandInInstalled();
  EXPECT_EQ(settings::GetInstalledCab(), path);
  // 0 means handed over but not yet reported as installed, and 1 that the installation succeeded;
  // DeleteUpdateFile acts on the difference.
  EXPECT_EQ(settings::GetInstalledFlag(), 0);
  EXPECT_TRUE(Logged(kLogWarning, "RunInstall upgrade package is not signature-checked,no UpgradeKey,path = " + path));

  // No installer to start: the error line, the hand-over values stay written.
  fs::remove(host("\\Windows\\wceload.exe"));
  // Set back to -1, so that the 0 found below must come from this second attempt.
  EXPECT_EQ(settings::SetInstalledFlag(-1), 0);
  EXPECT_EQ(RunInstall(), -1);
  // 2 is the Windows code for a file that was not found.
  EXPECT_TRUE(Logged(kLogError, "CMainWindow::RunInstall ShellExecuteEx falied,Error code = 2"));
  EXPECT_EQ(settings::GetInstalledFlag(), 0);
}

// The client runs 1.70; the signature covers the product, the offered version and the bytes.
TEST_F(UpgradeTest, WithAKeyOnlyAPackageSignedForTheOfferedNewerVersionIsInstalled) {
  test::InstallStandInInstaller();
  // The key named other signs correctly but is not the one deployed.
  SigningKey key, other;
  EXPECT_EQ(settings::SetUpgradeKey(key.PublicHex()), 0);
  const std::string package = Package(5000);
  struct Case {
    const char* name;
    const char* recorded;                  // `version` of the offer
    std::optional<std::string> signature;  // nullopt: none
    const char* why;                       // empty: installed
  };
  // The signature is held against the statement for the recorded version, and the version against
  // the installed 1.70. Parts compare as numbers: 1.9 is older because 9 is less than 70, 1.100 is
  // newer, and 1.70.0 equals 1.70. The row without a signature comes first, when no earlier .sig
  // file can lie in Temp.
  const std::vector<Case> cases = {
      {"no signature", "2.0", std::nullopt, "no signature of 64 bytes"},
      {"another key's", "2.0", other.Sign(Statement("2.0", package)), "signature does not match"},
      {"of other bytes", "2.0", key.Sign(Statement("2.0", package + "x")), "signature does not match"},
      {"cut short", "2.0", key.Sign(Statement("2.0", package)).substr(0, 63), "no signature of 64 bytes"},
      {"of the bytes alone", "2.0", key.Sign(package), "signature does not match"},
      {"for another version", "2.0", key.Sign(Statement("2.1", package)), "signature does not match"},
      {"for another product", "2.0", key.Sign(Statement("2.0", package, "OrviMail")), "signature does not match"},
      // An older package its server once signed, replayed for a newer offer.
      {"1.50 replayed as 1.80", "1.80", key.Sign(Statement("1.50", package)), "signature does not match"},
      {"1.50 as itself", "1.50", key.Sign(Statement("1.50", package)),
       "version 1.50 is not newer than the installed 1.70"},
      {"the installed version", "1.70", key.Sign(Statement("1.70", package)),
       "version 1.70 is not newer than the installed 1.70"},
      {"1.70.0", "1.70.0", key.Sign(Statement("1.70.0", package)),
       "version 1.70.0 is not newer than the installed 1.70"},
      {"not dotted numbers", "1.80b", key.Sign(Statement("1.80b", package)), "version 1.80b is not dotted numbers"},
      {"1.9 is older than 1.70", "1.9", key.Sign(Statement("1.9", package)),
       "version 1.9 is not newer than the installed 1.70"},
      {"signed", "1.80", key.Sign(Statement("1.80", package)), ""},
      {"signed, parts compared as numbers", "1.100", key.Sign(Statement("1.100", package)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the installer's note of an earlier row, which would otherwise look like an
    // installation in this one.
    fs::remove(host("\\Windows\\installed.txt"));
    EXPECT_EQ(settings::SetInstalledFlag(-1), 0);
    EXPECT_EQ(settings::SetUpgradeInfo({1, 1, 0, 0, 5000, c.recorded, "http://h/setup.cab", ""}), 0);
    std::string path = Downloaded(package);
    // The signature belongs beside the package, under its name with .sig added.
    if (c.signature) WriteHostFile(host(path + ".sig"), *c.signature);
    std::string before = LogText();
    bool installs = std::string(c.why).empty();
    EXPECT_EQ(RunInstall(), installs ? 0 : -1);
    std::string fresh = LogText().substr(before.size());
    if (installs) {
      EXPECT_TRUE(test::WaitUntil([&] { return !test::StandInInstalled().empty(); }));
      EXPECT_EQ(fresh.find("ERROR"), std::string::npos) << fresh;
      continue;
    }
    size_t errors = 0;
    for (size_t at = fresh.find("ERROR \t"); at != std::string::npos; at = fresh.find("ERROR \t", at + 1)) ++errors;
    // A refusal is exactly one error line that carries the reason.
    EXPECT_EQ(errors, 1u) << fresh;
    EXPECT_NE(fresh.find("ERROR \tRunInstall upgrade package refused and deleted," + std::string(c.why) + ",path = " + path),
              std::string::npos) << fresh;
    // A refused package is deleted and its offer cleared, so the same bytes are not tried again.
    // The installed flag stays at -1, since nothing was handed over.
    EXPECT_FALSE(fs::exists(host(path)));
    EXPECT_EQ(settings::GetNeedUpdate(), 0u);
    EXPECT_EQ(settings::GetSaveFile(), "");
    EXPECT_EQ(settings::GetInstalledFlag(), -1);
    EXPECT_TRUE(test::StandInInstalled().empty());
  }
}

// The installer reads the package some time after the check: what it reads is what was checked,
// whatever lands in Temp under the package's name meanwhile.
TEST_F(UpgradeTest, TheInstallerIsHandedTheBytesThatWereVerified) {
  test::InstallStandInInstaller();
  SigningKey key;
  EXPECT_EQ(settings::SetUpgradeKey(key.PublicHex()), 0);
  const std::string package = Package(200000);
  // One byte longer than the real package, and further down it gets a valid signature from the
  // same key. Checking the file again would therefore not expose it; only handing over a separate
  // copy does.
  const std::string forged = Package(200001);
  // Turns the noted path into one the test can read. A device path begins with a backslash and is
  // translated; an empty or host path is returned as it is.
  auto handed = [this] {
    std::string path = test::StandInInstalled();
    return path.empty() || path[0] != '\\' ? path : host(path);
  };
  std::string earlier;
  // The second round finds the copy of the first, which never ended in an installation, and has to
  // remove it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove(host("\\Windows\\installed.txt"));
    EXPECT_EQ(settings::SetUpgradeInfo({1, 1, 0, 0, 0, "1.80", "http://h/setup.cab", ""}), 0);
    std::string path = Downloaded(package);
    WriteHostFile(host(path + ".sig"), key.Sign(Statement("1.80", package)));
    ASSERT_EQ(RunInstall(), 0) << LogText();
    // Replaces package and signature right after RunInstall returns, while the installer may not
    // have read anything yet.
    WriteHostFile(host(path), forged);
    WriteHostFile(host(path + ".sig"), key.Sign(Statement("1.80", forged)));
    ASSERT_TRUE(test::WaitUntil([&] { return !test::StandInInstalled().empty(); }));
    EXPECT_NE(handed(), host(path));
    EXPECT_TRUE(ReadHostFile(handed()) == package) << "the installer was handed other bytes";
    // The path in the settings is the copy's, so the clean-up after the installation removes the
    // file that was really used.
    EXPECT_EQ(host(settings::GetInstalledCab()), handed());
    // The copy is the hand-over's own: the device's programs cannot change it, and a second
    // hand-over that did not end in an installation takes the first one's away.
    EXPECT_EQ(platform::OpenFile(settings::GetInstalledCab(), "r+b"), nullptr);
    if (!earlier.empty()) {
      EXPECT_FALSE(fs::exists(earlier));
    }
    // Kept as a host path, so the next round can check that the file has gone.
    earlier = handed();
  }
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(host(kTemp))) {
    copies += entry.path().filename().string().rfind(kHandOverPrefix, 0) == 0;
  }
  // Two hand-overs leave one copy, so failed attempts do not fill up Temp.
  EXPECT_EQ(copies, 1u);

  // Installed: the next start removes the copy too.
  std::string copy = settings::GetInstalledCab();
  // The value that reports a finished installation, on which DeleteUpdateFile does its work.
  EXPECT_EQ(settings::SetInstalledFlag(1), 0);
  DeleteUpdateFile();
  EXPECT_FALSE(fs::exists(host(copy)));
  EXPECT_TRUE(Logged(kLogInfo, "DeleteUpdateFile Installed cab file is deleted,path = " + copy + " ,bSuccessful = 1,"));
  EXPECT_FALSE(fs::exists(host(TempFile("setup.cab"))));
}

// The copy needs room beside the package: without it nothing is handed over, and the good
// package stays for the next try.
TEST_F(UpgradeTest, ACopyThatCannotBeMadeKeepsThePackage) {
  test::InstallStandInInstaller();
  SigningKey key;
  EXPECT_EQ(settings::SetUpgradeKey(key.PublicHex()), 0);
  const std::string package = Package(200000);
  EXPECT_EQ(settings::SetUpgradeInfo({1, 1, 0, 0, 0, "1.80", "http://h/setup.cab", ""}), 0);
  std::string path = Downloaded(package);
  WriteHostFile(host(path + ".sig"), key.Sign(Statement("1.80", package)));

  platform::RegKey storage;
  ASSERT_EQ(platform::RegKey::Create(platform::RootKey::kLocalMachine, platform::profile::kStorageKey, &storage), 0);
  // What the device's files take now, and room for the log but not for a second package.
  uint64_t used = 0;
  // Adds up the regular files below root(). The .platform folder is not descended into, so it does
  // not enter the sum.
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".platform") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      used += it->file_size();
    }
  }
  // Leaves 50000 bytes free: enough for log lines, too little for a copy of 200000 bytes.
  ASSERT_EQ(storage.SetString(platform::profile::kVolumeSize, std::to_string(used + 50000)), 0);

  EXPECT_EQ(RunInstall(), -1);
  EXPECT_TRUE(Logged(kLogError, "RunInstall upgrade package not handed over,copy not written,path = " + path)) << LogText();
  // This failure says nothing against the package, so unlike a refused signature it keeps the
  // file, the status and the version.
  EXPECT_TRUE(ReadHostFile(host(path)) == package);
  EXPECT_EQ(settings::GetStatus(), 1u);
  EXPECT_EQ(settings::GetVersion(), "1.80");
  EXPECT_EQ(settings::GetInstalledFlag(), -1);
  for (const auto& entry : fs::directory_iterator(host(kTemp))) {
    // The part of the copy that did fit must not stay in Temp either.
    EXPECT_NE(entry.path().filename().string().rfind(kHandOverPrefix, 0), 0u) << entry.path();
  }

  ASSERT_EQ(storage.DeleteValue(platform::profile::kVolumeSize), 0);
  // With room again the same package goes through, without another download.
  EXPECT_EQ(RunInstall(), 0) << LogText();
  EXPECT_TRUE(test::WaitUntil([&] { return !test::StandInInstalled().empty(); }));
}

// A result without a value means that one side is not made of dotted numbers, which callers have
// to tell apart from "older".
TEST_F(UpgradeTest, VersionsCompareByDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // Missing parts count as zero, so 1.7 equals 1.7.0, and 1.10 is above 1.9 because 10 is more
  // than 9. Empty parts, signs, letters and a part of ten digits give no order at all.
  const std::vector<Case> cases = {
      {"1.80", "1.70", 1},   {"1.10", "1.9", 1},  {"1.70", "1.70", 0},  {"1.7", "1.7.0", 0},
      {"1.50", "1.70", -1},  {"2", "1.99", 1},    {"1.80b", "1.70", {}}, {"", "1.70", {}},
      {"1..2", "1.70", {}},  {"1.2.", "1.70", {}}, {"1.-2", "1.70", {}}, {"1.1234567890", "1.70", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    std::optional<int> got = CompareVersions(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.order.has_value());
    if (got) {
      // Only the sign of the result is compared, so the function is free to return any positive or
      // negative number.
      EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, *c.order);
    }
  }
}

TEST_F(UpgradeTest, DownloadFetchesTheSignatureWhenAKeyIsSet) {
  test::InstallStandInInstaller();
  SigningKey key;
  EXPECT_EQ(settings::SetUpgradeKey(key.PublicHex()), 0);
  std::string package = Package(2000);
  Serve("2.0", "setup.cab", package);
  // Put up at the package's address with .sig added, which is where the client looks for it once a
  // key is set.
  nginx_->Put("pkg/setup.cab.sig", key.Sign(Statement("2.0", package)));
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
  EXPECT_EQ(ReadHostFile(host(TempFile("setup.cab.sig"))), key.Sign(Statement("2.0", package)));
  // Clearing the record takes the signature with the package.
  CleanUpgradeInfo();
  // A signature left behind would lie beside the next package of the same name.
  EXPECT_FALSE(fs::exists(host(TempFile("setup.cab.sig"))));
  EXPECT_FALSE(fs::exists(host(TempFile("setup.cab"))));
  // Fetched again, it is the one handed over.
  ASSERT_EQ(DownloadUpgradePack(identity_, ""), 0);
  // With a key set this succeeds only if the signature was fetched a second time as well.
  EXPECT_EQ(RunInstall(), 0) << LogText();
}

// Walks through the three states that a start can find: handed over but not installed, installed
// with the file present, and installed with the file gone.
TEST_F(UpgradeTest, InstalledUpgradeIsCleanedUpAtTheFirstRun) {
  // Not installed: nothing changes.
  std::string path = Downloaded("cab");
  EXPECT_EQ(settings::SetNeedUpdate(1), 0);
  EXPECT_EQ(settings::SetInstalledCab(path), 0);
  // The hand-over took place but no success was reported, so package and record have to stay for
  // another try.
  EXPECT_EQ(settings::SetInstalledFlag(0), 0);
  DeleteUpdateFile();
  EXPECT_TRUE(fs::exists(host(path)));
  EXPECT_EQ(settings::GetNeedUpdate(), 1u);

  // Installed, the package elsewhere than the record's: both go.
  std::string other = TempFile("other.cab");
  WriteHostFile(host(other), "cab");
  WriteHostFile(host(other + ".sig"), "signature");
  // The installed file now differs from savefile, which still names setup.cab, so two packages
  // have to be found and removed, along with the signature of the installed one.
  EXPECT_EQ(settings::SetInstalledCab(other), 0);
  EXPECT_EQ(settings::SetInstalledFlag(1), 0);
  DeleteUpdateFile();
  EXPECT_FALSE(fs::exists(host(other)));
  EXPECT_FALSE(fs::exists(host(other + ".sig")));
  EXPECT_FALSE(fs::exists(host(path)));
  EXPECT_TRUE(Logged(kLogInfo, "DeleteUpdateFile Installed cab file is deleted,path = " + other + " ,bSuccessful = 1,"));
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);
  EXPECT_EQ(settings::GetStatus(), 0u);
  // The flag goes back to 0 and the path to empty, so a later start does not clean up the same
  // installation again.
  EXPECT_EQ(settings::GetInstalledFlag(), 0);
  EXPECT_EQ(settings::GetInstalledCab(), "");

  // Installed with the package already gone: cleared all the same, with the warning.
  EXPECT_EQ(settings::SetNeedUpdate(1), 0);
  // The file was deleted by the step before, so the path leads nowhere. The record has to be
  // cleared even so, or the finished upgrade would stay pending.
  EXPECT_EQ(settings::SetInstalledCab(other), 0);
  EXPECT_EQ(settings::SetInstalledFlag(1), 0);
  DeleteUpdateFile();
  EXPECT_TRUE(Logged(kLogWarning, "DeleteUpdateFile Installed cab file doesn't exist ,path = " + other));
  EXPECT_EQ(settings::GetNeedUpdate(), 0u);
}

}  // namespace
}  // namespace orvi
