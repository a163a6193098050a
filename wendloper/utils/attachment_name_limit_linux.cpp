#include "utils/attachment_name_limit.h"

#include "core/utf8.h"

namespace wendloper {

qsizetype fileNameLength(QStringView name)
{
    // Names are stored as UTF-8; an unpaired surrogate is written as U+FFFD (three bytes).
    return wendl::utf8::encode(name).size();
}

} // namespace wendloper
