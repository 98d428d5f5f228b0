// Where the device profile lives: what a real phone would measure, kept as registry values.
// The system's own keys are used where the system names them (HKLM\System\State\Phone);
// everything else sits under HKLM\Platform. orvi-device writes them; the ports read them.
#pragma once

namespace platform::profile {

// HKLM "Platform\Clock": "OffsetSeconds" (SZ, signed decimal; absent = 0).
inline constexpr char kClockKey[] = "Platform\\Clock";
inline constexpr char kClockOffset[] = "OffsetSeconds";

// HKLM "Platform\Storage": "VolumeSize" (SZ, decimal bytes; absent = the host volume).
// With a volume size S, free space = min(host free, S - bytes of the files under the device root);
// the platform's own state in .platform does not count.
inline constexpr char kStorageKey[] = "Platform\\Storage";
inline constexpr char kVolumeSize[] = "VolumeSize";

// HKLM "Platform\Locale": "AnsiCodePage" (DWORD; absent = 936).
inline constexpr char kLocaleKey[] = "Platform\\Locale";
inline constexpr char kAnsiCodePage[] = "AnsiCodePage";

// HKLM "Platform\Atoms": one DWORD per registered window message name.
inline constexpr char kAtomsKey[] = "Platform\\Atoms";

}  // namespace platform::profile
