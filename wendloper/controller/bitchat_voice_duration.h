#pragma once

// The length of a Bitchat voice clip as the screens write it: minutes and seconds in the digits of
// the language, kept whole inside right-to-left text.

#include "core/time_source.h"

#include <QString>

namespace wendloper {

// Whole seconds rounded up (0 for zero or less), as "mm:ss" inside FSI ... PDI; the minutes are
// not capped at 59.
QString formatBitchatVoiceDuration(wendl::Micros duration, const QString &languageTag);

} // namespace wendloper
