/*
 * Keeps Bitchat discovery running as three parts that depend on each other: the public room, the
 * persona scope with its rotating identities, and the run on the Bluetooth LE radio. A change of
 * the mode, the history or the radio enters through _changed(), which retires stale parts at once
 * and then starts a pass, or asks the running one for another round. A pass closes stale parts in
 * the order run, scope, room, and builds in the order room, scope, run. Each part judges its own
 * currentness, and once retired it is replaced, not revived. Small host classes hand the
 * generations, relays and tunnels what they need of the runtime, mostly through weak pointers. One
 * change count, moved by _answersChanged(), tells holders of kept answers to ask again.
 */
#include "transport/bitchat/bitchat_discovery_runtime.h"

#include "transport/bitchat/ble_bitchat_generation_air.h"
#include "transport/bitchat/bitchat_public_tunnel_owner.h"
#include "transport/bitchat/bitchat_private_generation.h"
#include "transport/bitchat/bitchat_private_peer.h"
#include "transport/bitchat/bitchat_private_tunnel_owner.h"
#include "transport/bitchat/bitchat_relay_owner.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/bitchat/discovery_generation.h"
#include "transport/bitchat/discovery_generation_stand_ins.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/universal_ble_backend.h"

#include "service/bitchat/bitchat_consent_store.h"
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_ingress.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/bitchat/bitchat_room_transport.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/attachments/media_optimization_service.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "transport/ports/transport_log.h"

#include "core/errors.h"
#include "crypto/crypto.h"
#include "l10n/app_locale.h"
#include "l10n/generated/app_localizations.h"

#include <type_traits>
#include <QObject>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace wendloper {

namespace {

// Runs `action`; a failure counts as false.
bool asks(const std::function<bool()> &action)
{
    // An empty function is false too, so a check made through here fails closed. The negated use
    // in stopped() relies on it: a mode check that throws counts as stopped there and as not
    // current in current().
    try {
        return action && action();
    } catch (...) {
        return false;
    }
}

// For waits where only the end of the work matters. A failed pass has already reported its error
// through _error(), so retryBody() and closeBody() wait for it here without failing on the same
// error again.
QCoro::Task<> awaitQuietly(wendl::Future<void> future)
{
    try {
        co_await future;
    } catch (...) {
    }
}

// The answers of the read guard, whose age check compares the birthday with today's date, hold
// while that date stays: over today's span of the wall clock, once a birth date is known.
BitchatAnswerSpan dateSpanOf(const BitchatModeRuntime &mode)
{
    BitchatAnswerSpan span;
    if (const auto day = mode.dateSpan()) {
        span.wallFrom = day->first;
        span.wallUntil = day->second;
    }
    return span;
}

} // namespace

// The public room as a discovery generation sees it: one attachment at a time, its parts handed on.
// Its change count is the runtime's: the room's currentness asks the runtime, the read guard and
// the history generation, whose changes reach the runtime's change handler, and the attachments
// move it here.
class BitchatRoomOnAir final : public BitchatGenerationRoom {
public:
    // The wrapper a discovery generation holds in place of the room's own radio. The methods below
    // get the room's radio back through innerOf(), so a radio of another kind is treated as none.
    struct Radio final : BitchatGenerationRadio {
        BitchatRoomRadioPtr inner;
    };

    BitchatRoomOnAir(std::shared_ptr<BitchatPublicRoom> room, BitchatDiscoveryRuntime &runtime)
        : room_(std::move(room)), runtime_(runtime), image_(runtime.imageMedia()), voice_(runtime.voiceMedia())
    {
    }

    // Compared with the present room by the roomOnAir() of the scope and by
    // RunGenerationScope::room(), which make a new wrapper when the room differs.
    const std::shared_ptr<BitchatPublicRoom> &room() const { return room_; }

    BitchatGenerationRadioPtr attachRadio(BitchatRadioRequest request) override
    {
        BitchatRadioParts parts;
        parts.writePermission = request.writeGuard;
        parts.channel = request.channel;
        parts.guard = request.valid;
        parts.diagnostics = request.diagnostics;
        parts.keySource = request.privateKeys;
        parts.history = request.history;
        parts.imageService = image_;
        parts.snapshot = request.snapshot;
        // The request counts the voice budget as an int while the room expects a qsizetype, so
        // widen() converts it. The function is copied out of the request first, because the lambda
        // is kept in the parts and outlives this call.
        std::function<wendl::Future<int>()> budget = request.voiceBudget;
        parts.frameBytes = [budget]() { return wendl::share(widen(budget())); };
        parts.persona = request.persona;
        parts.voiceService = voice_;
        // Copied for the same reason as the budget. The write gives a task, and share() turns it
        // into a future that the room can hold.
        BitchatPublicWrite write = request.write;
        parts.writer = [write](wendl::BitchatFrame frame, wendl::BitchatGuard live) {
            return wendl::share(write(std::move(frame), std::move(live)));
        };
        auto radio = std::make_shared<Radio>();
        // The count moves on both sides of the attachment. An ownership answer kept from before
        // the call, and one read while attachRadio() was still working, must both look outdated
        // afterwards.
        runtime_._answersChanged();
        radio->inner = room_->attachRadio(std::move(parts));
        runtime_._answersChanged();
        return radio;
    }
    bool ownsRadio(const BitchatGenerationRadioPtr &radio) override
    {
        const BitchatRoomRadioPtr inner = innerOf(radio);
        return inner && room_->ownsRadio(inner);
    }
    // A pointer to the runtime's own counter, not a copy of its value, so the holder sees each
    // later move without asking again. It is valid only while the runtime lives.
    const std::uint64_t *ownershipEpoch() const override { return &runtime_.answerChanges(); }
    BitchatAnswerSpan ownershipSpan() override { return dateSpanOf(runtime_.modeRuntime()); }
    // A null radio or one of another kind is passed over, and the count then stays as it is, since
    // no ownership changed.
    void retireRadio(const BitchatGenerationRadioPtr &radio) override
    {
        if (const BitchatRoomRadioPtr inner = innerOf(radio)) {
            room_->retireRadio(inner);
            runtime_._answersChanged();
        }
    }
    // The count moves as soon as the close has begun, not when its future settles, so kept
    // ownership answers are asked again while the radio is still closing. Without a radio of this
    // room the result is a future that is already complete.
    wendl::Future<void> closeRadio(const BitchatGenerationRadioPtr &radio) override
    {
        const BitchatRoomRadioPtr inner = innerOf(radio);
        if (!inner) {
            return wendl::Future<void>::ready();
        }
        wendl::Future<void> closed = room_->closeRadio(inner);
        runtime_._answersChanged();
        return closed;
    }
    // Three outcomes: a frame handled at once gives nullopt, a failure that is already known is
    // thrown from the call itself, and work still under way comes back as a task to await. Nullopt
    // also answers a radio that is not this room's, so it does not prove that the frame was taken.
    std::optional<QCoro::Task<>> receive(wendl::BitchatFrame frame, const QString &source,
                                         const wendl::BitchatGuard &linkTest,
                                         const BitchatGenerationRadioPtr &radio) override
    {
        const BitchatRoomRadioPtr inner = innerOf(radio);
        if (!inner) {
            return std::nullopt;
        }
        wendl::Future<void> received = room_->receive(std::move(frame), source, linkTest, inner);
        if (!received.isReady()) {
            return awaiting(std::move(received));
        }
        if (received.hasError()) {
            std::rethrow_exception(received.error());
        }
        return std::nullopt;
    }

private:
    static QCoro::Task<> awaiting(wendl::Future<void> received) { co_await received; }
    static QCoro::Task<qsizetype> widen(wendl::Future<int> bytes)
    {
        const int value = co_await bytes;
        co_return qsizetype(value);
    }
    // A dynamic_cast of a null pointer gives null, so an empty radio and a foreign one both end as
    // nullptr. The inner pointer is returned by value and keeps the room's radio alive for the
    // caller's call.
    static BitchatRoomRadioPtr innerOf(const BitchatGenerationRadioPtr &radio)
    {
        const auto *own = dynamic_cast<const Radio *>(radio.get());
        return own ? own->inner : nullptr;
    }

    std::shared_ptr<BitchatPublicRoom> room_;
    BitchatDiscoveryRuntime &runtime_;
    MediaOptimizationService *image_;
    MediaOptimizationService *voice_;
};

// The owner of the account's rotating identities while Bitchat may be read.
class BitchatPersonaScope final : public std::enable_shared_from_this<BitchatPersonaScope> {
public:
    // The read guard is captured once, for the whole life of the scope. When it stops holding, the
    // scope retires and a later pass builds another scope with a newly captured guard.
    explicit BitchatPersonaScope(BitchatDiscoveryRuntime &runtime)
        : runtime_(runtime), read_(runtime.modeRuntime().captureRead())
    {
    }

    // Separate from the constructor because weak_from_this() works only once a shared_ptr owns the
    // object. The callbacks hold the scope weakly: the scope owns the cycle, so a strong capture
    // would make a ring that is never freed. The transport is captured as a plain pointer and has
    // to outlive the cycle.
    void start()
    {
        std::weak_ptr<BitchatPersonaScope> weak = weak_from_this();
        BitchatRuntimePort *transport = &runtime_.transport();
        cycle_ = wendl::BitchatPersonaCycle::withFactory(
            [transport] { return transport->now(); },
            [weak](wendl::BitchatGuard liveness) -> std::shared_ptr<wendl::BitchatPersona> {
                auto persona = wendl::BitchatPersona::withKeyFactories(std::move(liveness), freshNoise, freshSigning);
                // Each persona made is also listed in personas_, where
                // BitchatDiscoveryRun::maintain() later finds the one that belongs to a generation
                // by its snapshot. If the scope is already gone the persona is still returned,
                // only unlisted.
                if (const auto self = weak.lock()) {
                    self->personas_.push_back(persona);
                }
                return persona;
            },
            [weak] {
                const auto self = weak.lock();
                return self && self->current();
            },
            [transport] { return transport->discoveryGeneration(); },
            [weak](wendl::BitchatGenerationPtr generation) -> QCoro::Task<> {
                return drained(weak, std::move(generation));
            });
    }

    const std::shared_ptr<wendl::BitchatPersonaCycle> &cycle() const { return cycle_; }
    const std::vector<std::shared_ptr<wendl::BitchatPersona>> &personas() const { return personas_; }
    std::vector<std::shared_ptr<wendl::BitchatPersona>> &personaList() { return personas_; }

