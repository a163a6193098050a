#pragma once

#include "core/time_source.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// The invitation a monitor shows as a QR code: wendloper://monitor?v=1&from=<identity>&id=<token>.
// `id` is also the session id of the monitoring session.
class BabyMonitorQr {
public:
    static constexpr qsizetype maxFromLength = 256;
    static constexpr qsizetype maxUriLength = 65536;

    // FormatError "Invalid monitor alias" for an empty `from` or one above 256 characters,
    // "Invalid inventory ID" for an `id` that is no token.
    BabyMonitorQr(QString from, QString id);

    const QString &from() const { return from_; }
    const QString &id() const { return id_; }

    QString encode() const;
    // FormatError "Oversized monitor invitation" above 65536 characters, the URI parser's own
    // message for a text that is no URI, "Unsupported monitor invitation" for any other shape than
    // the one `encode` writes (parameters in any order), then the constructor's errors.
    static BabyMonitorQr parse(const QString &text);

    friend bool operator==(const BabyMonitorQr &, const BabyMonitorQr &) = default;

private:
    QString from_;
    QString id_;
};

class BabyMonitorGrant;

// The monitor's single-use invitation: one join from the session's contact within 120 s of its
// making. Retirement is permanent and ends the grant made from it.
class BabyMonitorInvitation {
public:
    static constexpr Micros joinWindow = std::chrono::seconds(120);

    // Draws a fresh token as the invitation (and session) id.
    BabyMonitorInvitation(QString ownIdentity, std::function<bool(const QString &peer)> contactAllowed,
                          std::function<bool()> permitted, std::function<Micros()> now);
    ~BabyMonitorInvitation();

    BabyMonitorInvitation(const BabyMonitorInvitation &) = delete;
    BabyMonitorInvitation &operator=(const BabyMonitorInvitation &) = delete;

    const BabyMonitorQr &qr() const;
    bool retired() const;
    // For good: no join consumes it and its grant is no longer current.
    void retire();
    const std::optional<QString> &consumedBy() const;

    // Whether a join may still consume it; retires it once permission is gone or, before any
    // grant, once 120 s have passed.
    bool available();
    // The one grant, for a join from an allowed contact carrying this invitation's id; none
    // otherwise. The grant stays usable after the invitation object is gone.
    std::shared_ptr<BabyMonitorGrant> consume(const QString &peer, const QString &session);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// What consuming an invitation yields: current while the contact stays permitted and, until it is
// activated, only within the invitation's 120 s.
class BabyMonitorGrant {
public:
    BabyMonitorGrant(std::shared_ptr<BabyMonitorInvitation::State> invitation, QString peer);

    const QString &peer() const { return peer_; }
    bool activated() const { return activated_; }

    bool current();
    // True once, when the grant is current; lifts the 120 s limit.
    bool activate();

private:
    std::shared_ptr<BabyMonitorInvitation::State> invitation_;
    QString peer_;
    bool activated_ = false;
};

} // namespace wendl
