// The CAB installer on a temporary device: packages made here with gcab (and, where gcab would
// clean a hostile name, byte by byte in Python), installed, upgraded and removed through the real
// orvi-install, which calls the real installer hooks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/settings.h"
#include "formprovider/formprovider.h"
#include "platform/devfs.h"
#include "platform/inboxform.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "setuphooks/setuphooks.h"
#include "tests/support/devicetest.h"
#include "tests/support/smsinbox.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kInstallDir[] = "\\Program Files\\OrviNews";
// The name is used in more than the manifest: the installer's record is the key
// Software\Apps\OrviNews, and its kept copy of the hooks is \Windows\AppMgr\OrviNews.dll.
constexpr char kApp[] = "OrviNews";
constexpr char kMsgClassesKey[] = "Software\\Microsoft\\Inbox\\Svc\\SMS\\MsgClasses";

using test::BuildPath;

struct PackageFile {
  std::string folder;  // device folder
  std::string name;    // name there, and in the cabinet
  std::string hostFile;
};

// Replaces character by character, so the '&' of an entity it has just written is not escaped
// again: a&"b becomes a&amp;&quot;b. Other characters, line breaks included, pass through, which
// the hostile cases below rely on.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '"' ? "&quot;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

// What a manifest names besides its files.
struct ManifestParts {
  std::string app = kApp;
  std::string version;   // no Version parm when empty
  bool registry = true;  // the service's and the settings' values
};

// A manifest in the phone's format; `extraSources` are Extract sources named beside the files.
std::string ManifestXml(const std::string& installDir, const std::vector<PackageFile>& files,
                        const std::vector<std::pair<std::string, std::string>>& extraSources = {},
                        const ManifestParts& parts = {}) {
  // parts.app and parts.version go in without Escape, so a caller must not put markup characters
  // in them.
  std::string xml = "<wap-provisioningdoc>\n<characteristic type=\"Install\">"
                    "<parm name=\"AppName\" value=\"" + parts.app + "\"/>" +
                    (parts.version.empty() ? "" : "<parm name=\"Version\" value=\"" + parts.version + "\"/>") +
                    "<parm name=\"InstallDir\" value=\"" + Escape(installDir) + "\"/></characteristic>\n"
                    "<characteristic type=\"FileOperation\">\n";
  // Three levels name the device folder, the file's name there and the Extract source in the
  // cabinet. The last two are separate, so a file can be installed under a name that differs from
  // its name in the package.
  auto entry = [&](const std::string& folder, const std::string& name, const std::string& source) {
    xml += "<characteristic type=\"" + Escape(folder) + "\"><characteristic type=\"" + Escape(name) +
           "\"><characteristic type=\"Extract\"><parm name=\"Source\" value=\"" + Escape(source) +
           "\"/></characteristic></characteristic></characteristic>\n";
  };
  for (const PackageFile& f : files) entry(f.folder, f.name, f.name);
  // These entries are written to the manifest and nothing is packed for them. That is how a test
  // names a file the cabinet lacks, or installs one cabinet file in two places.
  for (const auto& [name, source] : extraSources) entry(installDir, name, source);
  xml += "</characteristic>\n";
  // A second package has to leave this part out, or it would claim registry values the first one
  // owns and be refused.
  if (parts.registry)
    xml += "<characteristic type=\"Registry\">"
           "<characteristic type=\"HKLM\\Services\\OrviNews\">"
           "<parm name=\"Dll\" value=\"\\Windows\\Orvi_BgService.dll\" datatype=\"string\"/>"
           "<parm name=\"Prefix\" value=\"ORV\" datatype=\"string\"/></characteristic>"
           "<characteristic type=\"HKCU\\Software\\Orvi\\OrviNews\">"
           "<parm name=\"InstallDir\" value=\"" + Escape(installDir) + "\" datatype=\"string\"/></characteristic>"
           "</characteristic>\n";
  xml += "<characteristic type=\"SetupDLL\"><parm name=\"FileName\" value=\"SetupHooks.dll\"/>"
         "</characteristic>\n</wap-provisioningdoc>\n";
  return xml;
}

