/*
 * Measures text by writing it: a line break counts two bytes.
 */
#include "core/json_text.h"

#include "core/json.h"

namespace wendl::json {

qsizetype textBytes(const QString &text)
{
    return write(fromString(text)).size();
}

} // namespace wendl::json
