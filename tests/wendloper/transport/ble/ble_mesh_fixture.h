#pragma once

// Transports on the simulated radio. A transport node runs over a recording router double; a raw
// peer is a plug-in and backend without a transport, speaking the link framing by hand, so a test
// can send any hello or frame and see every packet the transport sends back.

#include "testing/ble_test_node.h"
#include "testing/fake_ble_air.h"
#include "testing/fake_ble_mesh_router.h"
#include "testing/fake_ble_plugin.h"
#include "transport/ble/ble_framing.h"
#include "transport/ble/universal_ble_backend.h"

#include "codec/binary_codec.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace wendloper::test {

using namespace std::chrono_literals;

inline QString peerId(char digit)
{
    return QString(64, QLatin1Char(digit));
}

inline QByteArray helloFrame(const wendl::Json &map)
{
    return wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl, wendl::BinaryCodec::encodeMap(map));
}

inline QByteArray helloFrame(const QString &id, bool peripheral = true, int version = 4)
{
    wendl::Json map = wendl::Json::object();
    map["version"] = version;
    map["id"] = id.toStdString();
    map["peripheral"] = peripheral;
    return helloFrame(map);
}

// A device without a transport, as central (it connects to the transport) or as peripheral (it
// advertises the own service and the transport connects to it).
struct RawPeer {
    struct Packet {
        wendl::Timestamp at;
        QByteArray value;
        int kind() const { return value.isEmpty() ? 0 : std::uint8_t(value[0]) & 0x7f; }
        std::uint32_t linkId() const { return qFromBigEndian<std::uint32_t>(value.constData() + 1); }
    };

    RawPeer(platform::FakeBleAir &air, const QString &address, wendl::ProtocolNow now)
        : plugin(air, address), backend(now, plugin), clock(std::move(now))
    {
        QObject::connect(&backend, &UniversalBleBackend::events, &backend, [this](const BleEvent &event) {
            if (event.type == BleEventType::data && event.value) {
                packets.push_back({clock(), *event.value});
            }
            if (event.type == BleEventType::ready) {
                role = event.role;
                other = event.device;
            }
        });
    }

    int count(BleFrameKind kind) const
    {
        return int(std::count_if(packets.begin(), packets.end(), [&](const Packet &p) { return p.kind() == int(kind); }));
    }
    std::vector<Packet> of(BleFrameKind kind) const
    {
        std::vector<Packet> out;
        std::copy_if(packets.begin(), packets.end(), std::back_inserter(out),
                     [&](const Packet &p) { return p.kind() == int(kind); });
        return out;
    }

    // Cuts `frame` and writes (or notifies) every fragment to the transport's device.
    QCoro::Task<> send(BleFrameKind kind, QByteArray frame, std::optional<std::uint32_t> id = std::nullopt)
    {
        const int length = co_await backend.maximumPacketLength(other, role);
        BleFragments fragments = BleFraming::fragment(std::move(frame), id.value_or(linkId), nextFrame++, kind, length);
        for (; !fragments.atEnd(); fragments.advance()) {
            const QByteArray fragment = fragments.current();
            co_await backend.send(other, role, fragment);
        }
    }
    // The fragments alone, for sending them one by one.
    std::vector<QByteArray> fragmentsOf(BleFrameKind kind, QByteArray frame, int length)
    {
        std::vector<QByteArray> out;
        BleFragments fragments = BleFraming::fragment(std::move(frame), linkId, nextFrame++, kind, length);
        for (; !fragments.atEnd(); fragments.advance()) {
            out.push_back(fragments.current());
        }
        return out;
    }

    platform::FakeBlePlugin plugin;
    UniversalBleBackend backend;
    wendl::ProtocolNow clock;
    std::vector<Packet> packets;
    BleRole role = BleRole::central;
    QString other;
    std::uint32_t linkId = 77;
    std::uint32_t nextFrame = 1;
};

// A transport over a router double.
struct FakeBleNode {
    FakeBleNode(platform::FakeBleAir &air, wendl::ManualTimeSource &time, const QString &address, const QString &id,
                wendl::FindingSignalFilterFactory filters)
        : router(time, id), node(air, address, router, std::move(filters))
    {
    }
    BleMeshTransport &operator*() { return *node.transport; }
    BleMeshTransport *operator->() { return node.transport.get(); }

    FakeBleMeshRouter router;
    BleTestNode node;
};

struct BleMeshFixture : ::testing::Test {
    wendl::ManualTimeSource time;
    platform::FakeBleAir air{time, 11};
    std::vector<std::unique_ptr<FakeBleNode>> transports;
    std::vector<std::unique_ptr<RawPeer>> raws;

    static QString address(int n) { return QStringLiteral("AA:BB:CC:00:00:%1").arg(n, 2, 16, QLatin1Char('0')).toUpper(); }

    FakeBleNode &transport(int n, char id, wendl::FindingSignalFilterFactory filters = {})
    {
        transports.push_back(std::make_unique<FakeBleNode>(air, time, address(n), peerId(id), std::move(filters)));
        return *transports.back();
    }
    RawPeer &raw(int n)
    {
        raws.push_back(std::make_unique<RawPeer>(air, address(n), [this] { return time.now(); }));
        return *raws.back();
    }

    void TearDown() override
    {
        for (auto &node : transports) {
            if (!node->node.transport->isDisposed()) {
                wendl::Future<void> disposed = node->node.transport->dispose();
                runUntil(disposed);
            }
        }
        time.advance(1s);
    }

    void advance(wendl::Micros span) { time.advance(span); }

    template<typename T>
    void runUntil(const wendl::Future<T> &result, wendl::Micros limit = 60s)
    {
        for (wendl::Micros waited{0}; !result.isReady() && waited < limit; waited += 1ms) {
            time.advance(1ms);
        }
        ASSERT_TRUE(result.isReady()) << "still pending after " << limit.count() << " us";
    }
    template<typename T>
    wendl::detail::Stored<T> drive(QCoro::Task<T> task)
    {
        wendl::Future<T> result = wendl::share(std::move(task));
        runUntil(result);
        return result.result();
    }
    // The error text of a task that must fail.
    template<typename T>
    QString failure(QCoro::Task<T> task)
    {
        wendl::Future<T> result = wendl::share(std::move(task));
        runUntil(result);
        return result.hasError() ? wendl::exceptionMessage(result.error()) : QString();
    }

    // Starts the transport and runs its first pass.
    void start(FakeBleNode &node) { drive(node->start(false)); }

    // A raw central connected to `node` that has sent a valid hello and is attached.
    RawPeer &attachedCentral(FakeBleNode &node, int n, char id)
    {
        RawPeer &peer = raw(n);
        drive(peer.backend.capabilities());
        drive(peer.backend.connect(node.node.address()));
        drive(peer.send(BleFrameKind::hello, helloFrame(peerId(id))));
        advance(500ms);
        return peer;
    }
};

} // namespace wendloper::test
