// The upgrade package once it is on the device: its signature check, the version rule, and the
// hand-over of a checked copy to the installer; the clean-up of the recorded offer.
// Used by the service's upgrade manager (sink-window commands, worker) and the reader's prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvi {

// `updatetype` of a forced upgrade (UP_FORCE).
inline constexpr uint32_t kUpdateTypeForced = 3;

// The detached signature of a package: the package's URL and file name with this appended. It is
// the Ed25519 signature of UpgradeStatement for the offered version and the package's bytes.
inline constexpr char kSignatureSuffix[] = ".sig";
// A package bigger than this is refused by the signature check, not read.
inline constexpr uint64_t kMaxSignedPackageBytes = 64ull << 20;
// What names the verified copy of a package handed to the installer, in Temp.
inline constexpr char kHandOverPrefix[] = "install-";

// Hands the recorded package to the installer (0, or -1 when there is no complete package or it
// could not be handed over). With an `UpgradeKey` deployed, only a package signed for the recorded
// version, that version newer than the installed one, and then as a copy of its own in Temp made
// from the very bytes it verified.
int32_t RunInstall();

// Forgets the recorded offer and deletes its package. Always 0.
int32_t CleanUpgradeInfo();

// Removes a verified copy, only ever from Temp itself, whatever folder `path` names; false when
// `path` names no copy.
bool DeleteHandOverCopy(const std::string& path);

// An upgrade only ever moves forward: a signed older package would bring back what it fixed.
// False with *why set when `version` is not newer than the installed one.
[[nodiscard]] bool NewerThanInstalled(const std::string& version, std::string* why);

// The text the server signs for a package: the product, the version the package is offered as
// and the SHA-256 of its bytes in lower-case hex, one a line. Signing the version with the bytes
// keeps a correctly signed older package from passing for a newer offer.
std::string UpgradeStatement(const std::string& version, const std::string& sha256Hex);
// True when `signature` (64 bytes) is the Ed25519 signature of `statement` under the public key
// `keyHex` (64 hex digits). *why says what failed.
[[nodiscard]] bool VerifyUpgradeStatement(const std::string& statement, const std::string& signature,
                                          const std::string& keyHex, std::string* why);
// Compares dotted decimal versions part by part as numbers ("1.10" is newer than "1.9", a missing
// part counts as 0): <0, 0 or >0; nullopt when either is not dotted decimal numbers.
std::optional<int> CompareVersions(const std::string& a, const std::string& b);
// The version the running client reports, which an upgrade must exceed.
std::string InstalledVersion();

}  // namespace orvi
