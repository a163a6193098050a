#pragma once

// A small request/answer channel between two contacts for negotiating file transfers and fast
// lanes. It has no link of its own: each message is an application envelope shaped like a
// heartbeat (a request is a "ping" whose payload timestamp is the request id, an answer the
// matching "pong"), with the control content in an extra "fastLane" object. A device without
// the channel answers the ping with a plain pong, which ends the request with no answer.
//
// Both directions are rate limited per peer, repeated requests are answered once, and every
// envelope is bounded in size.

#include "core/errors.h"
#include "core/json.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// A request that the local outgoing window or the peer refused; ask again after `retryAfter`.
class PrivateTransferControlThrottled final : public WendlError {
public:
    explicit PrivateTransferControlThrottled(Micros retryAfter = {})
        : WendlError(QStringLiteral("Private transfer control throttled")), retryAfter_(retryAfter)
    {
    }
    const char *typeName() const noexcept override { return "PrivateTransferControlThrottled"; }
    Micros retryAfter() const { return retryAfter_; }

private:
    Micros retryAfter_;
};

class PrivateTransferControl {
public:
    static constexpr Micros kRequestTimeout = std::chrono::seconds(10);
    // Answered and throttled request ids are remembered this long, at most this many of each.
    static constexpr Micros kRecentLifetime = std::chrono::seconds(60);
    static constexpr int kMaxRecent = 30;
    // The whole envelope in its binary map form.
    static constexpr qsizetype kMaxEnvelopeBytes = 6144;
    static constexpr qsizetype kMaxMethodLength = 64;
    static constexpr std::int64_t kMaxRetryAfterMs = 60'000;
    static constexpr int kVersion = 1;
    // Ids are 18 secure random bytes in base64url.
    static constexpr qsizetype kIdBytes = 18;
    static constexpr qsizetype kIdLength = 24;

    // The answer to (method, body) from the peer, or none for an empty answer.
    using Handler = std::function<QCoro::Task<std::optional<Json>>(QString peerId, QString method, Json body)>;
    // Failures of background work (answering a request, sending a throttle answer).
    using ErrorReporter = std::function<void(std::exception_ptr error)>;
    // Whether the peer may use the channel now.
    using Eligibility = std::function<bool(const QString &peerId)>;
    // Carries one envelope to the peer.
    using Send = std::function<QCoro::Task<>(QString peerId, Json envelope)>;

    // `time` runs the request time-outs and must outlive the control.
    PrivateTransferControl(ProtocolNow clock, TimeSource &time, Handler handler, ErrorReporter reportError,
                           Eligibility eligible, Send send);
    // Begins closing: requests still waiting fail with "Private control closed".
    ~PrivateTransferControl();
    PrivateTransferControl(const PrivateTransferControl &) = delete;
    PrivateTransferControl &operator=(const PrivateTransferControl &) = delete;

    // The peer's answer, or none when it answered with a plain pong. StateError "Private transfer
    // control unavailable" once closing or for an ineligible peer; PrivateTransferControlThrottled;
    // FormatError "Oversized private transfer control"; the send's failure; TimeoutError "Private
    // transfer control timed out" after 10 s; StateError "Private control closed" when the
    // control closes while it waits.
    QCoro::Task<std::optional<Json>> request(QString peerId, QString method, Json body);
    // True when the envelope was transfer control and is consumed here; false when the caller
    // goes on handling it. Answers are prepared in the background, so this returns at once.
    bool receive(const QString &peerId, const Json &envelope);
    // False for an envelope that `receive` never consumes, whatever the peer or the requests
    // waiting: one that is neither a "pong" nor carries "fastLane" (a text, say).
    static bool mayConsume(const Json &envelope)
    {
        if (!envelope.is_object()) {
            return false;
        }
        return envelope.contains("fastLane") || json::textField(envelope, "type") == QLatin1String("pong");
    }
    // Fails the waiting requests with "Private control closed" and forgets every request id.
    void beginClose();
    // Begins closing, then waits for the background work, whatever its outcome.
    QCoro::Task<> close();
    bool isClosed() const;

    // 24 characters of A-Z, a-z, 0-9, "-" and "_".
    static bool validId(const Json &id);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
