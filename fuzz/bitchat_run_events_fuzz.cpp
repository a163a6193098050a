// Bitchat radio events made from the input, into the discovery run of a whole node with the feature
// on, its radio on the fake air. Each event takes one byte: its low two bits pick the kind
// (discovered, ready, disconnected, data), bits 2 and 3 one of four devices, bit 4 the peripheral
// role, bits 5 and 6 the advertised services (none, Bitchat, the own, both) and bit 7 the own
// protocol in place of Bitchat's. A data event then takes a length byte and that many bytes. After
// the input every device disconnects; the run must still be running and the runtime not failed.

#include "wendloper/transport/hub/mesh_lab.h"

#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/universal_ble_backend.h"

#include "features/social/social_profile_action.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace wendloper;
using namespace wendloper::test;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

class RunLab final : public MeshLab {
public:
    RunLab()
    {
        bitchat = true;
        lanDiscovery = false;
        TestNode &made = add(true);
        require(!finish(made.policy().agree()));
        require(!finish(made.ageGate().submit(made.ageGate().today().addYears(-30))));
        made.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
        require(!finish(wendl::toTask(made.bitchatMode().mode().setEnabled(true, gesture))));
        runtime = made.bitchatRuntime();
        require(runtime && runUntil([this] { return runtime->running(); }, std::chrono::seconds(30)));
        backend = &made.service().bitchatRuntimePort().ble()->backend();
    }
    void TestBody() override {}

    BitchatDiscoveryRuntime *runtime = nullptr;
    UniversalBleBackend *backend = nullptr;
};

RunLab *lab = nullptr;

const QString devices[4] = {QStringLiteral("11:00:00:00:00:A0"), QStringLiteral("11:00:00:00:00:A1"),
                            QStringLiteral("11:00:00:00:00:A2"), QStringLiteral("11:00:00:00:00:A3")};

void deliver(const BleEvent &event)
{
    Q_EMIT lab->backend->events(event);
    lab->pump(MeshLab::kStep);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    lab = new RunLab;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t head = data[at++];
        BleEvent event;
        event.type = BleEventType(head & 3);
        event.device = devices[(head >> 2) & 3];
        event.role = (head & 0x10) ? BleRole::peripheral : BleRole::central;
        event.protocol = (head & 0x80) ? BleProtocol::wendl : BleProtocol::bitchat;
        const int services = (head >> 5) & 3;
        if (services & 1) {
            event.services.append(UniversalBleBackend::bitchatService);
        }
        if (services & 2) {
            event.services.append(UniversalBleBackend::ownService);
        }
        if (event.type == BleEventType::discovered) {
            event.rssi = -50;
        }
        if (event.type == BleEventType::data) {
            const std::size_t length = at < size ? data[at++] : 0;
            const std::size_t taken = std::min(length, size - at);
            event.value = QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(taken));
            at += taken;
        }
        deliver(event);
    }
    for (const QString &device : devices) {
        for (const BleRole role : {BleRole::central, BleRole::peripheral}) {
            BleEvent gone;
            gone.type = BleEventType::disconnected;
            gone.device = device;
            gone.role = role;
            gone.protocol = BleProtocol::bitchat;
            deliver(gone);
        }
    }
    require(lab->runtime->running());
    require(!lab->runtime->failed());
    return 0;
}
