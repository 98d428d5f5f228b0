// The form provider: creation and its refusals, the status glyph, opening a notification (the
// cached newspaper, the reader started or told, the trace), and the store sink that removes the
// newspaper of a deleted notification, also when another process deletes it.
#include "formprovider/formprovider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/newsindex.h"
#include "common/settings.h"
#include "platform/devfs.h"
#include "platform/inboxform.h"
#include "tests/support/devicelog.h"
#include "tests/support/smsinbox.h"

namespace orvi::formprovider {
namespace {

using namespace platform;
using namespace std::chrono_literals;

constexpr char kInstall[] = "\\Program Files\\OrviNews";

// Gives each test an inbox on its own device, an install directory and a stub reader that records
// its arguments in a file. The provider is made on first use, so a test can prepare the registry
// or call CreateFormProvider itself beforehand.
class FormProviderTest : public test::TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    inbox_ = std::make_unique<test::SmsInbox>();  // on this test's device
    ASSERT_EQ(settings::SetInstallDir(kInstall), 0);
    // The directories are made from the top down, the parent before the install directory in it.
    ASSERT_TRUE(CreateDirectory("\\Program Files"));
    ASSERT_TRUE(CreateDirectory(kInstall));
    StubReader(std::string(kInstall) + "\\OrviNews.exe");
  }
  // Reverse order of creation: the provider's sink is connected to the message store, so the
  // provider goes before the inbox, and the device goes last.
  void TearDown() override {
    provider_.reset();
    inbox_.reset();
    TraceLogTest::TearDown();
  }
  // Puts a shell script at the device path. It writes its arguments joined by spaces and without a
  // line end, so the file holds exactly the command line; the execute bit is what lets it be
  // started as a program.
  void StubReader(const std::string& devicePath) {
    // Appends: a start that should not have been made shows beside a later one.
    test::WriteHostFile(host(devicePath), "#!/bin/sh\nprintf '%s' \"$*\" >> '" + started() + "'\n");
    chmod(host(devicePath).c_str(), 0755);
  }
  std::string started() const { return host("\\started.txt"); }
  // Waits in two steps because the shell creates the file when it opens the redirection and writes
  // the text only afterwards; reading at once could find it empty. Neither wait is asserted: a
  // reader that never ran shows in the caller's comparison.
  std::string StartedWith() {
    test::WaitUntil([&] { return access(started().c_str(), F_OK) == 0; }, 2000ms);
    test::WaitUntil([&] { return !test::ReadHostFile(started()).empty(); }, 200ms);
    return test::ReadHostFile(started());
  }
  // The pointer is borrowed: provider_ keeps the reference, so callers must not release what they
  // get.
  IFormProviderEx* Provider() {
    if (!provider_) {
      EXPECT_EQ(CreateFormProvider(u"IPM.SMSText.ORVI", provider_.put()), kS_OK);
    }
    return provider_.get();
  }
  // Opens a stored message the way the messaging application would, by wrapping it in an object
  // and asking for a read form. MessageObject takes the message over, and the Release further down
  // gives back the test's reference to the wrapper.
  HRESULT Open(const mapi::EntryId& id) {
    std::unique_ptr<mapi::MapiMessage> message;
    EXPECT_EQ(inbox_->store().OpenMessage(id, 0, &message), mapi::S_OK);
    IMessage* object = MessageObject(std::move(message));
    // An address that is not null and must not be used: only a provider that really clears the
    // output makes the check after the call pass.
    IUnknown* form = reinterpret_cast<IUnknown*>(1);
    HRESULT hr = Provider()->CreateReadForm(nullptr, object, 0, &form);
    EXPECT_EQ(form, nullptr);  // no form of its own
    object->Release();
    return hr;
  }
  std::unique_ptr<test::SmsInbox> inbox_;
  ComPtr<IFormProviderEx> provider_;
};

