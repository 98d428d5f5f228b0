// libFuzzer target: any bytes as a package, every entry extracted under its safe name. Nothing
// may ever appear outside the base directory: the device root sits eight folders deep in a private
// folder, and after each input everything in that folder except the base tree is checked.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/logger.h"
#include "fuzz/fuzzkit.h"
#include "platform/devfs.h"
#include "service/delivery/unzip.h"

namespace fs = std::filesystem;

namespace {

fs::path privateDir, deviceRoot, hostBase;
const char kPackage[] = "\\pkg.zip";
const char kBase[] = "\\fuzz\\base";

bool Expected(const fs::path& p) {
  if (p == hostBase || p == deviceRoot / "fuzz" || p == deviceRoot / ".platform" ||
      p == deviceRoot / "pkg.zip" || p == deviceRoot / "OrviNewsLog.txt") {
    return true;
  }
  // The folders that lead down to the device root.
  for (fs::path up = deviceRoot; up != privateDir; up = up.parent_path()) {
    if (p == up) return true;
  }
  return false;
}

void CheckNothingEscaped() {
  for (auto it = fs::recursive_directory_iterator(privateDir); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path p = it->path();
    if (p == hostBase || p == deviceRoot / ".platform") {
      it.disable_recursion_pending();
      continue;
    }
    if (!Expected(p)) {
      std::fprintf(stderr, "written outside the base: %s\n", p.c_str());
      abort();
    }
  }
}

bool LooksSafe(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '\\' || name[0] == '/') return false;
  if (name.rfind("../", 0) == 0 || name.rfind("..\\", 0) == 0) return false;
  for (const char* climb : {"\\..\\", "\\../", "/../", "/..\\"}) {
    if (name.find(climb) != std::string::npos) return false;
  }
  return orvi::MakeSafeEntryName(name) == name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  privateDir = orvi::fuzz::MakeRunFolder();
  deviceRoot = privateDir / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h";
  fs::create_directories(deviceRoot);
  platform::SetDeviceRoot(deviceRoot.string());
  hostBase = platform::HostPath(kBase);
  orvi::Logger::instance().setLevel(orvi::kLogNone, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(platform::HostPath(kPackage), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove_all(hostBase, ec);
  fs::create_directories(hostBase);

  orvi::PackageHandle package = orvi::OpenPackage(kPackage);
  orvi::SetPackageBaseDir(package.get(), kBase);
  const int32_t count = orvi::GetPackageEntry(package.get(), -1).index;
  for (int32_t i = 0; i < count && i < 4096; ++i) {
    const orvi::PackageEntry& entry = orvi::GetPackageEntry(package.get(), i);
    if (!entry.valid) break;
    if (!LooksSafe(entry.name)) {
      std::fprintf(stderr, "unsafe name kept: %s\n", entry.name.c_str());
      abort();
    }
    if (entry.uncompressedSize > (1 << 20)) continue;  // keep each run short
    const std::string name = entry.name;
    orvi::ExtractPackageEntry(package.get(), i, name);
    // Names as a careless caller might pass them must not escape either.
    orvi::ExtractPackageEntry(package.get(), i, "../" + name);
  }
  orvi::ClosePackage(package);
  CheckNothingEscaped();
  return 0;
}
