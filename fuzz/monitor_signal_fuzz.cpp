// An input read as JSON and as the binary map form, each handed to the monitor signal reader: only
// format errors may come out, and an accepted signal fits its 8164-byte bound and reads back
// equal from its own map, in both forms.
#include "codec/binary_codec.h"
#include "monitor/baby_monitor_signal.h"

#include "fuzz_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using wendl::BabyMonitorSignal;
using wendl::BinaryCodec;
using wendl::fuzz::require;

void read(const wendl::Json &value)
{
    std::optional<BabyMonitorSignal> signal;
    try {
        signal = BabyMonitorSignal::parse(value);
    } catch (const wendl::FormatError &) {
        return;
    }
    if (!signal) {
        return;
    }
    const wendl::Json map = signal->toJson();
    const QByteArray binary = BinaryCodec::encodeMap(map);
    require(binary.size() <= BabyMonitorSignal::maxEncodedBytes);
    require(BabyMonitorSignal::parse(map) == signal);
    require(BabyMonitorSignal::parse(BinaryCodec::decodeMap(binary)) == signal);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (const std::optional<wendl::Json> value = wendl::fuzz::jsonInput(data, size)) {
        read(*value);
    }
    std::optional<wendl::Json> decoded;
    try {
        decoded = BinaryCodec::decodeMap(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const wendl::FormatError &) {
    }
    if (decoded) {
        read(*decoded);
    }
    return 0;
}
