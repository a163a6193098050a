// One SOS to 1,000 contacts through its first retry pass (dispatch, then every job handed to the
// messaging service with one batch save each) on device A of a messaging pair, beside its
// primitives on the same stack: 1,000 queueControl calls of the same SOS messages and 1,000 record
// writes of the batch's final size. The SOS's rate should stay at least half the primitives'.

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

QString peer(int n)
{
    return QStringLiteral("peer-%1").arg(n, 4, 10, QLatin1Char('0'));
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

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

void BM_SosToAThousandContacts(benchmark::State &state)
{
    Stack stack;
    const QList<PrivateTarget> targets = stack.targets();
    for (auto _ : state) {
        state.PauseTiming();
        SosSenderService sender(SosSenderCollaborators{
            [] { return QStringLiteral("Ann"); }, [] { return true; }, &stack.pair->a.messages(), stack.store,
            &stack.pair->a.database(), [] { return QStringList(); }, &stack.transport, &stack.pair->time});
        drive(wendl::toTask(sender.ready()));
        state.ResumeTiming();
        const SosBatch batch =
            *drive(SosBatchCoordinator::dispatch(sender, std::nullopt, false, targets, QStringLiteral("SOS\nHelp")))
                 .value;
        drive(sender.resume());
        state.PauseTiming();
        require(sender.batchForReference(batch.jobs().back().id())->admitted().size() == kContacts,
                "not every job handed over");
        drive(sender.onClose());
        // The next SOS starts from an empty store, below the batch limit.
        drive(stack.store->remove(QString::fromLatin1(SosSenderService::kBatchNamespace), batch.id()));
        stack.pair->waitForDeliveries(60'000);
        stack.clearRecords();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_SosToAThousandContacts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueueControlAndBatchWrites(benchmark::State &state)
{
    Stack stack;
    // The record a batch of 1,000 admitted jobs is saved as.
    wendl::Json jobs = wendl::Json::array();
    wendl::Json references = wendl::Json::object();
    wendl::Json admitted = wendl::Json::array();
    for (int n = 0; n < kContacts; ++n) {
        const std::string id = SosSenderService::_newToken().toStdString();
        jobs.push_back({{"id", id}, {"target", {{"id", peer(n).toStdString()}, {"name", "Contact"}}}});
        references[id] = id;
        admitted.push_back(id);
    }
    const QString record = wendl::json::writeString(
        wendl::Json{{"owner", stack.transport.meshId.toStdString()},
                    {"batch", {{"id", "bbbbbbbbbbbbbbbbbbbbbbbb"}, {"jobs", jobs}, {"references", references},
                               {"admitted", admitted}}}});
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
BENCHMARK(BM_QueueControlAndBatchWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    return app.run();
}