TEST_F(FormProviderTest, NullArgumentsAreRefusedBeforeAnySinkAndAnyClassGetsAProvider) {
  IFormProviderEx* provider = reinterpret_cast<IFormProviderEx*>(1);
  EXPECT_EQ(CreateFormProvider(nullptr, &provider), kE_INVALIDARG);
  EXPECT_EQ(CreateFormProvider(u"IPM.SMSText.ORVI", nullptr), kE_INVALIDARG);
  // No sink line in the trace proves that the arguments were refused before anything was connected
  // to the store.
  EXPECT_EQ(CountTrace("SetSinkConnection begin."), 0);

  ASSERT_EQ(CreateFormProvider(u"IPM.Note", provider_.put()), kS_OK);
  ASSERT_TRUE(provider_);
  EXPECT_EQ(TraceMessages(),
            (std::vector<std::string>{"CFormProvider::Init OK,", "SetSinkConnection begin.", "Search sms inbox.",
                                      "Advise set connection.", "SetSinkConnection success.",
                                      "FormFactoryEx Create OK,"}));
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(provider_->QueryInterface(IID_IClassFactory, &object), kE_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // A successful query adds a reference to the same object. The Release below gives it back and
  // leaves 1, the one provider_ holds.
  ASSERT_EQ(provider_->QueryInterface(IID_IUnknown, &object), kS_OK);
  EXPECT_EQ(object, provider_.get());
  EXPECT_EQ(provider_->Release(), 1u);
}

TEST_F(FormProviderTest, GlyphIsTheOpenedEnvelopeForReadMessagesOnly) {
  struct {
    uint32_t flags;
    int32_t index;
  } cases[] = {{0, 1}, {mapi::MSGFLAG_READ, 0}, {0x3, 0}, {0x2, 1}};
  // 0x3 has the read bit together with another one and gives 0, while 0x2 has only the other and
  // gives 1. The flag therefore has to be masked out, not compared with the whole word.
  for (const auto& c : cases) {
    // Starts at -1, which is neither glyph, so an index that was not written is noticed.
    int32_t index = -1;
    EXPECT_EQ(Provider()->GetMsgStatusIconIndex(u"IPM.SMSText.ORVI", 0, 0, c.flags, 0, 0, 0, &index), kS_OK);
    EXPECT_EQ(index, c.index) << c.flags;
  }
  EXPECT_EQ(Provider()->GetMsgStatusIconIndex(u"IPM.SMSText.ORVI", 0, 0, 0, 0, 0, 0, nullptr), kE_FAIL);
  EXPECT_EQ(Provider()->CreateComposeForm(nullptr, nullptr, 0, nullptr), kS_OK);
}

// The body is a number, an equals sign and the address. Leading blanks are skipped, a sign is
// kept, and only the first equals sign splits: "  -12=x=y" gives -12 and "x=y". With no digit in
// the part that is read the id is 0, and the reader is started all the same.
TEST_F(FormProviderTest, OpeningRecordsTheNewspaperAndStartsTheReaderWithItsId) {
  const std::string longUrl(3000, 'u');
  struct {
    std::string body;
    std::string commandLine;
    std::string url;
  } cases[] = {
      {"1234=http://n/1234", "1234", "http://n/1234"},
      {"  -12=x=y", "-12", "x=y"},
      {std::string(2047, ' ') + "7", "7", ""},      // the 2048th character still counts
      {std::string(2048, ' ') + "7", "0", ""},      // the 2049th does not
      {"5=" + longUrl, "5", std::string(1023, 'u')},  // read to 2048, kept to 1023
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    // The stub appends, so without this the second case would read "1234-12" instead of "-12".
    std::remove(started().c_str());
    ASSERT_EQ(Open(inbox_->Add("IPM.SMSText.ORVI", c.body)), kS_OK);
    EXPECT_EQ(StartedWith(), c.commandLine);
    std::optional<settings::CachedNews> cached = settings::GetCachedNews();
    ASSERT_TRUE(cached);
    EXPECT_EQ(std::to_string(cached->id), c.commandLine);
    EXPECT_EQ(cached->url, c.url);
  }
  EXPECT_EQ(CountTrace("OpenNewsViewer CreateProcess,ID:1234.result:1,Url:http://n/1234"), 1);
}

// The result in the trace line is 1 for a reader that was started and 0 for one that was not.
// Opening answers kS_OK in both cases, so the trace is the only place where the failure shows.
TEST_F(FormProviderTest, WithoutInstallDirTheReaderIsLookedForAtTheRootAndAFailedStartIsLogged) {
  RegKey key;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, settings::kProductKey, &key), 0);
  // Takes back what SetUp stored; the reader in the install directory is still there but must no
  // longer be found.
  ASSERT_EQ(key.DeleteValue("InstallDir"), 0);
  ASSERT_EQ(Open(inbox_->Add("IPM.SMSText.ORVI", "8=http://n/8")), kS_OK);
  EXPECT_EQ(CountTrace("OpenNewsViewer CreateProcess,ID:8.result:0,Url:http://n/8"), 1);
  StubReader("\\OrviNews.exe");
  ASSERT_EQ(Open(inbox_->Add("IPM.SMSText.ORVI", "9=http://n/9")), kS_OK);
  EXPECT_EQ(StartedWith(), "9");
  EXPECT_EQ(CountTrace("OpenNewsViewer CreateProcess,ID:9.result:1,Url:http://n/9"), 1);
}

