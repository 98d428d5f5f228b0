// The upgrade offer of orvi-newsd's command line: what it refuses, how it replaces the content
// directory's offer, and the signature of the package with its version, checked against the
// public key it names.
#include "newsd/upgradeoffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "newsd/options.h"

namespace orvi::newsd {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder holding an 18-byte setup.cab. The signing test repeats that text
// and size, so a change here must be made there too.
class NewsdUpgradeOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "newsd-offer-XXXXXX").string();
    // mkdtemp writes the folder's real name over the six X's in pattern, so dir_ can be set only
    // after it succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Write("setup.cab", "MSCF package bytes");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of its statement, so the file is complete before its
  // path is returned.
  std::string Write(const std::string& name, const std::string& data) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    return dir_ + "/" + name;
  }
  // Has the openssl program write a new private key as PEM, so that program must be on the PATH.
  // The file is named after the algorithm, so a second call with the same one in a test replaces
  // the first key.
  std::string Key(const char* algorithm) const {
    std::string path = dir_ + "/" + algorithm + ".pem";
    std::string command = std::string("openssl genpkey -algorithm ") + algorithm + " -out '" + path + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(NewsdUpgradeOfferTest, CommandLineRefusesAnIncompleteOrOddOffer) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const std::string cab = dir_ + "/setup.cab";
  // The first case is parsed again after the loop, so it must stay first and valid. Each other
  // case spoils one thing: a version without a package, a package without a version, type 2, a
  // version of 32 characters, an empty version, and an option without its value.
  const std::vector<Case> cases = {
      {{"--upgrade", "1.80", "--upgrade-cab", cab, "--upgrade-type", "3", "--upgrade-remind", "新版本"}, true},
      {{"--upgrade", "1.80"}, false},
      {{"--upgrade-cab", cab}, false},
      {{"--upgrade", "1.80", "--upgrade-cab", cab, "--upgrade-type", "2"}, false},
      {{"--upgrade", std::string(32, '9'), "--upgrade-cab", cab}, false},
      {{"--upgrade", "", "--upgrade-cab", cab}, false},
      {{"--upgrade", "1.80", "--upgrade-cab"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cl;
    std::string error;
    EXPECT_EQ(ParseCommandLine(c.args, &cl, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  CommandLine cl;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(cases[0].args, &cl, &error));
  EXPECT_EQ(cl.server.upgrade.version, "1.80");
  EXPECT_EQ(cl.server.upgrade.type, 3);
  EXPECT_EQ(cl.server.upgrade.remind, "新版本");
}

// True when `signature` is `publicHex`'s Ed25519 signature of `message`.
bool Verifies(const std::string& publicHex, const std::string& signature, const std::string& message) {
  unsigned char raw[32];
  // Two hex digits make one byte: i = 1 reads digits 2 and 3. The string must hold at least 64
  // digits, which the caller asserts beforehand.
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(publicHex.substr(2 * i, 2), nullptr, 16));
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so that argument is null and the message is checked in a
  // single call. OpenSSL may report errors as negative values, so only 1 counts as success.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The client checks the signature against the product, the offered version and the package's hash.
std::string Statement(const std::string& version, const std::string& package) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(package.data(), package.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half comes first and letters are lower case: byte 0xAF becomes "af". Upper case
    // would make a different message and the signature would not verify.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  // Each of the three lines ends in a newline, the last one too; the signed bytes must match
  // exactly.
  return "OrviNews\n" + version + "\n" + hex + "\n";
}

TEST_F(NewsdUpgradeOfferTest, OfferReplacesTheContentsAndIsSignedWithItsVersion) {
  Content content;
  // An older offer is in place first, so the checks below show that it is replaced and not merely
  // filled in. Its size, 16, is the length of the text written to old.cab.
  content.upgrade = Upgrade{"1.75", 1, "old", "old.cab", Write("old.cab", "MSCF older bytes"), 16, ""};
  UpgradeOfferOptions options;
  options.version = "1.80";
  options.type = 3;
  options.cabFile = dir_ + "/setup.cab";
  options.signKeyFile = Key("ed25519");
  std::string publicHex, error;
  ASSERT_TRUE(PrepareUpgradeOffer(options, &content, &publicHex, &error)) << error;
  ASSERT_TRUE(content.upgrade);
  EXPECT_EQ(content.upgrade->version, "1.80");
  EXPECT_EQ(content.upgrade->cabName, "setup.cab");
  EXPECT_EQ(content.upgrade->size, 18u);
  // An Ed25519 signature is 64 raw bytes, while the 32-byte public key is 64 hex digits. Both
  // lengths are asserted because Verifies() relies on them.
  ASSERT_EQ(content.upgrade->signature.size(), 64u);
  ASSERT_EQ(publicHex.size(), 64u);
  const std::string package = "MSCF package bytes";
  EXPECT_TRUE(Verifies(publicHex, content.upgrade->signature, Statement("1.80", package)));
  // The signature must fail for the bare package and for the same package under another version,
  // which proves that the version is part of what was signed.
  EXPECT_FALSE(Verifies(publicHex, content.upgrade->signature, package));
  EXPECT_FALSE(Verifies(publicHex, content.upgrade->signature, Statement("1.75", package)));

  // The content directory's own offer is signed as its own version.
  Content fromContents;
  fromContents.upgrade = Upgrade{"1.75", 1, "old", "old.cab", dir_ + "/old.cab", 16, ""};
  // With version and package both cleared, only the key is left in the options, so the offer
  // already in the content is the one signed. It uses the old.cab written above.
  options.version.clear();
  options.cabFile.clear();
  ASSERT_TRUE(PrepareUpgradeOffer(options, &fromContents, &publicHex, &error)) << error;
  EXPECT_TRUE(Verifies(publicHex, fromContents.upgrade->signature, Statement("1.75", "MSCF older bytes")));
}

TEST_F(NewsdUpgradeOfferTest, PreparationRefusesWhatCannotBeServedOrSigned) {
  struct Case {
    const char* name;
    UpgradeOfferOptions options;
  };
  // Both files exist, so their cases are not refused merely because the file is missing.
  Write("setup.zip", "zip");
  Write("bad name.cab", "cab");
  // The options are filled by position, with the package path fourth and the key file last. The
  // x25519 key is a well-formed private key, but of a kind that cannot sign. The case with only a
  // key fails because the content below holds no offer either.
  const std::vector<Case> cases = {
      {"missing file", {"1.80", 1, "", dir_ + "/none.cab", ""}},
      {"not a cab", {"1.80", 1, "", dir_ + "/setup.zip", ""}},
      {"unsafe name", {"1.80", 1, "", dir_ + "/bad name.cab", ""}},
      {"a folder", {"1.80", 1, "", dir_, ""}},
      {"signing without an offer", {"", 1, "", "", Key("ed25519")}},
      {"not an Ed25519 key", {"1.80", 1, "", dir_ + "/setup.cab", Key("x25519")}},
      {"no key file", {"1.80", 1, "", dir_ + "/setup.cab", dir_ + "/none.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Content content;
    std::string publicHex, error;
    EXPECT_FALSE(PrepareUpgradeOffer(c.options, &content, &publicHex, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace orvi::newsd
