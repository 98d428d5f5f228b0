#include "reader/core/errorpage.h"

namespace orvi::reader {

LoadFailure ClassifyLoadFailure(bool devicePage, bool unreachable, bool networkAvailable) {
  if (devicePage) return LoadFailure::kNotInCache;
  // With no connection up any server looks silent; the user's remedy is the connection.
  if (unreachable || !networkAvailable) return LoadFailure::kNoConnection;
  return LoadFailure::kServerSilent;
}

std::string ErrorPagePath(LoadFailure failure, std::string_view localPages) {
  const char* part = failure == LoadFailure::kNoConnection ? "offline"
                     : failure == LoadFailure::kServerSilent ? "server"
                                                              : "missing";
  return std::string(localPages) + "\\" + kErrorPage + "#" + part;
}

}  // namespace orvi::reader
