// Arbitrary JSON through the four SOS record readers. A reader may only fail with a format error;
// what it accepts is written, and the written form reads back to the same text (the first write
// drops what the form does not keep: unknown keys, a false "failed", a batch job's own fields).
#include "model/pending_sos.h"
#include "model/sos_batch.h"

#include "fuzz_json.h"

#include "core/errors.h"
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace {

using wendl::fuzz::require;

template<typename Record>
void check(const wendl::Json &value)
{
    std::optional<Record> record;
    try {
        record.emplace(Record::parse(value));
    } catch (const wendl::FormatError &) {
        return;
    }
    const QByteArray written = wendl::json::write(record->toJson());
    const QByteArray again = wendl::json::write(Record::parse(wendl::json::parse(written)).toJson());
    require(again == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    if (!input) {
        return 0;
    }
    const wendl::Json &value = *input;
    check<wendloper::PendingSos>(value);
    check<wendloper::SosBatch>(value);
    check<wendloper::SosBatchClosure>(value);
    check<wendloper::SosBatchPoint>(value);
    // A stored record holds its value under "work" or "batch".
    for (const char *key : {"work", "batch"}) {
        if (const wendl::Json *inner = wendl::json::field(value, key)) {
            check<wendloper::PendingSos>(*inner);
            check<wendloper::SosBatch>(*inner);
        }
    }
    return 0;
}
