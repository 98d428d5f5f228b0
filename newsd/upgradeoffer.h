// The upgrade offer given on orvi-newsd's command line (version, type, description, CAB file) and
// the Ed25519 signing of the package with its version, served beside it as "<name>.sig".
// Used by the command line (newsd/options) and the server's start (newsd/server).
#pragma once

#include <string>

#include "newsd/content.h"

namespace orvi::newsd {

struct UpgradeOfferOptions {
  std::string version;  // --upgrade; empty: the content directory's offer, if any
  int type = 1;         // --upgrade-type, 1 or 3 (forced)
  std::string remind;   // --upgrade-remind, UTF-8
  std::string cabFile;  // --upgrade-cab
  std::string signKeyFile;  // --sign-key: an Ed25519 private key in PEM
};

// True when `name` is one of the options above; *error for a bad value.
bool IsUpgradeOption(const std::string& name);
bool SetUpgradeOption(const std::string& name, const std::string& value, UpgradeOfferOptions* out,
                      std::string* error);
// Checks the options as a whole (an offer needs its CAB file and the other way round).
bool CheckUpgradeOptions(const UpgradeOfferOptions& options, std::string* error);
std::string UpgradeOptionsHelp();

// Puts the command line's offer in place of the content directory's, and signs the offer's
// package when a key is given (*publicKeyHex then holds the key the clients' `UpgradeKey` wants).
bool PrepareUpgradeOffer(const UpgradeOfferOptions& options, Content* content, std::string* publicKeyHex,
                         std::string* error);

}  // namespace orvi::newsd
