/*
 * Checks how the phone's identity is put together and sent: device details become a query text,
 * the text is encrypted to hex, and the hex is kept in an IdentityMemo and in the settings, from
 * which the cookie header is served. Text rules and cipher output are tested alone, then the whole
 * path is run from a simulated phone. The openssl program serves as an independent reference in
 * both directions. Most results depend on what the settings held beforehand, such as the client
 * UID, the IMEI and the cipher key, so the order of the steps within a test matters.
 */
#include "service/talk/platforminfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/phone.h"
#include "platform/registry.h"
#include "tests/support/deviceprofile.h"
#include "tests/support/devicelog.h"
#include "tests/support/devicetest.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using test::SetProfileDword;
using test::SetProfileString;
using platform::RegKey;
using platform::RootKey;

constexpr char kKey[] = "0123456789ABCDEF";
// The same sixteen bytes as kKey written as hex digits, the form openssl's -K option takes: '0' is
// 30 and 'A' is 41. Both constants have to change together, or the comparisons with openssl fail.
constexpr char kKeyHex[] = "30313233343536373839414243444546";
constexpr char kAppData[] = "OrviNewsApp";

class PlatformInfoTest : public test::TraceLogTest {
 protected:
  // The application data is what the device id is derived from, so it is set for every test. The
  // cipher key is left unset here, and tests that need an identity value store one themselves.
  void SetUp() override {
    TraceLogTest::SetUp();
    EXPECT_EQ(settings::SetDeviceIdAppData(kAppData), 0);
    // A phone with its radio on and no position unless a test gives one.
    SetProfileDword(platform::kPhoneStateKey, platform::kPhoneStatus, 0);
    SetProfileDword(platform::kRadioKey, platform::kRadioPresent, 0);
  }

  IdentityMemo identity_;  // a fresh service start's

  // Writes the IMEI as given, spaces included, so that tests can check the clean-up on the way
  // into the query.
  static void SetPhone(const std::string& imei, const std::string& imsi, const std::string& model) {
    SetProfileString(platform::kPhoneKey, platform::kPhoneImei, imei);
    SetProfileString(platform::kPhoneKey, platform::kPhoneImsi, imsi);
    SetProfileString(platform::kPhoneKey, platform::kPhoneModel, model);
  }
  size_t LogCount(const std::string& part) const {
    std::istringstream in(LogText());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }

  // openssl's own answer for the plain text under kKey, as lower-case hex.
  std::string OpensslHex(const std::string& plain) {
    // OpensslDecrypt uses the same two file names, with the roles of input and output swapped.
    // Each helper writes its input first, so leftovers from an earlier call do no harm.
    const std::string in = host("\\plain.bin");
    const std::string out = host("\\cipher.bin");
    test::WriteHostFile(in, plain);
    std::string output;
    EXPECT_EQ(test::RunCommand({"openssl", "enc", "-aes-128-ecb", "-K", kKeyHex, "-nosalt", "-in", in,
                                "-out", out},
                               &output),
              0)
        << output;
    std::string hex;
    // The loop variable is unsigned because a negative char would make the shift below give an
    // index outside the digit table.
    for (unsigned char c : test::ReadHostFile(out)) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }
  // openssl decrypting an identity value.
  std::string OpensslDecrypt(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "6fc7" becomes 6f and c7. A single digit left at the end would
    // be skipped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    const std::string in = host("\\cipher.bin");
    const std::string out = host("\\plain.bin");
    test::WriteHostFile(in, bytes);
    std::string output;
    EXPECT_EQ(test::RunCommand({"openssl", "enc", "-d", "-aes-128-ecb", "-K", kKeyHex, "-nosalt", "-in",
                                in, "-out", out},
                               &output),
              0)
        << output;
    return test::ReadHostFile(out);
  }
};

// Spaces are removed first, then exactly 15 digits must remain. Any other input is replaced by an
// empty text, which callers can treat as having no IMEI.
TEST(PlatformInfoTextTest, NormalizeImei) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"352099001761481", "352099001761481"},
      {"35 2099 0017 6148 1", "352099001761481"},
      {" 352099 001761 481 ", "352099001761481"},
      {"35209900176148", ""},      // 14 digits
      {"3520990017614812", ""},    // 16 digits
      {"35209900176148A", ""},
      {"00123456789012300", ""},   // a made-up 17-character IMEI is no IMEI
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string imei = c.in;
    NormalizeImei(&imei);
    EXPECT_EQ(imei, c.out) << '"' << c.in << '"';
  }
}

