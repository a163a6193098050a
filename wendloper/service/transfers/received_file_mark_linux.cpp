#include "service/transfers/received_file_mark.h"

namespace wendloper {

// Linux keeps no origin mark on files.
void markReceivedFile(std::u16string_view) {}

} // namespace wendloper
