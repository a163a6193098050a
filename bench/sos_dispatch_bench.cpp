// One SOS to 1,000 contacts through its first retry pass (dispatch, then every job handed to the
// messaging service with one batch save each) on device A of a messaging pair, beside its
// primitives on the same stack: 1,000 queueControl calls of the same SOS messages and 1,000 record
// writes of the batch's final size. Fails when the SOS's rate is below half the primitives'.

#include "bench_app.h"

#include "model/message.h"
#include "service/messaging/message_service.h"
#include "service/safety/sos_batch_coordinator.h"
#include "service/storage/feature_store.h"
#include "testing/drive.h"
#include "testing/fake_safety_transport.h"
#include "testing/messaging_pair.h"

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace wendloper;

namespace {

constexpr int kContacts = 1'000;
constexpr double kRatioTarget = 0.5;

QString peer(int n)
{
    return QStringLiteral("peer-%1").arg(n, 4, 10, QLatin1Char('0'));
}

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

struct Stack {
    QTemporaryDir dir;
    std::unique_ptr<MessagingPair> pair = std::move(*drive(MessagingPair::create(dir.path())).value);
    FakeSafetyTransport transport{pair->time, pair->a.id};
    std::shared_ptr<FeatureStore> store = std::make_shared<FeatureStore>(pair->a.database());

    Stack()
    {
        for (int n = 0; n < kContacts; ++n) {
            transport.addContact(peer(n), QStringLiteral("Contact"));
        }
    }
    ~Stack() { drive(pair->close()); }

    QList<PrivateTarget> targets() const
    {
        QList<PrivateTarget> out;
        for (int n = 0; n < kContacts; ++n) {
            out.append(PrivateTarget{peer(n), QStringLiteral("Contact"), std::nullopt});
        }
        return out;
    }
    std::unique_ptr<SosSenderService> newSender()
    {
        auto sender = std::make_unique<SosSenderService>(SosSenderCollaborators{
            [] { return QStringLiteral("Ann"); }, [] { return true; }, &pair->a.messages(), store, &pair->a.database(),
            [] { return QStringList(); }, &transport, &pair->time});
        drive(wendl::toTask(sender->ready()));
        return sender;
    }
    // One SOS to every contact through its first pass.
    static SosBatch sendOnce(SosSenderService &sender, const QList<PrivateTarget> &recipients)
    {
        const SosBatch batch =
            *drive(SosBatchCoordinator::dispatch(sender, std::nullopt, false, recipients, QStringLiteral("SOS\nHelp")))
                 .value;
        drive(sender.resume());
        return batch;
    }
    // The record of `batch` once every job is handed over, removed so that the next SOS starts
    // from an empty store, below the batch limit.
    QString takeRecord(SosSenderService &sender, const SosBatch &batch)
    {
        require(sender.batchForReference(batch.jobs().back().id())->admitted().size() == kContacts,
                "not every job handed over");
        const QString namespaceName = QString::fromLatin1(SosSenderService::kBatchNamespace);
        const std::optional<QString> record = *drive(store->read(namespaceName, batch.id())).value;
        require(record.has_value(), "batch not stored");
        drive(store->remove(namespaceName, batch.id()));
        return *record;
    }
    // The test records of what was sent, which are not the stack's work.
    void clearRecords()
    {
        for (MessagingDevice *device : {&pair->a, &pair->b}) {
            device->incoming.clear();
            device->updated.clear();
            device->transport.sent.clear();
            device->transport.attempts.clear();
        }
    }
};

void BM_SosToAThousandContacts(benchmark::State &state)
{
    Stack stack;
    const QList<PrivateTarget> targets = stack.targets();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<SosSenderService> sender = stack.newSender();
        state.ResumeTiming();
        const SosBatch batch = Stack::sendOnce(*sender, targets);
        state.PauseTiming();
        stack.takeRecord(*sender, batch);
        drive(sender->onClose());
        stack.pair->waitForDeliveries(60'000);
        stack.clearRecords();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_SosToAThousandContacts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_QueueControlAndBatchWrites(benchmark::State &state)
{
    Stack stack;
    // The record a real SOS to the same contacts is saved as once every job is handed over.
    QString record;
    {
        std::unique_ptr<SosSenderService> sender = stack.newSender();
        record = stack.takeRecord(*sender, Stack::sendOnce(*sender, stack.targets()));
        drive(sender->onClose());
        stack.pair->waitForDeliveries(60'000);
        stack.clearRecords();
    }
    for (auto _ : state) {
        for (int n = 0; n < kContacts; ++n) {
            Message message(stack.pair->time.now(), stack.pair->a.id, QStringLiteral("Ann"), true, peer(n),
                            QStringLiteral("Contact"), SosSenderService::_newToken());
            message.message = QStringLiteral("SOS\nHelp");
            message.sos = true;
            drive(stack.pair->a.messages().queueControl(std::move(message), MessageOutbox::ControlFlags{.sos = true}));
            drive(stack.store->put(QString::fromLatin1(SosSenderService::kBatchNamespace),
                                   QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbb"), record));
        }
        state.PauseTiming();
        stack.pair->waitForDeliveries(60'000);
        stack.clearRecords();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_QueueControlAndBatchWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // Contacts per second, the SOS's over the primitives', is the primitives' time over the SOS's.
    const std::string primitives = "BM_QueueControlAndBatchWrites/iterations:3/real_time";
    const std::string sos = "BM_SosToAThousandContacts/iterations:3/real_time";
    if (!reporter.ran(primitives) || !reporter.ran(sos)) {
        return 0; // a filter left one of them out
    }
    const double ratio = reporter.ratio(primitives, sos);
    wendl::bench::Figures figures;
    figures.atLeast("SOS contacts/s vs queueControl + batch writes", ratio, kRatioTarget);
    return figures.exitCode();
}
