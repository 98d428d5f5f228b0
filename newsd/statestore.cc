/*
 * Turns identities, ID sets and upload bodies into the text forms a keeper stores and compares.
 */
#include "newsd/statestore.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace orvi::newsd {
namespace {

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The IMEI wins when both are there; an IMSI counts only when it is 1 to 32 digits, else the key
// is empty.
std::string DeviceKeyOf(const Identity& id) {
  if (!id.imei.empty()) return "imei:" + id.imei;
  if (AllDigits(id.imsi)) return "imsi:" + id.imsi;
  return {};
}

std::string JoinIds(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::set<std::string> SplitIds(const std::string& text) {
  std::set<std::string> out;
  size_t pos = 0;
  // Empty pieces are dropped: "7,,9" gives 7 and 9, and an empty text gives an empty set.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) out.insert(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

std::string UploadDigest(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace orvi::newsd
