#pragma once

#include "lan/app_invitation.h"
#include "lan/app_invitation_text.h"
#include "lan/invitation_keys.h"

#include <QPointer>

#include <functional>

namespace wendl {

class MeshIdentity;
class AppInvitationRecord;

// The binding of an invitation to the one session that claimed it.
class AppInvitationSessionClaim final : public AppInvitationClaim {
public:
    AppInvitationSessionClaim(std::weak_ptr<AppInvitationRecord> invitation, const SecureSession &session,
                              QString peerId, InvitationKeys peerKeys);

    // False once the invitation has ended or holds another claim; retires the invitation when
    // the session closed or its peer changed id or keys.
    bool current() const override;

private:
    std::weak_ptr<AppInvitationRecord> invitation_;
    QPointer<SecureSession> session_;
    QString peerId_;
    InvitationKeys peerKeys_;
};

// The inviter's record of one invitation: its token, the rotating discovery keys it shows, a
// lifetime of two minutes on the elapsed-time source, and at most one claim. Everything is
// checked when asked; nothing runs on a timer.
class AppInvitationRecord final : public AppInvitation,
                                  public std::enable_shared_from_this<AppInvitationRecord> {
public:
    static constexpr qint64 lifetimeMicroseconds = 120'000'000;

    // Microseconds on a monotonic scale.
    using ElapsedSource = std::function<qint64()>;

    // FormatError "Missing account", "Rotating discovery keys required" and the key errors.
    static std::shared_ptr<AppInvitationRecord> create(QString account, const MeshIdentity &accountIdentity,
                                                       std::function<bool()> liveness,
                                                       const MeshIdentity &discoveryIdentity, ElapsedSource elapsed);

    QString token() const override { return token_; }
    QString socketPath() const { return QStringLiteral("/wendl/v1/") + token_; }
    const QString &account() const { return account_; }
    const InvitationKeys &keys() const { return keys_; }

    // Re-checks the lifetime and the liveness callback and retires on any failure; a callback's
    // error is passed on after retiring. Asked from inside the callback: false, nothing retired.
    bool live() const override;
    bool claimed() const override { return claim_ != nullptr; }
    bool available() const { return live() && !claim_; }
    std::shared_ptr<AppInvitationClaim> claim(const SecureSession &session, const QString &token) override;
    void retire() override;
    // FormatError "Local app invitation address required" / "Invalid invitation origin";
    // StateError "Invitation ended".
    std::shared_ptr<AppInvitationQr> qrAt(const QUrl &origin) const override;
    std::shared_ptr<AppInvitationText> textAt(const QUrl &origin) const;

private:
    friend class AppInvitationSessionClaim;

    AppInvitationRecord(QString account, InvitationKeys keys, InvitationKeys accountKeys,
                        std::function<bool()> liveness, ElapsedSource elapsed);
    bool clockCurrent() const;
    bool claimable(const SecureSession &session, const QString &token) const;

    QString account_;
    QString token_;
    InvitationKeys keys_;
    InvitationKeys accountKeys_;
    std::function<bool()> liveness_;
    ElapsedSource elapsed_;
    qint64 issuedAt_ = 0;
    mutable qint64 lastClock_ = 0;
    mutable bool retired_ = false;
    mutable bool checking_ = false;
    mutable std::shared_ptr<AppInvitationSessionClaim> claim_;
};

} // namespace wendl
