// The form provider library's registration rows, its class factory through the component port
// (the real SmsFormHost.so, loaded from where the rows point), and when it may be unloaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "formprovider/formprovider.h"
#include "platform/com.h"
#include "platform/inboxform.h"
#include "platform/registry.h"
#include "tests/support/devicetest.h"

namespace orvi::formprovider {
namespace {

using namespace platform;

// One expected registry value. Type and raw bytes are both compared, so a number stored as text
// would not pass.
struct Row {
  RootKey root;
  std::string key, name;
  RegType type;
  std::vector<uint8_t> data;
};

// The bytes of the text alone, with no terminator, which is the form QueryValue hands back for a
// string value.
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
// Lays out each number as four bytes, lowest first, whatever the byte order of the host: 101
// becomes 0x65, 0, 0, 0.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

const std::string kServerKey = "CLSID\\" + GuidToString(CLSID_SmsFormProvider) + "\\InProcServer32";
// The tests below pick rows by position: kRows[2] names the class list shared with other message
// classes and kRows[3] the key of this message type. Insert new rows after these, or adjust the
// indices.
const std::vector<Row> kRows = {
    {RootKey::kClassesRoot, kServerKey, "", RegType::kSz, Text("\\Windows\\SmsFormHost.dll")},
    {RootKey::kClassesRoot, kServerKey, "ThreadingModel", RegType::kSz, Text("Free")},
    {RootKey::kLocalMachine, "Software\\Microsoft\\Inbox\\Svc\\SMS\\MsgClasses", "IPM.SMSText.ORVI", RegType::kDword,
     Words({1})},
    {RootKey::kCurrentUser, "Software\\Microsoft\\Inbox\\MsgTypes\\IPM\\SMStext\\ORVI", "DLL", RegType::kSz,
     Text("\\Windows\\SmsFormHost.dll")},
    {RootKey::kCurrentUser, "Software\\Microsoft\\Inbox\\MsgTypes\\IPM\\SMStext\\ORVI", "GlyphInfo",
     RegType::kBinary, Words({32, 101, 101, 1, 0, 0, 0, 0})},
};

// A missing key gives an empty list, the same as a key without values.
std::vector<RegValue> ValuesOf(RootKey root, const std::string& key) {
  RegKey k;
  std::vector<RegValue> values;
  if (RegKey::Open(root, key, &k) == 0) {
    EXPECT_EQ(k.EnumValues(&values), 0);
  }
  return values;
}

class RegistrationTest : public test::DeviceTest {};

TEST_F(RegistrationTest, RegisteringTwiceWritesTheSameRowsAndUnregisteringRemovesOnlyThem) {
  RegKey other;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, "Software\\Microsoft\\Inbox\\Svc\\SMS\\MsgClasses", &other), 0);
  // A value of another message class in the same key: unregistering must remove its own value
  // there and not the whole key.
  ASSERT_EQ(other.SetDword("IPM.SMSText.Other", 1), 0);
  // The second round finds all rows in place and must neither fail nor change them.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(RegisterServer(), kS_OK);
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.key + " " + row.name);
      RegKey key;
      RegValue value;
      ASSERT_EQ(RegKey::Open(row.root, row.key, &key), 0);
      ASSERT_EQ(key.QueryValue(row.name, &value), 0);
      EXPECT_EQ(value.type, row.type);
      EXPECT_EQ(value.data, row.data);
    }
    // The count shows that nothing beyond the expected rows was written into these two keys.
    EXPECT_EQ(ValuesOf(RootKey::kClassesRoot, kServerKey).size(), 2u);
    EXPECT_EQ(ValuesOf(RootKey::kCurrentUser, kRows[3].key).size(), 2u);
  }
  // The messaging application finds the library by these rows.
  EXPECT_EQ(FormProviderLibraryOf("IPM.SMSText.ORVI"), "\\Windows\\SmsFormHost.dll");
  EXPECT_EQ(InProcServerOf(CLSID_SmsFormProvider), "\\Windows\\SmsFormHost.dll");

  ASSERT_EQ(UnregisterServer(), kS_OK);
  for (const Row& row : kRows) {
    RegKey key;
    RegValue value;
    // A row is gone if its value is missing or if the whole key is; either way of removing it is
    // accepted.
    EXPECT_TRUE(RegKey::Open(row.root, row.key, &key) != 0 || key.QueryValue(row.name, &value) != 0)
        << row.key << " " << row.name;
  }
  EXPECT_EQ(ValuesOf(RootKey::kLocalMachine, kRows[2].key).size(), 1u);  // the other class stays
  EXPECT_EQ(FormProviderLibraryOf("IPM.SMSText.ORVI"), "");
}