// Fixture for the whole path of a package: ManifestXml writes the manifest, Package stages it with
// the hooks and files and runs gcab, and Installer starts orvi-install on the result. The tests
// then compare the device's files, registry, settings and log with what they held before.
class InstallerTest : public test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // A sibling of the device root, so that staged files and cabinets do not show up in
    // DeviceFiles. TearDown therefore has to remove it separately.
    work_ = root() + "-work";
    fs::create_directories(work_);
    readme_ = Work("Readme.txt", "the package's own file\n");
  }
  void TearDown() override {
    fs::remove_all(work_);
    DeviceTest::TearDown();
  }

  // Returns the host path, so a call can stand directly in a PackageFile initializer.
  std::string Work(const std::string& name, const std::string& content) {
    test::WriteHostFile(work_ + "/" + name, content);
    return work_ + "/" + name;
  }

  // The files of the usual package: a file in the install folder and the form provider there.
  std::vector<PackageFile> Files(const std::string& installDir = kInstallDir) const {
    return {{installDir, "Readme.txt", readme_},
            {installDir, "SmsFormHost.dll", BuildPath("tests/fixtures/SmsFormHost.so")}};
  }

  // gcab's cabinet of the manifest, the files and the hooks (`setup`, a file of the build).
  std::string Package(const std::string& manifest, const std::vector<PackageFile>& files,
                      const std::string& name = "OrviNews.cab", const std::string& setup = "lib/SetupHooks.so") {
    std::string dir = work_ + "/stage-" + name;
    // The folder depends on the cabinet's name alone, and some tests build the same name several
    // times. Leftovers would stay in the stage, and copy_file refuses to overwrite an existing
    // SetupHooks.dll.
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::WriteHostFile(dir + "/_setup.xml", manifest);
    fs::copy_file(BuildPath(setup), dir + "/SetupHooks.dll");
    // -c creates the archive, -z compresses it and -n stores the names without their host folders.
    // The manifest comes first, then the hooks under the name the manifest's SetupDLL entry gives.
    std::vector<std::string> argv{"gcab", "-c", "-z", "-n", work_ + "/" + name, dir + "/_setup.xml",
                                  dir + "/SetupHooks.dll"};
    for (const PackageFile& f : files) {
      // A name that is already staged is not copied again, since copy_file would throw.
      if (!fs::exists(dir + "/" + f.name)) fs::copy_file(f.hostFile, dir + "/" + f.name);
      argv.push_back(dir + "/" + f.name);
    }
    std::string out;
    // Expected and not asserted: a gtest ASSERT returns without a value, which a function
    // returning a string cannot do.
    EXPECT_EQ(test::RunCommand(argv, &out), 0) << out;
    return work_ + "/" + name;
  }
  std::string UsualPackage() { return Package(ManifestXml(kInstallDir, Files()), Files()); }

  // Runs orvi-install on the current device root and gives back its status. The crash and kill
  // tests below read -1 as the installer having died from a signal. The output is replaced, not
  // appended, so one string can serve many calls.
  int Installer(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::vector<std::string> argv{test::BuildBinary("orvi-install"), "--root", platform::DeviceRoot()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    int rc = test::RunCommand(argv, &text);
    if (out) *out = text;
    return rc;
  }
  // The assertion ends this helper alone. The calling test is marked as failed but carries on with
  // its next statement.
  void InstallOk(const std::string& cab) const {
    std::string out;
    ASSERT_EQ(Installer({"--yes", cab}, &out), 0) << out;
  }
  void RemoveOk() const {
    std::string out;
    ASSERT_EQ(Installer({"--uninstall", kApp}, &out), 0) << out;
  }

  // Empty until something logs. The refusal tests use that: an empty log means that no hook ran.
  std::string Log() const { return test::ReadHostFile(host(Logger::kLogPath)); }
  bool KeyExists(platform::RootKey root, const std::string& key) const {
    platform::RegKey k;
    return platform::RegKey::Open(root, key, &k) == 0;
  }
  uint32_t MsgClassRegistrations() const {
    // Starts at 0 so that a value which is not there counts as no registration.
    uint32_t n = 0;
    settings::ReadDword(platform::RootKey::kLocalMachine, kMsgClassesKey, "IPM.SMSText.ORVI", &n);
    return n;
  }
  // What the device holds besides the platform's own state.
  std::vector<std::string> DeviceFiles() const {
    std::vector<std::string> found;
    const std::string device = platform::DeviceRoot();
    for (auto it = fs::recursive_directory_iterator(device); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), device).string();
      // Leaves out names at the top that begin with .platform. Recursion has to be switched off
      // before the iterator advances, or it would still enter the folder.
      if (rel.rfind(".platform", 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      found.push_back(rel);
    }
    // Directory iteration has no fixed order, and the tests compare two of these lists for
    // equality. Folders are listed as well as files, so an empty folder left behind makes a
    // difference.
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string work_, readme_;
};

size_t Find(const std::string& text, const std::string& what) { return text.find(what); }

TEST_F(InstallerTest, FreshInstallationAsksForRestartAndRegistersTheFormProvider) {
  std::string cab = UsualPackage();
  // Without --yes the restart box waits in the prompt queue until someone answers it; the
  // installer says so, and how, before it waits.
  test::Program installer("orvi-install", {"--root", platform::DeviceRoot(), cab});
  std::string prompts;
  ASSERT_TRUE(test::WaitUntil([&] {
    test::RunCommand({test::BuildBinary("orvi-device"), "prompts"}, &prompts);
    return !prompts.empty();
  }, 10000ms));
  // The text before the first tab is the prompt's id, needed later to answer it; the rest must be
  // the title, the message and the buttons, on one line.
  size_t tab = prompts.find('\t');
  ASSERT_NE(tab, std::string::npos) << prompts;
  EXPECT_EQ(prompts.substr(tab), "\t安装提示\t为了使程序生效，安装完毕后需要重新启动设备\tok*\n");
  // Read while the installer is still waiting. After it ends, stderr must be unchanged, which
  // shows that the hint was not repeated.
  const std::string hint = installer.Stderr();
  EXPECT_NE(hint.find("waits for an answer in the device's prompt queue"), std::string::npos) << hint;
  const std::string device = "orvi-device --root " + platform::DeviceRoot();
  EXPECT_NE(hint.find("`" + device + " prompts`"), std::string::npos) << hint;
  EXPECT_NE(hint.find("`" + device + " answer ID ok`"), std::string::npos) << hint;
  // The success line is already in the log while the box is open: the hooks finish before the
  // question is asked.
  EXPECT_NE(Find(Log(), "INFO \tSetup - Install_Exit,OrviNews is installed successfully!\r\n\n"), std::string::npos)
      << Log();
  std::string out;
  // The first installer still counts as running while it waits for its answer, so a second one is
  // turned away even with --yes.
  EXPECT_EQ(Installer({"--yes", cab}, &out), 1);
  EXPECT_NE(out.find("another installation is running"), std::string::npos) << out;
  // A refused answer must leave the prompt in the queue, since the same id is answered with ok
  // right after.
  EXPECT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "answer", prompts.substr(0, tab), "yes"}, &out), 1)
      << "the restart box has only OK: " << out;
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "answer", prompts.substr(0, tab), "ok"}, &out), 0)
      << out;
  EXPECT_EQ(installer.Wait(), 0);
  EXPECT_EQ(installer.Stderr(), hint) << "said once";

  EXPECT_EQ(settings::GetUpgradeInstall(), 0u);
  // A fresh installation leaves both of these at -1; the upgrade test below expects 1 for each,
  // and that is how the two kinds of installation differ in the settings.
  EXPECT_EQ(settings::GetInstalledFlag(), -1);
  EXPECT_EQ(settings::GetFirstRun(), -1);
  EXPECT_EQ(settings::GetLogLevel(), 1u);
  EXPECT_EQ(settings::GetInstallDir(), kInstallDir);
  EXPECT_EQ(MsgClassRegistrations(), 1u);
  EXPECT_EQ(test::ReadHostFile(host("\\Program Files\\OrviNews\\Readme.txt")), "the package's own file\n");
  std::string dll;
  ASSERT_EQ(settings::ReadString(platform::RootKey::kLocalMachine, "Services\\OrviNews", "Dll", &dll), 0);
  EXPECT_EQ(dll, "\\Windows\\Orvi_BgService.dll");
  EXPECT_NE(Find(Log(), "INFO \tSetup - Install_Init,be ready to Install!\n"), std::string::npos) << Log();
  EXPECT_EQ(Find(Log(), "fFirstCall"), std::string::npos) << "a TRACE line passed the INFO threshold";
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  EXPECT_EQ(out.rfind(std::string(kApp) + "\t", 0), 0u) << out;
}

