#include "service/attachments/path_case.h"

namespace wendloper {

// NTFS and the Windows file API compare names without case.
bool pathCaseIgnored()
{
    return true;
}

} // namespace wendloper
