#pragma once

// The small records the transport service's feature members take and give. Objects a feature
// builds itself stay opaque handles here until that feature is part of the build.

#include "transport/ble/ble_event.h"
#include "transport/ports/peer_connection_request.h"

#include "service/finding/finding_transport.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "safety/mutual_aid.h"
#include "monitor/baby_monitor_signal.h"
#include "identity/peer_profile.h"
#include "platform/service_browser.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
struct GroupMediaLink;
class GroupMediaTransfer;
} // namespace wendl

namespace wendloper {

using GroupMediaLink = wendl::GroupMediaLink;
using GroupMediaTransfer = wendl::GroupMediaTransfer;

class BitchatSosCopyLease;
class ContactMomentAuthor;
class ContactMomentEndpoint;
class ContactMomentPort;
class ProfilePhotoLink;
class SocialProfileLink;


// A caller's test that its operation is still wanted; false once it is not.
using StillWanted = std::function<bool()>;
// What an attach member gives back: undoes the attachment.
using AsyncDetach = std::function<QCoro::Task<>()>;
using Detach = std::function<void()>;

// The options of a mesh pairing request.
struct MeshPeerRequest {
    bool inPerson = false;
    bool requestedByUser = true;
    bool verificationOnly = false;
    bool wave = false;
    // The wave's gesture is still current; none when no gesture is involved.
    StillWanted waveGestureCurrent;
};

// A service found on the local network, as the browser reports it, and one browser event.
using LanFoundService = wendl::BrowsedService;
using LanBrowserEvent = wendl::ServiceBrowserEvent;

// What the relay self test reads of Bluetooth LE.
struct BluetoothSelfTestCheck {
    // None when the platform gave no answer.
    std::optional<BleAvailability> availability;
    bool supported = false;
};

// A Bitchat tunnel route to a contact: a liveness check that holds while the borrow is current,
// and the contact behind it.
struct BitchatTunnelContact {
    std::function<bool()> borrow;
    wendl::PeerProfile profile;
};

// The slot a Bitchat tunnel writer reserved for one frame: its per-route counter, the route bytes,
// the own Bitchat sender id and the time in milliseconds.
struct BitchatTunnelSlot {
    std::uint64_t counter = 0;
    QByteArray route;
    QByteArray senderId;
    std::int64_t timeMs = 0;
};

// Yields the sealed Bitchat frame for a reserved slot.
using BitchatTunnelSealer = std::function<QCoro::Task<QByteArray>(BitchatTunnelSlot slot)>;

// Writes one frame on a contact's current Bitchat route, checking the route and `live` before
// sealing and again before writing; StateError "Private tunnel route retired" once the route lapsed.
using BitchatTunnelWriter = std::function<QCoro::Task<>(wendl::TransmissionPriority priority,
                                                         std::function<bool()> live, BitchatTunnelSealer sealer)>;

// What the Bitchat runtime announces for the contact it lends its tunnel to.
struct BitchatTunnelAnnouncement {
    QString contactId;
    std::function<bool()> borrow;
    // 8 bytes.
    QByteArray recognitionTag;
};

// The options of a public area post.
struct AreaPublishOptions {
    std::optional<wendl::MutualAid> aid;
    bool alert = false;
};

// The options of a private group post; unset values are the defaults.
struct GroupPostOptions {
    std::optional<wendl::Timestamp> actionTime;
    std::optional<QString> actionToken;
    std::optional<QString> arrival;
    std::optional<QString> arrivalToken;
    std::optional<std::int64_t> expectedEpoch;
    std::optional<int> express;
    std::optional<QString> location;
    bool meetingPoint = false;
    bool safetyStatus = false;
    std::optional<QString> safetyToken;
    bool sos = false;
    std::optional<QString> sosToken;
    std::optional<QString> sosUpdate;
    std::optional<QString> sosUpdateToken;
};

// What one baby monitoring session gets of its contact: the signals of the contact and session,
// a send, the allowed check and the local route check. Built by the transport service, one per
// session.
struct BabyMonitorPort {
    using Listener = std::function<void(const wendl::BabyMonitorSignal &signal)>;
    QString contactId;
    QString sessionId;
    // Calls the listener with every later signal of the contact and session while `allowed`
    // holds, until `context` is destroyed or the connection is cut.
    std::function<QMetaObject::Connection(QObject *context, Listener listener)> listen;
    // ArgumentError "Monitor signal has another purpose" for a signal of another session,
    // StateError "Monitor contact unavailable" when `allowed` or the check is false; otherwise
    // the signal is sealed and handed to the router as a transient packet before `send` returns,
    // and the task is already complete then (with the error of sealing, if any).
    std::function<QCoro::Task<>(wendl::BabyMonitorSignal signal, StillWanted stillWanted)> send;
    // Latches false: the account, the contact's standing or identity, or the access counters
    // changed since the port was built.
    std::function<bool()> allowed;
    // While `allowed` holds and a connected LAN session with the contact exists.
    std::function<bool()> localRoute;
    // Calls `changed` at once whenever an input of `allowed` or `localRoute` may have changed
    // (login, consent, blocking, verification, contact access, the access counters, LAN
    // sessions), until `context` is destroyed or the connection is cut.
    std::function<QMetaObject::Connection(QObject *context, std::function<void()> changed)> changes;
};

} // namespace wendloper
