// The component-object model as far as the device uses it: GUIDs in the phone's text form, HRESULTs,
// IUnknown and class factories, per-thread initialisation, and in-process servers registered under
// HKCR "CLSID\{...}\InProcServer32" (a device library, dlopen'ed). Used by the form provider, the
// messaging application, the connection manager and the tray.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/devfs.h"

namespace platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
  bool IsNull() const { return *this == Guid{}; }
};
using IID = Guid;
using CLSID = Guid;
// "{436EF144-B4FB-4863-A041-8F905A62C572}"
std::string GuidToString(const Guid& guid);
// With or without braces, any case.
bool ParseGuid(std::string_view text, Guid* guid);

using HRESULT = int32_t;
inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kE_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT kCLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT kCLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT kREGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT kCO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT kCO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
inline constexpr HRESULT kCO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Objects live by their reference count; the last Release destroys them. Never deleted directly.
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Reference counting (from 1, interlocked) and QueryInterface for a class that implements one
// interface besides IUnknown. The last Release destroys the object; what must happen then goes
// into its destructor.
template <typename Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return kE_POINTER;
    if (iid != IID_IUnknown && iid != iid_) {
      *object = nullptr;
      return kE_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<Interface*>(this);
    return kS_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs_); }
  uint32_t Release() override {
    int32_t left = --refs_;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }

 protected:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;

 private:
  std::atomic<int32_t> refs_{1};
  const IID& iid_;
};

// Releases on scope exit; what the callers of the port hold their interfaces in.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Threading models; the device runs every apartment free-threaded, the flag is only checked
// against the thread's earlier choice as the phone does.
enum : uint32_t { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
// kS_OK the first time on a thread, kS_FALSE again (each success wants a CoUninitialize),
// RPC_E_CHANGED_MODE when the thread chose the other model.
inline constexpr HRESULT kRPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
void CoUninitialize();

// A device library loaded into the process (the phone's LoadLibrary). Unloaded when destroyed.
class Library {
 public:
  // Null (last error set) when the device path names no loadable library: devfs's answer when it
  // names no plain file (kErrorAccessDenied for a link or a folder, kErrorFileNotFound ...), and
  // kErrorInvalidParameter when the loader refuses the file (dlerror() tells why).
  // kLazy binds each of the library's own references at its first call: for a program that calls
  // a few functions of a large library once (the installer and a package's setup library).
  enum class Binding { kNow, kLazy };
  static std::unique_ptr<Library> Load(std::string_view devicePath, Binding binding = Binding::kNow);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* Symbol(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  Library(void* handle, std::string path, FilePtr file)
      : handle_(handle), path_(std::move(path)), file_(std::move(file)) {}
  void* handle_;
  std::string path_;
  FilePtr file_;  // the file the loader mapped
};

// The device library registered for a class: the default value of HKCR "CLSID\{...}\InProcServer32";
// empty when the class is not registered.
std::string InProcServerOf(const CLSID& clsid);
// The class factory (or another interface) of a registered class, from its library's
// DllGetClassObject. The library stays loaded until CoFreeUnusedLibraries finds it idle.
// kCO_E_NOTINITIALIZED on a thread without CoInitializeEx, kREGDB_E_CLASSNOTREG, kCO_E_DLLNOTFOUND,
// kCO_E_ERRORINDLL (no DllGetClassObject), else the library's answer.
HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object);
// Unloads the libraries loaded above whose DllCanUnloadNow answers kS_OK.
void CoFreeUnusedLibraries();

}  // namespace platform
