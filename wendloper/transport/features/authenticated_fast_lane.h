#pragma once

// A direct fast lane to one contact whose peer authenticated itself on it. Packets sent on it are
// application packets; a send that waits for its receipt completes when the peer took it.
//
// open() runs a secure session over a raw fast-lane link and admits only the contact the attempt
// was negotiated with: the discovery profile it announced and the identity fingerprint the
// transport holds for it. Every send and delivery re-checks the access predicate; once it fails,
// the lane carries nothing.

#include "core/json.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace wendl {
class FastLaneLink;
class MeshIdentity;
}

namespace wendloper {

class AuthenticatedFastLane {
public:
    static constexpr wendl::Micros kHandshakeTimeout = std::chrono::seconds(8);
    static constexpr wendl::Micros kPairingTimeout = std::chrono::seconds(8);
    static constexpr wendl::Micros kKeepAliveInterval = std::chrono::seconds(5);
    static constexpr wendl::Micros kKeepAliveTimeout = std::chrono::seconds(30);
    // The session's start and its authentication together.
    static constexpr wendl::Micros kConnectTimeout = std::chrono::seconds(8);

    struct Setup {
        // The transport's live check that the peer may still use this lane.
        std::function<bool()> access;
        wendl::ProtocolNow now;
        wendl::TimeSource *time = nullptr;
        std::function<wendl::SessionDiscoveryProof()> currentDiscoveryProof;
        std::shared_ptr<const wendl::MeshIdentity> privateIdentity;
        wendl::PeerProfile privateProfile;
        // The discovery proof taken when the attempt was made.
        wendl::SessionDiscoveryProof proof;
        bool initiator = false;
        // Belongs to the session once it is created.
        std::shared_ptr<wendl::FastLaneLink> link;
        QString peerId;
        // 64 hexadecimal characters.
        QString fingerprint;
        // From the offer or its answer.
        wendl::PeerProfile peerDiscovery;
        std::function<QCoro::Task<>(QByteArray bytes)> onData;
        // Called once when the session closes.
        std::function<void()> onClosed;
    };

    // A connected lane. StateError "Unexpected fast peer" for another peer, "Fast authentication
    // failed" when the session closes first, "Fast peer revoked" when access is lost meanwhile;
    // TimeoutError "Fast authentication timed out" after 8 s. The lane is closed on every failure.
    static QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> open(Setup setup);

    virtual ~AuthenticatedFastLane() = default;

    virtual bool connected() const = 0;
    // The secure session the lane runs on; none once it is gone.
    virtual wendl::SecureSession *session() const = 0;
    // StateError "Fast link closed" once the lane closed.
    virtual QCoro::Task<> send(QByteArray bytes, bool waitForReceipt, wendl::TransmissionPriority priority) = 0;
    // Idempotent: every call waits for the same close.
    virtual QCoro::Task<> close() { co_return; }
};

} // namespace wendloper
