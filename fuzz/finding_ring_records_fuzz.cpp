// An input read as JSON and handed to the readers of the stored ring rows: the queued ring, the
// source counter and the ring journal entry. Only format errors may come out, and what is
// accepted writes back a value that reads back the same.
#include "service/finding/finding_ring_journal.h"
#include "service/finding/finding_ring_outbox.h"

#include "fuzz_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using wendl::Json;
using wendl::fuzz::guarded;
using wendl::fuzz::require;
using wendloper::FindingRingJournal;
using wendloper::FindingRingOutbox;
using wendloper::QueuedFindingRing;

const QString account = QString(64, QLatin1Char('a'));

void readQueued(const Json &value)
{
    std::optional<QueuedFindingRing> entry;
    guarded([&] { entry = QueuedFindingRing::_parse(value); });
    if (!entry) {
        return;
    }
    const QueuedFindingRing again = QueuedFindingRing::_parse(wendl::json::parse(wendl::json::writeString(entry->toJson())));
    require(again.sameOperation(*entry) && again.remainingMs() == entry->remainingMs());
    require(entry->remainingMs() >= 0 && entry->remainingMs() <= QueuedFindingRing::lifetimeMs);
    require(entry->until() >= entry->checkpointTime());
    // Measuring again never lengthens the lifetime.
    const wendl::Timestamp later = entry->checkpointTime().plusMicros(1'000'000);
    const QueuedFindingRing measured = QueuedFindingRing::_parse(entry->checkpoint(later));
    require(measured.remainingMs() <= entry->remainingMs());
    require(entry->remaining(entry->checkpointTime().plusMicros(-1)) == 0);
}

void readCounter(const Json &value)
{
    const QString peer = value.is_object() && value.contains("peer") && value["peer"].is_string()
                             ? wendl::json::toQString(value["peer"])
                             : QStringLiteral("peer");
    guarded([&] {
        const auto [fingerprint, control] = FindingRingOutbox::_readCounter(value, account, peer);
        require(fingerprint.size() == 64);
        require(control.method() == wendl::FindingMethod::ring || control.method() == wendl::FindingMethod::ringStop);
    });
}

void readJournal(const Json &value)
{
    std::optional<FindingRingJournal::StoredRing> entry;
    guarded([&] { entry = FindingRingJournal::StoredRing::parse(value); });
    if (entry) {
        const Json written = entry->toJson();
        require(FindingRingJournal::StoredRing::parse(written).toJson() == written);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<Json> value = wendl::fuzz::jsonInput(data, size);
    if (!value) {
        return 0;
    }
    readQueued(*value);
    readCounter(*value);
    readJournal(*value);
    return 0;
}
