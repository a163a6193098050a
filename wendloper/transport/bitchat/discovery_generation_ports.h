#pragma once

// What a discovery generation uses of the owners around it: the public room it attaches to, the
// run and persona scope that made it, the radio its links live on, and the owners of the private
// side, the relay and the two tunnels. Each is an interface so that the generation can be built
// and tested before every owner exists; discovery_generation_stand_ins.h holds the stand-ins.

#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_ingress.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"
#include "core/time_source.h"
#include "core/timestamp.h"
#include "transport/ble/ble_bitchat_link.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class BitchatHistoryStore;
class DiscoveryGeneration;

using BitchatLinkPtr = std::shared_ptr<BleBitchatLink>;
using BitchatLinks = std::vector<BitchatLinkPtr>;
// Writes one frame under a purpose test: the room's way onto the air.
using BitchatPublicWrite = std::function<QCoro::Task<>(wendl::BitchatFrame frame, wendl::BitchatGuard purpose)>;

// How long answers given now may be kept while a change count stays: what the answering guards
// read from a clock ends them at the first of these bounds, which no count can follow. `until` is
// on the protocol clock (the scope's now()); the wall-clock span, where there is one, on the
// scope's wallNow().
struct BitchatAnswerSpan {
    wendl::Timestamp until = wendl::Timestamp::fromMicros(std::numeric_limits<std::int64_t>::max());
    std::optional<wendl::Timestamp> wallFrom;
    std::optional<wendl::Timestamp> wallUntil;

    // The span within both.
    BitchatAnswerSpan within(const BitchatAnswerSpan &other) const
    {
        BitchatAnswerSpan out = *this;
        out.until = std::min(until, other.until);
        if (other.wallFrom && (!out.wallFrom || *other.wallFrom > *out.wallFrom)) {
            out.wallFrom = other.wallFrom;
        }
        if (other.wallUntil && (!out.wallUntil || *other.wallUntil < *out.wallUntil)) {
            out.wallUntil = other.wallUntil;
        }
        return out;
    }
};

// One attachment of a public room to one generation; meaningful by identity.
class BitchatGenerationRadio {
public:
    virtual ~BitchatGenerationRadio() = default;
};
using BitchatGenerationRadioPtr = std::shared_ptr<BitchatGenerationRadio>;

// What the generation hands the room when it attaches.
struct BitchatRadioRequest {
    wendl::BitchatGuard writeGuard;
    std::shared_ptr<wendl::BitchatPublicChannel> channel;
    wendl::BitchatGuard valid;
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics;
    wendl::BitchatPublicKeyLookup privateKeys;
    std::shared_ptr<BitchatHistoryStore> history;
    wendl::BitchatPersonaSnapshotPtr snapshot;
    // The smallest packet size over the ready links, for the route epoch of the moment of the call.
    std::function<wendl::Future<int>()> voiceBudget;
    std::shared_ptr<wendl::BitchatPersona> persona;
    BitchatPublicWrite write;
};

// The public room as a generation sees it.
class BitchatGenerationRoom {
public:
    virtual ~BitchatGenerationRoom() = default;
    // The new active attachment; StateError "Original public radio still owned or mismatched".
    virtual BitchatGenerationRadioPtr attachRadio(BitchatRadioRequest request) = 0;
    // True only for the active attachment while it is current.
    virtual bool ownsRadio(const BitchatGenerationRadioPtr &radio) = 0;
    // A count that moves on every change that could turn a yes of ownsRadio into a no, other
    // than through the attachment's own `valid` guard, so that a caller may keep a yes while it
    // stays; valid for the room's life. None where the room keeps no count: every ask goes through.
    virtual const std::uint64_t *ownershipEpoch() const { return nullptr; }
    // With a count: how long a yes of ownsRadio given now may be kept while the count stays.
    virtual BitchatAnswerSpan ownershipSpan() { return {}; }
    virtual void retireRadio(const BitchatGenerationRadioPtr &radio) = 0;
    // Completes once the attachment's ingress has closed; at once for an unknown one.
    virtual wendl::Future<void> closeRadio(const BitchatGenerationRadioPtr &radio) = 0;
    // One ordered room job for the active attachment; completes at once otherwise. None when the
    // job ended within the call (its error is thrown), else the rest of the job. The room copies
    // `source` and `linkTest` only where it keeps them.
    virtual std::optional<QCoro::Task<>> receive(wendl::BitchatFrame frame, const QString &source,
                                                 const wendl::BitchatGuard &linkTest,
                                                 const BitchatGenerationRadioPtr &radio) = 0;
};
using BitchatGenerationRoomPtr = std::shared_ptr<BitchatGenerationRoom>;

// The private side of the same persona generation.
class BitchatPrivateSide {
public:
    virtual ~BitchatPrivateSide() = default;
    virtual QCoro::Task<wendl::BitchatPublicKeyReadPtr> publicKeys(QByteArray peerId) = 0;
    virtual void maintain() = 0;
    // Noise handshakes and encrypted private frames (types 16 and 17).
    virtual QCoro::Task<> receive(wendl::BitchatFrame frame, DiscoveryGeneration &generation,
                                  wendl::BitchatGuard test) = 0;
};
using BitchatPrivateSidePtr = std::shared_ptr<BitchatPrivateSide>;

