#pragma once

#include "bitchat/bitchat_frame.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "mesh/mesh_public_tunnel.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendl {

// The validity of one verification and of the packet made from it: the caller's check, asked
// each time, until it fails once. A call from inside the check retires it.
class PublicTunnelPurpose {
public:
    explicit PublicTunnelPurpose(std::function<bool()> check) : check_(std::move(check)) {}
    bool current();
    void retire() { retired_ = true; }
    bool retired() const { return retired_; }

private:
    std::function<bool()> check_;
    bool retired_ = false;
    bool checking_ = false;
};

// A public mesh message of this system that arrived in a Bitchat public envelope, checked as the
// router checks its own public messages, with the hops and time it may still take.
class BitchatPublicTunnelPacket final : public MeshPublicTunnelPacket {
public:
    static constexpr std::int64_t maxSkewMs = 120'000;
    static constexpr std::int64_t maxFlagLifetimeMs = 21'600'000;

    using Clock = std::function<Timestamp()>;

    // The current packet of a received envelope frame, or none for anything that does not pass;
    // never raises for a malformed message. `arrivalWallMs` is the wall-clock time of arrival,
    // `arrival` the protocol time.
    static QCoro::Task<std::shared_ptr<BitchatPublicTunnelPacket>> verifyEnvelope(std::function<bool()> check,
                                                                               std::int64_t arrivalWallMs,
                                                                               BitchatFrame frame, Clock clock,
                                                                               Timestamp arrival);

    // The decoded mesh envelope, body as JSON text.
    const Json &envelope() const { return envelope_; }
    const QString &id() const { return id_; }
    // The canonical body (base64 text), ".", the signature.
    const QString &key() const { return key_; }
    int hopBudget() const { return hopBudget_; }
    bool sos() const { return sos_; }
    Timestamp deadline() const { return deadline_; }
    Timestamp observed() const { return observed_; }
    const std::shared_ptr<PublicTunnelPurpose> &purpose() const { return purpose_; }

    // False once the purpose retired, the clock went back past the last observation or the
    // deadline passed; a packet found stale stays stale.
    bool current() const override;
    // The envelope with "hopLimit", "hops" and "remainingMs" for the own mesh; none once stale.
    std::optional<QByteArray> admissionBytes() const override;
    Timestamp expiry() const override { return deadline_; }

private:
    BitchatPublicTunnelPacket() = default;

    Json envelope_;
    QString id_;
    QString key_;
    int hopBudget_ = 1;
    int hopLimit_ = 7;
    bool sos_ = false;
    std::shared_ptr<PublicTunnelPurpose> purpose_;
    Clock clock_;
    Timestamp deadline_;
    mutable Timestamp observed_;
};

} // namespace wendl
