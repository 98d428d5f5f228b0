#include "service/upgrade.h"

#include "common/logger.h"

namespace orvi {

void DeleteUpdateFile() {
  Logger::instance().write(kLogError, "DeleteUpdateFile is not built yet, installed package left alone");
}

}  // namespace orvi