TEST_F(FormProviderTest, MessageWithoutBodyChangesNothingAndStillAnswersOk) {
  // Built by hand because the inbox helper takes a body for each message it adds.
  std::unique_ptr<mapi::MapiMessage> bare;
  ASSERT_EQ(inbox_->inbox().CreateMessage(&bare), mapi::S_OK);
  ASSERT_EQ(bare->SetProps({mapi::PropValue::Text(mapi::PR_MESSAGE_CLASS, "IPM.SMSText.ORVI")}), mapi::S_OK);
  ASSERT_EQ(bare->SaveChanges(), mapi::S_OK);
  std::vector<mapi::PropValue> id;
  ASSERT_EQ(bare->GetProps({mapi::PR_ENTRYID}, 0, &id), mapi::S_OK);
  ASSERT_EQ(Open(id[0].binary), kS_OK);
  EXPECT_FALSE(settings::GetCachedNews());
  for (const std::string& line : TraceMessages()) EXPECT_EQ(line.find("OpenNewsViewer"), std::string::npos) << line;
  // A reader started for it would have been started before the one for the next message, and
  // written its command line first.
  ASSERT_EQ(Open(inbox_->Add("IPM.SMSText.ORVI", "6=http://n/6")), kS_OK);
  EXPECT_EQ(StartedWith(), "6");
}

// ---- The store sink ------------------------------------------------------------------------------

class StoreSinkTest : public FormProviderTest {
 protected:
  // Starts with newspapers 3 and 4 in cache and index. The Deleted folder is opened for
  // modification because the tests move messages into it.
  void SetUp() override {
    FormProviderTest::SetUp();
    ASSERT_TRUE(CreateDirectory(std::string(kInstall) + "\\Cache"));
    for (int id : {3, 4}) AddIndexed(id);
    ASSERT_EQ(inbox_->store().FolderEntryId("Deleted", &deletedId_), mapi::S_OK);
    ASSERT_EQ(inbox_->store().OpenFolder(deletedId_, mapi::MAPI_MODIFY, &deleted_), mapi::S_OK);
  }
  // A newspaper in the cache and the index.
  void AddIndexed(int id) {
    std::string dir = std::string(kInstall) + "\\Cache\\" + std::to_string(id);
    ASSERT_TRUE(CreateDirectory(dir));
    test::WriteHostFile(host(dir + "\\index.htm"), "<html/>");
    NewsItem item;
    item.termId = id;
    ASSERT_EQ(AddNewspaper(id, item, dir + "\\index.htm", ""), 0);
  }
  // An index that cannot be read gives an empty list, so it differs from the lists the tests wait
  // for.
  std::vector<int32_t> Indexed() {
    std::vector<IndexedNewspaper> items;
    std::vector<int32_t> ids;
    if (ReadNewsIndex(&items) == 0)
      for (const IndexedNewspaper& n : items) ids.push_back(n.localId);
    return ids;
  }
  // A deletion is a move into the Deleted folder. The assertion ends only this helper; the test
  // itself runs on after a failure.
  void Delete(const mapi::EntryId& id) { ASSERT_EQ(inbox_->inbox().MoveMessages({id}, *deleted_), mapi::S_OK); }
  bool CacheExists(int id) {
    return GetFileAttributes(std::string(kInstall) + "\\Cache\\" + std::to_string(id)) != kInvalidAttributes;
  }
  mapi::EntryId deletedId_;
  std::unique_ptr<mapi::MapiFolder> deleted_;
};

