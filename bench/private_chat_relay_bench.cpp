// One 1 KiB chat from A to C through B on three whole transport stacks (the router link hub, one
// manual clock) and C's receipt back to A the same way: A seals the chat for C (private sealed
// packet), its router seals and signs the data envelope, B verifies and relays it, C verifies and
// opens both layers and its router acknowledges the delivery; then C's receipt takes the same
// steps towards A. No session is adopted, and neither stack holds a mesh endpoint for the other,
// so the chat waits for no private session to be paired (one would carry it instead of both
// sealing layers). Beside it, in the same iterations, the primitives those two
// envelopes perform, counted on their path: Ed25519 signs and verifies, X25519 key generations
// and agreements, HKDF-SHA256 derivations and ChaCha20-Poly1305 seals and opens of the sizes
// they run over. (The path's two HMAC-SHA256 per envelope are left out.)

#include "support/mesh_bench_site.h"

#include "bench_app.h"

#include "service/storage/database_mesh_store.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"

#include "core/async.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "mesh/mesh_router.h"
#include "support/async_test_support.h"
#include "support/mesh_router_access.h"

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

using namespace wendloper;
using test::TransportTrio;

namespace {

constexpr qsizetype kChatBytes = 1024;

// What a router's data handler finished: packets handled and packets whose receive failed.
struct Handled {
    int done = 0;
    int failed = 0;
};

using DataHandler = std::function<QCoro::Task<>(wendl::MeshPeer peer, QByteArray payload)>;

QCoro::Task<> handleAndCount(DataHandler next, std::shared_ptr<Handled> handled, wendl::MeshPeer peer,
                             QByteArray payload)
{
    try {
        QCoro::Task<> receive = next(std::move(peer), std::move(payload));
        co_await std::move(receive);
    } catch (...) {
        ++handled->failed;
        throw;
    }
    ++handled->done;
}

// Counts what `router`'s data handler (the transport's incoming path) finished.
std::shared_ptr<Handled> countHandled(wendl::MeshRouter &router)
{
    auto handled = std::make_shared<Handled>();
    wendl::MeshRouterDeps &deps = wendl::MeshRouterTestAccess::deps(router);
    DataHandler next = deps.onData;
    deps.onData = [next, handled](wendl::MeshPeer peer, QByteArray payload) {
        return handleAndCount(next, handled, std::move(peer), std::move(payload));
    };
    return handled;
}

struct Route {
    TransportTrio trio;
    std::shared_ptr<Handled> atA = countHandled(trio.router(TransportTrio::a));
    std::shared_ptr<Handled> atC = countHandled(trio.router(TransportTrio::c));
    ApplicationEnvelope chat{ApplicationType::chat, wendl::Json()};
    ApplicationEnvelope receipt{ApplicationType::ack, wendl::Json()};

    Route()
    {
        trio.hub().setRecording(false);
        const QString from = trio.id(TransportTrio::a);
        const QString to = trio.id(TransportTrio::c);
        const wendl::Json payload = {{"messageType", "text"},
                                     {"message", std::string(kChatBytes, 'm')},
                                     {"fromDeviceId", from.toStdString()},
                                     {"toDeviceId", to.toStdString()},
                                     {"uniqueId", "0123456789abcdef0123456789abcdef"}};
        chat = ApplicationEnvelope(ApplicationType::chat, payload);
        const wendl::Json ack = {{"type", "delivered"},
                                 {"uniqueId", "0123456789abcdef0123456789abcdef"},
                                 {"fromDeviceId", to.toStdString()},
                                 {"toDeviceId", from.toStdString()}};
        receipt = ApplicationEnvelope(ApplicationType::ack, ack);
    }

    // Sends `envelope` from `from` to `to` and runs the stacks until `to` handled one more packet.
    bool carry(TransportTrio::Node from, TransportTrio::Node to, const ApplicationEnvelope &envelope, Handled &arrived)
    {
        const int before = arrived.done;
        wendl::Future<void> sent =
            wendl::share(trio.service(from).sendEnvelope(trio.id(to), envelope, MessagingTransport::EnvelopeOptions{}));
        for (int round = 0; round < 1000 && (arrived.done == before || !sent.isReady()); ++round) {
            wendl::test::settle();
            trio.time.advance(round < 100 ? wendl::Micros(0) : std::chrono::milliseconds(10));
        }
        wendl::test::settle();
        return arrived.done == before + 1 && arrived.failed == 0 && sent.isReady() && !sent.hasError();
    }

