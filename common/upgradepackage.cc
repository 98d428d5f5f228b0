#include "common/upgradepackage.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/clientinfo.h"
#include "common/fileutil.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/codepage.h"
#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/shell.h"

namespace orvi {
namespace {

// RunInstall copies the path into a buffer of this many characters, so a longer one is cut.
constexpr size_t kInstallPathUnits = 259;
// The product a signed statement must name.
constexpr char kStatementProduct[] = "OrviNews";
constexpr size_t kCopyChunk = 64 * 1024;

std::string TempFolder() { return GetInstallDir() + kTempFolder; }

settings::DownloadState RecordedDownload() {
  settings::DownloadState state;
  settings::GetDownloadState(&state);
  return state;
}

// The part of a device path after its last "\".
std::string LeafOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The shell opens the package with what its extension is associated with: for a ".cab", the
// device's installer. False with the last error set when nothing could be started.
bool HandToInstaller(const std::string& packagePath) {
  platform::ShellExecuteInfo info;
  info.file = packagePath;
  return platform::ShellExecuteEx(&info);
}

bool DecodeHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
             : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
             : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                        : -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string LowerHex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xF];
  }
  return hex;
}

// Reads the package once, through one open file, hashing each chunk as it is written into a new
// file that only this hand-over writes: the signature is checked against exactly the bytes the
// installer will get, and a package swapped in Temp after the check is never what it gets.
// The copy's path, or empty with *why set and nothing left behind; *refused then tells a package
// that fails the check from a copy that could not be made (a full disk, say).
std::string MakeVerifiedCopy(const std::string& package, const std::string& version, const std::string& keyHex,
                             std::string* why, bool* refused) {
  *refused = true;
  std::string signature;
  bool tooLarge = false;
  if (!ReadFileBounded(package + kSignatureSuffix, 64, &signature, &tooLarge) || signature.size() != 64) {
    *why = "no signature of 64 bytes";
    return std::string();
  }
  *refused = false;
  platform::FilePtr source = platform::OpenFile(package, "rb");
  if (!source) {
    *why = "package unreadable";
    return std::string();
  }
  unsigned char nonce[8];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    *why = "no name for the copy";
    return std::string();
  }
  std::string copy = TempFolder() + "\\" + kHandOverPrefix + LowerHex(nonce, sizeof nonce) + ".cab";
  if (platform::Utf16Length(copy) > kInstallPathUnits) {
    *why = "copy path too long";
    return std::string();
  }
  platform::FilePtr target = platform::OpenFile(copy, "wbx");
  if (!target) {
    *why = "copy not created";
    return std::string();
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool good = sha && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1;
  std::string chunk(kCopyChunk, '\0');
  uint64_t total = 0;
  while (good) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), source.get());
    if (n == 0) break;
    total += n;
    if (total > kMaxSignedPackageBytes) {
      *why = "package too large to check";
      *refused = true;
      good = false;
    } else if (EVP_DigestUpdate(sha.get(), chunk.data(), n) != 1 ||
               std::fwrite(chunk.data(), 1, n, target.get()) != n) {
      *why = "copy not written";
      good = false;
    }
  }
  if (good && std::ferror(source.get())) {
    *why = "package unreadable";
    good = false;
  }
  if (good && std::fflush(target.get()) != 0) {
    *why = "copy not written";
    good = false;
  }
  target.reset();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (good && EVP_DigestFinal_ex(sha.get(), digest, &digestSize) != 1) {
    *why = "package not hashed";
    good = false;
  }
  const std::string statement = UpgradeStatement(version, LowerHex(digest, digestSize));
  if (good && !VerifyUpgradeStatement(statement, signature, keyHex, why)) {
    *refused = true;
    good = false;
  }
  if (!good) {
    platform::DeleteFile(copy);
    return std::string();
  }
  // The phone refuses changes to a read-only file, in every process.
  platform::SetFileAttributes(copy, platform::kAttrReadOnly);
  return copy;
}

}  // namespace

bool DeleteHandOverCopy(const std::string& path) {
  std::string leaf = LeafOf(path);
  if (leaf.rfind(kHandOverPrefix, 0) != 0) return false;
  std::string inTemp = TempFolder() + "\\" + leaf;
  platform::SetFileAttributes(inTemp, platform::kAttrNormal);
  return platform::DeleteFile(inTemp);
}

