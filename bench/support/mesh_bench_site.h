#pragma once

// What the mesh benches share: one manual clock for every node, each node on its own database
// file in its own folder of the run's temporary directory, links whose writes complete at once,
// draining the work a frame left queued and forgetting the frames a router queued.

#include "testing/mesh_test_node.h"

#include "core/microtask_queue.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_store.h"
#include "support/mesh_router_access.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace wendloper::bench {

struct MeshBenchSite {
    QTemporaryDir dir;
    MeshTestClock clock;

    // A node on `name`'s own folder; started unless told otherwise.
    std::unique_ptr<MeshTestNode> node(const char *name, bool start = true)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QDir().mkpath(path);
        std::unique_ptr<MeshTestNode> out = QCoro::waitFor(MeshTestNode::create(clock, path));
        if (start) {
            QCoro::waitFor(mustSucceed(out->start()));
        }
        return out;
    }

    // Registers `linkId` on `router` with a writer that completes at once.
    static void silentLink(wendl::MeshRouter &router, const QString &linkId)
    {
        QCoro::waitFor(mustSucceed(router.addLink(
            linkId, [](QByteArray) -> QCoro::Task<> { co_return; }, wendl::MeshLinkMedium::localNetwork, {})));
    }

    // Empties `router`'s queue (and its rows in `queue`) and its seen table, so that the same
    // frames are taken again and those taken so far neither bound nor slow what follows.
    static void forgetQueued(wendl::MeshRouter &router, wendl::MeshStore &queue)
    {
        wendl::RouterState &s = wendl::MeshRouterTestAccess::state(router);
        for (const auto &[id, frame] : s._queue) {
            QCoro::waitFor(queue.remove(id));
        }
        s._queue.clear();
        s._seen.clear();
        s._deadlines.clear();
        s._nextRetry.clear();
        s._retryAttempts.clear();
        s._queueOrigins.clear();
        s._relayDeposits.clear();
    }

    // Runs what the last step left queued, events included, until nothing is left.
    static void drain()
    {
        while (wendl::MicrotaskQueue::drain() > 0) {
            QCoreApplication::processEvents();
        }
    }

    // A set-up step that must not fail: a failure ends the run.
    static QCoro::Task<> mustSucceed(QCoro::Task<> task)
    {
        try {
            co_await std::move(task);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "bench step failed: %s\n", error.what());
            std::abort();
        }
    }
};

} // namespace wendloper::bench
