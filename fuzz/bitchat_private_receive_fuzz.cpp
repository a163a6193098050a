// Received Noise frames of one sender at the private generation of a Bitchat discovery generation
// with one ready link. The first byte puts the sender's peer in a state (modulo 3): none, our side
// waiting as the responder after answering the sender's first handshake message, or a channel open
// after a whole handshake. The rest is cut into payloads: one byte whose low bit picks the frame
// type (16 or 17), two bytes of length, then that many bytes. Nothing may escape but this system's
// own errors, at most one peer exists, and the parked payloads stay within their bounds.

#include "fuzz_tasks.h"
#include "testing/fake_bitchat_generation_scope.h"
#include "transport/bitchat/bitchat_private_generation.h"
#include "transport/bitchat/bitchat_private_peer.h"

#include "bitchat/bitchat_frame.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace {

using namespace wendl;
using namespace wendloper;
using wendl::fuzz::require;
using wendl::fuzz::settle;

// Both sides, the host and the frame timestamps share this fixed time, so a frame is never early
// or late for its receiver.
Timestamp clockNow()
{
    return Timestamp::fromMicros(1'700'000'000'000'000);
}

// Makes a persona cycle and runs its first upkeep, so that active() has a generation to give. It
// is called once for each side.
std::shared_ptr<BitchatPersonaCycle> cycle()
{
    auto made = BitchatPersonaCycle::withFactory(
        clockNow, [](BitchatGuard live) { return BitchatPersona::create(std::move(live)); }, [] { return true; },
        [] { return std::int64_t(1); }, [](BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
    Future<bool> maintained = made->maintain();
    settle();
    require(maintained.isReady() && !maintained.hasError());
    return made;
}

// Answers the private generation's questions with everything current and live, but offers no
// history and no account, so handshakes and parking run without storage. The scope and the
// discovery generation are held weakly: the scope owns the private generation, which is given this
// host, and strong pointers could close a ring.
struct Host final : BitchatPrivateHost {
    std::weak_ptr<FakeBitchatGenerationScope> scope;
    std::weak_ptr<DiscoveryGeneration> discovery;
    // The remote peer is created on this same budget, so both ends draw on one allowance.
    std::shared_ptr<BitchatNoiseBudget> budget = std::make_shared<BitchatNoiseBudget>(clockNow, [] { return true; });
    // The state shared through shared(). Its early list holds the parked payloads that are
    // measured after each frame.
    BitchatPrivateShared held;

    bool scopeCurrent() override { return true; }
    bool live(const BitchatGenerationPtr &) override { return true; }
    BitchatGenerationRoomPtr room() override
    {
        // This local is the locked scope and hides the member of the same name. The room is null
        // once the scope is gone.
        const auto held = scope.lock();
        return held ? held->currentRoom : nullptr;
    }
    std::shared_ptr<DiscoveryGeneration> network(const BitchatGenerationPtr &) override { return discovery.lock(); }
    BitchatGuard visibility() override
    {
        return [] { return true; };
    }
    std::shared_ptr<BitchatHistoryStore> openHistory(BitchatGuard, QString) override { return nullptr; }
    const std::shared_ptr<BitchatNoiseBudget> &noiseBudget() override { return budget; }
    Timestamp now() override { return clockNow(); }
    void notifyListeners() override {}
    void reportError(std::exception_ptr) override {}
    BitchatPrivateShared &shared() override { return held; }
    std::optional<BitchatPrivateAccount> privateAccount() override { return std::nullopt; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    // mine is the receiving side under test; theirs belongs to the sender, whose id goes into
    // every frame.
    const std::shared_ptr<BitchatPersonaCycle> mine = cycle();
    const std::shared_ptr<BitchatPersonaCycle> theirs = cycle();
    const BitchatGenerationPtr own = mine->active();
    const BitchatGenerationPtr other = theirs->active();
    const QByteArray ownId = own->snapshot()->peerId();
    const QByteArray otherId = other->snapshot()->peerId();

    auto scope = std::make_shared<FakeBitchatGenerationScope>();
    scope->visible = false;
    auto air = std::make_shared<FakeBitchatGenerationAir>();
    air->packet[QStringLiteral("p")] = 512;
    // The objects need each other, so the order matters: the host comes first, then the private
    // generation built on it, which the scope must own before the discovery generation is created.
    // The host learns of the discovery generation last.
    auto host = std::make_shared<Host>();
    host->scope = scope;
    auto privates = std::make_shared<BitchatPrivateGeneration>(host, own, own->persona(), own->snapshot());
    scope->privateOwner = privates;
    std::shared_ptr<DiscoveryGeneration> discovery =
        DiscoveryGeneration::create(scope, air, own, own->persona(), own->snapshot());
    host->discovery = discovery;
    discovery->open(QStringLiteral("p"), BleRole::central);
    settle();
    // The link is opened and settled before the data side is bound to the room. Input is read only
    // once dataCurrent() confirms the binding.
    Future<void> bound = privates->bindData(scope->currentRoom);
    settle();
    require(bound.isReady() && !bound.hasError() && privates->dataCurrent());

    // Only type and payload vary. Sender, recipient and time are always right, so a frame is not
    // turned away for its addressing.
    const auto frameOf = [&](int type, const QByteArray &payload) {
        BitchatFrame::Options options;
        options.recipient = ownId;
        return BitchatFrame::v1(payload, otherId, std::uint64_t(clockNow().millis()), 7, type, options);
    };
    const auto receive = [&](int type, const QByteArray &payload) {
        Future<void> received =
            share(privates->receive(frameOf(type, payload), *discovery, [] { return true; }));
        settle();
        // Stricter than a check of error types: any error in the result fails the run, so a bad
        // payload has to be dealt with inside receive.
        require(received.isReady() && !received.hasError());
    };
    // A's answers, read off the air.
    std::size_t read = 0;
    // sentTo returns the whole list each time, so read remembers how far earlier calls got and
    // only newer frames are examined. Frames of other types than 16 are passed over.
    const auto answers = [&] {
        std::deque<QByteArray> out;
        const std::vector<QByteArray> sent = air->sentTo(QStringLiteral("p"));
        for (; read < sent.size(); ++read) {
            const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(sent[read]);
            if (frame && frame->type() == 16) {
                out.push_back(*BitchatPayload::tryDecode(*frame));
            }
        }
        return out;
    };

    auto remote = BitchatNoisePeer::create(host->budget, clockNow, [] { return true; }, other, ownId);
    std::deque<QByteArray> fromRemote;
    const BitchatNoisePeer::HandshakeWriter writer = [&fromRemote](QByteArray message, BitchatGuard) -> QCoro::Task<> {
        fromRemote.push_back(message);
        co_return;
    };
    const int state = data[0] % 3;
    // State 1 delivers the first handshake message and leaves our answer on the air. State 2 also
    // takes that answer to the remote peer and delivers its third message, which completes the
    // handshake.
    if (state > 0) {
        Future<void> started = remote->initiate([] { return true; }, writer);
        settle();
        require(fromRemote.size() == 1);
        receive(16, fromRemote.front());
        // Emptied so that the later size check counts the third message alone.
        fromRemote.clear();
        if (state == 2) {
            std::deque<QByteArray> second = answers();
            require(second.size() == 1);
            Future<std::shared_ptr<BitchatPeerChannel>> third =
                remote->receiveHandshake(second.front(), [] { return true; }, writer);
            settle();
            require(third.isReady() && !third.hasError() && fromRemote.size() == 1);
            receive(16, fromRemote.front());
        }
    }

    std::size_t at = 1;
    // A payload needs its three header bytes; one or two bytes left at the end are ignored. Since
    // each round moves on by at least three, a length of zero cannot stall the loop.
    while (at + 3 <= size) {
        const int type = (data[at] & 1) ? 17 : 16;
        // The high byte comes first: 01 02 means 1 * 256 + 2 = 258.
        const std::size_t length = (std::size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        // A length beyond the input is cut to what is left. After the state byte, 01 00 04 AA BB
        // asks for 4 bytes of type 17 and gets 2. at never passes size, so the subtraction cannot
        // wrap.
        const std::size_t taken = std::min(length, size - at);
        receive(type, QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(taken)));
        at += taken;
        // All frames name one sender, so a second peer would mean that the first was not found
        // again.
        require(privates->peers().size() <= 1);
        qsizetype parked = 0;
        for (const auto &record : host->held.early) {
            parked += record->payload.size();
        }
        // The limit per peer can be applied to the whole list because there is only one sender.
        // Checking after each frame also catches an excess that a later frame would clear.
        require(host->held.early.size() <= BitchatPrivateShared::maxEarlyPerPeer);
        require(parked <= BitchatPrivateShared::maxEarlyBytes);
    }

    scope->currentRoom->release();
    Future<void> remoteClosed = remote->close();
    Future<void> privateClosed = privates->close();
    Future<void> discoveryClosed = discovery->close();
    settle();
    require(privateClosed.isReady() && !privateClosed.hasError());
    // Drops the scope's hold on the private generation and empties the shared state, so that
    // nothing from this input is kept alive into the next.
    scope->privateOwner = nullptr;
    host->held = {};
    return 0;
}