    // A question with a side effect: the first false answer retires the scope for good. The last
    // condition asks that the runtime still holds this very scope, which is why passOnce() stores
    // it in scope_ before calling start().
    bool current()
    {
        if (retired_) {
            return false;
        }
        const std::shared_ptr<BitchatPersonaScope> keep = shared_from_this();
        const bool holds = asks([this] {
            return runtime_.current() && read_() && cycle_ && !cycle_->isRetired() &&
                   runtime_.personaScope().get() == this;
        });
        if (!holds) {
            retire();
        }
        // Read again because one of the checks above may itself have led to retire() while it ran.
        return holds && !retired_;
    }

    // The flag is set first, so a call that comes back in through a listener returns at once. The
    // private sides retire before the cycle, and their closes are collected in privateCloses_ for
    // closeBody(). The change count moves before and after, so no answer read in between is kept.
    void retire()
    {
        if (retired_) {
            return;
        }
        retired_ = true;
        runtime_._answersChanged();
        for (const auto &[held, side] : privates_) {
            retirePrivate(side);
        }
        privates_.clear();
        if (cycle_) {
            cycle_->retire();
        }
        runtime_._answersChanged();
    }
    bool retired() const { return retired_; }

    // The private side of a persona generation: closed until the private owner exists.
    BitchatPrivateSidePtr privateSide(const wendl::BitchatGenerationPtr &generation)
    {
        // Generations are matched by pointer identity. Nullptr means that maintain() has not made
        // a private side for this generation yet, or that it has left the scope.
        for (const auto &[held, side] : privates_) {
            if (held == generation) {
                return side;
            }
        }
        return nullptr;
    }

    // One round of upkeep: the cycle first, then a private side for the active generation, then
    // its binding to the room, then the side's own upkeep. Each await lets other code run, so
    // currentness is asked again after each one before anything more is touched.
    QCoro::Task<> maintain()
    {
        if (!current()) {
            co_return;
        }
        std::shared_ptr<BitchatPersonaScope> keep = shared_from_this();
        wendl::Future<bool> maintained = cycle_->maintain();
        co_await maintained;
        if (!current()) {
            co_return;
        }
        const wendl::BitchatGenerationPtr active = cycle_->active();
        if (!active || !runtime_.room()) {
            co_return;
        }
        if (!privateSide(active)) {
            // Without a snapshot the generation is not ready to carry a private side. Leaving here
            // costs nothing lasting, as the next pass asks again.
            if (!active->snapshot()) {
                co_return;
            }
            privates_.emplace_back(active, makePrivate(active));
        }
        const auto side = std::dynamic_pointer_cast<BitchatPrivateGeneration>(privateSide(active));
        if (!side) {
            co_return;
        }
        // Kept in a local so that the check after the await can tell whether the side was bound to
        // the room that is still present.
        const BitchatGenerationRoomPtr room = roomOnAir();
        wendl::Future<void> bound = side->bindData(room);
        // settled() waits for the end without throwing, so the error can first be weighed against
        // what changed during the wait.
        co_await bound.settled();
        // A binding overtaken by a new room or persona is not a failure.
        if (bound.hasError() && current() && privateSide(active) == side && roomOnAir() == room &&
            side->current()) {
            runtime_.reportError(bound.error());
        }
        // Asked once more because reportError() runs an outside callback, which may have retired
        // the scope or replaced the private side.
        if (current() && privateSide(active) == side) {
            side->maintain();
        }
    }

    // The room as the discovery generations and private generations of this scope see it; one
    // object per room, so that both compare it by identity.
    BitchatGenerationRoomPtr roomOnAir()
    {
        const std::shared_ptr<BitchatPublicRoom> present = runtime_.room();
        if (!present) {
            return nullptr;
        }
        // The wrapper is replaced only when the room is a different object. While the runtime
        // gives no room, onAir_ is left alone, so if the same room is given again it comes with
        // the same wrapper, and comparisons by identity still match.
        if (!onAir_ || onAir_->room() != present) {
            onAir_ = std::make_shared<BitchatRoomOnAir>(present, runtime_);
        }
        return onAir_;
    }

    // Retires a private generation that leaves the scope; its close is awaited by the scope's.
    void retirePrivate(const BitchatPrivateSidePtr &side)
    {
        // Retired before it is closed, so it stops answering as current at once, while the close
        // may take time. A null side is passed over by the cast.
        if (const auto generation = std::dynamic_pointer_cast<BitchatPrivateGeneration>(side)) {
            generation->retire();
            privateCloses_.push_back(generation->close());
        }
    }

    // Repeated calls share one future. Only close(true) after a failed close starts again: after a
    // failure, close() returns the same failed future, while close(true) runs closeBody() a second
    // time and takes the cycle's retryClose(). closing_ is set before the body starts, so a call
    // made from within the body gets the same future.
    wendl::Future<void> close(bool retry = false)
    {
        if (closing_ && !(retry && closeFailed_)) {
            return *closing_;
        }
        closeFailed_ = false;
        // Remembered for drained(), which the cycle calls with the generation alone. It passes the
        // value on to the close of the discovery generation.
        retryMode_ = retry;
        retire();
        wendl::Completer<void> done;
        closing_ = done.future();
        wendl::runDetached(closeBody(shared_from_this(), done, retry), QStringLiteral("close Bitchat persona scope"));
        return *closing_;
    }

private:
    static QCoro::Task<wendl::BitchatNoiseKeyPair> freshNoise()
    {
        co_return std::make_shared<wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    }
    static QCoro::Task<wendl::BitchatEd25519KeyPair> freshSigning()
    {
        co_return std::make_shared<wendl::crypto::Ed25519KeyPair>(wendl::crypto::Ed25519KeyPair::generate());
    }

    // The cycle retired `generation`: its discovery generation goes with it.
    static QCoro::Task<> drained(std::weak_ptr<BitchatPersonaScope> weak, wendl::BitchatGenerationPtr generation);

    static QCoro::Task<> closeBody(std::shared_ptr<BitchatPersonaScope> self, wendl::Completer<void> done, bool retry)
    {
        try {
            // Copied, because privateCloses_ may grow during the awaits. All closes are settled
            // first and only then searched for an error, so a failure of the first does not leave
            // the others unwaited.
            const std::vector<wendl::Future<void>> privates = self->privateCloses_;
            for (const auto &one : privates) {
                co_await one.settled();
            }
            for (const auto &one : privates) {
                if (one.hasError()) {
                    std::rethrow_exception(one.error());
                }
            }
            wendl::Future<void> closed = retry ? self->cycle_->retryClose() : self->cycle_->close();
            co_await closed;
            self->personas_.clear();
            done.complete();
        } catch (...) {
            // Set before the future fails, so that whoever is woken by the failure can call
            // close(true) at once and have it accepted.
            self->closeFailed_ = true;
            done.fail(std::current_exception());
        }
    }

    BitchatPrivateSidePtr makePrivate(const wendl::BitchatGenerationPtr &generation);

    BitchatDiscoveryRuntime &runtime_;
    // A list of pairs keyed by generation pointer, as generations overlap during a rotation.
    // Entries leave through drained() one at a time, or through retire() all together.
    std::vector<std::pair<wendl::BitchatGenerationPtr, BitchatPrivateSidePtr>> privates_;
    std::vector<wendl::Future<void>> privateCloses_;
    std::shared_ptr<BitchatPrivateHost> privateHost_;
    std::shared_ptr<BitchatRoomOnAir> onAir_;
    wendl::BitchatGuard read_;
    std::vector<std::shared_ptr<wendl::BitchatPersona>> personas_;
    std::shared_ptr<wendl::BitchatPersonaCycle> cycle_;
    bool retired_ = false;
    bool closeFailed_ = false;
    bool retryMode_ = false;
    std::optional<wendl::Future<void>> closing_;
};

// One period of Bitchat discovery on the Bluetooth LE radio.
class BitchatDiscoveryRun final : public std::enable_shared_from_this<BitchatDiscoveryRun> {
public:
    // Both guards are captured once for the run. Losing read_ ends the run, while visibility_ is
    // no part of current(): it decides only whether maintain() asks for the peripheral role, and
    // is handed on through visibility().
    BitchatDiscoveryRun(BitchatDiscoveryRuntime &runtime, BleMeshTransport &transport,
                        std::shared_ptr<BitchatPersonaScope> scope)
        : runtime_(runtime), transport_(transport), scope_(std::move(scope)),
          read_(runtime.modeRuntime().captureRead()), visibility_(runtime.modeRuntime().captureVisibility()),
          air_(std::make_shared<BleBitchatGenerationAir>(transport))
    {
    }

    void start();

    // As with the persona scope, the first false answer is final. If the radio goes off and comes
    // back, this run stays retired, and the pass closes it and builds a new one with newly
    // captured guards. The local pointer keeps the run alive in case retiring makes the runtime
    // drop it.
    bool current()
    {
        if (retired_) {
            return false;
        }
        const std::shared_ptr<BitchatDiscoveryRun> keep = shared_from_this();
        const bool holds = asks([this] {
            return runtime_.current() && scope_->current() && transport_.isStarted() && !transport_.isDisposed() &&
                   transport_.bitchatRadioReady() && read_();
        });
        if (!holds) {
            retire();
        }
        return holds && !retired_;
    }

    // Turning scanning off notifies the transport's listeners at once, which may drop this run.
    void retire()
    {
        const std::shared_ptr<BitchatDiscoveryRun> keep = shared_from_this();
        retired_ = true;
        runtime_._answersChanged();
        // Iterated as a copy, so that an erase by forget() during the loop cannot invalidate it.
        const auto generations = generations_;
        for (const auto &[generation, discovery] : generations) {
            discovery->retire();
        }
        transport_.setBitchatDiscovery(false);
    }

    const std::shared_ptr<BitchatPersonaScope> &scope() const { return scope_; }

    // Matched by pointer. activeDiscovery() may pass a null generation when the cycle has no
    // active one. The list holds only generations that were active when added, so null finds
    // nothing.
    std::shared_ptr<DiscoveryGeneration> generationFor(const wendl::BitchatGenerationPtr &generation) const
    {
        for (const auto &[held, discovery] : generations_) {
            if (held == generation) {
                return discovery;
            }
        }
        return nullptr;
    }
    // Both halves of the pair must match, so a discovery that took the place of the closed one for
    // the same generation would stay in the list.
    void forget(const wendl::BitchatGenerationPtr &generation, const std::shared_ptr<DiscoveryGeneration> &discovery)
    {
        std::erase_if(generations_, [&](const auto &entry) {
            return entry.first == generation && entry.second == discovery;
        });
    }
    // A copy with shared ownership, so that callers can await or notify while they walk it, even
    // if the run's own list changes meanwhile.
    std::vector<std::shared_ptr<DiscoveryGeneration>> discoveries() const
    {
        std::vector<std::shared_ptr<DiscoveryGeneration>> out;
        for (const auto &entry : generations_) {
            out.push_back(entry.second);
        }
        return out;
    }

    std::shared_ptr<DiscoveryGeneration> activeDiscovery() const
    {
        const auto &cycle = scope_->cycle();
        return cycle ? generationFor(cycle->active()) : nullptr;
    }

    // Stricter than current(): a run may be current before its first discovery generation exists,
    // and it is ready only once that generation is there and current. The runtime's running()
    // rests on this.
    bool ready()
    {
        if (!current()) {
            return false;
        }
        const std::shared_ptr<DiscoveryGeneration> discovery = activeDiscovery();
        return discovery && discovery->current();
    }

    // The people as the active generation sees them, unfiltered. BitchatDiscoveryRuntime::people()
    // leaves out the authors the room does not allow.
    QList<BitchatPerson> people()
    {
        if (!current()) {
            return {};
        }
        const std::shared_ptr<DiscoveryGeneration> discovery = activeDiscovery();
        return discovery ? discovery->presence().people() : QList<BitchatPerson>();
    }

    QCoro::Task<> maintain();
    void event(const BleEvent &event);
    wendl::Future<void> close(bool retry = false);

    BitchatDiscoveryRuntime &runtime() const { return runtime_; }
    const wendl::BitchatGuard &visibility() const { return visibility_; }

private:
    static QCoro::Task<> closeBody(std::shared_ptr<BitchatDiscoveryRun> self, wendl::Completer<void> done, bool retry);

    BitchatDiscoveryRuntime &runtime_;
    BleMeshTransport &transport_;
    std::shared_ptr<BitchatPersonaScope> scope_;
    wendl::BitchatGuard read_;
    wendl::BitchatGuard visibility_;
    std::shared_ptr<BleBitchatGenerationAir> air_;
    QMetaObject::Connection events_;
    std::vector<std::pair<wendl::BitchatGenerationPtr, std::shared_ptr<DiscoveryGeneration>>> generations_;
    // One scope object serves all discovery generations of the run. It holds the run weakly, since
    // the run owns it and the generations in turn.
    std::shared_ptr<BitchatGenerationScope> generationScope_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    // Makes maintain() ask for the peripheral role at most once a run; a new run starts with it
    // false again.
    bool peripheralRequested_ = false;
    bool closeFailed_ = false;
};

namespace {

// What the relay owners reach of the transport.
class PortRelayHost final : public BitchatRelayHost {
public:
    explicit PortRelayHost(BitchatRuntimePort &transport) : transport_(transport) {}

    bool relayAllowed() override { return transport_.relayAllowed(); }
    std::shared_ptr<const void> relayEpoch() override { return transport_.relayEpoch(); }
    // Relay and tunnels claim at the same room transport and are told apart by the source name:
    // "relay" here, "v4-public" for the public tunnel, and the caller's own source id for the
    // private one.
    bool claimIngress(const QString &key) override
    {
        return transport_.room().claimBitchatPublicIngress(QStringLiteral("relay"), false, key);
    }
    wendl::Timestamp protocolNow() override { return transport_.now(); }
    wendl::TimeSource &timeSource() override { return transport_.timeSource(); }

private:
    BitchatRuntimePort &transport_;
};

// What the private tunnel owners reach of the transport, as the runtime that owns the tunnel.
class PortPrivateTunnelHost final : public BitchatPrivateTunnelHost {
public:
    PortPrivateTunnelHost(BitchatRuntimePort &transport, std::weak_ptr<BitchatTunnelOwner> runtime)
        : transport_(transport), runtime_(std::move(runtime))
    {
    }

    // The runtime goes along as the owner on whose behalf the transport is asked. Once the runtime
    // is gone, no contact is recognised here and receive() answers false.
    std::optional<BitchatTunnelContact> recognize(const QByteArray &noiseKey, const QByteArray &tag) override
    {
        const std::shared_ptr<BitchatTunnelOwner> runtime = runtime_.lock();
        return runtime ? transport_.recognizeTunnelContact(runtime, noiseKey, tag) : std::nullopt;
    }
    bool claimIngress(const QString &sourceId, const QString &linkKey) override
    {
        return transport_.room().claimBitchatPublicIngress(sourceId, false, linkKey);
    }
    QCoro::Task<bool> receive(QByteArray frame, BitchatTunnelContact contact, std::function<bool()> current) override
    {
        std::shared_ptr<BitchatTunnelOwner> runtime = runtime_.lock();
        if (!runtime) {
            co_return false;
        }
        QCoro::Task<bool> taken =
            transport_.receivePrivateTunnel(std::move(runtime), std::move(frame), std::move(contact), std::move(current));
        co_return co_await std::move(taken);
    }

private:
    BitchatRuntimePort &transport_;
    std::weak_ptr<BitchatTunnelOwner> runtime_;
};

// What the public tunnel of a generation reaches of the transport service.
class RuntimePublicTunnelService final : public BitchatPublicTunnelService {
public:
    // The runtime is held weakly and locked anew for each call. After its end the answers are
    // refusals: no claim, no relaying, no epoch, no copy to borrow, and received packets are
    // dropped.
    explicit RuntimePublicTunnelService(std::weak_ptr<BitchatDiscoveryRuntime> runtime) : runtime_(std::move(runtime))
    {
    }

    bool claimIngress(const QString &key) override
    {
        const auto runtime = runtime_.lock();
        return runtime && runtime->transport().room().claimBitchatPublicIngress(QStringLiteral("v4-public"), false, key);
    }
    QCoro::Task<> receive(QString edge, std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet) override
    {
        const auto runtime = runtime_.lock();
        if (!runtime) {
            co_return;
        }
        QCoro::Task<> received = runtime->transport().receivePublicTunnel(runtime, std::move(edge), std::move(packet));
        co_await std::move(received);
    }
    bool relayAllowed() override
    {
        const auto runtime = runtime_.lock();
        return runtime && runtime->transport().relayAllowed();
    }
    std::shared_ptr<const void> relayEpoch() override
    {
        const auto runtime = runtime_.lock();
        return runtime ? runtime->transport().relayEpoch() : nullptr;
    }
    std::shared_ptr<BitchatSosCopyLease> borrowSosCopy(const wendl::AreaPost &post) override
    {
        const auto runtime = runtime_.lock();
        return runtime ? runtime->transport().borrowSosCopy(runtime, post) : nullptr;
    }
    std::int64_t wallMilliseconds() override { return QDateTime::currentMSecsSinceEpoch(); }
    std::shared_ptr<const AppLocalizations> texts() override
    {
        // The screens' display language, the system's while no screen is mounted; English where
        // that language has no catalogue (the "C" locale, say), since the lookup throws for those.
        const auto runtime = runtime_.lock();
        const std::optional<QLocale> shown = runtime ? runtime->transport().displayLocale() : std::nullopt;
        const AppLocale locale = AppLocale::fromQLocale(shown ? *shown : QLocale::system());
        return AppLocalizations::delegate().isSupported(locale) ? lookupAppLocalizations(locale)
                                                                : lookupAppLocalizations(u"en");
    }
    // A one-shot timer that returns its own cancel function. The context object is the timer's
    // receiver, so deleting it drops a timer that has not fired. deleteLater() acts only once
    // control is back in the event loop, so a timer already due can still run; it then sees the
    // flag and does not call `fire`.
    std::function<void()> schedule(int ms, std::function<void()> fire) override
    {
        auto cancelled = std::make_shared<bool>(false);
        auto *context = new QObject;
        QTimer::singleShot(ms, context, [context, cancelled, fire = std::move(fire)] {
            context->deleteLater();
            if (!*cancelled) {
                fire();
            }
        });
        // After the timer has fired, the context deletes itself and this pointer turns null, so
        // cancelling late does nothing.
        QPointer<QObject> held(context);
        return [cancelled, held] {
            *cancelled = true;
            if (held) {
                held->deleteLater();
            }
        };
    }

private:
    std::weak_ptr<BitchatDiscoveryRuntime> runtime_;
};

// The public tunnel owner of the run's active generation, if it has one.
std::shared_ptr<BitchatPublicTunnelOwner> activePublicTunnel(const std::shared_ptr<DiscoveryGeneration> &discovery)
{
    return discovery ? std::dynamic_pointer_cast<BitchatPublicTunnelOwner>(discovery->publicTunnel()) : nullptr;
}

// What a discovery generation reaches of its run, persona scope and runtime.
// Its change count is the runtime's, which every change its answers follow moves: the runtime's
// change handler (the mode runtime, the radio, the history), the runtime's close, the run's and
// the persona scope's retirement, the persona cycle's upkeep, the discovery identity's rotation
// and the relay's allowance. What the answers read of clocks bounds their span: today's date of
// the read guard, and the deadline a persona generation is kept to after a rotation.
class RunGenerationScope final : public BitchatGenerationScope {
public:
    // The run is held weakly because the run owns this scope. Once it is gone, runCurrent() and
    // live() answer false and privateSide() gives null.
    explicit RunGenerationScope(std::weak_ptr<BitchatDiscoveryRun> run, BitchatDiscoveryRuntime &runtime)
        : run_(std::move(run)), runtime_(runtime)
    {
    }

