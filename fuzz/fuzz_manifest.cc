// libFuzzer target: any bytes as a package's manifest "_setup.xml". ParseManifest must answer
// without crashing, refuse a text above its size bound, and a manifest it accepts must name only
// what the installer may act on: a plain application name, plain device paths inside the device
// (none in the platform's state), registry values of a known type under a known root, and
// never more entries than its element bound lets through.
#include <sys/mman.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/orvi-install/manifest.h"

namespace {

// TinyXML is not built with the sanitizer: a read past the text it is given lands in whatever an
// earlier input left in that memory, and shows only now and then. Here the text ends at a page
// that cannot be read, so such a read faults at once, whatever ran before.
void ParseBeforeAGuardPage(const std::string& text) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t span = (text.size() + page - 1) / page * page;
  void* map = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) abort();
  char* guard = static_cast<char*>(map) + span;
  if (::mprotect(guard, page, PROT_NONE) != 0) abort();
  char* start = guard - text.size();
  std::memcpy(start, text.data(), text.size());
  {
    TiXmlDocument doc;
    doc.Parse(start, nullptr, TIXML_ENCODING_UTF8);
  }
  ::munmap(map, span + page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') == std::string::npos) ParseBeforeAGuardPage(orvi::install::ManifestParserText(text));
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
