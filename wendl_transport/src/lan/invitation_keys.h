#pragma once

#include "core/json.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace wendl {

// The signing and recipient public keys an app invitation carries, each as the unpadded
// base64url text of exactly 32 bytes in its one canonical spelling.
class InvitationKeys {
public:
    // From {"signing": base64, "recipient": base64}. FormatError "Missing invitation public key"
    // for an entry that is not a text, "Invalid invitation public key" for one that is not a
    // 32-byte key.
    static InvitationKeys fromIdentity(const Json &publicKeys);
    // FormatError "Invalid invitation public key" unless both texts are canonical key texts.
    static InvitationKeys fromTexts(const QString &signing, const QString &recipient);
    // The keys of a profile whose identity map proves its id; nothing otherwise.
    static std::optional<InvitationKeys> tryPeer(const PeerProfile &profile);

    // {"signing": base64, "recipient": base64}, the form MeshIdentity::publicId takes.
    Json asIdentity() const;
    // Compares every byte, wherever the first difference lies.
    bool same(const InvitationKeys &other) const;
    bool matches(const PeerProfile &profile) const;

    const QString &signing() const { return signing_; }
    const QString &recipient() const { return recipient_; }

private:
    InvitationKeys(QString signing, QString recipient);

    QString signing_;
    QString recipient_;
    QByteArray signingBytes_;
    QByteArray recipientBytes_;
};

} // namespace wendl
