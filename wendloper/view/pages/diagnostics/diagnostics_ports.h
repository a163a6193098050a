#pragma once

// What the diagnostics, relay mode and connection test pages need of the transport: the link
// counts, the router's figures and the connection test's checks.

#include "transport/ports/transport_feature_types.h"

#include "mesh/mesh_router.h"

#include <QCoro/QCoroTask>
#include <QProperty>

#include <functional>
#include <memory>

namespace wendl {
class MeshSelfTestSession;
} // namespace wendl

namespace wendloper {

class DiagnosticsTransport {
public:
    virtual ~DiagnosticsTransport() = default;

    virtual QBindable<int> bindableBleLinkCount() = 0;
    virtual QBindable<int> bindableConnectedLanSessions() = 0;
    virtual wendl::MeshRouterDiagnostics diagnostics() const = 0;
    virtual wendl::MeshRelayStatistics relayStatistics() const = 0;
    // The user's contacts are restricted to people added in person.
    virtual bool restrictedContacts() const = 0;

    // The connection test's session, answered while `permitted` holds.
    virtual std::shared_ptr<wendl::MeshSelfTestSession> openSelfTest(std::function<bool()> permitted) = 0;
    virtual QCoro::Task<BluetoothSelfTestCheck> selfTestBluetoothCheck() = 0;
    virtual bool selfTestLanVisible() const = 0;
    virtual QCoro::Task<> startBluetooth() = 0;
};

} // namespace wendloper
