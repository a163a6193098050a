/*
 * Counts UTF-16 units: "a" is 1, a surrogate pair 2.
 */
#include "platform/attachment_name_limit.h"

namespace wendloper {

std::size_t fileNameLength(std::u16string_view name)
{
    return name.size();
}

} // namespace wendloper
