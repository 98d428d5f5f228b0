/*
 * Turns plain text into cookie hex and back. EncryptToHex pads the text, passes it through
 * RunBlocks and writes two digits a byte. DecryptHex goes the other way and checks the length, the
 * digits and last the padding before it hands out text. Both use the key bytes that FromKeyText
 * stored, so a Cipher made from the same text reads what another one wrote.
 */
#include "newsd/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace orvi::newsd {
namespace {

// A cookie is far shorter; anything longer is not one.
constexpr size_t kMaxHexDigits = 8192;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Whole blocks in, the same number of bytes out; padding is handled by the callers.
bool RunBlocks(const unsigned char* key, bool encrypt, const unsigned char* in, size_t n,
               unsigned char* out) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    return false;
  // OpenSSL pads by default. Left on, encryption would write a block past the n bytes out has room
  // for, and decryption would strip the padding DecryptHex checks itself.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1) return false;
  return static_cast<size_t>(len + tail) == n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Cipher> Cipher::FromKeyText(const std::string& text) {
  if (text.size() != 16) return std::nullopt;
  Cipher c;
  for (size_t i = 0; i < 16; ++i) c.key_[i] = static_cast<unsigned char>(text[i]);
  return c;
}

// Each copy holds its own key bytes, so each wipes its own.
Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Cipher::EncryptToHex(const std::string& plain) const {
  // There is always at least one padding byte, and its value is the padding length: 5 characters
  // become 16 bytes ending in eleven 11s, 16 characters become 32 bytes ending in sixteen 16s.
  size_t padded = (plain.size() / 16 + 1) * 16;
  std::vector<unsigned char> in(padded, static_cast<unsigned char>(padded - plain.size()));
  std::copy(plain.begin(), plain.end(), in.begin());
  std::vector<unsigned char> out(padded);
  if (!RunBlocks(key_.data(), true, in.data(), padded, out.data())) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(padded * 2);
  for (unsigned char b : out) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::optional<std::string> Cipher::DecryptHex(const std::string& hex) const {
  // A 16-byte block is 32 digits. Even empty text encrypts to one block, so empty input is
  // refused, which also keeps out.back() below valid.
  if (hex.empty() || hex.size() % 32 != 0 || hex.size() > kMaxHexDigits) return std::nullopt;
  std::vector<unsigned char> in(hex.size() / 2);
  for (size_t i = 0; i < in.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    in[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  std::vector<unsigned char> out(in.size());
  if (!RunBlocks(key_.data(), false, in.data(), in.size(), out.data())) return std::nullopt;
  unsigned char pad = out.back();
  if (pad == 0 || pad > 16) return std::nullopt;
  for (size_t i = out.size() - pad; i < out.size(); ++i) {
    if (out[i] != pad) return std::nullopt;
  }
  std::string plain(out.begin(), out.end() - pad);
  OPENSSL_cleanse(out.data(), out.size());
  return plain;
}

}  // namespace orvi::newsd
