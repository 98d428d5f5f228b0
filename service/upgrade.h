// The service's upgrade manager: the upgrade description and package, and the clean-up after an
// installed upgrade. Used by the worker thread at its first run and by the poll pipeline.
#pragma once

#include <cstdint>
#include <string>

namespace orvi {

// `updatetype` of a forced upgrade (UP_FORCE).
inline constexpr uint32_t kUpdateTypeForced = 3;

// The sink window's upgrade commands: a download outside a poll (notify: announce it with the
// install bubble), the forced upgrade, and handing the package to the installer.
int32_t RunUpgrade(bool notify);
int32_t RunForceUpgrade();
int32_t RunInstall();

// Removes the package of an installed upgrade and clears its record.
void DeleteUpdateFile();

// Fetches the upgrade description and package the server offers. 0, or -1 when a download or
// the description failed.
int DownloadUpgradePack(const std::string& proxy);

// Forgets the recorded offer. Always 0.
int CleanUpgradeInfo();

}  // namespace orvi
