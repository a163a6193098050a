#include "platform/attachment_name_limit.h"

#include "core/utf8.h"

namespace wendloper {

std::size_t fileNameLength(std::u16string_view name)
{
    const QStringView text(name.data(), qsizetype(name.size()));
    // Names are stored as UTF-8; an unpaired surrogate would be written as U+FFFD (three bytes).
    return std::size_t(wendl::utf8::encode(text).size());
}

} // namespace wendloper