TEST_F(RegistrationTest, RegisteringIntoAnUnreadableRegistryFails) {
  // In a child, so this process's registry connection never sees the damaged file.
  const std::string db = root() + "/.platform/registry.db";
  // The child's exit code carries the verdict: 0 when registration failed as expected, 1 when it
  // succeeded, 9 when stderr could not be redirected. The checks stay in the parent, which sees
  // nothing of an assertion failing in the child.
  test::ChildProcess child([&] {
    if (!freopen((root() + "/stderr.txt").c_str(), "w", stderr)) return 9;
    test::WriteHostFile(db, std::string(8192, 'x'));
    return RegisterServer() == kS_OK ? 1 : 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

// The library itself, registered and loaded through the component port from \Windows.
class LoadedLibraryTest : public test::DeviceTest {
 protected:
  // The library is copied to the very path that the registry rows name, because the component port
  // loads whatever those rows point at. Both must be in place before a test asks for an object.
  void SetUp() override {
    DeviceTest::SetUp();
    mkdir(host("\\Windows").c_str(), 0755);
    ASSERT_EQ(test::RunCommand({"cp", test::BuildPath("lib/SmsFormHost.so"), host("\\Windows\\SmsFormHost.dll")}),
              0);
    ASSERT_EQ(RegisterServer(), kS_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), kS_OK);
  }
  // Unused libraries are freed while the thread is still initialised. The test's own handle
  // follows, and the device directory that holds the file goes last.
  void TearDown() override {
    CoFreeUnusedLibraries();
    CoUninitialize();
    library_.reset();
    DeviceTest::TearDown();
  }
  // Asks the library loaded from \Windows through its own entry point: kS_OK means it may be
  // unloaded, kS_FALSE that something still holds it. The handle is loaded on the first call and
  // kept in library_ until TearDown.
  HRESULT CanUnloadNow() {
    if (!library_) library_ = Library::Load("\\Windows\\SmsFormHost.dll");
    return reinterpret_cast<HRESULT (*)()>(library_->Symbol("DllCanUnloadNow"))();
  }
  std::unique_ptr<Library> library_;
};

TEST_F(LoadedLibraryTest, FactoryAnswersOnlyForTheProviderClassAndNeverSucceedsEmptyHanded) {
  library_ = Library::Load("\\Windows\\SmsFormHost.dll");
  ASSERT_TRUE(library_);
  using GetClassObjectFn = HRESULT (*)(const CLSID*, const IID*, void**);
  // The entry points are called directly, without the component port, so the exact result for each
  // bad argument can be seen.
  auto get = reinterpret_cast<GetClassObjectFn>(library_->Symbol("DllGetClassObject"));
  auto canUnload = reinterpret_cast<HRESULT (*)()>(library_->Symbol("DllCanUnloadNow"));
  ASSERT_TRUE(get && canUnload);
  // A well-formed class id that belongs to nothing here; IID_IUnknown in the table serves the same
  // purpose.
  const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct {
    const CLSID* clsid;
    const IID* iid;
    bool out;
    HRESULT result;
  } cases[] = {
      {&CLSID_SmsFormProvider, &IID_IClassFactory, true, kS_OK},
      {&CLSID_SmsFormProvider, &IID_IUnknown, true, kS_OK},
      {&CLSID_SmsFormProvider, &IID_IFormProviderEx, true, kE_NOINTERFACE},
      {&other, &IID_IClassFactory, true, kCLASS_E_CLASSNOTAVAILABLE},
      {&IID_IUnknown, &IID_IClassFactory, true, kCLASS_E_CLASSNOTAVAILABLE},
      {&CLSID_SmsFormProvider, &IID_IClassFactory, false, kE_POINTER},
      {nullptr, &IID_IClassFactory, true, kE_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.result);
    // Not null at the start, so a refusal that leaves the output untouched fails the check for
    // null below.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(get(c.clsid, c.iid, c.out ? &object : nullptr), c.result);
    if (!c.out) continue;
    if (c.result == kS_OK) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(canUnload(), kS_FALSE);  // a live factory keeps the library
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
    // Holds after refusals as well as after the release: a failed request must not leave a lock
    // behind.
    EXPECT_EQ(canUnload(), kS_OK);
  }
}

TEST_F(LoadedLibraryTest, ProviderAndServerLocksKeepTheLibraryLoaded) {
  ComPtr<IFormProviderEx> provider;
  ASSERT_EQ(CoCreateInstance(CLSID_SmsFormProvider, nullptr, IID_IFormProviderEx, provider.put_void()), kS_OK);
  ASSERT_TRUE(provider);
  EXPECT_EQ(CanUnloadNow(), kS_FALSE);
  // A result of 2 shows that the ComPtr holds the only reference. The Release that follows
  // restores this, so the reset really frees the provider.
  EXPECT_EQ(provider->AddRef(), 2u);
  EXPECT_EQ(provider->Release(), 1u);
  provider.reset();
  EXPECT_EQ(CanUnloadNow(), kS_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_SmsFormProvider, IID_IClassFactory, factory.put_void()), kS_OK);
  void* object = reinterpret_cast<void*>(1);
  // Any outer object that is not null asks for aggregation, which is refused; the factory itself
  // merely serves as one.
  EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, &object), kCLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->LockServer(true), kS_OK);
  // With the factory gone, only the server lock is left to keep the library loaded.
  factory.reset();
  EXPECT_EQ(CanUnloadNow(), kS_FALSE);
  ASSERT_EQ(CoGetClassObject(CLSID_SmsFormProvider, IID_IClassFactory, factory.put_void()), kS_OK);
  // The lock is taken back through a second factory, which works because the count belongs to the
  // library and not to the factory that raised it.
  factory->LockServer(false);
  factory.reset();
  EXPECT_EQ(CanUnloadNow(), kS_OK);
}

