#pragma once

// A loop double of the messaging transport: records every envelope and byte send, answers the
// route questions from public fields, and hands each delivered envelope to a link (another
// device's receiving side). Sends can be held until released, or fail.

#include "service/messaging_transport.h"

#include "core/async.h"
#include "core/json.h"
#include "core/protocol_clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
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

    FakeMessagingTransport(QString ownId, const wendl::TimeSource &time) : ownId_(std::move(ownId)), clock_(time) {}

    wendl::Timestamp protocolNow() const override { return clock_.now(); }
    bool canQueueSealed(const QString &peerId) const override { return sealed && !unreachable.contains(peerId); }
    bool usesMeshDelivery(const QString &peerId) const override { return meshDelivery && canQueueSealed(peerId); }
    bool usesSecureTransport(const QString &) const override { return secureTransport; }
    bool isSecureReady(const QString &peerId) const override { return secureReady && !unreachable.contains(peerId); }
    bool hasKnownIdentity(const QString &) const override { return knownIdentity; }
    void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) override
    {
        localActivity.emplace_back(peerId, activityAt);
    }

    QCoro::Task<> sendEnvelope(QString peerId, QString envelope, EnvelopeOptions options) override;
    QCoro::Task<QString> encodeEnvelope(QString, QString envelope) override { co_return envelope; }
    QCoro::Task<> sendBytes(QString endpointId, QByteArray bytes) override;

    // Completes every held send: each is delivered (or fails, in fail mode).
    void release();
    int held() const { return int(held_.size()); }
    // Deliveries still running on the other side.
    int inFlight() const { return inFlight_; }
    std::vector<Sent> sentOfType(const QString &type) const;

    Link link;
    SendMode mode = SendMode::deliver;
    bool sealed = true;
    bool meshDelivery = false;
    bool secureTransport = true;
    bool secureReady = true;
    bool knownIdentity = false;
    std::set<QString> unreachable;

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
    int inFlight_ = 0;
};

} // namespace wendloper
