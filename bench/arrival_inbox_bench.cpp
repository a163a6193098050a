// A refresh of the arrival inbox holding 1,000 received check-ins (10 senders of 100) on a real
// SQLite file, beside the write it makes: one FeatureStore.commit of the same 1,000 record texts,
// measured in turn. The refresh rewrites every record, so its records per second should stay
// near the commit's.

#include "bench_app.h"
#include "support/bench_database.h"

#include "platform/database_platform.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/platform_arrival_alarm.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "testing/drive.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace wendloper;

namespace {

// Fills an arrival inbox through its own receive path, then times its refresh and, in the same
// iteration, a plain store commit of the records that refresh keeps. Fixture owns the database,
// store, alarm and inbox; main publishes it through `shared` for the length of the run. The
// benchmark leaves the median ratio in a counter, and main checks that counter against the target.
constexpr int kEntries = 1'000;
// At 0.3 a refresh may take up to about 3.3 times as long as the bare commit.
constexpr double kRatioTarget = 0.3;
// The service's own namespace, so the list and the commit below touch the very records the inbox
// wrote.
const QString kInbox = QString::fromLatin1(ArrivalInboxService::kNamespace);

// Used for set-up and inside the timed calls; a failure ends the process, so no time is reported
// for work that did not happen.
void require(const std::exception_ptr &error)
{
    if (error) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(wendl::describeException(error)));
        std::abort();
    }
}

// Members are destroyed in reverse, the inbox before the alarm and store it was given. The clock
// callbacks capture `this`, so the fixture must not move.
struct Fixture {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::unique_ptr<PlatformArrivalAlarm> alarm;
    std::unique_ptr<ArrivalInboxService> inbox;

    Fixture()
    {
        database = wendl::bench::databaseIn(dir.path(), time);
        store = std::make_shared<FeatureStore>(*database);
        ArrivalAlarmCallbacks callbacks;
        callbacks.clock = [this] { return time.now(); };
        callbacks.notify = [](std::optional<QVariantMap>) -> QCoro::Task<bool> { co_return true; };
        alarm = std::make_unique<PlatformArrivalAlarm>(std::move(callbacks), time);
        auto everyone = [](const ArrivalOrigin &) { return true; };
        inbox = std::make_unique<ArrivalInboxService>(
            *alarm, [this] { return time.now(); }, everyone, [](const ArrivalOrigin &) { return false; }, store,
            time);
        // The inbox must be ready before the first check-in is handed to it.
        require(drive(wendl::toTask(inbox->ready())).error);
        for (int n = 0; n < kEntries; ++n) {
            // Integer division groups the senders: entries 0 to 99 come from sender-0, entries 900
            // to 999 from sender-9.
            const QString author = QStringLiteral("sender-%1").arg(n / 100);
            const ArrivalOrigin origin{author, QStringLiteral("Traveller %1").arg(n / 100), std::nullopt, std::nullopt,
                                       QStringLiteral("message-%1").arg(n)};
            // The number is padded to 17 digits, so each id is unique and 24 characters long.
            const wendl::ArrivalCheckIn checkIn(QStringLiteral("checkin%1").arg(n, 17, 10, QLatin1Char('0')), 1,
                                                wendl::ArrivalState::active, 3'600, QStringLiteral("By the coast road"));
            require(drive(inbox->receive(origin, checkIn)).error);
        }
    }
    // The inbox closes first, while its database is still open.
    ~Fixture()
    {
        drive(inbox->onClose());
        drive(wendl::toTask(database->close()));
    }
};

// Benchmark functions receive just the state, so the fixture reaches them through this pointer. It
// is null outside app.run.
Fixture *shared = nullptr;

// The "ratio" counter is the median of the commit's time over the refresh's, which is the
// refresh's records per second over the commit's.
void BM_InboxRefresh(benchmark::State &state)
{
    const std::vector<FeatureRecord> stored = drive(shared->store->list(kInbox)).value.value();
    FeatureStore::Records records;
    for (const FeatureRecord &record : stored) {
        records.insert_or_assign(record.id, record.data);
    }
    // With fewer records the commit would do less work than assumed and the ratio would mean
    // nothing.
    if (records.size() != std::size_t(kEntries)) {
        state.SkipWithError("the inbox did not store every entry");
        return;
    }
    std::vector<double> ratios;
    for (auto _ : state) {
        const double refresh = wendl::bench::timed([] { require(drive(shared->inbox->refresh()).error); }, 1);
        // Only the refresh counts as the iteration's time; the commit goes into the ratio alone.
        state.SetIterationTime(refresh);
        // Writes back the texts read before the loop, so the next refresh finds the same records.
        // Running right after the refresh, it meets much the same disk load.
        const double commit =
            wendl::bench::timed([&] { require(drive(shared->store->commit(kInbox, records, {})).error); }, 1);
        // A commit of 20 ms beside a refresh of 40 ms gives 0.5, which passes the 0.3 target.
        ratios.push_back(commit / refresh);
    }
    if (!ratios.empty()) {
        state.counters["ratio"] = wendl::bench::median(std::move(ratios));
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_InboxRefresh)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    auto fixture = std::make_unique<Fixture>();
    shared = fixture.get();
    const int ran = app.run(&reporter);
    shared = nullptr;
    // Closes the inbox and database while `app` still exists, and before any return below.
    fixture.reset();
    if (ran != 0) {
        return 1;
    }
    // The suffix comes from UseManualTime; a change to the registration changes this name.
    const std::string run = "BM_InboxRefresh/manual_time";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atLeast("inbox refresh records/s vs FeatureStore.commit of its records", reporter.counter(run, "ratio"),
                    kRatioTarget);
    return figures.exitCode();
}
