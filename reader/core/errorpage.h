// The page the reader shows in place of one that failed to load: which failure it was, and the
// local page that tells it in the reader's words. Only a presentation of the failure: the request
// stays the one the main window let go ahead, and a retry repeats it. Used by the GTK view wrapper.
#pragma once

#include <string>
#include <string_view>

namespace orvi::reader {

enum class LoadFailure { kNoConnection, kServerSilent, kNotInCache };

// devicePage: the page was one of the device's files (the cache, the local pages);
// unreachable: the address could not be resolved or reached at all;
// networkAvailable: the reader knows a data connection to be up.
LoadFailure ClassifyLoadFailure(bool devicePage, bool unreachable, bool networkAvailable);

inline constexpr char kErrorPage[] = "OrviNewsError.html";
// What the error page's retry button asks for, relative to the page.
inline constexpr char kErrorRetryQuery[] = "retry";

// The device path of the error page for a failure: the page in the local pages folder, its
// fragment naming the failure ("#offline", "#server", "#missing"); the page shows that part only.
std::string ErrorPagePath(LoadFailure failure, std::string_view localPages);

}  // namespace orvi::reader
