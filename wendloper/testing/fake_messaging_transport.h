#pragma once

// A loop double of the messaging transport: records every envelope and byte send, answers the
// route questions from public fields, and hands each delivered envelope to a link (another
// device's receiving side). Sends can be held until released, or fail.

#include "service/messaging/messaging_transport.h"

#include "core/async.h"
#include "core/json.h"
#include "core/protocol_clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class FakeMessagingTransport final : public MessagingTransport {
public:
    enum class SendMode { deliver, hold, fail };

    struct Sent {
        QString peerId;
        QString envelope;
        EnvelopeOptions options;

        wendl::Json json() const;
        QString type() const;
    };

    // Hands an envelope map to the receiving side, as coming from `fromId`.
    using Link = std::function<QCoro::Task<>(QString fromId, wendl::Json envelope)>;
    // A transfer-control request to the other side: its answer, or none for an unknown method.
    using ControlLink =
        std::function<QCoro::Task<std::optional<wendl::Json>>(QString fromId, QString method, wendl::Json body)>;

    FakeMessagingTransport(QString ownId, const wendl::TimeSource &time) : ownId_(std::move(ownId)), clock_(time) {}

    wendl::Timestamp protocolNow() const override { return clock_.now(); }
    bool canQueueSealed(const QString &peerId) const override { return sealed && !unreachable.contains(peerId); }
    bool usesMeshDelivery(const QString &peerId) const override { return meshDelivery && canQueueSealed(peerId); }
    bool usesSecureTransport(const QString &) const override { return secureTransport; }
    bool isSecureReady(const QString &peerId) const override { return secureReady && !unreachable.contains(peerId); }
    bool hasKnownIdentity(const QString &) const override { return knownIdentity; }
    std::optional<QString> nearbyEndpoint(const QString &peerId) const override
    {
        const auto found = nearbyEndpoints.find(peerId);
        return found == nearbyEndpoints.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) override
    {
        localActivity.emplace_back(peerId, activityAt);
    }

    QCoro::Task<> sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options) override;
    QCoro::Task<QString> encodeEnvelope(QString, QString envelope) override { co_return envelope; }
    QCoro::Task<> sendBytes(QString endpointId, QByteArray bytes) override;

    bool isClosed() const override { return closed; }
    bool hasConversationConsent(const QString &peerId) const override { return !withoutConsent.contains(peerId); }
    bool hasVerifiedIdentity(const QString &) const override { return verifiedIdentity; }
    bool isAuthorizedContact(const QString &) const override { return authorizedContact; }
    bool hasFastRoute(const QString &peerId) const override { return fastRoute || hasDirectFastRoute(peerId); }
    bool hasDirectFastRoute(const QString &) const override { return directFastRoute; }
    QCoro::Task<bool> supportsLargeFileTransfers(QString) override { co_return diskResume; }
    QCoro::Task<bool> canPrepareFileFastLane() override
    {
        ++lanePreparationQuestions;
        co_return lanePreparable;
    }
    // Asks the control link; none without one.
    QCoro::Task<std::optional<wendl::FileChunkInventory>>
    requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) override;
    // Records the stop and sends "fileCancel" over the control link.
    QCoro::Task<> cancelFileTransfer(QString peerId, QString uniqueId) override;
    void abortFileFastLane(const QString &peerId, const QString &uniqueId) override
    {
        abortedLanes.emplace_back(peerId, uniqueId);
    }
    // Over the direct route only: queues the segment on the link, in order, and waits for the other
    // side's handling only when `committed` (the receipt of the block).
    QCoro::Task<> sendFileSegment(QString peerId, QString uniqueId, qint64 offset, QByteArray bytes,
                                  bool committed) override;
    // Records the notice and hands "fileReady" to the control link without waiting for its answer.
    QCoro::Task<> notifyLargeFileReady(QString peerId, QString uniqueId) override;
    bool fastLaneBusy() const override { return laneBusy; }
    // Records the request, reports the preparation started, waits while lanes are held, raises
    // what `laneFault` raises, and hands out the lease `lane` asks for.
    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileFastLane(FileLaneRequest request) override;

    // Completes every held send: each is delivered (or fails, in fail mode).
    void release();
    int held() const { return int(held_.size()); }
    // Deliveries still running on the other side.
    int inFlight() const { return inFlight_; }
    std::vector<Sent> sentOfType(const QString &type) const;

    Link link;
    ControlLink controlLink;
    // Sends for which this answers true fail with "Peer disconnected".
    std::function<bool(const Sent &)> dropIf;
    SendMode mode = SendMode::deliver;
    bool sealed = true;
    bool meshDelivery = false;
    bool secureTransport = true;
    bool secureReady = true;
    bool knownIdentity = false;
    // Device id -> nearby-connections endpoint.
    std::map<QString, QString> nearbyEndpoints;
    std::set<QString> unreachable;
    bool closed = false;
    std::set<QString> withoutConsent;
    bool verifiedIdentity = false;
    bool authorizedContact = false;
    bool fastRoute = false;
    bool directFastRoute = false;
    bool diskResume = false;
    bool lanePreparable = false;
    // Whether the peer announced "fileResume" 1.
    bool fileResume = true;
    int lanePreparationQuestions = 0;
    bool laneBusy = false;
    // None: no lane opens; else a lease whose lane is connected or not.
    std::optional<bool> lane;
    std::vector<FileLaneRequest> laneRequests;
    int laneReleases = 0;
    // Leases handed out and not yet released.
    int leasesHeld = 0;
    // Runs inside every lane opening; what it raises (FastLaneDeferred, a throttle) is the opening's.
    std::function<void()> laneFault;
    // Lane openings wait until releaseLanes().
    bool holdLanes = false;
    void releaseLanes();
    int heldLanes() const { return int(heldLanes_.size()); }
    // Sees and may change every disk segment before it goes out.
    std::function<void(qint64 offset, QByteArray &bytes, bool committed)> segmentFault;
    std::vector<std::pair<QString, QString>> readyNotices;
    // Every disk segment sent over the direct route: offset, committed.
    std::vector<std::pair<qint64, bool>> segments;
    // Runs before every inventory request; what it raises is the request's failure.
    std::function<void()> inventoryFault;
    std::vector<std::pair<QString, QString>> fileCancels;
    std::vector<std::pair<QString, QString>> abortedLanes;
    std::vector<std::pair<QString, wendl::Json>> inventoryAnswers;

    // Every envelope handed over, and every send asked for (failed and held ones too).
    std::vector<Sent> sent;
    std::vector<Sent> attempts;
    std::vector<std::pair<QString, QByteArray>> bytes;
    std::vector<std::pair<QString, std::optional<wendl::Timestamp>>> localActivity;
    // Errors the other side raised for delivered envelopes.
    std::vector<QString> deliveryErrors;

private:
    void deliver(const Sent &sent);

    QString ownId_;
    wendl::ProtocolClock clock_;
    std::vector<std::pair<Sent, wendl::Completer<void>>> held_;
    std::vector<wendl::Completer<void>> heldLanes_;
    wendl::SerialChain segmentLink_;
    int inFlight_ = 0;
};

} // namespace wendloper