    bool runCurrent() override
    {
        const auto run = run_.lock();
        return run && run->current();
    }
    bool live(const wendl::BitchatGenerationPtr &generation) override
    {
        const auto run = run_.lock();
        return run && run->scope()->cycle() && run->scope()->cycle()->live(generation);
    }
    const std::uint64_t *currentEpoch() const override { return &runtime_.answerChanges(); }
    // Two bounds are joined: the wall clock span of the read guard, and the generation's own
    // deadline if a rotation has given it one. With no deadline, `until` keeps its default.
    BitchatAnswerSpan answerSpan(const wendl::BitchatGenerationPtr &generation) override
    {
        BitchatAnswerSpan span = dateSpanOf(runtime_.modeRuntime());
        // Past a rotation the cycle ends the generation at this deadline.
        if (generation && generation->keepUntil()) {
            span.until = *generation->keepUntil();
        }
        return span;
    }
    wendl::Timestamp wallNow() override { return runtime_.modeRuntime().wallNow(); }
    wendl::BitchatGuard captureVisibility() override { return runtime_.modeRuntime().captureVisibility(); }
    QString nickname() override { return runtime_.modeRuntime().nickname(); }
    // While the run lives, the wrapper comes from the persona scope, which is also where the
    // private generations get theirs, so both sides compare the same object. Without the run, a
    // wrapper is kept here under the same rule of one per room.
    BitchatGenerationRoomPtr room() override
    {
        const auto run = run_.lock();
        if (run) {
            return run->scope()->roomOnAir();
        }
        const std::shared_ptr<BitchatPublicRoom> present = runtime_.room();
        if (!present) {
            return nullptr;
        }
        if (!onAir_ || onAir_->room() != present) {
            onAir_ = std::make_shared<BitchatRoomOnAir>(present, runtime_);
        }
        return onAir_;
    }
    BitchatPrivateSidePtr privateSide(const wendl::BitchatGenerationPtr &generation) override
    {
        const auto run = run_.lock();
        return run ? run->scope()->privateSide(generation) : nullptr;
    }
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics() override { return runtime_.diagnostics(); }
    // Each call makes a new store over the runtime's database under the account key. The guard and
    // the persona come from the caller, so two generations do not share a store object.
    std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard owner, QString persona) override
    {
        return std::make_shared<BitchatHistoryStore>(runtime_.modeRuntime().accountKey(), std::move(owner),
                                                     runtime_.database(), std::move(persona));
    }
    // Only tells the error callback; discovery goes on. fail() below goes through _error(), which
    // also retires the persona scope and the run and blocks further passes until retry() clears
    // the failure. An error that should not stop discovery belongs here.
    void reportError(std::exception_ptr error) override { runtime_.reportError(std::move(error)); }
    void fail(std::exception_ptr error) override { runtime_._error(std::move(error)); }
    void notifyListeners() override { runtime_.update(); }
    wendl::Timestamp now() override { return runtime_.transport().now(); }
    wendl::Micros announcementInterval() override { return runtime_.transport().announcementInterval(); }
    bool relayAllowed() override { return runtime_.transport().relayAllowed(); }
    std::optional<BitchatAnnouncementLoan> borrowAnnouncement(const QByteArray &ownNoiseKey,
                                                               const std::optional<QString> &lastContact) override
    {
        return runtime_.transport().borrowAnnouncement(runtime_.shared_from_this(), ownNoiseKey, lastContact);
    }
    // The owners made here and in the two methods below take the generation by shared_from_this()
    // or weak_from_this(). The generation must therefore already be owned by a shared_ptr when it
    // asks, so these cannot be called from its constructor.
    BitchatRelayPtr makeRelay(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                              BitchatGenerationRadioPtr radio) override
    {
        return std::make_shared<BitchatRelayOwner>(generation.shared_from_this(), std::move(room), std::move(radio),
                                                   std::make_shared<PortRelayHost>(runtime_.transport()));
    }
    BitchatPublicTunnelPtr makePublicTunnel(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                                            BitchatGenerationRadioPtr radio) override
    {
        return std::make_shared<BitchatPublicTunnelOwner>(
            generation.weak_from_this(), std::move(room), std::move(radio),
            std::make_shared<RuntimePublicTunnelService>(runtime_.weak_from_this()));
    }
    BitchatPrivateTunnelPtr makePrivateTunnel(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                                              BitchatGenerationRadioPtr radio) override
    {
        std::weak_ptr<BitchatTunnelOwner> runtime = std::static_pointer_cast<BitchatTunnelOwner>(runtime_.shared_from_this());
        return std::make_shared<BitchatPrivateTunnelOwner>(
            generation.shared_from_this(), std::move(room), std::move(radio),
            std::make_shared<PortPrivateTunnelHost>(runtime_.transport(), std::move(runtime)));
    }

private:
    std::weak_ptr<BitchatDiscoveryRun> run_;
    BitchatDiscoveryRuntime &runtime_;
    std::shared_ptr<BitchatRoomOnAir> onAir_;
};

// What the private generations of a persona scope reach of it, the runtime and its run.
class ScopePrivateHost final : public BitchatPrivateHost {
public:
    ScopePrivateHost(BitchatDiscoveryRuntime &runtime, std::weak_ptr<BitchatPersonaScope> scope)
        : runtime_(runtime), scope_(std::move(scope))
    {
        // The budget may outlive this host inside a Noise peer that is still closing.
        BitchatRuntimePort *transport = &runtime.transport();
        std::weak_ptr<BitchatPersonaScope> weak = scope_;
        // One budget for all private generations of the scope, as makePrivate() gives them the
        // same host. A new generation after a rotation therefore does not start with a fresh one.
        budget_ = std::make_shared<wendl::BitchatNoiseBudget>([transport] { return transport->now(); },
                                                              [weak] {
                                                                  const auto held = weak.lock();
                                                                  return held && held->current();
                                                              });
    }

    bool scopeCurrent() override
    {
        const auto scope = scope_.lock();
        return scope && scope->current();
    }
    bool live(const wendl::BitchatGenerationPtr &generation) override
    {
        const auto scope = scope_.lock();
        return scope && scope->cycle() && scope->cycle()->live(generation);
    }
    BitchatGenerationRoomPtr room() override
    {
        const auto scope = scope_.lock();
        return scope ? scope->roomOnAir() : nullptr;
    }
    // The run must belong to this very scope, because the runtime may already hold a run of a
    // later one. If the scope is gone, lock() gives null, which does not equal the run's scope,
    // and the answer is nullptr as well.
    std::shared_ptr<DiscoveryGeneration> network(const wendl::BitchatGenerationPtr &generation) override
    {
        const std::shared_ptr<BitchatDiscoveryRun> run = runtime_.run();
        if (!run || run->scope() != scope_.lock() || !run->current()) {
            return nullptr;
        }
        return run->generationFor(generation);
    }
    // Without a run, the guard that never holds is given, so a private side is not taken as
    // visible while nothing runs on the radio.
    wendl::BitchatGuard visibility() override
    {
        const std::shared_ptr<BitchatDiscoveryRun> run = runtime_.run();
        return run ? run->visibility() : wendl::bitchatNeverGuard();
    }
    std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard owner, QString persona) override
    {
        return std::make_shared<BitchatHistoryStore>(runtime_.modeRuntime().accountKey(), std::move(owner),
                                                     runtime_.database(), std::move(persona));
    }
    const std::shared_ptr<wendl::BitchatNoiseBudget> &noiseBudget() override { return budget_; }
    wendl::Timestamp now() override { return runtime_.transport().now(); }
    void notifyListeners() override { runtime_.update(); }
    void reportError(std::exception_ptr error) override { runtime_.reportError(std::move(error)); }
    void raiseNotice(std::shared_ptr<BitchatPrivateNotice> notice) override
    {
        runtime_.raisePrivateNotice(std::move(notice));
    }
    BitchatPrivateShared &shared() override { return runtime_.privateShared(); }
    // Gathers what a private generation needs for its inbox, outbox and consents. Nothing is given
    // until the scope has its cycle and the runtime a readable room with an open history store, so
    // the caller has to expect an empty answer and ask again later.
    std::optional<BitchatPrivateAccount> privateAccount() override
    {
        const auto scope = scope_.lock();
        const std::shared_ptr<BitchatPublicRoom> room = runtime_.room();
        if (!scope || !scope->cycle() || !room || !room->historyStore()) {
            return std::nullopt;
        }
        BitchatModeRuntime &mode = runtime_.modeRuntime();
        const BitchatAttachmentPreparer voice = preparer(runtime_.voiceMedia(), AttachmentPurpose::bitchatVoice);
        const BitchatAttachmentPreparer image = preparer(runtime_.imageMedia(), AttachmentPurpose::bitchatImage);
        if (!consents_) {
            consents_ = std::make_shared<FeatureStore>(runtime_.database());
        }
        // The record functions hold the store by reference; the lambdas keep it alive.
        const std::shared_ptr<FeatureStore> store = consents_;
        const auto read = BitchatConsentStore::reader(*store);
        const auto commit = BitchatConsentStore::committer(*store);
        BitchatPrivateAccount account;
        // Inbox and outbox read the same account and database, but each captures its own guards.
        // Both get the voice preparer; the image preparer goes to the inbox alone.
        account.inbox = {mode.accountId(), mode.accountKey(), &runtime_.database(), mode.captureRead(),
                         mode.captureImages(), voice, image};
        account.outbox = {mode.accountId(), mode.accountKey(), &runtime_.database(), mode.captureRead(),
                          mode.captureImages(), voice};
        account.room = room;
        account.personas = scope->cycle();
        account.readConsent = [store, read](QString space, QString id) { return read(std::move(space), std::move(id)); };
        account.commitConsent = [store, commit](QString space, wendl::BitchatPrivateConsent::Writes writes,
                                                QStringList evicted, wendl::BitchatGuard canCommit) {
            return commit(std::move(space), std::move(writes), std::move(evicted), std::move(canCommit));
        };
        BitchatDiscoveryRuntime *runtime = &runtime_;
        // The name is looked up at each call among the people the runtime shows at that moment.
        // Those are already filtered by the room, so a peer who is unknown, not allowed, or asked
        // about while no run is active gives an empty string. The runtime is captured as a plain
        // pointer and has to outlive the function.
        account.nickname = [runtime](const QString &peerId) {
            for (const BitchatPerson &person : runtime->people()) {
                if (person.peerId == peerId) {
                    return person.nickname;
                }
            }
            return QString();
        };
        return account;
    }

private:
    static BitchatAttachmentPreparer preparer(MediaOptimizationService *media, AttachmentPurpose purpose)
    {
        // A plain function that returns a task, not a coroutine: with no media service, the
        // StateError is thrown from the call itself, and only when an attachment is prepared, not
        // when the account is put together. For bitchatImage the third argument is true, for
        // bitchatVoice it is false.
        return [media, purpose](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
            if (!media) {
                wendl::raise<wendl::StateError>("Original media preparation unavailable");
            }
            return media->prepareAttachment(std::move(source), true, purpose == AttachmentPurpose::bitchatImage,
                                            purpose);
        };
    }

    BitchatDiscoveryRuntime &runtime_;
    std::weak_ptr<BitchatPersonaScope> scope_;
    std::shared_ptr<wendl::BitchatNoiseBudget> budget_;
    std::shared_ptr<FeatureStore> consents_;
};

} // namespace

// The host is made on first use and shared by all later private generations of the scope.
// maintain() has checked that the generation has a snapshot before it calls this.
BitchatPrivateSidePtr BitchatPersonaScope::makePrivate(const wendl::BitchatGenerationPtr &generation)
{
    if (!privateHost_) {
        privateHost_ = std::make_shared<ScopePrivateHost>(runtime_, weak_from_this());
    }
    return std::make_shared<BitchatPrivateGeneration>(privateHost_, generation, generation->persona(),
                                                      generation->snapshot());
}

