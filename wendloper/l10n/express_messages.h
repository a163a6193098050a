#pragma once

#include "safety/express_message.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

class AppLocalizations;

// The phrase of a quick message in the catalogue's language.
struct LocalizedExpressMessage {
    static QString text(wendl::ExpressMessage value, const AppLocalizations &catalogue);
};

// The reader's phrase of a received code when the code is known, otherwise the received text as
// it came: the phrase never depends on the sender's language once the code is known.
QString expressText(const AppLocalizations &catalogue, std::optional<std::int64_t> code, const QString &fallback);

} // namespace wendloper