TEST_F(InstallerTest, VersionAndHelp) {
  std::string out;
  EXPECT_EQ(Installer({"--version"}, &out), 0);
  EXPECT_EQ(out.rfind("orvi-install ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(Installer({"--help"}, &out), 0);
  EXPECT_NE(out.find("--version"), std::string::npos) << out;
  EXPECT_NE(out.find("orvi-device prompts"), std::string::npos) << out;
}

// With --yes nothing waits, and nothing is said about waiting.
TEST_F(InstallerTest, WithYesNothingSaysItWaits) {
  std::string out;
  ASSERT_EQ(Installer({"--yes", UsualPackage()}, &out), 0) << out;
  EXPECT_EQ(out.find("prompt queue"), std::string::npos) << out;
}

TEST_F(InstallerTest, UpgradeKeepsDataAndSettingsAndMarksTheInstall) {
  InstallOk(UsualPackage());
  test::WriteHostFile(host("\\Program Files\\OrviNews\\news.xml"), "<news/>");
  test::WriteHostFile(host("\\Program Files\\OrviNews\\Cache\\0105\\index.htm"), "page");
  ASSERT_EQ(settings::SetUid("u-1"), 0);
  // Cleared so that the order checked at the end is made of the upgrade's lines alone and not of
  // those from the first installation.
  fs::remove(host(Logger::kLogPath));

  // The new version drops the old one's Readme.txt and brings a file of its own.
  std::vector<PackageFile> next = {Files()[1], {kInstallDir, "Notes.txt", Work("Notes.txt", "new\n")}};
  InstallOk(Package(ManifestXml(kInstallDir, next), next, "next.cab"));
  // Raised to 1 while an upgrade is under way, as the crash test further down shows, and back to 0
  // once it has finished.
  EXPECT_EQ(settings::GetUpgradeInstall(), 0u);
  EXPECT_EQ(settings::GetInstalledFlag(), 1);
  EXPECT_EQ(settings::GetFirstRun(), 1);
  EXPECT_EQ(settings::GetUid(), "u-1");
  EXPECT_EQ(test::ReadHostFile(host("\\Program Files\\OrviNews\\news.xml")), "<news/>");
  EXPECT_EQ(test::ReadHostFile(host("\\Program Files\\OrviNews\\Cache\\0105\\index.htm")), "page");
  EXPECT_FALSE(fs::exists(host("\\Program Files\\OrviNews\\Readme.txt")));
  EXPECT_EQ(test::ReadHostFile(host("\\Program Files\\OrviNews\\Notes.txt")), "new\n");
  // The registration of the first installation is still there when the new version adds its own,
  // so the count goes from 1 to 2.
  EXPECT_EQ(MsgClassRegistrations(), 2u);
  // The phone's order: the new hooks' Install_Init, the old hooks' removal, then Install_Exit.
  std::string log = Log();
  size_t init = Find(log, "Setup - Install_Init,prepare to upgrade,uninstall previous version first!");
  size_t keep = Find(log, "Setup - Uninstall_Exit,Upgrade install,Reserve all local data and reg info");
  size_t exit = Find(log, "Setup - Install_Exit,OrviNews is upgraded successfully!\r\n");
  // These come before the comparisons because npos is the largest size_t: with a missing second
  // line, init < keep would hold by accident.
  ASSERT_NE(init, std::string::npos) << log;
  ASSERT_NE(keep, std::string::npos) << log;
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(init, keep);
  EXPECT_LT(keep, exit);
}

TEST_F(InstallerTest, UpgradeOverAVersionWithoutItsHooksChangesNothing) {
  InstallOk(UsualPackage());
  // This is the copy of the old version's hooks that the installer keeps. An upgrade has to run
  // them for the removal, so it must refuse before the new hooks run; otherwise UpgradeInstall
  // would be left raised.
  fs::remove(host("\\Windows\\AppMgr\\OrviNews.dll"));
  std::string out;
  EXPECT_EQ(Installer({"--yes", UsualPackage()}, &out), 1);
  EXPECT_NE(out.find("the installed setup library \\Windows\\AppMgr\\OrviNews.dll is missing"), std::string::npos)
      << out;
  EXPECT_EQ(settings::GetUpgradeInstall(), 0u) << "no hook ran";
  EXPECT_TRUE(fs::exists(host("\\Program Files\\OrviNews\\Readme.txt")));
}

TEST_F(InstallerTest, RemovalDeletesTheInstallFolderAndTheSettings) {
  InstallOk(UsualPackage());
  // Created after the installation, so the record does not list it. It goes because the whole
  // install folder is deleted.
  test::WriteHostFile(host("\\Program Files\\OrviNews\\Cache\\0105\\index.htm"), "page");
  RemoveOk();
  EXPECT_FALSE(fs::exists(host(kInstallDir)));
  EXPECT_EQ(MsgClassRegistrations(), 0u) << "the form provider is still registered";
  EXPECT_FALSE(KeyExists(platform::RootKey::kCurrentUser, settings::kProductKey));
  EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, "Services\\OrviNews"));
  std::string out;
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_NE(Find(Log(), "INFO \tSetup - Uninstall_Exit,UnInstall,Clear all local data and reg info\n"),
            std::string::npos) << Log();
  EXPECT_NE(Find(Log(), "INFO \tSetup - Uninstall_Exit,Delete reg info successfully!\r\n\n"), std::string::npos);
  // Removing a package that is no longer installed is an error and not a silent success.
  EXPECT_EQ(Installer({"--uninstall", kApp}, &out), 1) << "nothing is installed any more";
}

// The folders the package's files made go with it once empty, also after an upgrade and with
// --force; a folder that was there before stays, and so does one that still holds a file.
TEST_F(InstallerTest, RemovalTakesBackTheFoldersThePackageMade) {
  // Made before the package arrives, so the installer did not create it and has to leave it after
  // taking shared.txt out.
  fs::create_directories(host("\\Shared"));
  std::vector<PackageFile> files = Files();
  files.push_back({"\\Made\\Deep", "deep.txt", Work("deep.txt", "deep\n")});
  files.push_back({"\\Shared", "shared.txt", Work("shared.txt", "shared\n")});
  files.push_back({"\\Kept\\Sub", "kept.txt", Work("kept.txt", "kept\n")});
  std::vector<PackageFile> next = files;
  next.push_back({"\\Later", "later.txt", Work("later.txt", "later\n")});
  // The passes share one device. Each removal leaves it ready for the next installation, apart
  // from \Shared, which stays on purpose, and \Kept, which is cleared at the end of the pass.
  for (const char* how : {"a removal", "a removal after an upgrade", "a forced removal"}) {
    SCOPED_TRACE(how);
    InstallOk(Package(ManifestXml(kInstallDir, files), files));
    if (std::string(how) == "a removal after an upgrade") InstallOk(Package(ManifestXml(kInstallDir, next), next, "next.cab"));
    // Holds \Kept open while \Kept\Sub below it becomes empty: the installer must take the inner
    // folder and stop at the outer one.
    test::WriteHostFile(host("\\Kept\\mine.txt"), "the user's");
    std::string out;
    ASSERT_EQ(Installer(std::string(how) == "a forced removal" ? std::vector<std::string>{"--uninstall", kApp, "--force"}
                                                                 : std::vector<std::string>{"--uninstall", kApp},
                        &out), 0) << out;
    EXPECT_FALSE(fs::exists(host("\\Made"))) << "an empty folder the package made stays";
    EXPECT_FALSE(fs::exists(host("\\Later")));
    EXPECT_FALSE(fs::exists(host("\\Kept\\Sub")));
    EXPECT_EQ(test::ReadHostFile(host("\\Kept\\mine.txt")), "the user's");
    EXPECT_TRUE(fs::is_directory(host("\\Shared"))) << "a folder that was there before went";
    EXPECT_FALSE(fs::exists(host("\\Shared\\shared.txt")));
    EXPECT_FALSE(fs::exists(host("\\Program Files"))) << "the install folder's parent was made for the package";
    fs::remove_all(host("\\Kept"));
  }
}

