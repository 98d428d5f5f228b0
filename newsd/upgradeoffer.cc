/*
 * Checks the options of an upgrade offer, turns them into the content's upgrade entry and signs
 * the package. The option calls look at the values alone; PrepareUpgradeOffer is where the package
 * and key files are first touched. It builds the entry from the command line or keeps the one
 * already in the content, and Sign then reads the package through the path in that entry. What
 * gets signed is a short text with the version and the package's SHA-256, not the package itself.
 * Failures put a text in *error and answer false.
 */
#include "newsd/upgradeoffer.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvi::newsd {
namespace {

namespace fs = std::filesystem;

bool ReadWhole(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *data = text.str();
  return !in.bad();
}

// What the client checks a package's signature against: the product, the version the package is
// offered as and the SHA-256 of its bytes, so a signed package cannot be replayed as another version.
bool Statement(const std::string& version, const std::string& package, std::string* statement) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(package.data(), package.size(), digest, &size, EVP_sha256(), nullptr) != 1) return false;
  // Lower-case hex, two digits a byte (10 becomes 0a). The text is signed byte for byte, so
  // another case or line end would give a different signature.
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  *statement = "OrviNews\n" + version + "\n" + hex + "\n";
  return true;
}

// Reads the whole package into memory to hash it. The outputs mean something only when this
// answers true, since signature is already sized before the signing.
bool Sign(const std::string& keyFile, const std::string& version, const std::string& packagePath,
          std::string* signature, std::string* publicKeyHex, std::string* error) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(keyFile.c_str(), "r"), std::fclose);
  if (!file) {
    *error = "--sign-key: cannot read " + keyFile;
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // PEM_read_PrivateKey accepts other key types too, while the 64-byte signature and the 32-byte
  // key buffer below are sized for Ed25519.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "--sign-key: " + keyFile + " holds no Ed25519 private key in PEM";
    return false;
  }
  std::string package;
  if (!ReadWhole(packagePath, &package)) {
    *error = "cannot read the upgrade package " + packagePath;
    return false;
  }
  std::string statement;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  signature->assign(64, '\0');
  size_t length = signature->size();
  if (!Statement(version, package, &statement) || !ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature->data()), &length,
                     reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) != 1) {
    *error = "cannot sign the upgrade package";
    return false;
  }
  signature->resize(length);
  unsigned char raw[32];
  size_t rawLength = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLength);
  publicKeyHex->clear();
  for (size_t i = 0; i < rawLength; ++i) *publicKeyHex += fmt::format("{:02x}", raw[i]);
  return true;
}

}  // namespace

bool IsUpgradeOption(const std::string& name) {
  return name == "--upgrade" || name == "--upgrade-type" || name == "--upgrade-remind" ||
         name == "--upgrade-cab" || name == "--sign-key";
}

// Call it with a name IsUpgradeOption accepts: the last branch takes whatever is left as
// --sign-key. The other fields of out stay as they were.
bool SetUpgradeOption(const std::string& name, const std::string& value, UpgradeOfferOptions* out,
                      std::string* error) {
  if (name == "--upgrade") {
    // The client keeps 31 characters of a version and compares them with the next offer's.
    if (value.empty() || value.size() > 31) {
      *error = "--upgrade wants a version of 1 to 31 characters";
      return false;
    }
    out->version = value;
  } else if (name == "--upgrade-type") {
    if (value != "1" && value != "3") {
      *error = "--upgrade-type is 1 (offered) or 3 (forced), not " + value;
      return false;
    }
    out->type = value[0] - '0';
  } else if (name == "--upgrade-remind") {
    out->remind = value;
  } else if (name == "--upgrade-cab") {
    out->cabFile = value;
  } else {
    out->signKeyFile = value;
  }
  return true;
}

bool CheckUpgradeOptions(const UpgradeOfferOptions& options, std::string* error) {
  // Both empty passes, as does both set; the two tests differ exactly when one is given without
  // the other.
  if (options.version.empty() != options.cabFile.empty()) {
    *error = "--upgrade and --upgrade-cab go together";
    return false;
  }
  return true;
}

std::string UpgradeOptionsHelp() {
  return "  --upgrade VERSION       offer this client version (instead of DIR/upgrade/)\n"
         "  --upgrade-cab FILE      the package of the offer, served as /upgrade/<its name>\n"
         "  --upgrade-type 1|3      an offered (1, default) or forced (3) upgrade\n"
         "  --upgrade-remind TEXT   the offer's description shown on the phone (UTF-8)\n"
         "  --sign-key FILE         sign the offered package, as its version, with this Ed25519 private\n"
         "                          key (PEM) and serve the signature as /upgrade/<name>.sig; the start\n"
         "                          line names the public key the clients' UpgradeKey must hold\n";
}

bool PrepareUpgradeOffer(const UpgradeOfferOptions& options, Content* content, std::string* publicKeyHex,
                         std::string* error) {
  if (!options.version.empty()) {
    std::error_code ec;
    std::string name = fs::path(options.cabFile).filename().string();
    std::string lower = name;
    // The lower-case copy lets Package.CAB pass the suffix test while the name served keeps its
    // case. The cast matters because tolower is undefined for a negative char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!fs::is_regular_file(options.cabFile, ec) || !IsSafeName(name) || !lower.ends_with(".cab")) {
      *error = "--upgrade-cab wants an existing file named <letters, digits, . _ ->.cab, not " + options.cabFile;
      return false;
    }
    Upgrade up;
    up.version = options.version;
    up.type = options.type;
    up.remind = options.remind;
    up.cabName = name;
    up.cabPath = fs::absolute(options.cabFile, ec).string();
    up.size = fs::file_size(options.cabFile, ec);
    content->upgrade = up;
  }
  if (options.signKeyFile.empty()) return true;
  // An offer from the content directory can be signed as well, so the test is on the content and
  // not on the options.
  if (!content->upgrade) {
    *error = "--sign-key without an upgrade offer";
    return false;
  }
  return Sign(options.signKeyFile, content->upgrade->version, content->upgrade->cabPath,
              &content->upgrade->signature, publicKeyHex, error);
}

}  // namespace orvi::newsd
