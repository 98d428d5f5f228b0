// The simulated volume under devfs: the profile's volume size, the bytes the device's files take
// of it, the space each write claims before it is made (disk full past it, in every process), and
// the streams whose writes claim it. Used by devfs.cc only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

namespace platform::internal {

// The profile's volume size; none when the device uses the host volume as it is.
std::optional<uint64_t> SimulatedVolumeSize();
// Takes `growth` bytes of the simulated volume; false (kErrorDiskFull, errno ENOSPC) when they are
// not free. Always true without a simulated volume.
bool ClaimSpace(uint64_t growth);
// Caps the host volume's figures by the simulated volume, when there is one.
void CapToSimulatedVolume(uint64_t* total, uint64_t* freeAll, uint64_t* freeCaller);
// A stream on `fd` whose writes claim the space they add; `append` writes at the end. Once made it
// closes `fd`; null (errno set, `fd` still the caller's) on failure.
std::FILE* OpenClaimingStream(int fd, const char* mode, bool append);
// Keeps the volume's lock out of a fork; called before anything of devfs is used.
void GuardVolumeLockAcrossFork();

}  // namespace platform::internal
