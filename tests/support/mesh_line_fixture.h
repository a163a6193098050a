#pragma once

// Fixtures for router tests over memory stores: three nodes on one manual clock with a hub, and
// the line a - b - c over links "lan:1" and "lan:2". Frames handed to a node's receive pipeline
// run to completion together with what they start.

#include "identity/mesh_identity.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

#include <memory>

namespace wendl::test {

class MeshNodesTest : public ::testing::Test {
protected:
    using Node = MeshMemoryNode;

    ManualTimeSource time;
    Node a{time};
    Node b{time};
    Node c{time};
    MeshLinkHub hub{time};
    // A throw-away sender no node knows.
    std::unique_ptr<MeshIdentity> x = run(MeshIdentity::create());
    int packets = 0;

    QString nextId(const char *prefix = "packet") { return QStringLiteral("%1-%2").arg(prefix).arg(++packets); }
    RouterState &state(Node &node) { return MeshRouterTestAccess::state(*node); }

    void receive(Node &node, const QString &link, const QByteArray &bytes)
    {
        run(MeshRouterTestAccess::receive(*node, link, bytes));
        settle();
    }
};

class MeshLineTest : public MeshNodesTest {
protected:
    void SetUp() override
    {
        run(hub.connect(*a, *b, QStringLiteral("lan:1")));
        run(hub.connect(*b, *c, QStringLiteral("lan:2")));
        settle();
    }
};

} // namespace wendl::test
