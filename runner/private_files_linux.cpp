#include "private_files.h"

#include <sys/stat.h>

namespace wendloper::runner {

void keepNewFilesPrivate()
{
    ::umask(S_IRWXG | S_IRWXO);
}

} // namespace wendloper::runner
