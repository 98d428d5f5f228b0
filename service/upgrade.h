// The service's upgrade manager: the upgrade description and package, and the clean-up after an
// installed upgrade. Used by the worker thread at its first run and by the poll pipeline.
#pragma once

namespace orvi {

// Removes the package of an installed upgrade and clears its record.
void DeleteUpdateFile();

}  // namespace orvi