bool NewerThanInstalled(const std::string& version, std::string* why) {
  std::optional<int> order = CompareVersions(version, InstalledVersion());
  if (!order) {
    *why = "version " + version + " is not dotted numbers";
  } else if (*order <= 0) {
    *why = "version " + version + " is not newer than the installed " + InstalledVersion();
  }
  return order && *order > 0;
}

std::string UpgradeStatement(const std::string& version, const std::string& sha256Hex) {
  return std::string(kStatementProduct) + "\n" + version + "\n" + sha256Hex + "\n";
}

bool VerifyUpgradeStatement(const std::string& statement, const std::string& signature,
                            const std::string& keyHex, std::string* why) {
  std::string key;
  if (keyHex.size() != 64 || !DecodeHex(keyHex, &key)) {
    *why = "UpgradeKey is not 64 hex digits";
    return false;
  }
  if (signature.size() != 64) {
    *why = "no signature of 64 bytes";
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool valid = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(), reinterpret_cast<const unsigned char*>(statement.data()),
                                statement.size()) == 1;
  if (!valid) *why = "signature does not match";
  return valid;
}

std::optional<int> CompareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& text, std::vector<uint32_t>* out) {
    size_t at = 0;
    while (true) {
      size_t end = text.find('.', at);
      std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // Nine digits stay within 32 bits.
      if (part.empty() || part.size() > 9) return false;
      for (char c : part) {
        if (c < '0' || c > '9') return false;
      }
      out->push_back(static_cast<uint32_t>(std::stoul(part)));
      if (end == std::string::npos) return true;
      at = end + 1;
    }
  };
  std::vector<uint32_t> left, right;
  if (!parts(a, &left) || !parts(b, &right)) return std::nullopt;
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    uint32_t l = i < left.size() ? left[i] : 0, r = i < right.size() ? right[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

std::string InstalledVersion() { return kClientVersion; }

int32_t RunInstall() {
  Logger& log = Logger::instance();
  settings::DownloadState state = RecordedDownload();
  if (state.status != 1 || !FileExists(state.savefile)) return -1;
  std::string path = platform::CutToUtf16(state.savefile, kInstallPathUnits);

  // The package is a program the device will run: with a key deployed, only one signed for the
  // recorded offer, newer than what runs now, and handed over as the copy that was checked.
  if (std::optional<std::string> key = settings::GetUpgradeKey()) {
    std::string why;
    std::string version = settings::GetVersion();
    std::string copy;
    bool refused = true;
    if (NewerThanInstalled(version, &why)) {
      // A copy of an earlier hand-over that never ended in an installation.
      if (settings::GetInstalledFlag() != 1) DeleteHandOverCopy(settings::GetInstalledCab());
      copy = MakeVerifiedCopy(path, version, *key, &why, &refused);
    }
    if (copy.empty() && !refused) {
      log.write(kLogError, "RunInstall upgrade package not handed over,%s,path = %s", why, path);
      return -1;
    }
    if (copy.empty()) {
      log.write(kLogError, "RunInstall upgrade package refused and deleted,%s,path = %s", why, path);
      CleanUpgradeInfo();
      return -1;
    }
    path = copy;
  } else {
    log.write(kLogWarning, "RunInstall upgrade package is not signature-checked,no UpgradeKey,path = %s", path);
  }

  // Recorded for cleanup after the install; unstored, the package file is only left behind.
  (void)settings::SetInstalledCab(path);
  (void)settings::SetInstalledFlag(0);
  if (!HandToInstaller(path)) {
    log.write(kLogError, "CMainWindow::RunInstall ShellExecuteEx falied,Error code = %d", platform::GetLastError());
    return -1;
  }
  return 0;
}

int32_t CleanUpgradeInfo() {
  Logger::instance().write(kLogTrace, "CUpgrade::CleanUpgradeInfo() clean. \r\n");
  std::string savefile = settings::GetSaveFile();
  if (!savefile.empty()) {
    platform::DeleteFile(savefile);
    platform::DeleteFile(savefile + kSignatureSuffix);
  }
  // A reset after the install; values left over only repeat an offer.
  (void)settings::SetNotifyCount(0);
  (void)settings::SetInstallNotify(0);
  (void)settings::SetDownloadState({0, ""});
  (void)settings::SetUserChoice(0);
  (void)settings::SetUpgradeInfo(settings::UpgradeInfo{});
  return 0;
}

}  // namespace orvi
