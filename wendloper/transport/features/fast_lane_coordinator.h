#pragma once

// Negotiates a temporary direct link with one contact for one file: asks for the contact's
// fast-lane capabilities, offers the media both sides can use one after another, drives the
// backend's preparation, authenticates the link and hands the lane over in a lease. At most one
// attempt runs at a time for the whole device, whichever side started it. Negotiation travels over
// the private transfer control.

#include "core/async.h"
#include "core/json.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "fastlane/fast_lane_backend.h"
#include "fastlane/fast_lane_capabilities.h"
#include "fastlane/private_transfer_control.h"
#include "service/messaging/messaging_transport.h"
#include "session/secure_session.h"
#include "transport/features/authenticated_fast_lane.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// What the coordinator asks of the transport service.
struct FastLaneCoordinatorDeps {
    struct Authentication {
        QString peerId;
        QString fingerprint;
        wendl::SessionDiscoveryProof proof;
        wendl::PeerProfile peerDiscovery;
        std::shared_ptr<wendl::FastLaneLink> link;
        bool initiator = false;
        std::function<void()> onClosed;
    };

    std::function<std::optional<wendl::FastLaneAccess>(const QString &peerId)> access;
    std::function<wendl::SessionDiscoveryProof()> discoveryProof;
    // Whether messaging wants this file from this peer now.
    std::function<QCoro::Task<bool>(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash)>
        acceptOffer;
    std::function<QCoro::Task<std::shared_ptr<AuthenticatedFastLane>>(Authentication authentication)> authenticate;
    std::function<void(const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane)> laneConnected;
    std::function<void(const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane)> attemptClosed;
    // The hotspot approval given for the file no longer counts.
    std::function<void(const QString &peerId, const QString &uniqueId)> approvalReset;
    wendl::ProtocolNow now;
    wendl::TimeSource *time = nullptr;
    // Attempt tokens; by default 18 secure random bytes in base64url.
    std::function<QString()> makeToken;
};

// The lane of one file; releasing it ends the attempt and tells the peer.
class FastLaneCoordinatorLease final : public FastLaneLease {
public:
    FastLaneCoordinatorLease(std::shared_ptr<AuthenticatedFastLane> lane, std::function<void()> release)
        : lane_(std::move(lane)), release_(std::move(release))
    {
    }
    bool connected() const override { return lane_->connected(); }
    void release() override
    {
        if (release_) {
            std::exchange(release_, {})();
        }
    }
    const std::shared_ptr<AuthenticatedFastLane> &lane() const { return lane_; }

private:
    std::shared_ptr<AuthenticatedFastLane> lane_;
    std::function<void()> release_;
};

class FastLaneCoordinator {
public:
    static constexpr int kVersion = 1;
    static constexpr wendl::Micros kAttemptExpiry = std::chrono::seconds(120);
    static constexpr wendl::Micros kNetworkDeadline = std::chrono::seconds(20);
    // The longest wait for the backend's own capabilities.
    static constexpr wendl::Micros kCapabilityWait = std::chrono::seconds(10);
    // Cancelled offers and approval notes: this many each, this long.
    static constexpr int kMaxNotes = 60;
    static constexpr wendl::Micros kNoteLifetime = std::chrono::seconds(120);
    static constexpr qsizetype kMaxUniqueIdLength = 128;
    static constexpr qint64 kMaxFileSize = 2'000'000'000;

    // An attempt is unwanted only when its stillWanted answers false.
    using OpenRequest = FileLaneRequest;

    FastLaneCoordinator(wendl::FastLaneBackend &backend, wendl::PrivateTransferControl &control,
                        FastLaneCoordinatorDeps deps);
    ~FastLaneCoordinator();
    FastLaneCoordinator(const FastLaneCoordinator &) = delete;
    FastLaneCoordinator &operator=(const FastLaneCoordinator &) = delete;

    // The lease, or none when no medium worked. Raises the capabilities request's failures,
    // "Invalid private fast-lane capabilities", FastLaneDeferred and PrivateTransferControlThrottled.
    QCoro::Task<std::shared_ptr<FastLaneCoordinatorLease>> open(OpenRequest request);
    // The answer to a transfer-control request, or none for a method that is not ours.
    QCoro::Task<std::optional<wendl::Json>> handle(QString peerId, QString method, wendl::Json body);
    // {"fastLaneVersion": 1, "fastLaneCapabilities": the backend's capabilities}.
    QCoro::Task<wendl::Json> capabilities();
    // Ends the peer's attempt without telling it and forgets its role memory.
    QCoro::Task<> revoke(QString peerId);
    // Ends the attempt for that file, telling the peer.
    QCoro::Task<> cancelFile(QString peerId, QString uniqueId);
    // Ends the attempt without telling the peer, closes the backend and waits for every job.
    QCoro::Task<> close();
    // Ends the attempt when its peer no longer passes the access rule with the same identity.
    void refreshAccess();

    wendl::FastLaneBackend &backend() const;
    bool hasCurrentAttempt() const;
    // The current attempt's token, for tests and the transport's busy report.
    std::optional<QString> currentToken() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendloper
