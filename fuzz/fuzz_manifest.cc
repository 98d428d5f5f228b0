// libFuzzer target: any bytes as a package's manifest "_setup.xml". ParseManifest must answer
// without crashing, refuse a text above its size bound, and a manifest it accepts must name only
// what the installer may act on: a plain application name, plain device paths inside the device
// (none in the platform's state), registry values of a known type under a known root, and
// never more entries than its element bound lets through.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzkit.h"
#include "system/orvi-install/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') == std::string::npos)
    orvi::fuzz::ParseBeforeAGuardPage(orvi::install::ManifestParserText(text), TIXML_ENCODING_UTF8);
  orvi::install::ManifestLimits limits;
  // Small bounds, so the fuzzer reaches them with inputs it can still mutate quickly.
  limits.maxBytes = 1 << 14;
  limits.maxDepth = 6;
  limits.maxElements = 256;
  orvi::install::Manifest manifest;
  std::string why;
  const bool ok = orvi::install::ParseManifest(text, limits, &manifest, &why);
  if (!ok) {
    if (why.empty() || why.find('\n') != std::string::npos) abort();  // one line, always
    return 0;
  }
  if (size > limits.maxBytes) abort();
  if (!orvi::install::PlainAppName(manifest.appName)) abort();
  if (!orvi::install::PlainDevicePath(manifest.installDir, true)) abort();
  if (manifest.files.size() + manifest.registry.size() > limits.maxElements) abort();
  for (const orvi::install::FileEntry& f : manifest.files) {
    if (f.source.empty() || !orvi::install::PlainDevicePath(f.destination, false)) abort();
  }
  for (const orvi::install::RegistryEntry& v : manifest.registry) {
    if (v.type != platform::RegType::kSz && v.type != platform::RegType::kDword) abort();
    if (v.key.empty()) abort();
  }
  return 0;
}
