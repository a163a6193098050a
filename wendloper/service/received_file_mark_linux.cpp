#include "service/received_file_check.h"

namespace wendloper {

// Linux keeps no origin mark on files.
void markReceivedFile(const QString &) {}

} // namespace wendloper
