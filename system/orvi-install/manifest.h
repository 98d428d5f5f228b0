// The installer's manifest "_setup.xml": a provisioning document in the phone's format naming the
// application, its install folder, each file with its destination, the registry values to write
// and the setup library. Parsed as untrusted input: a bound on size, depth and count, and every
// destination checked to be a plain path inside the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace orvi::install {

inline constexpr char kManifestName[] = "_setup.xml";

struct FileEntry {
  std::string source;       // the file's name in the cabinet
  std::string destination;  // device path
};

struct RegistryEntry {
  platform::RootKey root = platform::RootKey::kLocalMachine;
  std::string key;
  std::string name;
  platform::RegType type = platform::RegType::kSz;
  std::string text;    // kSz
  uint32_t number = 0;  // kDword
};

struct Manifest {
  std::string appName;
  std::string installDir;  // device path
  std::string version;     // shown by --list; may be empty
  std::vector<FileEntry> files;
  std::vector<RegistryEntry> registry;
  std::string setupLibrary;  // the cabinet name of the setup library; empty when none
};

struct ManifestLimits {
  size_t maxBytes = 1 << 20;
  size_t maxDepth = 8;
  size_t maxElements = 4096;
};

// False with a one-line reason for a malformed or unsafe manifest.
bool ParseManifest(const std::string& text, const ManifestLimits& limits, Manifest* manifest,
                   std::string* why);

// A device path with a leading "\", no empty, "." or ".." part, no "/" or control character, and
// not inside the platform's own state folder; "\" itself only when allowRoot.
bool PlainDevicePath(const std::string& path, bool allowRoot);
// An application name: letters, digits, blanks, ".", "-", "_"; 1 to 64 characters.
bool PlainAppName(const std::string& name);
// The text TinyXML is handed: the manifest and a few NULs, so no step over a character cut at the
// end leaves it.
std::string ManifestParserText(const std::string& text);
// The text with each control character written as an escape ("\n", "\x1b"), so a reason that
// quotes a package's value stays one line and cannot pass for another line of output.
std::string OneLine(std::string_view text);

}  // namespace orvi::install
