// Arbitrary bytes through the JSON reader: malformed text may only give FormatError, and whatever
// parses is written in compact form and read back to the same value and the same text.
#include "core/errors.h"
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    wendl::Json value;
    try {
        value = wendl::json::parse(text);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    // The reader accepts only valid UTF-8, so the writer must accept everything it returns.
    const QByteArray written = wendl::json::write(value);
    const wendl::Json again = wendl::json::parse(written);
    if (again != value || wendl::json::write(again) != written) {
        std::abort();
    }
    return 0;
}