// Called once, after the run is owned by a shared_ptr, since both the generation scope and the
// event handler need weak_from_this(). The backend is the context of the connection, so Qt drops
// the connection if the backend is destroyed first; closeBody() drops it otherwise.
void BitchatDiscoveryRun::start()
{
    generationScope_ = std::make_shared<RunGenerationScope>(weak_from_this(), runtime_);
    UniversalBleBackend &backend = transport_.backend();
    std::weak_ptr<BitchatDiscoveryRun> weak = weak_from_this();
    events_ = QObject::connect(&backend, &UniversalBleBackend::events, &backend, [weak](const BleEvent &event) {
        if (const auto self = weak.lock()) {
            self->event(event);
        }
    });
}

// Makes sure the active persona generation has a discovery generation, asks for the peripheral
// role when visible, and then lets the discovery generation do its own upkeep. The runtime calls
// it in each pass, after the scope's upkeep, so a rotation made there is picked up here in the
// same pass.
QCoro::Task<> BitchatDiscoveryRun::maintain()
{
    if (!current()) {
        co_return;
    }
    std::shared_ptr<BitchatDiscoveryRun> keep = shared_from_this();
    transport_.setBitchatDiscovery(true);
    const wendl::BitchatGenerationPtr active = scope_->cycle()->active();
    if (!active) {
        co_return;
    }
    std::shared_ptr<DiscoveryGeneration> discovery = generationFor(active);
    if (!discovery) {
        // No snapshot yet means that the generation is still being prepared; a later pass comes
        // back to it.
        const wendl::BitchatPersonaSnapshotPtr snapshot = active->snapshot();
        if (!snapshot) {
            co_return;
        }
        // The generation gives its snapshot, while the discovery generation needs the persona
        // object. The two are joined by the identity of the snapshot, among the personas listed by
        // the cycle's factory. Finding none is an error, which ends the pass through _error().
        std::shared_ptr<wendl::BitchatPersona> persona;
        for (const auto &candidate : scope_->personas()) {
            if (candidate->snapshot() == snapshot) {
                persona = candidate;
                break;
            }
        }
        if (!persona) {
            wendl::raise<wendl::StateError>("Original Bitchat persona unavailable");
        }
        discovery = DiscoveryGeneration::create(generationScope_, air_, active, persona, snapshot);
        generations_.emplace_back(active, discovery);
        // Keeps the list from growing with each rotation. A persona without a snapshot can no
        // longer match the search above, so it is dropped; one that still has a snapshot stays,
        // even if it belongs to an earlier generation.
        std::erase_if(scope_->personaList(), [&](const std::shared_ptr<wendl::BitchatPersona> &other) {
            return other != persona && !other->snapshot();
        });
        runtime_.logLine(QStringLiteral("Bitchat discovery generation started"));
    }
    if (!peripheralRequested_ && asks(visibility_)) {
        // Set before the await, so that another upkeep round does not ask for the role a second
        // time while the first request is pending.
        peripheralRequested_ = true;
        std::weak_ptr<BitchatDiscoveryRun> weak = weak_from_this();
        // The callback may come long after this call, so it holds the run weakly. It goes through
        // _changed(), which starts a pass or asks for one more round.
        QCoro::Task<bool> started = transport_.backend().startBitchatPeripheral([weak] {
            if (const auto self = weak.lock()) {
                self->runtime_._changed();
            }
        });
        co_await std::move(started);
    }
    // Starting the peripheral may have taken a while; the run or the generation may have ended
    // meanwhile, and a retired generation must not be maintained.
    if (current() && active->current()) {
        QCoro::Task<> maintained = discovery->maintain();
        co_await std::move(maintained);
    }
}

// Passes radio events to the discovery generation of the active persona. Events of another
// protocol are dropped before current() is asked, as that question can retire the run.
void BitchatDiscoveryRun::event(const BleEvent &event)
{
    if (event.protocol != BleProtocol::bitchat || !current()) {
        return;
    }
    const std::shared_ptr<DiscoveryGeneration> discovery = activeDiscovery();
    if (!discovery || !discovery->current()) {
        return;
    }
    switch (event.type) {
    case BleEventType::discovered: {
        // Service ids are compared without regard to case, since the same UUID may be written in
        // upper or lower case.
        const auto has = [&](const QString &service) {
            return std::any_of(event.services.begin(), event.services.end(),
                               [&](const QString &one) { return one.compare(service, Qt::CaseInsensitive) == 0; });
        };
        // A device that offers the app's own service as well is left alone here. With both
        // services advertised nothing is opened; with bitchatService alone the device is opened in
        // the central role.
        if (!has(UniversalBleBackend::ownService) && has(UniversalBleBackend::bitchatService)) {
            discovery->open(event.device, BleRole::central);
        }
        break;
    }
    case BleEventType::ready:
        // Only the peripheral role opens a link on `ready`. In the central role the link was
        // already opened when the device was discovered.
        if (event.role == BleRole::peripheral) {
            discovery->open(event.device, BleRole::peripheral);
        }
        break;
    case BleEventType::disconnected:
        discovery->disconnected(event.device, event.role);
        break;
    case BleEventType::data:
        // A data event without a value carries nothing to decode and is dropped.
        if (event.value) {
            discovery->receive({event.device, event.role, *event.value});
        }
        break;
    default:
        break;
    }
}

// The same rule as for the persona scope: calls share one future, and only close(true) after a
// failure tries again. retire() comes first, so the run stops answering as current before the slow
// part begins.
wendl::Future<void> BitchatDiscoveryRun::close(bool retry)
{
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    closeFailed_ = false;
    retire();
    wendl::Completer<void> done;
    closing_ = done.future();
    wendl::runDetached(closeBody(shared_from_this(), done, retry), QStringLiteral("close Bitchat discovery run"));
    return *closing_;
}