TEST_F(InstallerTest, RemovalWithTheRootAsInstallFolderDeletesNothingElse) {
  // With "\" as its install folder, the usual deletion of that folder would empty the whole
  // device. The files planted next must survive, while Readme.txt goes because the record lists
  // it.
  InstallOk(Package(ManifestXml("\\", Files("\\")), Files("\\")));
  test::WriteHostFile(host("\\keep.txt"), "mine");
  test::WriteHostFile(host("\\Program Files\\Other\\data.txt"), "theirs");
  RemoveOk();
  EXPECT_EQ(test::ReadHostFile(host("\\keep.txt")), "mine");
  EXPECT_EQ(test::ReadHostFile(host("\\Program Files\\Other\\data.txt")), "theirs");
  EXPECT_FALSE(fs::exists(host("\\Readme.txt"))) << "the installer takes back its own files";
  EXPECT_FALSE(KeyExists(platform::RootKey::kCurrentUser, settings::kProductKey));
}

TEST_F(InstallerTest, RemovalStopsAtAReadOnlyFileButStillDeletesTheSettings) {
  InstallOk(UsualPackage());
  const std::string locked = "\\Program Files\\OrviNews\\Cache\\0105\\index.htm";
  test::WriteHostFile(host(locked), "page");
  // Stops the deletion of the folder at this file. The uninstall must still report success and go
  // on to delete the settings.
  ASSERT_TRUE(platform::SetFileAttributes(locked, platform::kAttrReadOnly));
  RemoveOk();
  EXPECT_TRUE(fs::exists(host(locked)));
  EXPECT_FALSE(KeyExists(platform::RootKey::kCurrentUser, settings::kProductKey));
}

// The hooks called directly, as an installer that asks twice would. In a child process: a loaded
// library keeps its device root, and one with unique symbols is never unloaded.
TEST_F(InstallerTest, InstallInitAgainKeepsTheFirstCallsUpgradeFlag) {
  test::ChildProcess hooks([] {
    void* library = dlopen(BuildPath("lib/SetupHooks.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto installInit = library ? reinterpret_cast<InstallInitFn>(dlsym(library, "Install_Init")) : nullptr;
    // The child's status tells the failures apart: 2 for a missing library or function, 3 for a
    // wrong first call, 4 for a failed second one.
    if (!installInit) return 2;
    // The first call says that a version is already installed, which raises the flag. The second
    // passes 0 for both arguments and must not lower it again; the parent reads the flag from the
    // device's registry afterwards.
    if (installInit(nullptr, 1, 1, kInstallDir) != 0 || settings::GetUpgradeInstall() != 1) return 3;
    return installInit(nullptr, 0, 0, kInstallDir) == 0 ? 0 : 4;
  });
  ASSERT_EQ(hooks.Wait(), 0);
  EXPECT_EQ(settings::GetUpgradeInstall(), 1u);
  EXPECT_NE(Log().find("INFO \tSetup - Install_Init,now be ready to upgrade!\n"), std::string::npos) << Log();
}

// Hostile and broken packages: each refused with one line, and nothing of it on the device.
TEST_F(InstallerTest, HostilePackagesAreRefusedWithNothingInstalled) {
  const std::string outside = root() + "-outside";
  struct Case {
    const char* what;
    // Run inside the loop and not while the table is built, so whatever a case plants on the
    // device appears just for that case.
    std::function<std::string()> make;
    const char* reason;
  };
  auto files = Files();
  // A manifest that opens `level` `count` times and never closes one.
  auto Nested = [&](const std::string& level, int count, const std::string& name) {
    // The levels are opened and never closed, so the reader meets its depth limit before it could
    // reach a proper end.
    std::string deep = "<wap-provisioningdoc>";
    for (int i = 0; i < count; ++i) deep += level;
    return Package(deep, files, name);
  };
  std::vector<Case> cases = {
      {"a destination that climbs",
       [&] {
         std::vector<PackageFile> climbing = files;
         // Windows goes one level down, the first ".." returns to the root and the second leaves
         // it, so the file would land beside the device root.
         climbing[0].folder = "\\Windows\\..\\..\\outside";
         return Package(ManifestXml(kInstallDir, climbing), climbing, "climb.cab");
       },
       "is not a path inside the device"},
      {"a destination in the platform's state",
       [&] {
         std::vector<PackageFile> state = files;
         state[0].folder = "\\.platform";
         return Package(ManifestXml(kInstallDir, state), state, "state.cab");
       },
       "is not a path inside the device"},
      {"a destination through a link out of the device",
       [&] {
         fs::create_directories(outside);
         // The link stands where the device's \Windows would be. The destination looks harmless as
         // text, so the installer has to examine what is on the disk.
         fs::create_directory_symlink(outside, host("\\Windows"));
         std::vector<PackageFile> linked = files;
         linked[0].folder = "\\Windows";
         return Package(ManifestXml(kInstallDir, linked), linked, "link.cab");
       },
       "leads through a link"},
      {"a manifest naming an absent file",
       [&] { return Package(ManifestXml(kInstallDir, files, {{"Gone.dll", "Gone.dll"}}), files, "absent.cab"); },
       "\"Gone.dll\", which the package does not hold"},
      // A line break in a quoted value would let the package write a line of its own.
      {"a manifest value with a line break",
       [&] {
         ManifestParts parts;
         // The refusal must quote the break as the two characters \n. Printed raw, the second half
         // would look like a message from the installer itself.
         parts.app = "Orvi\norvi-install: installed Evil";
         return Package(ManifestXml(kInstallDir, files, {}, parts), files, "linebreak.cab");
       },
       "AppName \"Orvi\\norvi-install: installed Evil\" is not a plain name"},
      {"a source name with a line break",
       [&] { return Package(ManifestXml(kInstallDir, files, {{"Gone.dll", "Gone\n.dll"}}), files, "source.cab"); },
       "\"Gone\\n.dll\", which the package does not hold"},
      {"a file the manifest does not name",
       [&] {
         std::vector<PackageFile> more = files;
         more.push_back({kInstallDir, "Extra.bin", readme_});
         // The manifest is built from files and the cabinet from more, so Extra.bin is packed
         // without being named.
         return Package(ManifestXml(kInstallDir, files), more, "extra.cab");
       },
       "\"Extra.bin\", which the manifest does not name"},
      {"a cabinet name that climbs",
       [&] {
         // The manifest names the climbing source too, so the refusal must come from the name
         // itself and not from a mismatch between manifest and cabinet.
         std::string manifest = Work("climbing.xml", ManifestXml(kInstallDir, {}, {{"evil.dll", "..\\evil.dll"}}));
         std::string cab = work_ + "/name.cab";
         std::string out;
         EXPECT_EQ(test::RunCommand({"python3", test::SourcePath("tests/fixtures/makecab.py"), cab,
                                     "_setup.xml=" + manifest, "SetupHooks.dll=" + BuildPath("lib/SetupHooks.so"),
                                     "..\\evil.dll=" + readme_}, &out), 0) << out;
         return cab;
       },
       "not a plain file name"},
      {"a damaged cabinet",
       [&] {
         std::string cab = UsualPackage();
         std::fstream f(cab, std::ios::in | std::ios::out | std::ios::binary);
         // Picks the byte in the middle of the file. Reading it moves the position, hence the
         // second seek before the write; XOR with a nonzero value is bound to change it.
         f.seekp(static_cast<std::streamoff>(fs::file_size(cab) / 2));
         char byte = 0;
         f.read(&byte, 1);
         f.seekp(static_cast<std::streamoff>(fs::file_size(cab) / 2));
         byte = static_cast<char>(byte ^ 0x5A);
         f.write(&byte, 1);
         return cab;
       },
       "damaged: incorrect checksum"},
      {"not a cabinet", [&] { return Work("text.cab", "just some text, not a cabinet\n"); }, "not a cabinet"},
      {"a malformed manifest",
       [&] { return Package("<wap-provisioningdoc><characteristic type=\"Install\">", files, "bad.cab"); },
       "malformed manifest"},
      {"a manifest nested too deep",
       [&] { return Nested("<characteristic type=\"Registry\">", 10000, "deep.cab"); },
       "malformed manifest: nested deeper"},
      // "</" that closes nothing: 40000 levels well inside the size bound.
      {"a manifest nested deep behind closing tags in attribute values",
       [&] { return Nested("<c t=\"</\">", 40000, "deepvalues.cab"); }, "malformed manifest: nested deeper"},
      {"a manifest nested deep behind closing tags in CDATA",
       [&] { return Nested("<c><![CDATA[</]]>", 40000, "deepcdata.cab"); }, "malformed manifest: nested deeper"},
      {"a destination in the installer's own folder",
       [&] {
         std::vector<PackageFile> own = files;
         // The kept hooks of installed packages lie in this folder, so a package file placed there
         // could replace the code a later removal runs.
         own[0].folder = "\\Windows\\AppMgr";
         return Package(ManifestXml(kInstallDir, own), own, "appmgr.cab");
       },
       "the installer's own folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The package is made before the snapshot, since making it may plant a link that belongs to
    // the state beforehand.
    std::string cab = c.make();
    std::vector<std::string> before = DeviceFiles();
    std::string out;
    EXPECT_EQ(Installer({"--yes", cab}, &out), 1);
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    // One line exactly, which also fails if a quoted name brings a line break of its own.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(DeviceFiles(), before);
    EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, "Services\\OrviNews"));
    EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, std::string("Software\\Apps\\") + kApp));
    EXPECT_EQ(Log(), "") << "the hooks ran";
    // Exists once the link case has run. Anything in it would have been written through the link,
    // out of the device.
    if (fs::exists(outside)) {
      EXPECT_TRUE(fs::is_empty(outside));
    }
    // Takes away the planted link and not its target, so the next case does not meet it; where
    // nothing stands at the path, remove does nothing.
    fs::remove(host("\\Windows"));
  }
  fs::remove_all(outside);
}

