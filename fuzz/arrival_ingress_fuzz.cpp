// Received check-ins through the receiving side of a whole messaging stack into the arrival
// admission queue, drained into the inbox: an input is a JSON object whose "envelope" (an
// envelope map from the link peer "a"), "group" (a group post's author, names, ids and "arrival",
// recorded as the group store records one) and "origin" and "watch" (any values, for the origin
// and checkpoint readers) are each optional. The stack lives for the whole process, so the queue
// and the inbox reach their bounds as the corpus grows; they must hold, and every origin and
// checkpoint that reads must read back equal from its own stored form.
#include "fuzz_application.h"

#include "service/safety/arrival_ingress.h"
#include "service/safety/arrival_ingress_service.h"
#include "testing/drive.h"
#include "testing/messaging_pair.h"

#include "wendloper/service/safety/arrival_test_support.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QHash>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Lets this system's own errors through; anything else ends the run.
void onlyOwnErrors(const std::exception_ptr &error)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const wendl::WendlError &) {
        }
    }
}

QString text(const wendl::Json &map, const char *key, const QString &fallback)
{
    return wendl::json::textField(map, key).value_or(fallback);
}

struct Stack {
    QTemporaryDir dir;
    std::unique_ptr<wendloper::MessagingPair> pair;
    std::unique_ptr<wendloper::ArrivalIngress> ingress;
    std::unique_ptr<wendloper::test::ArrivalReceiver> receiver;
    std::unique_ptr<wendloper::ArrivalIngressService> service;

    Stack()
    {
        pair = std::move(*wendloper::drive(wendloper::MessagingPair::create(dir.path())).value);
        // Receipts go nowhere: only the receiving side is under test.
        pair->b.transport.link = nullptr;
        wendloper::DatabaseService &database = pair->b.database();
        ingress = std::make_unique<wendloper::ArrivalIngress>(pair->time);
        database.setArrivalIngressStore(ingress.get());
        receiver = std::make_unique<wendloper::test::ArrivalReceiver>(database, pair->time);
        receiver->open();
        service = std::make_unique<wendloper::ArrivalIngressService>(database, *receiver->inbox, receiver->store,
                                                                    pair->time);
        service->onInit();
    }
};

Stack &stack()
{
    return wendl::fuzz::processSite<Stack>("arrival_ingress_fuzz");
}

void recordGroup(Stack &s, const wendl::Json &group)
{
    const wendl::Json *arrival = wendl::json::field(group, "arrival");
    const std::optional<wendl::ArrivalCheckIn> checkIn =
        arrival ? wendl::ArrivalCheckIn::tryParse(*arrival) : std::nullopt;
    if (!checkIn) {
        return;
    }
    const QString author = text(group, "author", QStringLiteral("m"));
    const QString groupId = text(group, "id", QStringLiteral("g"));
    onlyOwnErrors(wendloper::drive(s.receiver->store->transact([&](wendloper::DatabaseTransaction &transaction,
                                                                    std::int64_t) {
                      s.ingress->record(transaction, author, text(group, "authorName", author),
                                        text(group, "post", QStringLiteral("p")), checkIn->toJson(), groupId,
                                        text(group, "name", groupId));
                  })).error);
}

void checkBounds(Stack &s)
{
    const std::vector<wendloper::FeatureRecord> rows =
        *wendloper::drive(s.receiver->store->list(QString::fromLatin1(wendloper::ArrivalIngress::kNamespace))).value;
    require(rows.size() <= wendloper::ArrivalIngress::kMaxRows);
    QHash<QString, std::size_t> perAuthor;
    for (const wendloper::FeatureRecord &row : rows) {
        try {
            const wendl::Json data = wendl::json::parse(row.data);
            const wendl::Json *origin = wendl::json::field(data, "origin");
            if (const std::optional<QString> author = origin ? wendl::json::textField(*origin, "author") : std::nullopt) {
                require(++perAuthor[*author] <= wendloper::ArrivalIngress::kMaxRowsPerAuthor);
            }
            if (origin && origin->is_object()) {
                const std::optional<QString> name = wendl::json::textField(*origin, "authorName");
                require(!name || name->size() <= wendloper::ArrivalIngress::kMaxName);
            }
        } catch (const wendl::FormatError &) {
        }
    }
    const auto &entries = s.receiver->inbox->entries();
    require(entries.size() <= wendloper::ArrivalInboxService::kMaxEntries);
    QHash<QString, std::size_t> entriesPerAuthor;
    for (const auto &[key, entry] : entries) {
        require(key == wendloper::ArrivalInboxService::recordKey(entry.origin, entry.watch.update().id()));
        require(++entriesPerAuthor[entry.origin.author] <= wendloper::ArrivalInboxService::kMaxEntriesPerAuthor);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Stack &s = stack();
    wendl::Json input;
    try {
        input = wendl::json::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    if (!input.is_object()) {
        return 0;
    }
    if (const wendl::Json *envelope = wendl::json::field(input, "envelope")) {
        try {
            onlyOwnErrors(wendloper::drive(s.pair->b.messages().onReceiveApplication(
                                               QStringLiteral("a"), wendloper::ApplicationEnvelope::fromMap(*envelope)))
                              .error);
        } catch (...) {
            onlyOwnErrors(std::current_exception());
        }
    }
    if (const wendl::Json *group = wendl::json::field(input, "group"); group && group->is_object()) {
        recordGroup(s, *group);
    }
    onlyOwnErrors(wendloper::drive(wendl::toTask(s.service->drain())).error);
    checkBounds(s);

    const wendl::Timestamp now = s.pair->time.now();
    if (const wendl::Json *value = wendl::json::field(input, "origin")) {
        if (const std::optional<wendloper::ArrivalOrigin> origin = wendloper::ArrivalOrigin::parse(*value)) {
            require(wendloper::ArrivalOrigin::parse(origin->toJson()) == origin);
        }
    }
    if (const wendl::Json *value = wendl::json::field(input, "watch")) {
        if (const std::optional<wendl::ArrivalWatch> watch = wendl::ArrivalWatch::restore(*value, now)) {
            require(wendl::ArrivalWatch::restore(watch->checkpoint(now), now) == watch);
        }
    }
    // The ingress retry, the inbox refresh and the alarms run on the pair's clock.
    s.pair->time.advance(std::chrono::seconds(7));
    return 0;
}