TEST(PlatformInfoTextTest, OsVersionLabel) {
  struct Case {
    uint32_t major, minor, build;
    const char* label;
  } cases[] = {
      {5, 2, 0, "WM6.0"},       {5, 2, 19000, "WM6.0"}, {5, 2, 19001, "WM6.1"},
      {5, 2, 21000, "WM6.1"},   {5, 2, 21001, "WM6.5"}, {5, 2, 23000, "WM6.5"},
      {5, 1, 21001, ""},        {6, 2, 21001, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsVersionLabel(c.major, c.minor, c.build), c.label)
        << c.major << "." << c.minor << " build " << c.build;
  }
}

TEST_F(PlatformInfoTest, EncryptToHexMatchesOpenssl) {
  // Around the block size: a whole block of padding at 0 and 16 bytes.
  for (const std::string& plain : {std::string(), std::string(15, 'a'), std::string("a=3&b=12345&e=1."),
                                  std::string(17, 'z'),
                                  std::string("a=3&b=0&c=352099001761481&e=1.70&f=PPC&h=480x640&j=3001")}) {
    const std::string hex = EncryptToHex(plain, kKey);
    // Padding always adds between 1 and 16 bytes, and each 16-byte block takes 32 hex digits. So
    // 15 bytes give 32 digits, while 16 and 17 bytes both give 64.
    EXPECT_EQ(hex.size(), (plain.size() / 16 + 1) * 32) << plain;
    EXPECT_EQ(hex, OpensslHex(plain)) << plain;
  }
  EXPECT_EQ(EncryptToHex("a=3&b=12345&e=1.", kKey).size(), 64u);
}

