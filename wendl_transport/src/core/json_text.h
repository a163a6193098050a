#pragma once

#include <QString>

namespace wendl::json {

// The UTF-8 byte length of the text's JSON string form, quotes and escapes included: how the
// limits on message and SOS texts are measured.
qsizetype textBytes(const QString &text);

} // namespace wendl::json