QCoro::Task<> BitchatDiscoveryRun::closeBody(std::shared_ptr<BitchatDiscoveryRun> self, wendl::Completer<void> done,
                                             bool retry)
{
    // Taken off first, so that no radio event reaches a generation while it is being closed.
    QObject::disconnect(self->events_);
    // Each generation and then the peripheral is closed even if an earlier one failed, and the
    // first error is the one passed on. With two generations where the first throws, the second is
    // still closed and the peripheral still stopped. The generations stay in the list, so a retry
    // reaches them again.
    std::exception_ptr first;
    for (const std::shared_ptr<DiscoveryGeneration> &discovery : self->discoveries()) {
        try {
            wendl::Future<void> closed = discovery->close(retry);
            co_await closed;
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    try {
        QCoro::Task<> stopped = self->transport_.backend().stopBitchatPeripheral(retry);
        co_await std::move(stopped);
    } catch (...) {
        if (!first) {
            first = std::current_exception();
        }
    }
    if (first) {
        // Set before the future fails, so that a waiter woken by the failure can call close(true)
        // right away.
        self->closeFailed_ = true;
        done.fail(first);
    } else {
        done.complete();
    }
    self->runtime_.logLine(QStringLiteral("Bitchat discovery stopped"));
}

// Called by the cycle when a persona generation has run out. The private side is retired and taken
// out first; its close is left to closeBody(). Then the matching discovery generation is closed,
// and the task ends only when that is done.
QCoro::Task<> BitchatPersonaScope::drained(std::weak_ptr<BitchatPersonaScope> weak,
                                           wendl::BitchatGenerationPtr generation)
{
    const std::shared_ptr<BitchatPersonaScope> self = weak.lock();
    if (!self) {
        co_return;
    }
    for (const auto &[held, side] : self->privates_) {
        if (held == generation) {
            self->retirePrivate(side);
        }
    }
    std::erase_if(self->privates_, [&](const auto &entry) { return entry.first == generation; });
    const std::shared_ptr<BitchatDiscoveryRun> run = self->runtime_.run();
    // The current run may already belong to a later scope, whose generations are not this scope's
    // to close.
    if (!run || run->scope() != self) {
        co_return;
    }
    const std::shared_ptr<DiscoveryGeneration> discovery = run->generationFor(generation);
    if (!discovery) {
        co_return;
    }
    discovery->retire();
    wendl::Future<void> closed = discovery->close(self->retryMode_);
    co_await closed;
    // Reached only if the close succeeded. After a failure the entry stays in the run, so the
    // run's own close can still reach the generation.
    run->forget(generation, discovery);
}

// Works as a latch: once the guard has said no, or thrown, the notice stays retired even if the
// guard would hold again. With answers true, false, true the results are true, false, false.
bool BitchatPrivateNotice::current()
{
    if (retired) {
        return false;
    }
    if (!asks(guard)) {
        retired = true;
        return false;
    }
    return true;
}

BitchatDiscoveryRuntime::BitchatDiscoveryRuntime(MediaOptimizationService *imageMedia,
                                                 MediaOptimizationService *voiceMedia, BitchatModeRuntime &mode,
                                                 ErrorCallback error, NoticeCallback notice,
                                                 std::function<void()> noticesChanged, AppServices &services,
                                                 BitchatRuntimePort &transport, DatabaseService &database)
    : imageMedia_(imageMedia), voiceMedia_(voiceMedia), mode_(mode), transport_(transport), database_(database),
      error_(std::move(error)), notice_(std::move(notice)), noticesChanged_(std::move(noticesChanged))
{
    // Logging is optional. Without a LoggingService, log_ stays empty and logLine() does nothing.
    if (services.contains<LoggingService>()) {
        log_ = std::make_shared<Logger>(services.read<LoggingService>().createLogger(
            QStringLiteral("BitchatDiscoveryRuntime"), lcTransport()));
    }
    // The mode runtime, the transport and the services must belong to one and the same account,
    // compared by identity. A mix would let one account's guards and keys work on another
    // account's transport, so construction fails with an ArgumentError.
    if (&mode.services() != &services || !transport.isTransportOf(services) ||
        &mode.accountTransport() != &transport.account()) {
        wendl::raise<wendl::ArgumentError>("Bitchat requires its original account graph");
    }
}

BitchatDiscoveryRuntime::~BitchatDiscoveryRuntime()
{
    // The history notifier captures a plain `this`, so it has to be gone before the object is,
    // also when onClose() was never called.
    stopListening();
}

// Made on first use and then kept for the life of the runtime. Each room that buildRoom() makes
// gets the same cache, so the public messages in it outlast the replacement of a room.
std::shared_ptr<wendl::BitchatPublicCache> BitchatDiscoveryRuntime::publicMessages()
{
    if (!publicMessages_) {
        DatabaseService *database = &database_;
        std::weak_ptr<BitchatDiscoveryRuntime> weak = weak_from_this();
        publicMessages_ = wendl::BitchatPublicCache::create([database] { return database->incomingFileNow(); },
                                                            [weak] {
                                                                const auto self = weak.lock();
                                                                return self && self->current();
                                                            });
    }
    return publicMessages_;
}

// The base check under the run, the scope and the room. It has no side effect of its own here,
// unlike the current() of the run and the scope.
bool BitchatDiscoveryRuntime::current()
{
    return !closing_ && !closed() && asks([this] { return mode_.current(); }) && !transport_.isClosed() &&
           !database_.isClosed();
}

// The exact opposite of current(), written out. A pass asks it after each await, since closing may
// have begun meanwhile, and then leaves without building anything.
bool BitchatDiscoveryRuntime::stopped()
{
    return closing_ || closed() || !asks([this] { return mode_.current(); }) || transport_.isClosed() ||
           database_.isClosed();
}

bool BitchatDiscoveryRuntime::running()
{
    const std::shared_ptr<BitchatDiscoveryRun> run = run_;
    return current() && run && run->ready();
}

// Gives the room only while it may be read; room_ itself can still be set when this answers null.
// Code that shows or uses the room goes through here, while the passes look at room_ to close or
// replace it.
std::shared_ptr<BitchatPublicRoom> BitchatDiscoveryRuntime::room()
{
    const std::shared_ptr<BitchatPublicRoom> room = room_;
    if (room && current() && asks([this] { return mode_.canRead(); }) && room->current()) {
        return room;
    }
    return nullptr;
}

QList<BitchatPerson> BitchatDiscoveryRuntime::people()
{
    const std::shared_ptr<BitchatPublicRoom> present = room();
    const std::shared_ptr<BitchatDiscoveryRun> run = run_;
    if (!current() || !run || !present) {
        return {};
    }
    // Only people the room allows as public authors are listed, so the screens and the nickname
    // lookup of the private account see the same filtered list.
    QList<BitchatPerson> allowed;
    for (const BitchatPerson &person : run->people()) {
        if (present->publicAuthorAllowed(person.peerId)) {
            allowed.push_back(person);
        }
    }
    return allowed;
}

std::shared_ptr<wendl::BitchatPersonaCycle> BitchatDiscoveryRuntime::borrowedPersonas()
{
    const std::shared_ptr<BitchatPersonaScope> scope = scope_;
    return current() && scope && scope->current() ? scope->cycle() : nullptr;
}

std::vector<BitchatPrivateNoticePtr> BitchatDiscoveryRuntime::privateNotices()
{
    // Asking a notice may retire it, but nothing is erased here. Retired notices are swept out of
    // notices_ when the next one is raised or some are withdrawn.
    std::vector<BitchatPrivateNoticePtr> out;
    for (const BitchatPrivateNoticePtr &notice : notices_) {
        if (notice->current()) {
            out.push_back(notice);
        }
    }
    return out;
}

// Retires the notices of one fingerprint, then erases all retired ones, including any that ended
// for another reason. The callback runs even when none matched, so its receiver should read the
// list again and not assume a change.
void BitchatDiscoveryRuntime::withdrawPrivateNotices(const QString &fingerprint)
{
    for (const BitchatPrivateNoticePtr &notice : notices_) {
        if (notice->noise == fingerprint) {
            notice->retire();
        }
    }
    std::erase_if(notices_, [](const BitchatPrivateNoticePtr &notice) { return notice->retired; });
    if (noticesChanged_) {
        noticesChanged_();
    }
}

void BitchatDiscoveryRuntime::raisePrivateNotice(BitchatPrivateNoticePtr notice)
{
    if (!notice || !notice->current()) {
        return;
    }
    // A peer retires its last notice before it raises the next one: the list keeps one a peer.
    std::erase_if(notices_, [](const BitchatPrivateNoticePtr &held) { return held->retired; });
    notices_.push_back(notice);
    // The notice is already in the list when the callback runs, so the callback can find it
    // through privateNotices(). If the callback throws, the error is reported and the notice
    // stays, and the peer that raised it is not disturbed.
    try {
        if (notice_) {
            notice_(notice);
        }
    } catch (...) {
        reportError(std::current_exception());
    }
}

// One object shared by all private generations, kept by the runtime and so unaffected when a
// persona scope is replaced. The reference is valid as long as the runtime.
BitchatPrivateShared &BitchatDiscoveryRuntime::privateShared()
{
    if (!privateShared_) {
        privateShared_ = std::make_shared<BitchatPrivateShared>();
    }
    return *privateShared_;
}

wendl::Future<void> BitchatDiscoveryRuntime::startPrivate(QString peerKey,
                                                         std::shared_ptr<wendl::SocialProfileAction> action)
{
    // Each link of the chain is held in a local and taken only if the one before it exists.
    // `active` can be set only when `scope` is, so the access to the scope below needs no further
    // check. A gap anywhere ends as a failed future, not as an exception.
    const std::shared_ptr<BitchatPersonaScope> scope = scope_;
    const std::shared_ptr<wendl::BitchatPersonaCycle> cycle = scope && scope->current() ? scope->cycle() : nullptr;
    const wendl::BitchatGenerationPtr active = cycle ? cycle->active() : nullptr;
    const auto generation =
        active ? std::dynamic_pointer_cast<BitchatPrivateGeneration>(scope->privateSide(active)) : nullptr;
    if (!current() || !generation) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original private persona unavailable"))));
    }
    return generation->initiate(std::move(peerKey), std::move(action));
}

namespace {

template<typename T>
QCoro::Task<std::optional<T>> mediaHeld(std::shared_ptr<BitchatHistoryStore> history, BitchatMediaKey key,
                                        std::function<bool()> guard)
{
    // The store stays alive until its answer, whatever the generation does meanwhile.
    if constexpr (std::is_same_v<T, BitchatStoredImage>) {
        co_return co_await wendl::toTask(history->readImage(key, std::move(guard)));
    } else {
        co_return co_await wendl::toTask(history->readVoice(key, std::move(guard)));
    }
}

template<typename T>
wendl::Future<std::optional<T>> privateMedia(const std::shared_ptr<BitchatPrivateGeneration> &generation,
                                             const BitchatMediaKey &key, std::function<bool()> guard,
                                             const char *operation)
{
    // The address is checked before the generation, so a public address is an ArgumentError even
    // when no private persona is active. After that, a lack of current data is reported as
    // BitchatHistoryRetired with the name of the operation. Both come back as failed futures.
    if (key.scope() != BitchatMediaScope::privateThread) {
        return wendl::Future<std::optional<T>>::failed(
            std::make_exception_ptr(wendl::ArgumentError(QStringLiteral("Expected a private media address"))));
    }
    std::shared_ptr<BitchatHistoryStore> history =
        generation && generation->dataCurrent() ? generation->history() : nullptr;
    if (!history) {
        return wendl::Future<std::optional<T>>::failed(
            std::make_exception_ptr(BitchatHistoryRetired(QString::fromLatin1(operation), QStringLiteral("owner"))));
    }
    return wendl::share(mediaHeld<T>(std::move(history), key, std::move(guard)));
}

} // namespace

wendl::Future<std::optional<BitchatStoredImage>> BitchatDiscoveryRuntime::privateImage(BitchatMediaKey key,
                                                                                      std::function<bool()> guard)
{
    return privateMedia<BitchatStoredImage>(activePrivate(), key, std::move(guard), "privateImage");
}

wendl::Future<std::optional<BitchatStoredVoice>> BitchatDiscoveryRuntime::privateVoice(BitchatMediaKey key,
                                                                                      std::function<bool()> guard)
{
    return privateMedia<BitchatStoredVoice>(activePrivate(), key, std::move(guard), "privateVoice");
}

// The common entry to the private side: runtime, scope, cycle, active generation and private
// generation must all be current, and the first that is not gives null. The private getters of
// this class build on it and so answer empty during a rotation, a retry or a close.
std::shared_ptr<BitchatPrivateGeneration> BitchatDiscoveryRuntime::activePrivate()
{
    const std::shared_ptr<BitchatPersonaScope> scope = scope_;
    const std::shared_ptr<wendl::BitchatPersonaCycle> cycle =
        current() && scope && scope->current() ? scope->cycle() : nullptr;
    const wendl::BitchatGenerationPtr active = cycle ? cycle->active() : nullptr;
    const auto generation =
        active ? std::dynamic_pointer_cast<BitchatPrivateGeneration>(scope->privateSide(active)) : nullptr;
    return generation && generation->current() ? generation : nullptr;
}

namespace {

std::shared_ptr<BitchatPrivatePeer> privatePeerOf(const std::shared_ptr<BitchatPrivateGeneration> &generation,
                                                  const QString &peerId)
{
    if (!generation) {
        return nullptr;
    }
    // A retired peer may still be in the map and is treated as absent.
    const auto found = generation->peers().find(peerId);
    return found != generation->peers().end() && !found->second->isRetired() ? found->second : nullptr;
}

QCoro::Task<BitchatHistoryPage> threadsHeld(std::shared_ptr<BitchatHistoryStore> history,
                                            std::optional<std::int64_t> before, std::function<bool()> guard)
{
    // The store stays alive until its answer, whatever the generation does meanwhile.
    wendl::Future<BitchatHistoryPage> page = history->privateThreads(before, std::move(guard));
    co_return co_await wendl::toTask(std::move(page));
}

} // namespace

std::shared_ptr<BitchatPrivateConversation> BitchatDiscoveryRuntime::privateConversation(const QString &peerId)
{
    const std::shared_ptr<BitchatPrivatePeer> peer = privatePeerOf(activePrivate(), peerId);
    return peer ? peer->view() : nullptr;
}

// The outbox is given only together with a view of the conversation; a peer that is known but has
// no view yet has none to offer.
std::shared_ptr<BitchatPrivateOutbox> BitchatDiscoveryRuntime::privateOutbox(const QString &peerId)
{
    const std::shared_ptr<BitchatPrivatePeer> peer = privatePeerOf(activePrivate(), peerId);
    return peer && peer->view() ? peer->outbox() : nullptr;
}

bool BitchatDiscoveryRuntime::privateConnecting(const QString &peerId)
{
    const std::shared_ptr<BitchatPrivatePeer> peer = privatePeerOf(activePrivate(), peerId);
    return peer && peer->running();
}

std::exception_ptr BitchatDiscoveryRuntime::privateFailure(const QString &peerId)
{
    const std::shared_ptr<BitchatPrivatePeer> peer = privatePeerOf(activePrivate(), peerId);
    return peer ? peer->failure() : nullptr;
}

// Gives a guard bound to the generation and the data epoch of this moment. It is a latch: after
// one false answer it stays false, even if the same generation becomes active again. The latch is
// shared by copies of the function, so they agree. With no current data at the start, the guard is
// false from the beginning.
std::function<bool()> BitchatDiscoveryRuntime::capturePrivateRead()
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = activePrivate();
    if (!generation || !generation->dataCurrent()) {
        return [] { return false; };
    }
    const std::weak_ptr<BitchatDiscoveryRuntime> weak = weak_from_this();
    // Weak, so that a guard kept by a screen does not keep a retired generation alive.
    const std::weak_ptr<BitchatPrivateGeneration> held = generation;
    const wendl::BitchatToken epoch = generation->dataEpoch();
    auto holds = std::make_shared<bool>(true);
    return [weak, held, epoch, holds] {
        if (*holds) {
            const auto self = weak.lock();
            const auto generation = held.lock();
            *holds = self && generation && self->activePrivate() == generation && generation->dataCurrent() &&
                     generation->dataEpoch() == epoch;
        }
        return *holds;
    };
}

wendl::Future<BitchatHistoryPage> BitchatDiscoveryRuntime::privateThreads(std::optional<std::int64_t> before,
                                                                          std::function<bool()> guard)
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = activePrivate();
    std::shared_ptr<BitchatHistoryStore> history =
        generation && generation->dataCurrent() ? generation->history() : nullptr;
    // Checked before the read is begun, so a generation without current data answers with
    // BitchatHistoryRetired and the store is not touched.
    if (!history) {
        return wendl::Future<BitchatHistoryPage>::failed(std::make_exception_ptr(
            BitchatHistoryRetired(QStringLiteral("privateThreads"), QStringLiteral("owner"))));
    }
    return wendl::share(threadsHeld(std::move(history), before, std::move(guard)));
}

wendl::Future<BitchatHistoryPage> BitchatDiscoveryRuntime::privateThreadPage(std::optional<std::int64_t> before,
                                                                            std::function<bool()> current,
                                                                            QString persona, QString noise)
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = activePrivate();
    const std::shared_ptr<BitchatHistoryStore> history = generation ? generation->history() : nullptr;
    if (!history) {
        return wendl::Future<BitchatHistoryPage>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original private history unavailable"))));
    }
    return history->privateThreadPage(before, persona, noise, std::move(current));
}

// Follows run, cycle, active generation and its private tunnel. A gap at any step gives nullopt,
// which the transport receives as having no writer for the peer.
std::optional<BitchatTunnelWriter> BitchatDiscoveryRuntime::_tunnelEgress(const QString &peerId)
{
    const std::shared_ptr<BitchatDiscoveryRun> run = run_;
    if (!run || !run->scope() || !run->scope()->cycle()) {
        return std::nullopt;
    }
    const wendl::BitchatGenerationPtr active = run->scope()->cycle()->active();
    const std::shared_ptr<DiscoveryGeneration> generation = active ? run->generationFor(active) : nullptr;
    const auto owner =
        generation ? std::dynamic_pointer_cast<BitchatPrivateTunnelOwner>(generation->privateTunnel()) : nullptr;
    return owner ? owner->borrowEgress(peerId) : std::nullopt;
}

void BitchatDiscoveryRuntime::logLine(const QString &line) const
{
    if (log_) {
        log_->debug(line);
    }
}

void BitchatDiscoveryRuntime::reportError(std::exception_ptr error)
{
    if (error_) {
        error_(std::move(error));
    }
}

void BitchatDiscoveryRuntime::onInit()
{
    // A second call must not bind to the transport again or connect the listeners twice, as each
    // change would then be handled twice.
    if (initialised_) {
        return;
    }
    initialised_ = true;
    std::weak_ptr<BitchatDiscoveryRuntime> weak = weak_from_this();
    // Hands the transport the runtime and the functions it calls back: closing, maintenance, the
    // ingresses in use, and the writers of the private and the public tunnel. The functions hold
    // the runtime weakly and give empty answers once it is gone.
    transport_.bind(
        shared_from_this(),
        [weak]() -> QCoro::Task<> {
            if (const auto self = weak.lock()) {
                QCoro::Task<> closing = self->onClose();
                co_await std::move(closing);
            }
        },
        [weak] {
            if (const auto self = weak.lock()) {
                self->_transportMaintenance();
            }
        },
        [weak] {
            const auto self = weak.lock();
            const auto owner = self && self->run() ? activePublicTunnel(self->run()->activeDiscovery()) : nullptr;
            return owner ? owner->activeIngresses() : QSet<QString>();
        },
        [weak](const QString &peerId) -> std::optional<BitchatTunnelWriter> {
            const auto self = weak.lock();
            return self ? self->_tunnelEgress(peerId) : std::nullopt;
        },
        [weak]() -> wendl::MeshRouterDeps::PublicTunnelEgress {
            const auto self = weak.lock();
            const auto owner = self && self->run() ? activePublicTunnel(self->run()->activeDiscovery()) : nullptr;
            return owner ? owner->borrowEgress() : wendl::MeshRouterDeps::PublicTunnelEgress();
        });
    modeListener_ = QObject::connect(&mode_, &AppLifecycle::changed, this, [this] { _changed(); });
    historyListener_.emplace(database_.bitchatHistoryChanges().addNotifier([this] { _changed(); }));
    if (BleMeshTransport *ble = transport_.ble()) {
        bleListener_ = QObject::connect(ble, &BleMeshTransport::changed, this, [this] { _changed(); });
    }
    // The weak pointer and the future are parameters, not captures. A coroutine copies its
    // parameters into its own frame, while the captures would belong to the temporary lambda,
    // which is destroyed at the end of this statement, long before the wait is over.
    wendl::runDetached(
        [](std::weak_ptr<BitchatDiscoveryRuntime> weak, wendl::Future<void> ready) -> QCoro::Task<> {
            try {
                co_await ready;
            } catch (...) {
                if (const auto self = weak.lock()) {
                    self->_error(std::current_exception());
                }
                co_return;
            }
            if (const auto self = weak.lock()) {
                self->_changed();
            }
        }(weak, mode_.ready()),
        QStringLiteral("Bitchat mode ready"));
    // The first pass is tried at once, without waiting for the mode to be ready; the waiter above
    // calls again when it is.
    _changed();
}

// Can be called more than once: onClose() and the destructor both do, and disconnecting an already
// dropped connection has no effect.
void BitchatDiscoveryRuntime::stopListening()
{
    QObject::disconnect(modeListener_);
    QObject::disconnect(bleListener_);
    historyListener_.reset();
}

void BitchatDiscoveryRuntime::_changed()
{
    // Before and after what the handler changes itself.
    _answersChanged();
    try {
        _changedBody();
    } catch (...) {
        // The body may have retired some parts before it threw, so the count has to move on this
        // way out too.
        _answersChanged();
        throw;
    }
    _answersChanged();
}

// The immediate half of a change: stale parts are retired and listeners told before this returns,
// so nothing goes on working under a guard that no longer holds. The slow half, closing and
// building, is left to pass(). The scope comes before the run because the run's currentness
// includes the scope's.
void BitchatDiscoveryRuntime::_changedBody()
{
    // Retiring notifies listeners at once, which may replace the fields: each part is held here.
    if (const std::shared_ptr<BitchatPersonaScope> scope = scope_; scope && !scope->current()) {
        scope->retire();
    }
    if (const std::shared_ptr<BitchatDiscoveryRun> run = run_; run && !run->current()) {
        run->retire();
    }
    if (const std::shared_ptr<BitchatDiscoveryRun> run = run_) {
        for (const std::shared_ptr<DiscoveryGeneration> &discovery : run->discoveries()) {
            discovery->refreshRelay();
        }
    }
    if (const std::shared_ptr<BitchatPublicRoom> room = room_; room && !room->current()) {
        room->retire();
    }
    update();
    // After a failure the stale parts are still retired above, but nothing is rebuilt until
    // retry() clears failed_.
    if (failed_ || closing_ || closed()) {
        return;
    }
    // With no run and a runtime that is not current there is nothing to close on the radio and
    // nothing may be built. If a run is left over, the pass is still started, to close it.
    if (!current() && !run_) {
        return;
    }
    // Set before passing_ is looked at, so a change that arrives during a pass is not lost: the
    // pass sees the flag and goes round again. Three changes during one round lead to a single
    // further round, as the flag only says that something changed.
    dirty_ = true;
    if (passing_) {
        return;
    }
    wendl::Future<void> started = wendl::share(pass(shared_from_this()));
    // A pass that ends without suspending has already cleared reconciliation_ itself. Storing its
    // finished future now would leave a pass that seems to be running.
    if (!started.isReady()) {
        reconciliation_ = started;
    }
}

// Runs rounds until one ends with no new change, one pass at a time. The `self` parameter is not
// used in the body; it sits in the coroutine frame and keeps the runtime alive through the awaits.
QCoro::Task<> BitchatDiscoveryRuntime::pass(std::shared_ptr<BitchatDiscoveryRuntime> self)
{
    passing_ = true;
    try {
        do {
            ++passes_;
            QCoro::Task<> once = passOnce();
            co_await std::move(once);
        } while (dirty_ && !stopped());
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Cleared before _error(), whose callbacks may call back into the runtime. A retry started
        // from there would otherwise find this very pass and wait for it.
        passing_ = false;
        reconciliation_.reset();
        _error(failure);
        // Thrown on into the shared future, so that retryBody(), which waits for the pass, fails
        // with the same error.
        std::rethrow_exception(failure);
    }
    passing_ = false;
    reconciliation_.reset();
}

