#include "service/talk/curllibrary.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <type_traits>

#include "common/logger.h"

namespace orvi {
namespace {

// The ABI name of libcurl 7 and 8, the one the build linked against before it was loaded late.
constexpr char kSoname[] = "libcurl.so.4";

template <typename R>
R Refusal() {
  if constexpr (std::is_same_v<R, CURLcode>) {
    return CURLE_FAILED_INIT;
  } else if constexpr (std::is_same_v<R, CURLMcode>) {
    return CURLM_INTERNAL_ERROR;
  } else if constexpr (std::is_same_v<R, CURLUcode>) {
    return CURLUE_OUT_OF_MEMORY;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    static_assert(std::is_void_v<R>);
  }
}

// What a function answers when there is no libcurl.
template <typename F>
struct Refuse;
template <typename R, typename... A>
struct Refuse<R (*)(A...)> {
  static R Call(A...) { return Refusal<R>(); }
};
template <typename R, typename... A>
struct Refuse<R (*)(A..., ...)> {
  static R Call(A..., ...) { return Refusal<R>(); }
};

CurlLibrary Refusing() {
  CurlLibrary c;
#define ORVI_CURL_REFUSE(name) c.name = &Refuse<decltype(c.name)>::Call;
  ORVI_CURL_FUNCTIONS(ORVI_CURL_REFUSE)
#undef ORVI_CURL_REFUSE
  return c;
}

CurlLibrary Load() {
  // Stays loaded for the life of the process, as a linked library would.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  using GlobalInit = decltype(&::curl_global_init);
  auto globalInit = handle ? reinterpret_cast<GlobalInit>(::dlsym(handle, "curl_global_init")) : nullptr;
  CurlLibrary c;
  bool complete = globalInit != nullptr;
#define ORVI_CURL_RESOLVE(name)                                                          \
  c.name = handle ? reinterpret_cast<decltype(c.name)>(::dlsym(handle, "curl_" #name)) : nullptr; \
  complete = complete && c.name;
  ORVI_CURL_FUNCTIONS(ORVI_CURL_RESOLVE)
#undef ORVI_CURL_RESOLVE
  if (!complete) {
    const char* why = handle ? "a function is missing" : ::dlerror();
    Logger::instance().write(kLogError, "CHttpAsync: %s cannot be loaded (%s), no transfer can start", kSoname,
                             why ? why : "unknown error");
    return Refusing();
  }
  // libcurl's OpenSSL start-up reads the system's OpenSSL configuration and asks for every
  // cipher and digest under its legacy name and for every error text, 1.4 MiB the service
  // would keep while it fetches plain HTTP. OpenSSL sets each of those up once per process, so
  // saying "not these" first makes that call skip them; TLS, should a server send us there,
  // fetches what it uses all the same, on OpenSSL's built-in defaults.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    Logger::instance().write(kLogError, "CHttpAsync: %s does not initialise, no transfer can start", kSoname);
    return Refusing();
  }
  return c;
}

}  // namespace

const CurlLibrary& Curl() {
  static const CurlLibrary library = Load();
  return library;
}

}  // namespace orvi
