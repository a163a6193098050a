/*
 * On Linux, names that differ only in case are different files.
 */
#include "service/attachments/path_case.h"

namespace wendloper {

bool pathCaseIgnored()
{
    return false;
}

} // namespace wendloper
