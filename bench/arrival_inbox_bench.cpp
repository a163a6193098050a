// A refresh of the arrival inbox holding 1,000 received check-ins (10 senders of 100) on a real
// SQLite file, beside 1,000 FeatureStore.put of the same record texts in the same run. The
// inbox's records per second should stay at least half the puts'.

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

constexpr int kEntries = 1'000;
constexpr double kRatioTarget = 0.5;
const QString kInbox = QString::fromLatin1(ArrivalInboxService::kNamespace);

void require(const std::exception_ptr &error)
{
    if (error) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(wendl::describeException(error)));
        std::abort();
    }
}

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
        require(drive(wendl::toTask(inbox->ready())).error);
        for (int n = 0; n < kEntries; ++n) {
            const QString author = QStringLiteral("sender-%1").arg(n / 100);
            const ArrivalOrigin origin{author, QStringLiteral("Traveller %1").arg(n / 100), std::nullopt, std::nullopt,
                                       QStringLiteral("message-%1").arg(n)};
            const wendl::ArrivalCheckIn checkIn(QStringLiteral("checkin%1").arg(n, 17, 10, QLatin1Char('0')), 1,
                                                wendl::ArrivalState::active, 3'600, QStringLiteral("By the coast road"));
            require(drive(inbox->receive(origin, checkIn)).error);
        }
    }
    ~Fixture()
    {
        drive(inbox->onClose());
        drive(wendl::toTask(database->close()));
    }
};

Fixture *shared = nullptr;

void BM_InboxRefresh(benchmark::State &state)
{
    for (auto _ : state) {
        require(drive(shared->inbox->refresh()).error);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_InboxRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeatureStorePuts(benchmark::State &state)
{
    const std::vector<FeatureRecord> records = drive(shared->store->list(kInbox)).value.value();
    if (records.size() != std::size_t(kEntries)) {
        state.SkipWithError("the inbox did not store every entry");
        return;
    }
    for (auto _ : state) {
        require(drive([](FeatureStore &store, const std::vector<FeatureRecord> &records) -> QCoro::Task<> {
                    for (const FeatureRecord &record : records) {
                        co_await store.put(kInbox, record.id, record.data);
                    }
                }(*shared->store, records))
                    .error);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FeatureStorePuts)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    auto fixture = std::make_unique<Fixture>();
    shared = fixture.get();
    const int ran = app.run(&reporter);
    shared = nullptr;
    fixture.reset();
    if (ran != 0) {
        return 1;
    }
    // Records per second, ours over the puts', is their time over ours.
    const double ratio = reporter.ratio("BM_FeatureStorePuts/real_time", "BM_InboxRefresh/real_time");
    if (!reporter.ran("BM_FeatureStorePuts/real_time") || !reporter.ran("BM_InboxRefresh/real_time")) {
        return 0; // a filter left one of them out
    }
    wendl::bench::Figures figures;
    figures.atLeast("inbox refresh records/s vs FeatureStore.put", ratio, kRatioTarget);
    return figures.exitCode();
}