// The real form provider, registered by the hooks at installation, goes with a plain removal:
// an old notification then opens as a plain message instead of naming a library that is gone.
TEST_F(InstallerTest, RemovalUnregistersTheFormProvider) {
  const std::vector<PackageFile> files = {{"\\Windows", "SmsFormHost.dll", BuildPath("lib/SmsFormHost.so")}};
  // One cabinet file goes to two places: \Windows, from files, and the install folder, from the
  // extra source of the same name. The copy in \Windows is the one expected in the registration.
  InstallOk(Package(ManifestXml(kInstallDir, files, {{"SmsFormHost.dll", "SmsFormHost.dll"}}), files));
  ASSERT_EQ(platform::FormProviderLibraryOf("IPM.SMSText.ORVI"), "\\Windows\\SmsFormHost.dll");
  // Added while the provider is registered and opened after it is gone, as an old message in a
  // user's inbox would be.
  const platform::mapi::EntryId id = test::SmsInbox().Add("IPM.SMSText.ORVI", "1234=http://news/1");
  RemoveOk();
  EXPECT_EQ(platform::FormProviderLibraryOf("IPM.SMSText.ORVI"), "");
  // Both links of the chain have to go: the message class that leads to the provider, and the
  // class id that leads to its library.
  EXPECT_EQ(platform::InProcServerOf(formprovider::CLSID_SmsFormProvider), "");
  std::string out;
  EXPECT_EQ(RunOnDevice("orvi-inbox", {"open", platform::mapi::EntryIdToHex(id)}, &out), 0) << out;
}

TEST_F(InstallerTest, RemovalWithoutItsKeptHooksTakesBackWhatTheRecordLists) {
  InstallOk(UsualPackage());
  // An upgrade refuses in this state, but a removal goes ahead with a warning and works from the
  // record, or the package could never be removed.
  fs::remove(host("\\Windows\\AppMgr\\OrviNews.dll"));
  std::string out;
  ASSERT_EQ(Installer({"--uninstall", kApp}, &out), 0) << out;
  EXPECT_NE(out.find("warning: the installed setup library \\Windows\\AppMgr\\OrviNews.dll is missing"),
            std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "one warning, one result: " << out;
  EXPECT_FALSE(fs::exists(host("\\Program Files\\OrviNews\\Readme.txt")));
  EXPECT_FALSE(fs::exists(host("\\Program Files\\OrviNews\\SmsFormHost.dll")));
  EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, "Services\\OrviNews"));
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  EXPECT_EQ(out, "");
}