TEST_F(LoadedLibraryTest, UnregisteredClassOrUninitialisedThreadGetsNoObject) {
  // Undoes the initialisation from SetUp. The CoInitializeEx further down replaces it, so that the
  // CoUninitialize in TearDown has its partner again.
  CoUninitialize();
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoGetClassObject(CLSID_SmsFormProvider, IID_IClassFactory, &object), kCO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), kS_OK);
  // The refused call does not count as an initialisation and needs no CoUninitialize of its own.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), kRPC_E_CHANGED_MODE);
  ASSERT_EQ(UnregisterServer(), kS_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_SmsFormProvider, nullptr, IID_IUnknown, &object), kREGDB_E_CLASSNOTREG);
  ASSERT_EQ(RegisterServer(), kS_OK);
  // The rows are back but the file is not: the lookup now gets past the registry and fails at
  // loading, which gives a different error from an unregistered class.
  ASSERT_EQ(unlink(host("\\Windows\\SmsFormHost.dll").c_str()), 0);
  EXPECT_EQ(CoCreateInstance(CLSID_SmsFormProvider, nullptr, IID_IUnknown, &object), kCO_E_DLLNOTFOUND);
  EXPECT_EQ(object, nullptr);
}

}  // namespace
}  // namespace orvi::formprovider
