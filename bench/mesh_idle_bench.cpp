// Three whole nodes at rest on the real clock: A–B and B–C joined on the router link hub, A and C
// paired over the mesh, then 30 s of nothing to do. Reports the process's CPU time over the wall
// time of the idle stretch ("cpu_share", target below 0.01 of one core).

#include "bench_app.h"

#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/test_node.h"
#include "testing/transport_service_test_access.h"
#include "transport/ports/peer_connection_request.h"

#include "core/async.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

using namespace wendloper;

namespace {

// With a 30 s stretch, the 1 % bound leaves all three nodes together about 0.3 s of CPU time.
constexpr int kIdleSeconds = 30;

bool waitFor(const std::function<bool()> &done, int limitMs)
{
    return wendl::test::waitInEventLoop(done, limitMs);
}

// Shares the task as a future so that its end can be polled while events are handled. A timeout
// and a failed task both give false and the error itself is dropped, so a caller that needs the
// reason has to look elsewhere.
template<typename T>
bool finish(QCoro::Task<T> task, int limitMs = 20'000)
{
    wendl::Future<T> future = wendl::share(std::move(task));
    return waitFor([&] { return future.isReady(); }, limitMs) && !future.hasError();
}

// The clock counts every thread of the process, so work moved to a worker thread still shows and
// the share could exceed 1.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Members are destroyed in reverse order: the nodes are handed pointers to the clock and the
// stores, so those must stay declared above them.
struct Site {
    wendl::RealTimeSource time;
    QTemporaryDir root;
    std::array<FakeSecureStore, 3> secure;
    std::array<FakePreferenceStore, 3> preferences;
    std::array<std::unique_ptr<TestNode>, 3> nodes;
    std::unique_ptr<wendl::MeshLinkHub> hub;

    // Stops at the first step that fails, which can leave later nodes and the hub null; the caller
    // still has to run close().
    bool build()
    {
        for (int i = 0; i < 3; ++i) {
            TestNodeSetup setup;
            setup.folder = QDir(root.path()).filePath(QString(QChar(u'a' + i)));
            setup.name = QStringLiteral("Node-") + QChar(u'A' + i);
            setup.deviceId = QString::fromLatin1(wendl::crypto::randomBytes(6).toHex());
            setup.time = &time;
            setup.secureStore = &secure[i];
            setup.preferences = &preferences[i];
            // Captures nothing: the setup and the target pointer are parameters, so they live in
            // the coroutine's own frame. The node comes back through the pointer because finish()
            // reports only success, and it is in place before the && below goes on to start it.
            const auto make = [](TestNodeSetup made, std::unique_ptr<TestNode> *into) -> QCoro::Task<> {
                QCoro::Task<std::unique_ptr<TestNode>> creating = TestNode::create(std::move(made));
                *into = co_await creating;
            };
            if (!finish(make(setup, &nodes[i])) || !finish(nodes[i]->start())) {
                return false;
            }
        }
        hub = std::make_unique<wendl::MeshLinkHub>(time);
        const auto router = [&](int i) -> wendl::MeshRouter & {
            return TransportServiceTestAccess::meshRouter(nodes[i]->service());
        };
        // A and C get no direct link, so whatever passes between them has to go through B.
        if (!finish(hub->connect(router(0), router(1), QStringLiteral("hub:ab"))) ||
            !finish(hub->connect(router(1), router(2), QStringLiteral("hub:bc")))) {
            return false;
        }
        // Results are ignored here; the wait for a route from A to C decides whether the
        // announcements worked.
        for (auto &node : nodes) {
            finish(TransportServiceTestAccess::meshRouter(node->service()).announce());
        }
        TestNode &a = *nodes[0];
        TestNode &c = *nodes[2];
        // The order matters: A asks for the peer only once it has a route, and C's request must
        // have arrived before it is dereferenced below.
        if (!waitFor([&] { return TransportServiceTestAccess::meshRouter(a.service()).hasRoute(c.alias()); }, 10'000) ||
            !finish(a.service().requestPeer(c.alias())) ||
            !waitFor([&] { return c.request(a.alias()).has_value(); }, 10'000)) {
            return false;
        }
        PeerConnectionRequest request = *c.request(a.alias());
        finish(request.accept());
        // Pairing counts only when both ends hold exactly one session, so a failed accept shows up
        // here as a timeout.
        return waitFor([&] { return a.service().meshNoiseSessions() == 1 && c.service().meshNoiseSessions() == 1; },
                       10'000);
    }

    // Also runs after a failed build, hence the null checks. All nodes stop while the links still
    // exist, then the hub goes before the nodes whose routers it joined.
    void close()
    {
        for (auto &node : nodes) {
            if (node) {
                finish(node->stop(), 30'000);
            }
        }
        hub.reset();
        for (auto &node : nodes) {
            node.reset();
        }
    }
};

void BM_ThreePairedNodesIdle(benchmark::State &state)
{
    Site site;
    if (!site.build()) {
        state.SkipWithError("the three nodes did not pair");
        site.close();
        return;
    }
    // Declared outside the loop to reach the counter below; it keeps the last iteration's value,
    // here the only one.
    double share = 0;
    for (auto _ : state) {
        QElapsedTimer wall;
        const double cpuBefore = processCpuSeconds();
        wall.start();
        // A plain event loop: processEvents with a time limit does not wait for events, it spins.
        QEventLoop idle;
        // The nodes' own timers and events on this thread run inside this loop, so their cost is
        // part of the measurement.
        QTimer::singleShot(kIdleSeconds * 1000, &idle, &QEventLoop::quit);
        idle.exec();
        const double cpu = processCpuSeconds() - cpuBefore;
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        share = cpu / seconds;
        state.SetIterationTime(seconds);
        std::printf("idle: cpu %.3f s over wall %.3f s = %.4f of one core\n", cpu, seconds, share);
    }
    state.counters["cpu_share"] = share;
    site.close();
}

BENCHMARK(BM_ThreePairedNodesIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // Must match the name the library builds from the function and its registered settings. If
    // either changes and this does not, the run is taken as filtered out and the bound goes
    // unchecked.
    const std::string run = "BM_ThreePairedNodesIdle/iterations:1/manual_time";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    // The share over its 1 % bound, so that the printed ratio keeps its digits.
    wendl::bench::Figures figures;
    // For example, 0.12 s of CPU over 30 s is a share of 0.004 and a figure of 0.4, within the
    // bound; 0.36 s gives 1.2, above it.
    figures.atMost("idle CPU share vs 1 % of one core", reporter.counter(run, "cpu_share") / 0.01, 1.0);
    return figures.exitCode();
}
