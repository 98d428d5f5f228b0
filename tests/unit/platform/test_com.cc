// Device libraries loaded into the process.
#include "platform/com.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "tests/support/devicetest.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The host's maths library stands for a device library: it loads anywhere and names its own
// symbols.
std::string MathsLibrary() {
  Dl_info info{};
  if (dladdr(dlsym(RTLD_DEFAULT, "cos"), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

class LibraryTest : public orvi::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    maths_ = MathsLibrary();
    ASSERT_FALSE(maths_.empty());
    outside_ = root() + "-outside";
    fs::create_directories(outside_);
    fs::copy_file(maths_, outside_ + "/m.dll");
    fs::create_directories(host("\\Windows"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    DeviceTest::TearDown();
  }
  std::string maths_, outside_;
};

TEST_F(LibraryTest, APlainDeviceFileLoadsAndALinkInItsPlaceDoesNot) {
  fs::copy_file(maths_, host("\\Windows\\m.dll"));
  std::unique_ptr<Library> library = Library::Load("\\Windows\\m.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library->Symbol("cos"), nullptr);
  EXPECT_EQ(library->path(), "\\Windows\\m.dll");

  // As a swap between a check and the load would leave the place: to a library outside the
  // device, through a linked folder, or to the library beside it.
  fs::create_symlink(outside_ + "/m.dll", host("\\Windows\\linked.dll"));
  fs::create_directory_symlink(outside_, host("\\Linked"));
  fs::create_symlink("m.dll", host("\\Windows\\near.dll"));
  struct Case {
    const char* path;
    uint32_t error;
  } cases[] = {
      {"\\Windows\\linked.dll", kErrorAccessDenied},
      {"\\Linked\\m.dll", kErrorAccessDenied},
      {"\\Windows\\near.dll", kErrorAccessDenied},
      {"\\Windows", kErrorAccessDenied},
      {"\\Windows\\missing.dll", kErrorFileNotFound},
      {"\\Windows\\..\\..\\m.dll", kErrorInvalidName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Library::Load(c.path), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// The loader knows a library by its descriptor's name: one let go and loaded again, or another
// library loaded after it, is the file it names now.
TEST_F(LibraryTest, EachLoadIsTheFileItNames) {
  fs::copy_file(maths_, host("\\Windows\\m.dll"));
  fs::copy_file(orvi::test::BuildPath("tests/fixtures/SmsFormHost.so"), host("\\Windows\\form.dll"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Library> form = Library::Load("\\Windows\\form.dll");
    ASSERT_NE(form, nullptr);
    EXPECT_NE(form->Symbol("DllRegisterServer"), nullptr);
    form.reset();
    std::unique_ptr<Library> maths = Library::Load("\\Windows\\m.dll");
    ASSERT_NE(maths, nullptr);
    EXPECT_EQ(maths->Symbol("DllRegisterServer"), nullptr);
    EXPECT_NE(maths->Symbol("cos"), nullptr);
  }
}

// A library whose unused function names a symbol nobody defines loads only when bound lazily, as
// the installer loads a package's setup library.
TEST_F(LibraryTest, ALazyLoadBindsAtTheFirstCall) {
  fs::copy_file(orvi::test::BuildPath("tests/fixtures/LazyLibrary.so"), host("\\Windows\\lazy.dll"));
  EXPECT_EQ(Library::Load("\\Windows\\lazy.dll"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  std::unique_ptr<Library> lazy = Library::Load("\\Windows\\lazy.dll", Library::Binding::kLazy);
  ASSERT_NE(lazy, nullptr) << dlerror();
  auto answer = reinterpret_cast<int (*)()>(lazy->Symbol("FixtureAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
}

// What a loaded library runs is the file it was loaded from, whatever happens to the device file
// after: renamed, replaced (an upgrade's new setup library) or deleted (a removal's).
TEST_F(LibraryTest, ALoadedLibraryOutlivesItsDeviceFile) {
  fs::copy_file(orvi::test::BuildPath("tests/fixtures/SmsFormHost.so"), host("\\Windows\\form.dll"));
  std::unique_ptr<Library> form = Library::Load("\\Windows\\form.dll", Library::Binding::kLazy);
  ASSERT_NE(form, nullptr);
  auto where = reinterpret_cast<void (*)(char*, size_t)>(form->Symbol("FixtureModuleFileName"));
  ASSERT_NE(where, nullptr);
  ASSERT_TRUE(MoveFile("\\Windows\\form.dll", "\\Windows\\old.dll"));
  fs::copy_file(maths_, host("\\Windows\\form.dll"));
  ASSERT_TRUE(DeleteFile("\\Windows\\old.dll"));
  char name[4096];
  where(name, sizeof name);
  EXPECT_NE(form->Symbol("DllRegisterServer"), nullptr);
  // The file now at the path is another library, loaded as itself.
  std::unique_ptr<Library> maths = Library::Load("\\Windows\\form.dll");
  ASSERT_NE(maths, nullptr);
  EXPECT_EQ(maths->Symbol("DllRegisterServer"), nullptr);
  EXPECT_NE(maths->Symbol("cos"), nullptr);
}

// A library finds itself by its device path, also once an upgrade has put another file in its place.
TEST_F(LibraryTest, ALoadedLibraryKnowsItsDevicePath) {
  fs::copy_file(orvi::test::BuildPath("tests/fixtures/SmsFormHost.so"), host("\\Windows\\form.dll"));
  std::unique_ptr<Library> form = Library::Load("\\Windows\\form.dll");
  ASSERT_NE(form, nullptr);
  auto where = reinterpret_cast<void (*)(char*, size_t)>(form->Symbol("FixtureModuleFileName"));
  ASSERT_NE(where, nullptr);
  char name[4096];
  where(name, sizeof name);
  EXPECT_STREQ(name, "\\Windows\\form.dll");
  fs::copy_file(maths_, host("\\Windows\\form.dll.new"));
  ASSERT_TRUE(ReplaceFile("\\Windows\\form.dll.new", "\\Windows\\form.dll"));
  where(name, sizeof name);
  EXPECT_STREQ(name, "\\Windows\\form.dll");
}

}  // namespace
}  // namespace platform
