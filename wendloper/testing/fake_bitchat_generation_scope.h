#pragma once

// Doubles around one discovery generation: the radio under its links (real links and send queues
// over a host whose own mesh writes can be pending, openings that fail or wait, packet sizes per
// device, every write kept) and the run and persona scope (flags for its tests, a manual clock, the
// stand-ins for the owners not built yet, recorded errors), with a relay and a private tunnel that
// record what reaches them.

#include "testing/fake_bitchat_public_room.h"
#include "transport/bitchat/discovery_generation.h"
#include "transport/bitchat/discovery_generation_stand_ins.h"

#include "core/errors.h"

#include <map>
#include <set>
#include <vector>

namespace wendloper {

// The radio under the links: real links and send queues over a host whose own mesh writes can be
// pending, opening at once or when released, with packet sizes per device and every write kept.
struct FakeBitchatGenerationAir final : BitchatGenerationAir, BleBitchatHost, std::enable_shared_from_this<FakeBitchatGenerationAir> {
    struct Sent {
        QString device;
        QByteArray bytes;
    };

    bool pending = false;
    std::map<int, std::function<void()>> listeners;
    int nextListener = 0;
    std::map<QString, std::shared_ptr<BitchatSendQueue>> queues;
    // Changed only through reserveLink and _forgetBitchatLink, which move `ownership` on.
    std::map<QString, BleBitchatLink *> owned;
    std::uint64_t ownership = 1;
    std::map<QString, int> packet;
    std::map<QString, QString> failOpen;
    std::set<QString> holdOpen;
    std::map<QString, wendl::Completer<void>> opening;
    bool holdPacket = false;
    std::vector<wendl::Completer<void>> packetGates;
    std::function<void()> duringPacket;
    std::vector<Sent> sent;
    bool failDisconnect = false;

    bool hasPendingWendlWrites() const override { return pending; }
    int addWritePriorityListener(std::function<void()> listener) override
    {
        listeners[nextListener] = std::move(listener);
        return nextListener++;
    }
    void removeWritePriorityListener(int id) override { listeners.erase(id); }
    void setPending(bool value)
    {
        pending = value;
        auto copy = listeners;
        for (auto &entry : copy) {
            entry.second();
        }
    }
    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole) override
    {
        std::shared_ptr<BitchatSendQueue> &queue = queues[device];
        if (!queue || queue->isClosed()) {
            queue = std::make_shared<BitchatSendQueue>(weak_from_this(), [](BitchatSendQueue &) {});
        }
        return queue->open();
    }
    bool _ownsBitchatLink(const BleBitchatLink &link) const override
    {
        auto found = owned.find(link.device());
        return found != owned.end() && found->second == &link;
    }
    void _forgetBitchatLink(const BleBitchatLink &link) override
    {
        if (_ownsBitchatLink(link)) {
            owned.erase(link.device());
            ++ownership;
        }
    }
    const std::uint64_t *_bitchatOwnershipEpoch() const override { return &ownership; }

    static QCoro::Task<> opened(std::shared_ptr<FakeBitchatGenerationAir> air, QString device)
    {
        if (air->failOpen.count(device)) {
            wendl::raise<wendl::StateError>(air->failOpen[device]);
        }
        if (air->holdOpen.count(device)) {
            wendl::Future<void> gate = air->opening[device].future();
            co_await gate;
        }
    }
    static QCoro::Task<> closed(std::shared_ptr<FakeBitchatGenerationAir> air)
    {
        if (air->failDisconnect) {
            air->failDisconnect = false;
            wendl::raise<wendl::StateError>("Disconnect failed");
        }
        co_return;
    }

    BitchatLinkPtr reserveLink(std::function<bool()> guard, QString device, BleRole role) override
    {
        std::shared_ptr<FakeBitchatGenerationAir> self = shared_from_this();
        auto link = std::make_shared<BleBitchatLink>(
            weak_from_this(), device, role, std::move(guard), [self, device] { return opened(self, device); },
            [self] { return closed(self); });
        owned[device] = link.get();
        ++ownership;
        link->_start();
        return link;
    }
    QCoro::Task<int> packetLength(QString device, BleRole) override
    {
        std::shared_ptr<FakeBitchatGenerationAir> keep = shared_from_this();
        if (holdPacket) {
            packetGates.emplace_back();
            wendl::Future<void> gate = packetGates.back().future();
            if (duringPacket) {
                duringPacket();
            }
            co_await gate;
        }
        co_return packet.count(device) ? packet[device] : 185;
    }
    void releasePackets()
    {
        holdPacket = false;
        std::vector<wendl::Completer<void>> gates = std::move(packetGates);
        packetGates.clear();
        for (auto &gate : gates) {
            gate.complete();
        }
    }
    QCoro::Task<> send(QString device, BleRole, QByteArray bytes) override
    {
        sent.push_back({device, bytes});
        co_return;
    }
    std::vector<QByteArray> sentTo(const QString &device) const
    {
        std::vector<QByteArray> out;
        for (const Sent &one : sent) {
            if (one.device == device) {
                out.push_back(one.bytes);
            }
        }
        return out;
    }
};

// A private tunnel that notes, on each remembered event, whether presence and cache knew it yet.
struct FakeNotingPrivateTunnel final : BitchatPrivateTunnel {
    std::function<void(const wendl::BitchatPublicEvent &)> onRemember;
    bool retired = false;
    void retire() override { retired = true; }
    BitchatPrivateArrivalPtr captureArrival(const wendl::BitchatFrame &, const BitchatLinkPtr &) override { return nullptr; }
    void remember(const wendl::BitchatPublicEvent &event, const BitchatLinkPtr &) override
    {
        if (onRemember) {
            onRemember(event);
        }
    }
};

