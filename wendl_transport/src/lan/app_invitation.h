#pragma once

#include "features/sociable/wave_policy.h"
#include "identity/peer_profile.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace wendl {

class SecureSession;
class AppInvitationText;

// A claim that one session made on an app invitation.
class AppInvitationClaim {
public:
    virtual ~AppInvitationClaim() = default;
    virtual bool current() const = 0;
};

// The joining side's view of an invitation: where its socket is, and whether a peer is the one
// it names.
class AppInvitationQr {
public:
    virtual ~AppInvitationQr() = default;
    // Reads an invitation text; see AppInvitationText::parse.
    static std::shared_ptr<AppInvitationText> parse(const QString &text);
    // "ws://" origin "/wendl/v1/" token.
    virtual QUrl socket() const = 0;
    // Nothing when the QR names no peer.
    virtual std::optional<bool> matches(const PeerProfile &profile) const = 0;
};

// An app invitation handed to a nearby person; the LAN transport hosts one at a time.
class AppInvitation {
public:
    virtual ~AppInvitation() = default;
    // The 24-character token of its socket path.
    virtual QString token() const = 0;
    virtual bool live() const = 0;
    virtual bool claimed() const = 0;
    // Claims the invitation for `session` with the invitation's own token; nothing when taken.
    virtual std::shared_ptr<AppInvitationClaim> claim(const SecureSession &session, const QString &token) = 0;
    virtual void retire() = 0;
    // The QR for an origin "http://host:port".
    virtual std::shared_ptr<AppInvitationQr> qrAt(const QUrl &origin) const = 0;
};

// The one-use setup of a session while sociable mode is on.
class SociableSessionSetup {
public:
    virtual ~SociableSessionSetup() = default;
    virtual std::optional<WaveAgeBand> bandFor(const PeerProfile &peer) = 0;
    // Nothing counts as yes.
    virtual std::optional<bool> admitsPublicPeer(const PeerProfile &peer) = 0;
    virtual void bind(SecureSession &session) = 0;
    virtual void release() = 0;
};

} // namespace wendl
