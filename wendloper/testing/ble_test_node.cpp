/*
 * Builds the node from the plugin upwards: backend on the plugin, transport on the backend, with
 * the transport's callbacks feeding the recorders.
 */
#include "testing/ble_test_node.h"

#include "core/errors.h"

namespace wendloper {

BleTestNode::BleTestNode(platform::FakeBleAir &air, QString address, BleMeshRouter &meshRouter,
                         wendl::FindingSignalFilterFactory filters)
    : plugin(air, std::move(address)), router(meshRouter)
{
    // The backend reads its time from the router, so both follow one clock.
    auto backend = std::make_unique<UniversalBleBackend>([&meshRouter] { return meshRouter.now(); }, plugin);
    // The callbacks hold this node's address, which is why it cannot be copied.
    transport = std::make_unique<BleMeshTransport>(
        std::move(backend), [this](std::exception_ptr error) { errors.append(wendl::exceptionMessage(error)); },
        [this](bool outgoing, int bytes) { (outgoing ? bytesSent : bytesReceived) += bytes; }, router,
        std::move(filters));
    QObject::connect(transport.get(), &BleMeshTransport::changed, transport.get(), [this] { ++changes; });
}

BleTestNode::~BleTestNode() = default;

} // namespace wendloper
