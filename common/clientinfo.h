// The built-in identifiers of this client: its version, build and distribution channel.
// Used by the service's device identity and start banner, and by the upgrade package's check
// that an offer is newer than what runs.
#pragma once

namespace orvi {

inline constexpr char kClientVersion[] = "1.70";
inline constexpr char kClientBuild[] = "20110105_1130";
inline constexpr char kClientChannel[] = "3001";

}  // namespace orvi
