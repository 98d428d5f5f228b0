// libcurl as CHttpAsync reaches it: loaded on the first transfer, not with the service, since it
// brings some two dozen libraries (TLS, Kerberos, LDAP, SSH...) a service at rest never runs.
// Used only by httpasync and its transfers (curltransfer).
#pragma once

#include <curl/curl.h>

namespace orvi {

// The libcurl functions CHttpAsync calls, under curl's names without "curl_".
#define ORVI_CURL_FUNCTIONS(X)                                                                       \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_pause)            \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)         \
  X(multi_poll) X(multi_info_read) X(slist_append) X(slist_free_all) X(url) X(url_cleanup) X(url_set) \
  X(url_get) X(free)

struct CurlLibrary {
#define ORVI_CURL_MEMBER(name) decltype(&::curl_##name) name;
  ORVI_CURL_FUNCTIONS(ORVI_CURL_MEMBER)
#undef ORVI_CURL_MEMBER
};

// The process's libcurl, loaded and globally initialised by the first call. When it cannot be
// loaded (told once in the log) every function refuses: handles are null, codes are failures.
const CurlLibrary& Curl();

}  // namespace orvi
