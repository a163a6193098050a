#pragma once

#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendl {

class MeshIdentity;
class PrivateGroupEngine;

// What the engine admitted one media operation under. Made only by the engine's factories and
// handed out as shared constant values; `current` turns false for good once anything the
// admission rested on changes. Profiles are bare (id, name and keys) so that later profile edits
// never reach a running transfer.

// Receiving side: a parcel addressed to this device.
struct GroupMediaScope {
    const PrivateGroupEngine *engine;
    GroupMediaParcel parcel;
    std::shared_ptr<const MeshIdentity> identity;
    std::function<bool()> current;
    PeerProfile sender;
    PeerProfile local;
    GroupAttachment attachment;
    QString author;
    bool fromRecipient;

    // The payload; see GroupMediaParcel::open.
    QCoro::Task<QByteArray> open() const;
};

// Sending side, also used for this device's own stops.
struct GroupMediaSendScope {
    const PrivateGroupEngine *engine;
    GroupMediaHeader header;
    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile sender;
    PeerProfile target;
    GroupAttachment attachment;
    QString author;
    bool fromRecipient;
    std::function<bool()> current;

    bool isCurrent() const { return current && current(); }
    // The header's parcel of `plaintext`. StateError "Group media transmission retired" when the
    // scope is not current before or after sealing; then GroupMediaParcel::seal's errors.
    QCoro::Task<GroupMediaParcel> seal(QByteArray plaintext) const;
};

// Relaying side: another member's parcel this device passes on without opening it.
struct GroupMediaRelayScope {
    GroupMediaParcel parcel;
    PeerProfile sender;
    GroupAttachment attachment;
    std::function<bool()> current;

    bool isCurrent() const { return current && current(); }
    // The parcel's bytes once its signature checks. StateError "Group media relay retired" when
    // the scope is not current before or after; FormatError "Invalid group media signature".
    QCoro::Task<QByteArray> authenticatedBytes() const;
};

} // namespace wendl
