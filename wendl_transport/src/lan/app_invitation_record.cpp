/*
 * Keeps the inviter's side of one invitation, from creation through a single claim to retirement.
 * Nothing pushes expiry: live() re-checks the clock and the liveness callback when asked, and the
 * QR, availability and claim paths all go through it. A claim succeeds only for a session that
 * fits the account, keys and token fixed at creation. The record owns its claim while the claim
 * holds the record weakly, so the two form no ownership cycle. Retirement is final and drops the
 * claim.
 */
#include "lan/app_invitation_record.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "identity/mesh_identity.h"
#include "session/secure_session.h"

namespace wendl {

namespace {

// 18 bytes are 144 bits, which base64url writes as 144 / 6 = 24 characters with no padding needed.
constexpr qsizetype tokenBytes = 18;

// Only the length check returns early; texts of equal length are compared as raw UTF-16 bytes, two
// per code unit, in constant time.
bool sameToken(const QString &presented, const QString &token)
{
    if (presented.size() != token.size()) {
        return false;
    }
    const QByteArrayView a(reinterpret_cast<const char *>(presented.utf16()), presented.size() * 2);
    const QByteArrayView b(reinterpret_cast<const char *>(token.utf16()), token.size() * 2);
    return crypto::constantTimeEquals(a, b);
}

} // namespace

AppInvitationSessionClaim::AppInvitationSessionClaim(std::weak_ptr<AppInvitationRecord> invitation,
                                                     const SecureSession &session, QString peerId,
                                                     InvitationKeys peerKeys)
    : invitation_(std::move(invitation)), session_(const_cast<SecureSession *>(&session)),
      peerId_(std::move(peerId)), peerKeys_(std::move(peerKeys))
{
}

bool AppInvitationSessionClaim::current() const
{
    // The locked pointer keeps the record alive through this call, even if the liveness callback
    // drops the last outside reference. The pointer comparison comes after live(), because live()
    // may itself retire the record and clear its claim.
    const std::shared_ptr<AppInvitationRecord> invitation = invitation_.lock();
    if (!invitation || !invitation->live() || invitation->claim_.get() != this) {
        return false;
    }
    // The QPointer turns null when the session is destroyed, so a vanished session also fails here
    // and retires the invitation.
    if (session_ && session_->state() != SessionState::closed && !session_->peerProfile().id.isEmpty()
        && session_->peerProfile().id == peerId_ && peerKeys_.matches(session_->peerProfile())) {
        return true;
    }
    // Retiring drops the invitation's hold on this claim; keep it until the call returns.
    const std::shared_ptr<AppInvitationSessionClaim> self = invitation->claim_;
    invitation->retire();
    return false;
}

AppInvitationRecord::AppInvitationRecord(QString account, InvitationKeys keys, InvitationKeys accountKeys,
                                         std::function<bool()> liveness, ElapsedSource elapsed)
    : account_(std::move(account)), token_(base64UrlEncode(crypto::randomBytes(tokenBytes), true)),
      keys_(std::move(keys)), accountKeys_(std::move(accountKeys)), liveness_(std::move(liveness)),
      elapsed_(std::move(elapsed))
{
    // The clock is read through the member because the constructor parameter has already been
    // moved from.
    issuedAt_ = elapsed_();
    lastClock_ = issuedAt_;
}

std::shared_ptr<AppInvitationRecord> AppInvitationRecord::create(QString account,
                                                                 const MeshIdentity &accountIdentity,
                                                                 std::function<bool()> liveness,
                                                                 const MeshIdentity &discoveryIdentity,
                                                                 ElapsedSource elapsed)
{
    if (account.isEmpty()) {
        raise<FormatError>("Missing account");
    }
    InvitationKeys keys = InvitationKeys::fromIdentity(discoveryIdentity.publicKeys());
    InvitationKeys accountKeys = InvitationKeys::fromIdentity(accountIdentity.publicKeys());
    // Sharing even one of the two keys with the account is refused, so the keys shown in the QR
    // are never the account's own.
    if (keys.signing() == accountKeys.signing() || keys.recipient() == accountKeys.recipient()) {
        raise<FormatError>("Rotating discovery keys required");
    }
    // The constructor is private, which rules out make_shared. The record must be owned by a
    // shared_ptr, since claim() relies on weak_from_this().
    return std::shared_ptr<AppInvitationRecord>(new AppInvitationRecord(
        std::move(account), std::move(keys), std::move(accountKeys), std::move(liveness), std::move(elapsed)));
}

// The end is exclusive: issued at 5,000,000, the record is current at 124,999,999 and over at
// 125,000,000. A reading lower than the previous one fails too, and live() then retires the record
// for good.
bool AppInvitationRecord::clockCurrent() const
{
    const qint64 now = elapsed_();
    const bool current = now >= lastClock_ && now - issuedAt_ < lifetimeMicroseconds;
    lastClock_ = now;
    return current;
}

bool AppInvitationRecord::live() const
{
    if (retired_ || checking_) {
        return false;
    }
    // The flag stops recursion when the liveness callback asks live() again. Both exits below must
    // clear it, or later calls would keep answering false.
    checking_ = true;
    auto *self = const_cast<AppInvitationRecord *>(this);
    try {
        // The clock is read again after the callback, so an invitation that runs out while the
        // callback is working is not reported as live.
        if (!clockCurrent() || !liveness_() || !clockCurrent()) {
            self->retire();
        }
    } catch (...) {
        self->retire();
        checking_ = false;
        throw;
    }
    checking_ = false;
    return !retired_;
}

void AppInvitationRecord::retire()
{
    retired_ = true;
    claim_.reset();
}

std::shared_ptr<AppInvitationQr> AppInvitationRecord::qrAt(const QUrl &origin) const
{
    return textAt(origin);
}

std::shared_ptr<AppInvitationText> AppInvitationRecord::textAt(const QUrl &origin) const
{
    AppInvitationText::Origin local = AppInvitationText::localOrigin(origin);
    // localOrigin returns just host and port, so a path, query or fragment would be dropped
    // silently if it were not refused here.
    if ((origin.path() != QLatin1String("/") && !origin.path().isEmpty()) || origin.hasQuery()
        || origin.hasFragment()) {
        raise<FormatError>("Invalid invitation origin");
    }
    if (!live() || claim_) {
        raise<StateError>("Invitation ended");
    }
    return std::make_shared<AppInvitationText>(std::move(local.host), local.port, token_, keys_);
}

// Tests run from the record's own state to the session's role, account, keys and pairing stage,
// with the token last. The session must be the responding side, still pairing, with no wave
// exchanged and a peer id already known. Reading the session's keys can throw FormatError, which
// claim() turns into a refusal.
bool AppInvitationRecord::claimable(const SecureSession &session, const QString &token) const
{
    if (!available()) {
        return false;
    }
    if (session.initiator() || session.verificationOnly()) {
        return false;
    }
    if (!session.codeApprovalRequired() || !session.usesNoise()) {
        return false;
    }
    if (session.ownPrivateProfile().id != account_) {
        return false;
    }
    if (!session.ownPrivateIdentity() || !session.ownPublicIdentity()) {
        return false;
    }
    if (!InvitationKeys::fromIdentity(session.ownPrivateIdentity()->publicKeys()).same(accountKeys_)
        || !InvitationKeys::fromIdentity(session.ownPublicIdentity()->publicKeys()).same(keys_)
        || !keys_.matches(session.ownPublicProfile())) {
        return false;
    }
    if (session.state() != SessionState::pairing || session.localWaveBand() || session.peerWaveReceived()
        || session.peerWaveBand() || session.peerProfile().id.isEmpty()) {
        return false;
    }
    return sameToken(token, token_);
}

std::shared_ptr<AppInvitationClaim> AppInvitationRecord::claim(const SecureSession &session, const QString &token)
{
    // Only FormatError counts as a refusal. Any other error, such as one thrown by the liveness
    // callback, reaches the caller, and live() has retired the record by then.
    try {
        if (!claimable(session, token)) {
            return nullptr;
        }
    } catch (const FormatError &) {
        return nullptr;
    }
    std::optional<InvitationKeys> peerKeys = InvitationKeys::tryPeer(session.peerProfile());
    if (!peerKeys) {
        return nullptr;
    }
    // The peer's id and keys are copied as they are now, so that current() can later notice a
    // change in the session's profile. Setting claim_ makes available() false, which turns down
    // every later claim and QR request.
    claim_ = std::make_shared<AppInvitationSessionClaim>(weak_from_this(), session, session.peerProfile().id,
                                                         std::move(*peerKeys));
    return claim_;
}

} // namespace wendl