// A relay that records what it was handed.
struct FakeRecordingRelay final : BitchatRelay {
    BitchatGenerationRoomPtr room_;
    BitchatGenerationRadioPtr radio_;
    std::vector<int> types;
    bool retired = false;
    bool current() override { return !retired; }
    void retire() override { retired = true; }
    const BitchatGenerationRoomPtr &room() const override { return room_; }
    const BitchatGenerationRadioPtr &radio() const override { return radio_; }
    QCoro::Task<> receive(wendl::BitchatFrame frame, BitchatLinkPtr, BitchatLinks) override
    {
        types.push_back(frame.type());
        co_return;
    }
};

struct FakeBitchatGenerationScope final : BitchatGenerationScope {
    bool run = true;
    bool alive = true;
    bool visible = true;
    QString nick = QStringLiteral("Ann");
    std::shared_ptr<FakeBitchatPublicRoom> currentRoom = std::make_shared<FakeBitchatPublicRoom>();
    BitchatPrivateSidePtr privateOwner = std::make_shared<BitchatClosedPrivateSide>();
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diag = std::make_shared<wendl::BitchatIngressDiagnostics>();
    std::vector<QString> reported;
    std::vector<QString> failures;
    int notified = 0;
    wendl::Timestamp at = wendl::Timestamp::fromMillis(1'700'000'000'000);
    bool saver = false;
    bool relaying = false;
    std::vector<std::shared_ptr<FakeRecordingRelay>> relays;
    int borrows = 0;
    std::vector<std::shared_ptr<BitchatPublicTunnel>> publicTunnels;
    std::vector<std::shared_ptr<BitchatPrivateTunnel>> privateTunnels;
    std::function<BitchatPrivateTunnelPtr()> privateTunnelMaker;
    std::function<BitchatPublicTunnelPtr()> publicTunnelMaker;

    // The scope's change count, handed out only when set: a test that sets it moves it with every
    // change of run, alive, visible or relaying, as a real scope would.
    std::optional<std::uint64_t> epoch;
    // How long the answers kept under the count hold, on `at` and on `wall`.
    BitchatAnswerSpan span;
    wendl::Timestamp wall = wendl::Timestamp::fromMillis(1'700'000'000'000);

    bool runCurrent() override { return run; }
    bool live(const wendl::BitchatGenerationPtr &) override { return alive; }
    const std::uint64_t *currentEpoch() const override { return epoch ? &*epoch : nullptr; }
    BitchatAnswerSpan answerSpan(const wendl::BitchatGenerationPtr &) override { return span; }
    wendl::Timestamp wallNow() override { return wall; }
    wendl::BitchatGuard captureVisibility() override
    {
        const bool now = visible;
        return [now] { return now; };
    }
    QString nickname() override { return nick; }
    BitchatGenerationRoomPtr room() override { return currentRoom; }
    BitchatPrivateSidePtr privateSide(const wendl::BitchatGenerationPtr &) override { return privateOwner; }
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics() override { return diag; }
    std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard, QString) override { return nullptr; }
    void reportError(std::exception_ptr error) override { reported.push_back(wendl::describeException(error)); }
    void fail(std::exception_ptr error) override { failures.push_back(wendl::describeException(error)); }
    void notifyListeners() override { ++notified; }
    wendl::Timestamp now() override { return at; }
    wendl::Micros announcementInterval() override { return wendl::Micros((saver ? 60 : 30) * 1'000'000); }
    bool relayAllowed() override { return relaying; }
    std::optional<BitchatAnnouncementLoan> borrowAnnouncement(const QByteArray &,
                                                               const std::optional<QString> &) override
    {
        ++borrows;
        return std::nullopt;
    }
    // Makes the relays in place of the recording ones when set.
    std::function<BitchatRelayPtr(DiscoveryGeneration &, BitchatGenerationRoomPtr, BitchatGenerationRadioPtr)>
        relayMaker;
    BitchatRelayPtr makeRelay(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                              BitchatGenerationRadioPtr radio) override
    {
        if (relayMaker) {
            return relayMaker(generation, std::move(room), std::move(radio));
        }
        auto relay = std::make_shared<FakeRecordingRelay>();
        relay->room_ = room;
        relay->radio_ = radio;
        relays.push_back(relay);
        return relay;
    }
    BitchatPublicTunnelPtr makePublicTunnel(DiscoveryGeneration &, BitchatGenerationRoomPtr,
                                            BitchatGenerationRadioPtr) override
    {
        publicTunnels.push_back(publicTunnelMaker ? publicTunnelMaker() : std::make_shared<BitchatSilentPublicTunnel>());
        return publicTunnels.back();
    }
    // Makes the private tunnels from the generation, in place of privateTunnelMaker, when set.
    std::function<BitchatPrivateTunnelPtr(DiscoveryGeneration &, BitchatGenerationRoomPtr, BitchatGenerationRadioPtr)>
        privateTunnelOwnerMaker;
    BitchatPrivateTunnelPtr makePrivateTunnel(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                                              BitchatGenerationRadioPtr radio) override
    {
        if (privateTunnelOwnerMaker) {
            privateTunnels.push_back(privateTunnelOwnerMaker(generation, std::move(room), std::move(radio)));
            return privateTunnels.back();
        }
        privateTunnels.push_back(privateTunnelMaker ? privateTunnelMaker()
                                                    : std::make_shared<BitchatSilentPrivateTunnel>());
        return privateTunnels.back();
    }
};

} // namespace wendloper
