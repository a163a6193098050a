#pragma once

// The private state of the transport service: every field under its name, in declaration order.
// Feature objects that later parts attach are held as opaque handles until they exist.

#include "transport/ble/ble_mesh_router.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/nearby_radio_arbiter.h"
#include "transport/features/area_voice_endpoint.h"
#include "transport/features/baby_monitor_port.h"
#include "transport/features/feature_ports.h"
#include "transport/features/talkie_floor_port.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_dependencies.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "core/ordered_map.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"
#include "mesh/area/public_area.h"
#include "safety/area_flag.h"
#include "identity/discovery_identity.h"
#include "identity/identity_persistence.h"
#include "identity/mesh_identity.h"
#include "lan/lan_transport.h"
#include "platform/service_browser.h"
#include "platform/url_launcher.h"
#include "mesh/mesh_router.h"
#include "session/committed_channel.h"
#include "session/secure_session.h"
#include "session/session_incoming.h"

#include <tsl/ordered_set.h>

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendl {
class BabyMonitorSignal;
} // namespace wendl

namespace wendloper {

class TransportStack;
class UniversalBleBackend;

// Handles of feature objects; their features create and attach them.
class AuthenticatedFastLane;
class BitchatTunnelOwner;
class ContactMomentBinding;
class FindingPresenceLease;
class FindingReceiverBinding;
class SociableEndpoint;
class SociableRequestScope;
class SocialProfileEndpoint;
class ProfilePhotoLink;
class WavePhotoChannel;

struct TransportServiceState {
    explicit TransportServiceState(TransportDependencies dependencies, TransportPlatform platformRecord);

    std::optional<Logger> log;
    const TransportDependencies _dependencies;
    const TransportPlatform platform;
    bool _uiForeground = true;
    std::set<std::shared_ptr<FindingPresenceLease>> _findingPresenceLeases;
    // The receivers features attached: moments, social profile, area voice, group media, the
    // monitor and finding.
    std::shared_ptr<FeaturePorts> _features = FeaturePorts::create();
    std::shared_ptr<ContactMomentBinding> momentBinding() const { return _features->get<FeatureKind::contactMoments>(); }
    std::shared_ptr<SocialProfileEndpoint> socialProfileEndpoint() const
    {
        return _features->get<FeatureKind::socialProfile>();
    }
    std::shared_ptr<AreaVoiceEndpoint> areaVoiceEndpoint() const { return _features->get<FeatureKind::areaVoice>(); }
    std::shared_ptr<GroupMediaTransfer> groupMedia() const
    {
        const std::shared_ptr<GroupMediaReceiver> media = _features->get<FeatureKind::groupMedia>();
        return media ? media->transfer : nullptr;
    }
    bool _refreshingFindingPresence = false;
    bool _disposing = false;
    TalkieFloorStream _talkieFloorObservations;
    // Monitor signals of admitted contacts, for the ports to filter.
    BabyMonitorSignalStream _babyMonitorSignals;
    std::weak_ptr<BabyMonitorAttachment> _babyMonitorAttachment;
    bool _talkieFloorOpen = true;
    bool _findingClosed = false;
    QHash<const void *, std::weak_ptr<const wendl::MeshDirectIngress>> _findingIngress;
    QProperty<std::int64_t> _meshRevision{0};
    QProperty<QString> currentAlias;

    // The stack that holds the identities, the LAN transport and the router. StateError once it
    // is gone.
    std::weak_ptr<TransportStack> _stack;
    TransportStack &stack() const;
};

// The peer's endpoint id in the connection service; none without one or without the service.
std::optional<QString> endpointOf(const TransportServiceState &s, const QString &peerId);

} // namespace wendloper