TEST(EncryptToHexTest, KnownCipherTexts) {
  // The server decrypts what this writes, so the bytes are pinned: FIPS-197's example block
  // (appendix C.1), then its block of padding, and a short query under the test key.
  const std::string fipsKey("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  const std::string fipsPlain("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  EXPECT_EQ(EncryptToHex(fipsPlain, fipsKey),
            "69c4e0d86a7b0430d8cdb78070b4c55a"
            "954f64f2e4e86e9eee82d20216684899");
  // These 18 bytes fill one block and run two bytes into the next, so the padding completes the
  // second block and 64 digits come out.
  EXPECT_EQ(EncryptToHex("a=3&b=12345&e=1.70", kKey),
            "6fc7becb0152d067e0d203b6720e0d91"
            "fe6fa86c280d46312b595ebe8f4f8d1e");
}

TEST_F(PlatformInfoTest, EncryptToHexRefusesBadKeysAndLongTexts) {
  // A key must be exactly 16 bytes long. One of 5 or 17 characters is refused with an empty
  // result, not padded or cut.
  EXPECT_EQ(EncryptToHex("a=3", "short"), "");
  EXPECT_EQ(EncryptToHex("a=3", "0123456789ABCDEF0"), "");
  EXPECT_EQ(EncryptToHex(std::string(1024, 'x'), kKey), "");
  // The longest text accepted is 1023 bytes: 1023 / 16 + 1 is 64 blocks, and 64 * 32 is 2048
  // digits. One byte more gives the empty result above.
  EXPECT_EQ(EncryptToHex(std::string(1023, 'x'), kKey).size(), 2048u);
}

TEST_F(PlatformInfoTest, FullQueryInItsOrder) {
  SetPhone("352099 001761 481", "460001234567890", "HTC Touch");
  SetProfileDword(platform::kOsKey, platform::kOsBuild, 21001);
  EXPECT_EQ(settings::SetLocationText({"116.397128", "39.916527"}), 0);
  // Without a client UID the query has b=0 and describes the whole device. The keys have a fixed
  // order, the IMEI loses its spaces, and a stored GPS position appears after the letter G as
  // longitude, latitude.
  EXPECT_EQ(BuildIdentityQuery(100ms),
            "a=3&b=0&c=352099001761481&d=460001234567890&e=1.70&f=PPC&g=WM6.5&h=480x640&i=HTC Touch"
            "&j=3001&m=G116.397128,39.916527&o=20110105_1130");
  // Building the query also stores the cleaned IMEI and the model in the settings; flight mode
  // later relies on that stored IMEI.
  EXPECT_EQ(settings::GetImei(), "352099001761481");
  EXPECT_EQ(settings::GetMod(), "HTC Touch");

  // Client UID "0" counts as none.
  EXPECT_EQ(settings::SetUid("0"), 0);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix
  // without comparing the rest of the query.
  EXPECT_EQ(BuildIdentityQuery(100ms).rfind("a=3&b=0&c=352099001761481&d=", 0), 0u);
}

TEST_F(PlatformInfoTest, ShortQueryWithAClientUid) {
  SetPhone("352099001761481", "460001234567890", "HTC Touch");
  EXPECT_EQ(settings::SetUid("12345"), 0);
  SetProfileDword(platform::kRadioKey, platform::kRadioPresent, 1);
  SetProfileDword(platform::kRadioKey, platform::kRadioCellId, 12345);
  SetProfileDword(platform::kRadioKey, platform::kRadioAreaCode, 6789);
  // Once a UID is known it stands in for the device details, and only the position is still added.
  // A cell is marked with S and written as cell id, then area code.
  EXPECT_EQ(BuildIdentityQuery(2000ms), "a=3&b=12345&e=1.70&m=S12345,6789");

  SetProfileDword(platform::kRadioKey, platform::kRadioPresent, 0);
  // With no position the m key is left out entirely, not sent empty.
  EXPECT_EQ(BuildIdentityQuery(100ms), "a=3&b=12345&e=1.70");
}

TEST_F(PlatformInfoTest, OptionalKeysLeftOut) {
  // No TAPI: no IMSI, no model; another OS: no version name; no position.
  SetProfileDword(platform::kPhoneKey, platform::kPhoneTapi, 0);
  SetProfileDword(platform::kOsKey, platform::kOsMajor, 6);
  SetProfileDword(platform::kDisplayKey, platform::kDisplayWidth, 240);
  SetProfileDword(platform::kDisplayKey, platform::kDisplayHeight, 320);
  const std::string query = BuildIdentityQuery(100ms);
  const std::string imei = settings::GetImei();
  // The IMEI is taken from the settings because the line gives none here and a made-up one is
  // used. Keys without a value vanish together with their names, and the remaining ones keep their
  // order.
  EXPECT_EQ(query, "a=3&b=0&c=" + imei + "&e=1.70&f=PPC&h=240x320&j=3001&o=20110105_1130");
}

TEST_F(PlatformInfoTest, FlightModeUsesTheStoredImei) {
  SetProfileDword(platform::kPhoneKey, platform::kPhoneTapi, 0);
  // Flight mode is what allows the stored IMEI to be used. With the radio on, a missing IMEI leads
  // to a made-up one even if a real one is stored.
  SetProfileDword(platform::kPhoneStateKey, platform::kPhoneStatus, platform::kPhoneStatusRadioOff);
  EXPECT_EQ(settings::SetImei("352099001761481"), 0);
  EXPECT_NE(BuildIdentityQuery(100ms).find("&c=352099001761481&"), std::string::npos);
  EXPECT_EQ(LogCount("GetPlatFormInfo: Flight Mode Can't get IMEI,Read IMEI from Reg = 352099001761481"), 1u);
  EXPECT_EQ(LogCount("Create IMEI from device UID"), 0u);
}

TEST_F(PlatformInfoTest, ImeiMadeFromTheDeviceIdIsStableAcrossRuns) {
  // Radio on and no IMEI from the line: the stored IMEI is not consulted.
  SetPhone("", "", "");
  EXPECT_EQ(settings::SetImei("352099001761481"), 0);
  const std::string query = BuildIdentityQuery(100ms);
  const std::string made = settings::GetImei();
  // A made-up IMEI has 17 characters, beginning and ending with "00". That length keeps it apart
  // from a real one, since NormalizeImei accepts only 15 digits.
  ASSERT_EQ(made.size(), 17u);
  EXPECT_EQ(made.substr(0, 2), "00");
  EXPECT_EQ(made.substr(15), "00");
  EXPECT_NE(made, kFallbackDeviceImei);
  EXPECT_NE(query.find("&c=" + made + "&"), std::string::npos);
  EXPECT_EQ(LogCount("GetPlatFormInfo: Can't get IMEI,Create IMEI from device UID = " + made), 1u);
  EXPECT_EQ(LogCount("Flight Mode"), 0u);

  // The next service start (another process) makes the same one.
  const std::string out = host("\\imei.txt");
  // A separate process shares no memory with this one, so an equal result must come from the
  // device id and not from a value cached here.
  test::ChildProcess next([&] {
    test::WriteHostFile(out, MakeImeiFromDeviceId());
    return 0;
  });
  ASSERT_EQ(next.Wait(), 0);
  EXPECT_EQ(test::ReadHostFile(out), made);

  // In flight mode the stored made-up value counts as no IMEI and is made again, the same.
  SetProfileDword(platform::kPhoneStateKey, platform::kPhoneStatus, platform::kPhoneStatusRadioOff);
  // The stored value has 17 characters and is rejected as an IMEI. Deriving it again gives the
  // same text, so the identity doesn't change when the radio is switched off.
  EXPECT_NE(BuildIdentityQuery(100ms).find("&c=" + made + "&"), std::string::npos);

  // Without the application data there is no device id to derive from.
  RegKey reg;
  ASSERT_EQ(RegKey::Open(RootKey::kCurrentUser, settings::kProductKey, &reg), 0);
  ASSERT_EQ(reg.DeleteValue("DeviceIdAppData"), 0);
  // The fallback is one fixed IMEI, which is why the check further up makes sure that the derived
  // one differs from it.
  EXPECT_EQ(MakeImeiFromDeviceId(), kFallbackDeviceImei);
}

TEST_F(PlatformInfoTest, IdentityValueIsTheEncryptedQuery) {
  SetPhone("352099001761481", "460001234567890", "HTC Touch");
  EXPECT_EQ(settings::SetCipherKey(kKey), 0);
  // The second argument is the force switch: 1 builds a new value, while 0 builds one only if the
  // memo is still empty.
  GetPlatFormInfo(identity_, 1);
  const std::string value = identity_.value();
  ASSERT_FALSE(value.empty());
  EXPECT_EQ(settings::GetExtHeader().value_or(""), value);
  // Nothing in the profile has changed since the value was built, so a newly built query must
  // equal the decrypted one.
  EXPECT_EQ(OpensslDecrypt(value), BuildIdentityQuery(100ms));
  // The key itself must not show up in the log.
  EXPECT_EQ(LogText().find(kKey), std::string::npos);

  std::string name;
  std::string cookie;
  EXPECT_TRUE(GetCookieHeader(identity_, &name, &cookie));
  EXPECT_EQ(name, "SCOOKIE");
  EXPECT_EQ(cookie, value);

  // Built once per start: without force the value stays even when the UID arrives.
  EXPECT_EQ(settings::SetUid("12345"), 0);
  GetPlatFormInfo(identity_, 0);
  EXPECT_EQ(identity_.value(), value);
  GetPlatFormInfo(identity_, 1);
  EXPECT_EQ(OpensslDecrypt(identity_.value()), "a=3&b=12345&e=1.70");

  // The next start keeps its own value: it builds one even without force, and building it
  // leaves the value of the start before as it was.
  EXPECT_EQ(settings::SetUid("67890"), 0);
  // An empty memo stands for a new service start. The value lives in the memo and not in a shared
  // variable, so both starts can hold different identities side by side.
  IdentityMemo nextStart;
  GetPlatFormInfo(nextStart, 0);
  EXPECT_EQ(OpensslDecrypt(nextStart.value()), "a=3&b=67890&e=1.70");
  EXPECT_EQ(OpensslDecrypt(identity_.value()), "a=3&b=12345&e=1.70");
}

TEST_F(PlatformInfoTest, NoCipherKeyMeansNoIdentity) {
  GetPlatFormInfo(identity_, 1);
  EXPECT_EQ(identity_.value(), "");
  // Without a key nothing is stored either, so a later cookie request has no value to fall back on
  // and reports false.
  EXPECT_FALSE(settings::GetExtHeader());
  // Each count is 1: the missing key is reported once, as the only error.
  EXPECT_EQ(LogCount("ERROR"), 1u);
  EXPECT_EQ(LogCount("cipher key"), 1u);

  std::string name;
  std::string cookie;
  EXPECT_FALSE(GetCookieHeader(identity_, &name, &cookie));
  EXPECT_EQ(cookie, "");

  // A key of the wrong length is treated like a missing one. Its text must not be logged, even in
  // a complaint about it.
  EXPECT_EQ(settings::SetCipherKey("not sixteen"), 0);
  GetPlatFormInfo(identity_, 1);
  EXPECT_EQ(identity_.value(), "");
  EXPECT_EQ(LogText().find("not sixteen"), std::string::npos);
}

TEST_F(PlatformInfoTest, CookieFallsBackToTheStoredValue) {
  EXPECT_EQ(settings::SetExtHeader("00ff00ff"), 0);
  std::string name;
  std::string cookie;
  EXPECT_TRUE(GetCookieHeader(identity_, &name, &cookie));  // no key needed: nothing is built
  EXPECT_EQ(cookie, "00ff00ff");
  // Serving the cookie from the settings also fills the empty memo with the stored value.
  EXPECT_EQ(identity_.value(), "00ff00ff");
}

}  // namespace
}  // namespace orvi
