#pragma once

#include "codec/binary_codec.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace wendl {

class MeshIdentity;

// Private application data on the mesh. The sender signs an inner map {"from": own private
// profile, "to": recipient id, "discovery": sender alias, "data": payload}, seals the signed map
// for the recipient's private identity and frames it as type 9. The receiver accepts it only
// from a stored contact with exactly the announced keys, addressed to itself, under the
// expected alias, with a valid signature.
//
// The tunnel form carries the same packet through the Bitchat private tunnel as raw bytes
// (ephemeral key || nonce || ciphertext || tag), bound to a route binding text both ends build.
//
// Failures raise: "Missing private identity", "Invalid sealed private frame", "Invalid sealed
// private signature", "Unconsented or unauthenticated private sender", "Invalid private
// discovery alias", "Invalid private tunnel ciphertext" (format errors) and those of
// SealedPayload.
class PrivateSealedPacket {
public:
    static constexpr BinaryFrameType frameType = BinaryFrameType::privateSealed;
    static constexpr qsizetype minTunnelBytes = 60;
    static constexpr qsizetype maxTunnelBytes = 16444;

    using ContactLookup = std::function<std::optional<PeerProfile>(const QString &id)>;

    struct Opened {
        QByteArray payload;
        // The stored contact, not the profile the packet announced.
        PeerProfile sender;
    };

    static QCoro::Task<QByteArray> seal(const MeshIdentity &own, QByteArray payload,
                                        PeerProfile recipient, PeerProfile ownProfile,
                                        QString ownDiscoveryId);
    static QCoro::Task<Opened> open(ContactLookup contacts, const MeshIdentity &own,
                                    QByteArray frame, QString ownPrivateId, QString expectedAlias);

    static QCoro::Task<QByteArray> sealForTunnel(QString routeBinding, const MeshIdentity &own,
                                                 QByteArray payload, PeerProfile recipient,
                                                 PeerProfile ownProfile, QString ownAlias);
    static QCoro::Task<QByteArray> openForTunnel(QString routeBinding, const MeshIdentity &own,
                                                 PeerProfile expected, QByteArray tunnel,
                                                 QString ownPrivateId);

    // Synchronous forms of the above.
    static QByteArray sealNow(const MeshIdentity &own, QByteArrayView payload,
                              const PeerProfile &recipient, const PeerProfile &ownProfile,
                              const QString &ownDiscoveryId);
    static Opened openNow(const ContactLookup &contacts, const MeshIdentity &own,
                          QByteArrayView frame, const QString &ownPrivateId,
                          const QString &expectedAlias);
    static QByteArray sealForTunnelNow(const QString &routeBinding, const MeshIdentity &own,
                                       QByteArrayView payload, const PeerProfile &recipient,
                                       const PeerProfile &ownProfile, const QString &ownAlias);
    static QByteArray openForTunnelNow(const QString &routeBinding, const MeshIdentity &own,
                                       const PeerProfile &expected, QByteArrayView tunnel,
                                       const QString &ownPrivateId);

    PrivateSealedPacket() = delete;
};

} // namespace wendl
