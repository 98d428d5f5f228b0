// The SCOOKIE cipher: AES-128 in ECB mode with PKCS #7 padding, written as lower-case hex.
// Used by the server to read identities and by `orvi-newsd --encrypt` to make them.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace orvi::newsd {

class Cipher {
 public:
  // The key is the 16 characters of the client's CipherKey setting, taken as their byte values.
  static std::optional<Cipher> FromKeyText(const std::string& text);
  ~Cipher();
  Cipher(const Cipher& other) = default;
  Cipher& operator=(const Cipher& other) = default;

  std::string EncryptToHex(const std::string& plain) const;
  // nullopt when the text is not hex of whole blocks or the padding is wrong.
  std::optional<std::string> DecryptHex(const std::string& hex) const;

 private:
  Cipher() = default;
  std::array<unsigned char, 16> key_{};
};

}  // namespace orvi::newsd