// The record says which package owns a file or a registry value; another package may not take
// it, since its removal would then delete what the first one still needs.
TEST_F(InstallerTest, APackageCannotTakeWhatAnotherPackageOwns) {
  std::vector<PackageFile> files = Files();
  files.push_back({"\\Windows", "Orvi_BgService.dll", Work("service.dll", "the service\n")});
  InstallOk(Package(ManifestXml(kInstallDir, files), files));
  // The owner's installation has already written to the log, so the check for silent intruder
  // hooks compares with this copy and not with an empty string.
  const std::string log = Log();
  struct Case {
    const char* what;
    std::vector<PackageFile> files;
    bool registry;
    const char* reason;
    std::function<void()> plant;  // what is on the device before the intruder comes
  };
  const std::string intruderDir = "\\Program Files\\Intruder";
  const std::vector<Case> cases = {
      {"a file", {{"\\Windows", "Orvi_BgService.dll", Work("intruder.dll", "not the service\n")}}, false,
       "\\Windows\\Orvi_BgService.dll belongs to OrviNews", {}},
      {"a registry value", {}, true, "HKLM\\Services\\OrviNews\\Dll belongs to OrviNews", {}},
      // Another name of the owned file, left where the intruder's own file would go.
      {"a second name of a file",
       {{intruderDir, "svc.dll", Work("intruder.dll", "not the service\n")}},
       false,
       "\\Program Files\\Intruder\\svc.dll is \\Windows\\Orvi_BgService.dll, which belongs to OrviNews",
       [&] {
         fs::create_directories(host(intruderDir));
         // A hard link is the same file under a second path, so comparing paths would not reveal
         // the owner. Writing to svc.dll would change the service's library.
         fs::create_hard_link(host("\\Windows\\Orvi_BgService.dll"), host(intruderDir + "\\svc.dll"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Planted before the snapshot, so the link counts as part of the device that must stay
    // unchanged.
    if (c.plant) c.plant();
    ManifestParts parts;
    parts.app = "Intruder";
    parts.registry = c.registry;
    std::string cab = Package(ManifestXml("\\Program Files\\Intruder", c.files, {}, parts), c.files, "intruder.cab");
    std::vector<std::string> before = DeviceFiles();
    std::string out;
    EXPECT_EQ(Installer({"--yes", cab}, &out), 1);
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(DeviceFiles(), before);
    EXPECT_EQ(test::ReadHostFile(host("\\Windows\\Orvi_BgService.dll")), "the service\n");
    EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, "Software\\Apps\\Intruder"));
    EXPECT_EQ(Log(), log) << "the intruder's hooks ran";
    // Removes the planted link and its folder; the owned file lives on under its own name.
    fs::remove_all(host(intruderDir));
  }
}

// A package's recorded file that has become another name of a file another package owns (a
// link made after the installation) is not taken with the package: the owned file keeps its
// content and its attributes, read-only included.
TEST_F(InstallerTest, ARemovalLeavesAnotherNameOfAFileAnotherPackageOwns) {
  std::vector<PackageFile> files = Files();
  files.push_back({"\\Windows", "Orvi_BgService.dll", Work("service.dll", "the service\n")});
  InstallOk(Package(ManifestXml(kInstallDir, files), files));
  const std::string owned = "\\Windows\\Orvi_BgService.dll";
  // Both names of a hard-linked file share its permissions, so a removal that lifted the read-only
  // mark through svc.dll in order to delete it would lift it from the service's library too.
  ASSERT_TRUE(platform::SetFileAttributes(owned, platform::kAttrReadOnly));

  ManifestParts parts;
  parts.app = "Other";
  parts.registry = false;
  const std::string otherDir = "\\Program Files\\Other";
  const std::vector<PackageFile> other = {{otherDir, "svc.dll", Work("other.dll", "the other\n")}};
  std::string out;
  ASSERT_EQ(Installer({"--yes", Package(ManifestXml(otherDir, other, {}, parts), other, "other.cab")}, &out), 0)
      << out;
  // Swapped after the installation: the record still lists svc.dll as Other's file, but the path
  // now leads to what OrviNews owns.
  fs::remove(host(otherDir + "\\svc.dll"));
  fs::create_hard_link(host(owned), host(otherDir + "\\svc.dll"));

  ASSERT_EQ(Installer({"--uninstall", "Other"}, &out), 0) << out;
  EXPECT_NE(out.find("\\Program Files\\Other\\svc.dll is " + owned + ", which belongs to OrviNews; left in place"),
            std::string::npos) << out;
  EXPECT_EQ(test::ReadHostFile(host(owned)), "the service\n");
  EXPECT_NE(platform::GetFileAttributes(owned) & platform::kAttrReadOnly, 0u) << "its read-only mark was taken";
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  EXPECT_EQ(out.rfind(std::string(kApp) + "\t", 0), 0u) << out;
  EXPECT_EQ(out.find("Other"), std::string::npos) << out;
}

// What the device's files take, for a simulated volume set just above it.
uint64_t DeviceBytes(const std::string& root) {
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Skips the platform's state, as DeviceFiles does, so the sum covers the files a package or a
    // user put there.
    if (it->path().filename() == ".platform") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

TEST_F(InstallerTest, APackageLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  std::vector<PackageFile> files = Files();
  files.push_back({kInstallDir, "Big.bin", Work("Big.bin", std::string(2 << 20, 'x'))});
  std::string cab = Package(ManifestXml(kInstallDir, files), files);
  // Leaves about 1 MiB free, while Big.bin alone needs 2 MiB. Its repeated letter compresses to
  // very little, so the installer has to judge by the unpacked size and not by the size of the
  // cabinet.
  ASSERT_EQ(RunOnDevice("orvi-device", {"storage", "size", std::to_string(DeviceBytes(root()) + (1 << 20))}), 0);
  std::vector<std::string> before = DeviceFiles();
  std::string out;
  EXPECT_EQ(Installer({"--yes", cab}, &out), 1);
  EXPECT_NE(out.find("bytes and the device has"), std::string::npos) << out;
  EXPECT_EQ(DeviceFiles(), before);
  EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, std::string("Software\\Apps\\") + kApp));
  EXPECT_EQ(Log(), "") << "the hooks ran";
}

// The new version is written whole before the installed one is taken back: a write that fails
// (the process's file size limit, which answers as a full volume would) leaves the installed one.
TEST_F(InstallerTest, AnUpgradeThatCannotBeWrittenLeavesTheInstalledVersion) {
  InstallOk(UsualPackage());
  std::vector<std::string> before = DeviceFiles();
  std::vector<PackageFile> next = Files();
  // 24 MiB against the limit of 16777216 bytes, which is 16 MiB: the file is begun and cannot be
  // completed, so the failure comes in the middle of writing.
  next.push_back({kInstallDir, "Big.bin", Work("Big.bin", std::string(24 << 20, 'x'))});
  std::string cab = Package(ManifestXml(kInstallDir, next), next, "next.cab");
  std::string out;
  // Going over the limit normally kills the process with SIGXFSZ. The empty trap ignores that
  // signal, and an ignored signal stays ignored across exec, so the installer sees a failed write
  // and can clean up.
  EXPECT_EQ(test::RunCommand({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=16777216 \"$@\"", "sh",
                              test::BuildBinary("orvi-install"), "--root", root(), "--yes", cab}, &out), 1)
      << out;
  EXPECT_EQ(DeviceFiles(), before);
  EXPECT_EQ(test::ReadHostFile(host("\\Program Files\\OrviNews\\Readme.txt")), "the package's own file\n");
  EXPECT_EQ(settings::GetUpgradeInstall(), 0u);
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  EXPECT_EQ(out.rfind(std::string(kApp) + "\t", 0), 0u) << out;
}

// A package whose own removal hook crashes the installer: the next run puts back nothing it had
// not yet taken, and --force removes what the record lists without the hooks.
TEST_F(InstallerTest, APackageWhoseRemovalHookCrashesIsRemovedWithForce) {
  InstallOk(Package(ManifestXml(kInstallDir, Files()), Files(), "crashing.cab", "tests/fixtures/CrashingSetup.so"));
  std::string out;
  // -1 stands for death by a signal, so the installer had no chance to tidy up after itself.
  EXPECT_EQ(Installer({"--uninstall", kApp}, &out), -1) << "the hook did not crash the installer: " << out;
  // Even a plain --list first settles what the interrupted run left, and says so before it prints
  // the installed packages.
  ASSERT_EQ(Installer({"--list"}, &out), 0) << out;
  EXPECT_NE(out.find("orvi-install: rolled back the interrupted removal of OrviNews"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kApp) + "\t"), std::string::npos) << "nothing was removed: " << out;
  // The hooks would crash again, so --force passes them over and takes back the files and values
  // the record lists.
  ASSERT_EQ(Installer({"--uninstall", kApp, "--force"}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(host("\\Program Files\\OrviNews\\Readme.txt")));
  EXPECT_FALSE(fs::exists(host("\\Windows\\AppMgr\\OrviNews.dll")));
  EXPECT_FALSE(KeyExists(platform::RootKey::kLocalMachine, "Services\\OrviNews"));
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  EXPECT_EQ(out, "");
}

// An upgrade undone before it changed anything installed also undoes what the new version's
// Install_Init wrote: the settings say the installed version is installed, not that an upgrade
// runs, so a later removal clears the data instead of keeping it for an upgrade that never came.
TEST_F(InstallerTest, AnUndoneUpgradeLeavesNoUpgradeMarked) {
  InstallOk(Package(ManifestXml(kInstallDir, Files()), Files(), "crashing.cab", "tests/fixtures/CrashingSetup.so"));
  ASSERT_EQ(settings::GetUpgradeInstall(), 0u);
  std::string out;
  // The installed version's Uninstall_Init crashes the installer after the new Install_Init ran.
  EXPECT_EQ(Installer({"--yes", UsualPackage()}, &out), -1) << out;
  // Read before any other installer run, because the next one rolls this back. It shows that the
  // new hooks had really written something to undo.
  EXPECT_EQ(settings::GetUpgradeInstall(), 1u) << "the new version's Install_Init did not run";
  ASSERT_EQ(Installer({"--list"}, &out), 0) << out;
  EXPECT_NE(out.find("rolled back the interrupted upgrade of OrviNews"), std::string::npos) << out;
  EXPECT_EQ(settings::GetUpgradeInstall(), 0u);
}

// The installer killed at each step it journals (its test switch raises SIGKILL at the Nth):
// the next run, of any kind, finishes or undoes what it left, so the device holds the old
// version or the new one, whole, and no temporary file.
TEST_F(InstallerTest, AKilledInstallerLeavesOneWholeVersionAfterTheNextRun) {
  std::vector<PackageFile> v1 = Files();
  v1.push_back({"\\Windows", "Orvi_BgService.dll", Work("v1.dll", "service 1\n")});
  std::vector<PackageFile> v2 = {Files()[1], {kInstallDir, "Notes.txt", Work("Notes.txt", "new\n")},
                                 {"\\Windows", "Orvi_BgService.dll", Work("v2.dll", "service 2\n")}};
  ManifestParts one, two;
  one.version = "1.0";
  two.version = "2.0";
  const std::string older = Package(ManifestXml(kInstallDir, v1, {}, one), v1, "v1.cab");
  const std::string newer = Package(ManifestXml(kInstallDir, v2, {}, two), v2, "v2.cab");

  // The device's files with their contents (the log aside), the record and the values the
  // package and its hooks own.
  auto state = [&] {
    std::string text;
    for (const std::string& file : DeviceFiles()) {
      if (file == "OrviNewsLog.txt") continue;
      text += file;
      if (fs::is_regular_file(root() + "/" + file)) text += " " + std::to_string(fs::file_size(root() + "/" + file));
      text += "\n";
    }
    // A run of the installer is part of taking the state, so the text includes what --list reports
    // about the installed packages.
    std::string out;
    Installer({"--list"}, &out);
    std::string dll, dir;
    settings::ReadString(platform::RootKey::kLocalMachine, "Services\\OrviNews", "Dll", &dll);
    settings::ReadString(platform::RootKey::kCurrentUser, settings::kProductKey, "InstallDir", &dir);
    // A journal that is still there adds a word to the text. Since before and after come from
    // completed runs, such a state would equal neither of them.
    return text + out + "Dll=" + dll + " InstallDir=" + dir + " installedFlag=" +
           std::to_string(settings::GetInstalledFlag()) + " FirstRun=" + std::to_string(settings::GetFirstRun()) +
           " UpgradeInstall=" + std::to_string(settings::GetUpgradeInstall()) +
           " provider=" + std::to_string(MsgClassRegistrations()) +
           (KeyExists(platform::RootKey::kLocalMachine, "Software\\AppMgr\\Journal") ? " journal" : "") + "\n";
  };
  // Wipes the files together with the platform's state, registry included, so each step starts
  // from an untouched device. The root has to exist again before the next run.
  auto reset = [&] {
    fs::remove_all(root());
    fs::create_directories(root());
  };
  struct Case {
    const char* what;
    std::vector<std::string> prepare, run;
  };
  const std::vector<Case> cases = {
      {"a fresh installation", {}, {"--yes", older}},
      {"an upgrade", {"--yes", older}, {"--yes", newer}},
      {"a removal", {"--yes", older}, {"--uninstall", kApp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    reset();
    if (!c.prepare.empty()) {
      ASSERT_EQ(Installer(c.prepare, &out), 0) << out;
    }
    const std::string before = state();
    ASSERT_EQ(Installer(c.run, &out), 0) << out;
    const std::string after = state();
    // If the operation changed nothing visible, comparing with before and after would prove
    // nothing.
    ASSERT_NE(before, after);
    int kills = 0;
    // Step N kills the installer at its Nth journalled step. The loop ends at the first N the run
    // never reaches, where it completes with 0; 200 is a bound in case that does not happen.
    for (int step = 1; step < 200; ++step) {
      reset();
      if (!c.prepare.empty()) {
        ASSERT_EQ(Installer(c.prepare, &out), 0) << out;
      }
      ::setenv("ORVI_INSTALL_KILL_AT", std::to_string(step).c_str(), 1);
      // The switch is passed through the environment, which child processes inherit. It is set for
      // this one run, so the preparation before it and the recovery after it are not killed.
      int rc = Installer(c.run, &out);
      ::unsetenv("ORVI_INSTALL_KILL_AT");
      if (rc == 0) break;  // past the last step
      ASSERT_EQ(rc, -1) << "step " << step << ": " << out;
      ++kills;
      // The recovery happens in this run, whose own job is merely to list.
      ASSERT_EQ(Installer({"--yes", "--list"}, &out), 0) << out;
      const std::string now = state();
      EXPECT_TRUE(now == before || now == after)
          << "killed at step " << step << ", then: " << out << "\n" << now << "\nneither before:\n" << before
          << "\nnor after:\n" << after;
    }
    // Guards against a switch without effect: the first run would then succeed, the loop would end
    // at once and nothing would have been tested.
    EXPECT_GT(kills, 3) << "the installer was not killed";
  }
}

// The package scripts/package builds, opened through the shell as the upgrade manager hands it
// over, installed by the device's handler for ".cab"; the service host then starts the installed
// service, which delivers a newspaper from orvi-newsd.
TEST_F(InstallerTest, BuiltPackageInstallsAServiceThatDelivers) {
  constexpr char kKey[] = "0123456789ABCDEF";
  // Port 0 lets the system choose a free port, which is read back and built into the package
  // below. The same key goes to the server and to the package script, since both ends have to
  // agree on it.
  test::Program newsd("orvi-newsd", {"--listen", "127.0.0.1:0", "--content",
                                     test::SourcePath("newsd/sample"), "--state", work_ + "/newsd", "--cipher-key", kKey});
  const int port = test::ListeningPort(newsd);
  ASSERT_NE(port, 0) << newsd.Stderr();

  std::string out;
  ASSERT_EQ(test::RunCommand({test::SourcePath("scripts/package"), "--from", BuildPath(""), "--out",
                              work_ + "/OrviNews.cab", "--server", "127.0.0.1:" + std::to_string(port),
                              "--cipher-key-file", Work("key", std::string(kKey) + "\n"), "--device-id-data",
                              "OrviNewsTest"}, &out), 0) << out;
  EXPECT_EQ(out.find(kKey), std::string::npos) << "the key is never printed";
  fs::create_directories(host("\\Temp"));
  // The shell takes device paths, so the cabinet has to lie inside the device before it can be
  // opened.
  fs::copy_file(work_ + "/OrviNews.cab", host("\\Temp\\OrviNews.cab"));
  // Makes the installer the device's handler for .cab files; the ShellExecuteEx call below depends
  // on it.
  ASSERT_EQ(Installer({"--register"}, &out), 0) << out;

  platform::ShellExecuteInfo info;
  info.file = "\\Temp\\OrviNews.cab";
  ASSERT_TRUE(platform::ShellExecuteEx(&info));
  std::string prompts;
  // Opened through the shell, the installer gets no --yes, so its restart box has to be found in
  // the queue and answered like a user's.
  ASSERT_TRUE(test::WaitUntil([&] {
    test::RunCommand({test::BuildBinary("orvi-device"), "prompts"}, &prompts);
    return !prompts.empty();
  }, 10000ms)) << Log();
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "answer", prompts.substr(0, prompts.find('\t')), "ok"}), 0);
  // The shell started the process and the test has no handle on it, so its end is seen by its
  // /proc entry going away. The list must not be read earlier.
  ASSERT_TRUE(test::WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(info.processId)); }));
  ASSERT_EQ(Installer({"--list"}, &out), 0);
  ASSERT_EQ(out.rfind(std::string(kApp) + "\t", 0), 0u) << out;

  // Gives the device a signal, a connection manager and a cell before the service host starts.
  // args is a copy, so the lambda may put the binary in front of it.
  for (std::vector<std::string> args : {std::vector<std::string>{"signal", "17"}, {"connmgr", "ready"}, {"cell", "4321", "17"}})
    ASSERT_EQ(test::RunCommand([&] { args.insert(args.begin(), test::BuildBinary("orvi-device")); return args; }()), 0);
  test::Program services("orvi-services", {"--root", root()});
  ASSERT_TRUE(test::WaitUntil([&] {
    return services.Stderr().find("loaded OrviNews (ORV) from \\Windows\\Orvi_BgService.dll") != std::string::npos;
  })) << services.Stderr();
  // The clock may be moved only after the service has set its alarm; otherwise the alarm would be
  // computed from the shifted time and still lie ahead.
  ASSERT_TRUE(test::WaitUntil([&] {
    test::RunCommand({test::BuildBinary("orvi-device"), "alarms"}, &out);
    return out.find("ORVI_ALARM") != std::string::npos;
  }));
  ASSERT_EQ(test::RunCommand({test::BuildBinary("orvi-device"), "time", "shift", "215"}), 0);
  // The hooks left the trace at INFO, so the delivery shows in the index, not in the log.
  const std::string index = host("\\Program Files\\OrviNews\\news.xml");
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadHostFile(index).find("<item") != std::string::npos; }, 60000ms))
      << Log() << services.Stderr() << newsd.Stderr();

  // The package's form provider registered itself; opening the delivered notification in the
  // messaging application hands its newspaper over for the reader.
  EXPECT_EQ(platform::FormProviderLibraryOf("IPM.SMSText.ORVI"), "\\Windows\\SmsFormHost.dll");
  std::vector<test::InboxMessage> inbox;
  // The notification may arrive later than the index entry, so it is awaited separately. The list
  // is filled by the condition itself and used right after.
  ASSERT_TRUE(test::WaitUntil([&] {
    inbox = test::SmsInbox().List();
    return !inbox.empty();
  }));
  ASSERT_EQ(RunOnDevice("orvi-inbox", {"open", platform::mapi::EntryIdToHex(inbox[0].id)}, &out), 0) << out;
  std::optional<settings::CachedNews> cached = settings::GetCachedNews();
  ASSERT_TRUE(cached);
  // The notification's body has the form id=address, so the two cached values joined again must
  // give exactly the text that was delivered.
  EXPECT_EQ(std::to_string(cached->id) + "=" + cached->url, inbox[0].body);
}

}  // namespace
}  // namespace orvi
