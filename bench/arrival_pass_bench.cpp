// A delivery pass of the arrival sender over 1,000 queued contact deliveries on a real SQLite
// file (1,000 message reads and refreshes), beside 1,000 getPrivateMessageByUniqueId reads of the
// same messages in the same run. The pass's deliveries per second should stay at least half the
// reads'.

#include "bench_app.h"
#include "support/bench_database.h"

#include "model/message.h"
#include "model/outgoing_arrival.h"
#include "platform/database_platform.h"
#include "service/safety/arrival_sender_service.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "testing/drive.h"
#include "testing/fake_safety_transport.h"

#include "core/json.h"
#include "core/time_source.h"
#include "core/utf8.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace wendloper;

namespace {

// Queues one arrival delivery for each of many contacts, then times the sender's resume() over all
// of them beside one-by-one reads of the messages they refer to. Fixture writes the messages and
// delivery records before it creates the sender, which loads them while becoming ready. token(n)
// ties the parts together: it names the message, the delivery and its record, and readAll uses it
// to find the message again. main compares the two runs' times once both are known to have run.
constexpr int kDeliveries = 1'000;
constexpr double kRatioTarget = 0.5;
const QString kOwner = QStringLiteral("me");

// Ends the process on a failed step, so neither a half-built fixture nor a failed pass yields a
// figure.
void require(const std::exception_ptr &error)
{
    if (error) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(wendl::describeException(error)));
        std::abort();
    }
}

// Gives "d" and 23 padded digits, 24 characters in all: token(7) is "d", 22 zeros and "7".
// Different numbers give different ids.
QString token(int n)
{
    return QStringLiteral("d%1").arg(n, 23, 10, QLatin1Char('0'));
}

// Declaration order carries the lifetimes: the transport takes `time`, and the sender, declared
// last, is destroyed before the store, transport and database it points to.
struct Fixture {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    FakeSafetyTransport transport{time, kOwner};
    std::unique_ptr<ArrivalSenderService> sender;

    Fixture()
    {
        database = wendl::bench::databaseIn(dir.path(), time);
        store = std::make_shared<FeatureStore>(*database);
        const wendl::ArrivalCheckIn checkIn(QStringLiteral("checkin%1").arg(1, 17, 10, QLatin1Char('0')), 0,
                                            wendl::ArrivalState::active, 3'600, QStringLiteral("By the coast road"));
        FeatureStore::Records records;
        for (int n = 0; n < kDeliveries; ++n) {
            const QString peer = QStringLiteral("peer-%1").arg(n);
            // Each delivery has a contact of its own, so none of them shares a peer with another.
            transport.addContact(peer, QStringLiteral("Contact"));
            Message message(time.now(), kOwner, QStringLiteral("Ann"), true, peer, QStringLiteral("Contact"), token(n));
            message.message = QStringLiteral("Arrival check-in: due in 60 minutes");
            message.arrival = checkIn;
            message.status = MessageStatus::sent;
            // One insert at a time, before the timing starts; the records are gathered and
            // committed together after the loop.
            require(drive(database->messageRows().insertMessage(message, {}, std::nullopt)).error);
            const ArrivalDelivery delivery(token(n), PrivateTarget{peer, QStringLiteral("Contact"), std::nullopt},
                                           checkIn, *message.message, time.now(), QStringLiteral("Ann"),
                                           ArrivalDeliveryState::queued, std::nullopt, token(n));
            records.insert_or_assign(token(n),
                                     wendl::json::writeString(wendl::Json{{"owner", wendl::utf8::encodeStd(kOwner)},
                                                                          {"delivery", delivery.toJson()}}));
        }
        // Must precede the sender's creation, since the deliveries it is to load come from these
        // records.
        require(drive(store->commit(QString::fromLatin1(ArrivalSenderService::kNamespace), records, {})).error);
        sender = std::make_unique<ArrivalSenderService>(ArrivalSenderCollaborators{
            [] { return QStringLiteral("Ann"); }, [] { return true; }, nullptr, store, database.get(), &transport,
            &time});
        require(drive(wendl::toTask(sender->ready())).error);
        // Records the sender did not take up would make the pass look faster than it is, so a
        // wrong count stops the run here.
        if (sender->deliveries().size() != kDeliveries) {
            std::fprintf(stderr, "set-up failed: deliveries not loaded\n");
            std::abort();
        }
    }
    // The sender closes before the database, which it still holds a pointer to.
    ~Fixture()
    {
        drive(sender->onClose());
        drive(wendl::toTask(database->close()));
    }
};

// Set by main just around the run and null otherwise; the benchmark functions have no other way to
// the fixture.
Fixture *shared = nullptr;

// Each iteration is one full pass over the same deliveries. That holds only while they stay
// queued: a delivery that moved on would leave less work for the next iteration.
void BM_ArrivalPass(benchmark::State &state)
{
    for (auto _ : state) {
        require(drive(shared->sender->resume()).error);
    }
    // Looks at the first delivery as a sample, after the loop, so the check costs no measured
    // time.
    if (shared->sender->deliveries().front().state() != ArrivalDeliveryState::queued) {
        state.SkipWithError("the pass changed a delivery");
    }
    state.SetItemsProcessed(state.iterations() * kDeliveries);
}
BENCHMARK(BM_ArrivalPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Awaits each read before starting the next, so this is the cost of single lookups and not of a
// batch. The count lets the caller see a message that was not found.
QCoro::Task<int> readAll(DatabaseService &database)
{
    int found = 0;
    for (int n = 0; n < kDeliveries; ++n) {
        const std::optional<Message> row = co_await database.getPrivateMessageByUniqueId(token(n));
        found += row ? 1 : 0;
    }
    co_return found;
}

void BM_MessageReads(benchmark::State &state)
{
    for (auto _ : state) {
        const Outcome<int> read = drive(readAll(*shared->database));
        // Both a thrown error and a short count void the run, since a lookup that finds nothing
        // may cost less than a real read.
        if (read.error || read.value != kDeliveries) {
            state.SkipWithError("a message was not read");
        }
    }
    state.SetItemsProcessed(state.iterations() * kDeliveries);
}
BENCHMARK(BM_MessageReads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    auto fixture = std::make_unique<Fixture>();
    shared = fixture.get();
    const int ran = app.run(&reporter);
    // Cleared before the fixture goes, so the pointer is not left dangling. The teardown happens
    // even when the run failed.
    shared = nullptr;
    fixture.reset();
    if (ran != 0) {
        return 1;
    }
    // Deliveries per second, ours over the reads', is their time over ours.
    const double ratio = reporter.ratio("BM_MessageReads/real_time", "BM_ArrivalPass/real_time");
    // The ratio is used only past this point, where both times are known to exist.
    if (!reporter.ran("BM_MessageReads/real_time") || !reporter.ran("BM_ArrivalPass/real_time")) {
        return 0; // a filter left one of them out
    }
    wendl::bench::Figures figures;
    // Reads taking 40 ms and a pass taking 60 ms give 0.67 and pass; a pass of 100 ms gives 0.4
    // and fails.
    figures.atLeast("arrival pass deliveries/s vs message reads", ratio, kRatioTarget);
    return figures.exitCode();
}