QCoro::Task<> BitchatDiscoveryRuntime::passOnce()
{
    // Cleared at the start and not at the end, so that a change which arrives during this round
    // sets it again and is seen by the loop in pass().
    dirty_ = false;
    // Closing goes from the outside in, run, scope, room, because the run uses the scope and both
    // use the room. Each close is awaited before the next part is touched.
    if (const std::shared_ptr<BitchatDiscoveryRun> stale = run_; stale && !stale->current()) {
        wendl::Future<void> closed = stale->close();
        co_await closed;
        // Compared again after the await, so that only the part that was closed is dropped, not
        // one that took its place meanwhile.
        if (run_ == stale) {
            run_.reset();
        }
    }
    if (stopped()) {
        co_return;
    }
    if (const std::shared_ptr<BitchatPersonaScope> stale = scope_; stale && !stale->current()) {
        wendl::Future<void> closed = stale->close();
        co_await closed;
        if (scope_ == stale) {
            scope_.reset();
        }
    }
    if (stopped()) {
        co_return;
    }
    if (const std::shared_ptr<BitchatPublicRoom> stale = room_; stale && !stale->current()) {
        wendl::Future<void> closed = stale->close();
        co_await closed;
        // What the closed room leaves for recovery is kept and given to the next room in
        // buildRoom().
        recovery_ = stale->recovery();
        if (room_ == stale) {
            room_.reset();
        }
        logLine(QStringLiteral("Bitchat room closed"));
    }
    if (stopped()) {
        co_return;
    }
    // An enabled mode is enough to try a room, while the scope and the run below also need
    // permission to read. buildRoom() closes the room again if it is not current once loaded.
    if (!room_ && asks([this] { return mode_.current() && mode_.mode().enabled(); })) {
        QCoro::Task<> built = buildRoom();
        co_await std::move(built);
    }
    if (stopped()) {
        co_return;
    }
    const bool readable = asks([this] { return mode_.canRead(); });
    if (!scope_ && current() && readable && room_ && room_->current()) {
        // Stored before start(), since the scope counts itself as current only while the runtime
        // holds it.
        scope_ = std::make_shared<BitchatPersonaScope>(*this);
        scope_->start();
        _answersChanged();
    }
    if (scope_) {
        // Maintained before the run, so the cycle has its active generation when the run looks for
        // it. In the first pass with everything allowed, room, scope, persona and run can thus all
        // come up one after another.
        const std::shared_ptr<BitchatPersonaScope> scope = scope_;
        QCoro::Task<> maintained = scope->maintain();
        co_await std::move(maintained);
        // The cycle's upkeep may have changed its generations.
        _answersChanged();
    }
    if (stopped()) {
        co_return;
    }
    // Without a Bluetooth LE transport no run is made, and the room and the persona scope stay up
    // without it. The conditions repeat those of BitchatDiscoveryRun::current(), because a run
    // made without them would retire at its first check.
    BleMeshTransport *ble = transport_.ble();
    if (!run_ && current() && asks([this] { return mode_.canRead(); }) && room_ && room_->current() && scope_ &&
        scope_->current() && ble && ble->isStarted() && !ble->isDisposed() && ble->bitchatRadioReady()) {
        run_ = std::make_shared<BitchatDiscoveryRun>(*this, *ble, scope_);
        _answersChanged();
        run_->start();
        logLine(QStringLiteral("Bitchat discovery started"));
    }
    if (run_) {
        const std::shared_ptr<BitchatDiscoveryRun> run = run_;
        QCoro::Task<> maintained = run->maintain();
        co_await std::move(maintained);
    }
    update();
}

// Builds the room in a local and sets room_ only after it has loaded and is still current, so a
// room that is half loaded is not given out by room().
QCoro::Task<> BitchatDiscoveryRuntime::buildRoom()
{
    const wendl::BitchatGuard read = mode_.captureRead();
    const wendl::BitchatGuard images = mode_.captureImages();
    std::weak_ptr<BitchatDiscoveryRuntime> weak = weak_from_this();
    BitchatModeRuntime *mode = &mode_;
    auto photos = std::make_shared<wendl::SocialProfileAction>(images);
    std::shared_ptr<BitchatPublicRoom> built = BitchatPublicRoom::create(
        mode_.accountKey(),
        [weak] {
            if (const auto self = weak.lock()) {
                self->update();
            }
        },
        [weak, read] {
            const auto self = weak.lock();
            return self && self->current() && read();
        },
        database_, photos, publicMessages(), [mode] { return mode->nickname(); }, recovery_, transport_.room(),
        BitchatPublicIngress::factory());
    bool loadFailed = false;
    std::exception_ptr failure;
    try {
        wendl::Future<void> ready = built->ready();
        co_await ready;
    } catch (...) {
        loadFailed = true;
        failure = std::current_exception();
    }
    // Read before the close below, because the answer has to tell whether the room was still
    // wanted when loading ended. A load that fails while the room is current is a real failure and
    // is thrown on. If the room had lost its currentness, it is closed and the pass goes on
    // without it.
    const bool stillCurrent = built->current();
    if (loadFailed || !stillCurrent) {
        co_await awaitQuietly(built->close());
        if (loadFailed && stillCurrent) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    room_ = built;
    _answersChanged();
    // Dropped only once the new room has taken it over. After a failed load it stays for the next
    // attempt.
    recovery_.reset();
    logLine(QStringLiteral("Bitchat room opened"));
}

// The first failure is the one kept in failure_, but each is reported. The parts are only retired
// here, not closed, since this is no coroutine; the closing is done later by retryBody() or
// closeBody().
void BitchatDiscoveryRuntime::_error(std::exception_ptr error)
{
    if (!failure_) {
        failure_ = error;
    }
    failed_ = true;
    if (const std::shared_ptr<BitchatPersonaScope> scope = scope_) {
        scope->retire();
    }
    if (const std::shared_ptr<BitchatDiscoveryRun> run = run_) {
        run->retire();
    }
    reportError(error);
    update();
}

// Called from the transport, which must not receive an exception of this runtime. An error is
// recorded as a failure instead.
void BitchatDiscoveryRuntime::_transportMaintenance()
{
    try {
        _changed();
    } catch (...) {
        _error(std::current_exception());
    }
}

// Only one retry runs at a time, and later calls join it. The future is taken from `done` at the
// end, not from retry_, because the body may already have finished and cleared retry_.
wendl::Future<void> BitchatDiscoveryRuntime::retry()
{
    if (retry_) {
        return *retry_;
    }
    wendl::Completer<void> done;
    retry_ = done.future();
    update();
    wendl::runDetached(retryBody(shared_from_this(), done), QStringLiteral("retry Bitchat"));
    return done.future();
}

QCoro::Task<> BitchatDiscoveryRuntime::retryBody(std::shared_ptr<BitchatDiscoveryRuntime> self,
                                                 wendl::Completer<void> done)
{
    try {
        // The running pass is allowed to end first, so that it and this body do not close the same
        // parts side by side. Its failure is ignored, being what the retry is about to clear.
        if (reconciliation_) {
            co_await awaitQuietly(*reconciliation_);
        }
        if (const std::shared_ptr<BitchatDiscoveryRun> stale = run_; stale && !stale->current()) {
            // With `true`, a close that failed before is attempted again; a plain close() would
            // only return the old failed future. The run goes before the scope it uses. A stale
            // room is left to the pass started below.
            wendl::Future<void> closed = stale->close(true);
            co_await closed;
            if (run_ == stale) {
                run_.reset();
            }
        }
        if (const std::shared_ptr<BitchatPersonaScope> stale = scope_; stale && !stale->current()) {
            wendl::Future<void> closed = stale->close(true);
            co_await closed;
            if (scope_ == stale) {
                scope_.reset();
            }
        }
        // Cleared only after the stale parts are closed, since _changed() starts no pass while
        // failed_ is set.
        failed_ = false;
        failure_ = nullptr;
        _changed();
        if (reconciliation_) {
            wendl::Future<void> passing = *reconciliation_;
            co_await passing;
        }
        // Cleared before listeners and waiters hear of the end, so that none of them finds a retry
        // still in progress, and one of them may start the next.
        retry_.reset();
        update();
        done.complete();
    } catch (...) {
        retry_.reset();
        update();
        done.fail(std::current_exception());
    }
}

// Calls share one result, and only after a failed close does the next call start another attempt.
// closing_ is set first and makes current() false, so the guards built on it refuse at once. All
// parts are retired before the first await, and the slow closing follows in closeBody().
QCoro::Task<> BitchatDiscoveryRuntime::onClose()
{
    if (!closeResult_ || closeFailed_) {
        const bool retry = closeFailed_;
        closeFailed_ = false;
        closing_ = true;
        _answersChanged();
        diagnostics_->close();
        if (const std::shared_ptr<BitchatPersonaScope> scope = scope_) {
            scope->retire();
        }
        if (const std::shared_ptr<BitchatDiscoveryRun> run = run_) {
            run->retire();
        }
        if (const std::shared_ptr<BitchatPublicRoom> room = room_) {
            room->retire();
        }
        // Goes through the getter, which makes the cache if there was none. A later request then
        // gets this retired cache and not a fresh one.
        publicMessages()->retire();
        if (initialised_) {
            stopListening();
        }
        update();
        wendl::Completer<void> done;
        closeResult_ = done.future();
        wendl::runDetached(closeBody(shared_from_this(), done, retry), QStringLiteral("close Bitchat"));
    }
    wendl::Future<void> result = *closeResult_;
    co_await result;
}

QCoro::Task<> BitchatDiscoveryRuntime::closeBody(std::shared_ptr<BitchatDiscoveryRuntime> self,
                                                 wendl::Completer<void> done, bool retry)
{
    try {
        QObject::disconnect(bleListener_);
        // A pass or a retry still under way could be building or closing the same parts, so both
        // are waited for before anything is closed. How they ended does not matter here.
        if (reconciliation_) {
            co_await awaitQuietly(*reconciliation_);
        }
        if (retry_) {
            co_await awaitQuietly(*retry_);
        }
        // The same order as in a pass: run, scope, room. A close that throws ends the body here,
        // and the parts after it stay for the next attempt, where `retry` is passed to the run and
        // the scope.
        if (const std::shared_ptr<BitchatDiscoveryRun> run = run_) {
            wendl::Future<void> closed = run->close(retry);
            co_await closed;
        }
        if (const std::shared_ptr<BitchatPersonaScope> scope = scope_) {
            wendl::Future<void> closed = scope->close(retry);
            co_await closed;
        }
        if (const std::shared_ptr<BitchatPublicRoom> room = room_) {
            wendl::Future<void> closed = room->close();
            co_await closed;
            logLine(QStringLiteral("Bitchat room closed"));
        }
        recovery_.reset();
        // Comes only after all three parts are closed. After a failed close the runtime is
        // therefore still bound to the transport, and onClose() can be called again.
        transport_.release(shared_from_this());
        QCoro::Task<> base = AppLifecycle::onClose();
        co_await std::move(base);
        done.complete();
    } catch (...) {
        // Set before the future fails, so that a caller woken by the error can call onClose()
        // again and get a new attempt.
        closeFailed_ = true;
        done.fail(std::current_exception());
    }
}

} // namespace wendloper
