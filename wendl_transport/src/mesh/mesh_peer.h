#pragma once

#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_link.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace wendl {

class MeshDirectIngress;
class MeshReceivedRecipient;
struct AreaVoiceIngress;

// What the router knows of a peer, and what it hands up with every delivery.
struct MeshPeer {
    static constexpr qsizetype maxAddresses = 8;

    PeerProfile profile;
    // Announced local addresses; empty for a data delivery.
    QStringList addresses;
    // Origin time of the presence or packet it was learned from: its deadline minus its lifetime.
    Timestamp seen;
    // The link a direct-only packet arrived on, with its ingress token.
    std::optional<QString> directLinkId;
    std::shared_ptr<const MeshDirectIngress> directIngress;
    std::shared_ptr<const AreaVoiceIngress> areaVoiceIngress;
    // Ties a delivery to the identity it was addressed to.
    std::shared_ptr<MeshReceivedRecipient> receivedRecipient;

    // The public id of the profile's identity keys; FormatError "Invalid peer profile identity"
    // for a profile without them.
    QString id() const;
};

} // namespace wendl