// The relay of foreign frames; made only while relaying is allowed.
class BitchatRelay {
public:
    virtual ~BitchatRelay() = default;
    virtual bool current() = 0;
    virtual void retire() = 0;
    virtual const BitchatGenerationRoomPtr &room() const = 0;
    virtual const BitchatGenerationRadioPtr &radio() const = 0;
    virtual QCoro::Task<> receive(wendl::BitchatFrame frame, BitchatLinkPtr link, BitchatLinks targets) = 0;
};
using BitchatRelayPtr = std::shared_ptr<BitchatRelay>;

// A type-160 frame's hold on the public tunnel, captured at ingress.
class BitchatPublicTunnelArrival {
public:
    virtual ~BitchatPublicTunnelArrival() = default;
    virtual QCoro::Task<> receive(wendl::BitchatFrame frame, BitchatLinkPtr link) = 0;
};
// A frame's hold on the private tunnel, captured at ingress.
class BitchatPrivateTunnelArrival {
public:
    virtual ~BitchatPrivateTunnelArrival() = default;
    // True when the tunnel took the type-17 frame.
    virtual QCoro::Task<bool> receive(wendl::BitchatFrame frame) = 0;
};
using BitchatPublicArrivalPtr = std::shared_ptr<BitchatPublicTunnelArrival>;
using BitchatPrivateArrivalPtr = std::shared_ptr<BitchatPrivateTunnelArrival>;

class BitchatPublicTunnel {
public:
    virtual ~BitchatPublicTunnel() = default;
    virtual void retire() = 0;
    virtual BitchatPublicArrivalPtr captureArrival(const wendl::BitchatFrame &frame) = 0;
};
class BitchatPrivateTunnel {
public:
    virtual ~BitchatPrivateTunnel() = default;
    virtual void retire() = 0;
    virtual BitchatPrivateArrivalPtr captureArrival(const wendl::BitchatFrame &frame, const BitchatLinkPtr &link) = 0;
    virtual void remember(const wendl::BitchatPublicEvent &event, const BitchatLinkPtr &link) = 0;
};
using BitchatPublicTunnelPtr = std::shared_ptr<BitchatPublicTunnel>;
using BitchatPrivateTunnelPtr = std::shared_ptr<BitchatPrivateTunnel>;

// A loan of a tunnel contact's recognition tag for one announcement.
struct BitchatAnnouncementLoan {
    QString contactId;
    std::function<bool()> valid;
    QByteArray recognitionTag;
};

// The run and persona scope a generation belongs to, with what it reaches of the transport.
class BitchatGenerationScope {
public:
    virtual ~BitchatGenerationScope() = default;

    virtual bool runCurrent() = 0;
    // Whether the persona generation is live in its cycle.
    virtual bool live(const wendl::BitchatGenerationPtr &generation) = 0;
    // A count that moves on every change that could alter the answers of runCurrent(), live(),
    // a visibility guard captured now or relayAllowed(), so that a generation may keep what they
    // answered while it stays; valid for the scope's life. None where the scope keeps no count:
    // every ask goes through.
    virtual const std::uint64_t *currentEpoch() const { return nullptr; }
    // With a count: how long the answers for `generation` given now may be kept while the count
    // stays.
    virtual BitchatAnswerSpan answerSpan(const wendl::BitchatGenerationPtr &generation)
    {
        (void)generation;
        return {};
    }
    virtual wendl::BitchatGuard captureVisibility() = 0;
    virtual QString nickname() = 0;
    // The runtime's current room, or none.
    virtual BitchatGenerationRoomPtr room() = 0;
    virtual BitchatPrivateSidePtr privateSide(const wendl::BitchatGenerationPtr &generation) = 0;
    virtual std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics() = 0;
    // The history store of the account and persona (16 hex digits); none where no database is.
    virtual std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard owner, QString persona) = 0;
    // The callback given at installation (a link that failed to open).
    virtual void reportError(std::exception_ptr error) = 0;
    // Records the first failure and stops the whole runtime.
    virtual void fail(std::exception_ptr error) = 0;
    virtual void notifyListeners() = 0;

    // The transport's protocol clock and its Bitchat settings.
    virtual wendl::Timestamp now() = 0;
    // The wall clock of the answer spans' wall-clock bounds.
    virtual wendl::Timestamp wallNow() { return now(); }
    virtual wendl::Micros announcementInterval() = 0;
    virtual bool relayAllowed() = 0;
    virtual std::optional<BitchatAnnouncementLoan> borrowAnnouncement(const QByteArray &ownNoiseKey,
                                                                       const std::optional<QString> &lastContact) = 0;

    // The owners of the later parts; none where the owner is never made.
    virtual BitchatRelayPtr makeRelay(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                                      BitchatGenerationRadioPtr radio) = 0;
    virtual BitchatPublicTunnelPtr makePublicTunnel(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                                                    BitchatGenerationRadioPtr radio) = 0;
    virtual BitchatPrivateTunnelPtr makePrivateTunnel(DiscoveryGeneration &generation, BitchatGenerationRoomPtr room,
                                                      BitchatGenerationRadioPtr radio) = 0;
};

// The Bluetooth side of the links: reserving one, its packet size, and one write.
class BitchatGenerationAir {
public:
    virtual ~BitchatGenerationAir() = default;
    // None when the budget or the device leaves no room.
    virtual BitchatLinkPtr reserveLink(std::function<bool()> guard, QString device, BleRole role) = 0;
    virtual QCoro::Task<int> packetLength(QString device, BleRole role) = 0;
    virtual QCoro::Task<> send(QString device, BleRole role, QByteArray bytes) = 0;
};

} // namespace wendloper
