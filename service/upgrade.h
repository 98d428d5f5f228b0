// The service's upgrade manager: the upgrade description and package, and the clean-up after an
// installed upgrade. Used by the worker thread at its first run and by the poll pipeline.
#pragma once

#include <cstdint>

namespace orvi {

// The sink window's upgrade commands: a download outside a poll (notify: announce it with the
// install bubble), the forced upgrade, and handing the package to the installer.
int32_t RunUpgrade(bool notify);
int32_t RunForceUpgrade();
int32_t RunInstall();

// Removes the package of an installed upgrade and clears its record.
void DeleteUpdateFile();

}  // namespace orvi