    // Empties the routers' queues and seen tables so that the packets sent so far neither bound
    // nor slow what follows.
    void forget()
    {
        for (TransportTrio::Node node : {TransportTrio::a, TransportTrio::b, TransportTrio::c}) {
            bench::MeshBenchSite::forgetQueued(trio.router(node), TransportServiceTestAccess::meshQueueStore(trio.service(node)));
            trio.spy(node).clear();
            // The clock stands still, so the per-link receipt claims would run out.
            wendl::MeshRouterTestAccess::state(trio.router(node))._publicRates.clear();
        }
    }
};

// The primitives one envelope performs from its send to its router's delivery acknowledgement
// back at the sender, as counted on the path: the byte sizes of every Ed25519 sign and verify and
// of every ChaCha20-Poly1305 seal and open, and the counts of X25519 key generations and
// agreements and of HKDF-SHA256 derivations.
struct EnvelopeCost {
    std::vector<qsizetype> signs;
    std::vector<qsizetype> verifies;
    int x25519Generations;
    int x25519Agreements;
    int hkdf;
    std::vector<qsizetype> seals;
    std::vector<qsizetype> opens;
};

// A signs the chat (private layer) and the data envelope; B verifies the envelope and signs its
// custody answer; C verifies the envelope and the private signature and signs the delivery
// acknowledgement, which B and A verify. Each sealing layer makes one ephemeral key and agrees
// once on each side, with one derivation per agreement.
const EnvelopeCost kChatCost{{1150, 1900, 330, 330}, {1900, 1900, 1150, 330, 330}, 2, 4, 4, {1150, 1560}, {1560, 1150}};
// The receipt asks for no custody: one sign fewer.
const EnvelopeCost kReceiptCost{{250, 900, 330}, {900, 900, 250, 330, 330}, 2, 4, 4, {250, 560}, {560, 250}};

struct Primitives {
    wendl::crypto::Ed25519KeyPair signer = wendl::crypto::Ed25519KeyPair::generate();
    QByteArray publicKey = signer.publicKey();
    wendl::crypto::X25519KeyPair ours = wendl::crypto::X25519KeyPair::generate();
    QByteArray theirs = wendl::crypto::X25519KeyPair::generate().publicKey();
    QByteArray key = QByteArray(wendl::crypto::kChaChaKeyLength, '\x11');
    QByteArray nonce = QByteArray(wendl::crypto::kChaChaNonceLength, '\x22');
    // Messages, signatures and sealed texts of each size, made before the timing.
    std::map<qsizetype, QByteArray> messages;
    std::map<qsizetype, QByteArray> signatures;
    std::map<qsizetype, QByteArray> sealed;

    explicit Primitives(const std::vector<EnvelopeCost> &costs)
    {
        for (const EnvelopeCost &cost : costs) {
            for (const std::vector<qsizetype> *sizes : {&cost.signs, &cost.verifies, &cost.seals, &cost.opens}) {
                for (qsizetype size : *sizes) {
                    messages.emplace(size, QByteArray(size, 'm'));
                    signatures.emplace(size, signer.sign(messages[size]));
                    sealed.emplace(size, wendl::crypto::chachaPolySeal(key, nonce, messages[size]));
                }
            }
        }
    }

    void perform(const EnvelopeCost &cost)
    {
        for (qsizetype size : cost.signs) {
            benchmark::DoNotOptimize(signer.sign(messages[size]));
        }
        for (qsizetype size : cost.verifies) {
            if (!wendl::crypto::ed25519Verify(publicKey, messages[size], signatures[size])) {
                std::abort();
            }
        }
        for (int i = 0; i < cost.x25519Generations; ++i) {
            benchmark::DoNotOptimize(wendl::crypto::X25519KeyPair::generate());
        }
        for (int i = 0; i < cost.x25519Agreements; ++i) {
            benchmark::DoNotOptimize(ours.sharedSecret(theirs));
        }
        for (int i = 0; i < cost.hkdf; ++i) {
            benchmark::DoNotOptimize(wendl::crypto::hkdfSha256(key, nonce, "bench", wendl::crypto::kChaChaKeyLength));
        }
        for (qsizetype size : cost.seals) {
            benchmark::DoNotOptimize(wendl::crypto::chachaPolySeal(key, nonce, messages[size]));
        }
        for (qsizetype size : cost.opens) {
            if (!wendl::crypto::chachaPolyOpen(key, nonce, sealed[size])) {
                std::abort();
            }
        }
    }
};

// Each iteration carries the chat and its receipt, then performs their primitives: the two are
// timed side by side, iteration by iteration, so that a change in the machine's load between
// them does not move their ratio. The iteration time is the chat's; the primitives' time and the
// ratio are counters.
void chatAndReceipt(benchmark::State &state)
{
    Route route;
    Primitives primitives({kChatCost, kReceiptCost});
    using Clock = std::chrono::steady_clock;
    Clock::duration chat{};
    Clock::duration primitive{};
    int sinceForget = 0;
    for (auto _ : state) {
        if (++sinceForget == 200) {
            route.forget();
            sinceForget = 0;
        }
        const Clock::time_point start = Clock::now();
        if (!route.carry(TransportTrio::a, TransportTrio::c, route.chat, *route.atC) ||
            !route.carry(TransportTrio::c, TransportTrio::a, route.receipt, *route.atA)) {
            state.SkipWithError("the chat or its receipt did not arrive");
            break;
        }
        const Clock::time_point arrived = Clock::now();
        // A first, untimed pass warms the caches the chat took over, so that the primitives are
        // timed as in a loop of their own.
        primitives.perform(kChatCost);
        primitives.perform(kReceiptCost);
        const Clock::time_point warmed = Clock::now();
        primitives.perform(kChatCost);
        primitives.perform(kReceiptCost);
        const Clock::time_point performed = Clock::now();
        chat += arrived - start;
        primitive += performed - warmed;
        state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
    }
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["primitives_us"] = std::chrono::duration<double, std::micro>(primitive).count() / iterations;
    state.counters["cost_over_primitives"] =
        primitive.count() > 0 ? double(chat.count()) / double(primitive.count()) : 0.0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(chatAndReceipt)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Keeps the ratio counter of the interleaved benchmark for the verdict after the table.
class CostReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const auto cost = run.counters.find("cost_over_primitives");
            if (run.error_occurred) {
                failed_ = true;
            } else if (cost != run.counters.end()) {
                cost_ = double(cost->second);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double cost() const { return cost_; }
    bool failed() const { return failed_; }

private:
    double cost_ = 0;
    bool failed_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    constexpr double kBound = 2.0;
    wendl::bench::BenchApp app(argc, argv);
    CostReporter reporter;
    if (app.run(&reporter) != 0 || reporter.failed()) {
        return 1;
    }
    if (reporter.cost() <= 0) {
        return 0; // filtered out
    }
    // The target: at most twice the primitives.
    wendl::bench::Figures figures;
    figures.atMost("chat and receipt relayed A to B to C vs primitives", reporter.cost(), kBound);
    return figures.exitCode();
}
