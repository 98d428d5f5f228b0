#include "service/statupload.h"

#include "common/collection.h"
#include "common/logger.h"

namespace orvi {

int Collect(CCollection& collection) {
  (void)collection;
  Logger::instance().write(kLogError, "Collect is not built yet, statistics kept for a later upload");
  return 0;
}

}  // namespace orvi
