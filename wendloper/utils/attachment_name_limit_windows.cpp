/*
 * Measures a name in UTF-16 units, which QStringView::size counts directly.
 */
#include "utils/attachment_name_limit.h"

namespace wendloper {

qsizetype fileNameLength(QStringView name)
{
    return name.size();
}

} // namespace wendloper
