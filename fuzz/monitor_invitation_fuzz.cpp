// An input read as UTF-8 text and handed to the monitor invitation reader: only format errors may
// come out, and an accepted invitation encodes to a text that reads back equal.
#include "monitor/baby_monitor_invitation.h"

#include "core/errors.h"

#include "fuzz_json.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    std::optional<wendl::BabyMonitorQr> qr;
    try {
        qr.emplace(wendl::BabyMonitorQr::parse(text));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    wendl::fuzz::require(wendl::BabyMonitorQr::parse(qr->encode()) == *qr);
    return 0;
}
