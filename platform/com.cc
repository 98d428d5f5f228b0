#include "platform/com.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/devfs.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace platform {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Apartment {
  int depth = 0;
  uint32_t model = 0;
};
thread_local Apartment t_apartment;

// Libraries that CoGetClassObject loaded, kept until they say they may go.
// A function-local object, so a library loaded during another's load finds it made.
constinit std::mutex g_librariesLock;
std::vector<std::unique_ptr<Library>>& LoadedLibraries() {
  static std::vector<std::unique_ptr<Library>> libraries;
  return libraries;
}

using GetClassObjectFn = HRESULT (*)(const CLSID*, const IID*, void**);
using CanUnloadNowFn = HRESULT (*)();

}  // namespace

std::string GuidToString(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1,
                     g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                     g.data4[5], g.data4[6], g.data4[7]);
}

bool ParseGuid(std::string_view text, Guid* guid) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return false;
  }
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]);
    int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n >= 16) return false;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return false;
  Guid g;
  g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::copy(bytes + 8, bytes + 16, g.data4);
  *guid = g;
  return true;
}

HRESULT CoInitializeEx(void*, uint32_t coinit) {
  Apartment& a = t_apartment;
  if (a.depth > 0) {
    if (a.model != coinit) return kRPC_E_CHANGED_MODE;
    ++a.depth;
    return kS_FALSE;
  }
  a.depth = 1;
  a.model = coinit;
  return kS_OK;
}

void CoUninitialize() {
  if (t_apartment.depth > 0) --t_apartment.depth;
}

std::unique_ptr<Library> Library::Load(std::string_view devicePath, Binding binding) {
  // The loader is handed the very file opened beneath the root (no link, nothing but a plain
  // file), by its descriptor's name, so it cannot be swapped between a check and the load.
  FilePtr file = OpenFileBelow("\\", devicePath);
  if (!file) return nullptr;
  const std::string name = "/proc/self/fd/" + std::to_string(fileno(file.get()));
  // The loader keeps the file mapped, not its name: the device file may be renamed, replaced or
  // deleted while the library is loaded (an upgrade puts the new setup library in its place).
  void* handle = ::dlopen(name.c_str(), (binding == Binding::kLazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (!handle) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return std::unique_ptr<Library>(new Library(handle, std::string(devicePath), std::move(file)));
}

Library::~Library() {
  // The loader knows the library by its descriptor's name. One it keeps mapped (unique symbols,
  // another holder) keeps that name too, so the descriptor stays open: a later library given the
  // same number would otherwise be answered with this one.
  const std::string name = "/proc/self/fd/" + std::to_string(fileno(file_.get()));
  ::dlclose(handle_);
  if (void* still = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(still);
    (void)file_.release();
  }
}

void* Library::Symbol(const char* name) const { return ::dlsym(handle_, name); }

std::string InProcServerOf(const CLSID& clsid) {
  RegKey key;
  std::string path;
  if (RegKey::Open(RootKey::kClassesRoot, "CLSID\\" + GuidToString(clsid) + "\\InProcServer32", &key) !=
          kErrorSuccess ||
      key.QueryString("", &path) != kErrorSuccess)
    return {};
  return path;
}

HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (!object) return kE_POINTER;
  *object = nullptr;
  if (t_apartment.depth == 0) return kCO_E_NOTINITIALIZED;
  std::string path = InProcServerOf(clsid);
  if (path.empty()) return kREGDB_E_CLASSNOTREG;
  std::lock_guard lock(g_librariesLock);
  auto& libraries = LoadedLibraries();
  auto it = std::find_if(libraries.begin(), libraries.end(),
                         [&](const std::unique_ptr<Library>& l) { return l->path() == path; });
  Library* library = it == libraries.end() ? nullptr : it->get();
  if (!library) {
    std::unique_ptr<Library> loaded = Library::Load(path);
    if (!loaded) return kCO_E_DLLNOTFOUND;
    library = loaded.get();
    libraries.push_back(std::move(loaded));
  }
  auto get = reinterpret_cast<GetClassObjectFn>(library->Symbol("DllGetClassObject"));
  if (!get) return kCO_E_ERRORINDLL;
  HRESULT hr = get(&clsid, &iid, object);
  if (Succeeded(hr) && !*object) return kE_FAIL;  // a library that claims success without an object
  return hr;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object) {
  if (!object) return kE_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, IID_IClassFactory, factory.put_void());
  if (!Succeeded(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  if (Succeeded(hr) && !*object) return kE_FAIL;
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard lock(g_librariesLock);
  std::erase_if(LoadedLibraries(), [](const std::unique_ptr<Library>& l) {
    auto canUnload = reinterpret_cast<CanUnloadNowFn>(l->Symbol("DllCanUnloadNow"));
    return canUnload && canUnload() == kS_OK;
  });
}

}  // namespace platform