TEST_F(StoreSinkTest, DeletedNotificationTakesItsNewspaperAlongAndNothingElseDoes) {
  // Made before the messages, so the sink is connected before the first deletion.
  Provider();
  // Its text names newspaper 3, which exists: a sink that looked at the body without checking the
  // class would remove it.
  mapi::EntryId normal = inbox_->Add("IPM.SMSText", "3=not ours");
  mapi::EntryId unknown = inbox_->Add("IPM.SMSText.ORVI", "99=gone already");
  mapi::EntryId longer = inbox_->Add("IPM.SMSText.ORVIX", "4=a longer class with our prefix");
  AddIndexed(5);
  mapi::EntryId barrier = inbox_->Add("IPM.SMSText.ORVI", "5=http://n/5");
  Delete(normal);
  Delete(unknown);
  // The sink hears deletions in the order they were made: once the last has taken its newspaper,
  // the two before it have been heard.
  Delete(barrier);
  EXPECT_TRUE(test::WaitUntil([&] { return Indexed() == std::vector<int32_t>{3, 4}; })) << Indexed().size();
  EXPECT_TRUE(CacheExists(3));

  // The class is matched by its beginning, so IPM.SMSText.ORVIX counts as ours too and newspaper 4
  // goes.
  Delete(longer);
  EXPECT_TRUE(test::WaitUntil([&] { return Indexed() == std::vector<int32_t>{3}; })) << Indexed().size();
  EXPECT_FALSE(CacheExists(4));
  EXPECT_TRUE(CacheExists(3));
}

TEST_F(StoreSinkTest, DeletionByAnotherProcessReachesTheSinkUntilTheProviderIsReleased) {
  // Taken before the provider exists, so that the count can be seen to return to it once provider
  // and sink are gone.
  const int32_t locksBefore = ModuleLocks();
  Provider();
  mapi::EntryId three = inbox_->Add("IPM.SMSText.ORVI", "3=http://n/3");
  mapi::EntryId four = inbox_->Add("IPM.SMSText.ORVI", "4=http://n/4");
  ASSERT_EQ(RunOnDevice("orvi-inbox", {"delete", mapi::EntryIdToHex(three)}), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return Indexed() == std::vector<int32_t>{4}; }));
  EXPECT_FALSE(CacheExists(3));

  provider_.reset();  // the last release disconnects the sink
  // Disconnected, the store lets the sink go, and with it the last of the library's objects:
  // nothing is left to hear a deletion.
  EXPECT_TRUE(test::WaitUntil([&] { return ModuleLocks() == locksBefore; })) << ModuleLocks();
  ASSERT_EQ(RunOnDevice("orvi-inbox", {"delete", mapi::EntryIdToHex(four)}), 0);
  EXPECT_EQ(Indexed(), (std::vector<int32_t>{4}));
  EXPECT_TRUE(CacheExists(4));
}

}  // namespace
}  // namespace orvi::formprovider
