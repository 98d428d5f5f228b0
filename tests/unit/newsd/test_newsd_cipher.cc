/*
 * Checks Cipher from outside: text goes through EncryptToHex and back through DecryptHex, and the
 * hex is compared with a published AES-128 vector. RawBlockHex reaches the same block cipher
 * through OpenSSL directly, which lets the tests predict the padding block and build blocks whose
 * padding is wrong on purpose.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "newsd/cipher.h"

namespace orvi::newsd {
namespace {

// The one block under `key`, with no padding of its own, as hex.
std::string RawBlockHex(const std::string& key, const std::string& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  unsigned char out[16];
  int len = 0;
  // A full block comes out of the update call itself, so out is complete without a final call.
  EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(block.data()), 16);
  EVP_CIPHER_CTX_free(ctx);
  std::string hex;
  for (unsigned char b : out) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

TEST(NewsdCipher, KeyIsExactlySixteenCharacters) {
  EXPECT_TRUE(Cipher::FromKeyText("0123456789ABCDEF"));
  EXPECT_FALSE(Cipher::FromKeyText("0123456789ABCDE"));
  EXPECT_FALSE(Cipher::FromKeyText("0123456789ABCDEF0"));
  EXPECT_FALSE(Cipher::FromKeyText(""));
}

TEST(NewsdCipher, EncryptsBlockByBlockWithPkcs7InLowerCaseHex) {
  // FIPS-197 appendix C.1; a whole block of plain text gains a whole block of padding.
  std::string key;
  // The key starts with byte 0, where a string made from a plain literal would end, so it is
  // appended byte by byte.
  for (int i = 0; i < 16; ++i) key += static_cast<char>(i);
  std::string plain;
  for (int i = 0; i < 16; ++i) plain += static_cast<char>(i * 0x11);
  Cipher c = *Cipher::FromKeyText(key);
  std::string hex = c.EncryptToHex(plain);
  // 16 bytes of text and 16 of padding make 32 bytes, so 64 hex digits; the substr calls below
  // rely on that length.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 32), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(hex.substr(32), RawBlockHex(key, std::string(16, '\x10')));
  EXPECT_EQ(c.DecryptHex(hex), plain);
}

TEST(NewsdCipher, RoundTripsIdentitiesOfEveryLength) {
  Cipher c = *Cipher::FromKeyText("0123456789ABCDEF");
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::string plain(n, 'q');
    std::string hex = c.EncryptToHex(plain);
    // n / 16 + 1 blocks of 32 digits: 15 gives 32, 16 gives 64, 100 gives 7 * 32 = 224.
    EXPECT_EQ(hex.size(), (n / 16 + 1) * 32) << n;
    EXPECT_EQ(c.DecryptHex(hex), plain) << n;
  }
  // Upper-case digits decrypt all the same.
  std::string hex = c.EncryptToHex("a=3&b=0&e=1.70");
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.DecryptHex(upper), "a=3&b=0&e=1.70");
}

TEST(NewsdCipher, RefusesWhatIsNotACookieUnderThisKey) {
  const std::string key = "0123456789ABCDEF";
  Cipher c = *Cipher::FromKeyText(key);
  std::string good = c.EncryptToHex("a=3&b=12345&e=1.70");
  // The padding cases are encrypted without padding, so their chosen last bytes are what the
  // padding check sees. 0 and 17 lie outside 1 to 16; in 01 03 03 the last byte claims three bytes
  // of 03, but the first of them is 01.
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"half a block", good.substr(0, 16)},
      {"odd length", good + "0"},
      {"not hex", std::string(good.size() - 1, '0') + "g"},
      {"padding byte 0", RawBlockHex(key, std::string(15, 'x') + '\0')},
      {"padding byte 17", RawBlockHex(key, std::string(15, 'x') + '\x11')},
      {"padding bytes differ", RawBlockHex(key, std::string(13, 'x') + "\x01\x03\x03")},
  };
  for (const Case& k : cases) EXPECT_FALSE(c.DecryptHex(k.hex)) << k.what;
  // Another key almost never yields valid padding; this one does not.
  EXPECT_FALSE(Cipher::FromKeyText("FEDCBA9876543210")->DecryptHex(good));
}

}  // namespace
}  // namespace orvi::newsd
