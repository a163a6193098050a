#include "private_files.h"

namespace wendloper::runner {

// New files inherit the access rights of the profile folder they are made in.
void keepNewFilesPrivate() {}

} // namespace wendloper::runner
