// Arbitrary text through the ISO-8601 reader: it never crashes, and a UTC time it accepts is
// written by toIsoUtc as text that reads back to the same instant.
#include "core/timestamp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<wendl::Timestamp> parsed = wendl::Timestamp::parseIso(text);
    if (!parsed) {
        return 0;
    }
    const QString utc = parsed->toIsoUtc();
    (void)parsed->toIsoLocal();
    const std::optional<wendl::Timestamp> again = wendl::Timestamp::parseIso(utc);
    // A zone offset or local time can move the instant out of the four-digit years the reader
    // takes; a time given in UTC cannot.
    const bool givenInUtc = text.endsWith(QLatin1Char('Z'));
    if ((givenInUtc && !again) || (again && *again != *parsed)) {
        std::abort();
    }
    // Six fractional digits and "Z" is the writer's own form: it comes back unchanged.
    if (givenInUtc && text.size() == 27 && utc != text) {
        std::abort();
    }
    return 0;
}
