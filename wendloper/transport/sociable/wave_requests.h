#pragma once

// Waves: the attached sociable endpoint, the tests that say whether a wave may be sent or go on,
// the scopes of outgoing and session waves, their photo channels, retiring waves that are no longer
// current, and the one-use sociable setup of each LAN session.

#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/async.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_peer.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendl {
class SecureSession;
class SociableSessionSetup;
} // namespace wendl

namespace wendloper {

class ProfilePhotoNetwork;
class SociableEndpoint;
class SociableRequestScope;
class WavePhotoChannel;

// What the waves read of the rest of the service: the pairing tables and the identity.
class WaveRequestsPort {
public:
    virtual ~WaveRequestsPort() = default;

    // A failure of a neutral session retires its wave instead of removing the whole request.
    virtual bool keepNeutralRequest(const wendl::SecureSession *session) const = 0;
    virtual std::optional<wendl::MeshPeer> requestablePeer(const QString &peerId) const = 0;
    virtual std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const = 0;
    virtual QString publicDiscoveryId() const = 0;
    virtual bool restrictedContacts() const = 0;
    // The service is closing its features.
    virtual bool disposing() const = 0;
    virtual bool declined(const QString &peerId) const = 0;
    // An explicit gesture towards the peer lifts its decline.
    virtual void forgetDecline(const QString &peerId) = 0;
    // The photo network of the attached social profile endpoint; none without one.
    virtual const ProfilePhotoNetwork *socialPhotoNetwork() const = 0;
    // Reads the pairing and mesh revisions, so that a binding follows every change.
    virtual void readRevisions() const = 0;
    // A pairing session, invite or outgoing request towards the alias is under way.
    virtual bool pairingUnderWay(const QString &alias) const = 0;
    virtual int pendingPairingCount() const = 0;
    virtual QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest request) = 0;
    // Removes the connection requests shown for the session.
    virtual void removeRequestsOf(const wendl::SecureSession *session) = 0;
    virtual bool claimNoise(const QString &peerId) = 0;
    virtual void signalPairingSlot() = 0;
};

class WaveRequests : public std::enable_shared_from_this<WaveRequests> {
public:
    WaveRequests(TransportContext context, WaveRequestsPort &port);

    // StateError "Sociable endpoint unavailable".
    AsyncDetach attachSociable(std::shared_ptr<SociableEndpoint> endpoint);
    void refreshSociableRequests();
    bool _waveProfileAllowed(const std::optional<wendl::PeerProfile> &profile, bool ignoreSuppression = false) const;
    bool _wavePeerAllowed(const QString &alias, bool ignoreSuppression = false) const;
    static bool _waveGestureCurrent(const std::function<bool()> &gestureCurrent);
    bool canRequestWave(const QString &peerId) const;
    QCoro::Task<bool> requestWave(QString peerId, std::function<bool()> gestureCurrent);
    // The outgoing wave of a mesh pairing request to `alias`, waiting for its session; false when
    // no scope could be captured or the gesture is no longer current.
    bool _captureOutgoingWave(const QString &alias, const QString &personId, bool requestedByUser,
                              std::function<bool()> gestureCurrent);
    bool wavePending(const QString &peerId) const;
    // Ends the wave request the pairing session carries; never fails.
    QCoro::Task<> _retireWaveRequest(wendl::SecureSession *session);
    // Announces the photo the waving side offers. A refused photo while the wave is ready only
    // closes the session's photo channel; any other failure retires the wave (then false).
    QCoro::Task<bool> _announceWavePhoto(wendl::SecureSession *session);
    // Keeps a wave closing until it settles; a failure is logged.
    void _trackWaveClosure(wendl::Future<void> closing);
    // The setup of one LAN session while a sociable endpoint is attached, else none. StateError
    // "Pairing capacity reached" at the pending-pairing bound or once closing.
    std::shared_ptr<wendl::SociableSessionSetup> _createSociableSession(std::optional<QString> expectedDeviceId = {});

    // The scopes and photo channels of the sessions that carry a wave.
    const std::shared_ptr<SociableEndpoint> &endpoint() const { return _sociableEndpoint; }
    // The outgoing wave captured for the alias, taken out of the waiting table.
    std::shared_ptr<SociableRequestScope> takePeerScope(const QString &alias);
    // Ties a scope, and the photo channel when there is one, to the session that carries it.
    void bindSession(wendl::SecureSession *session, std::shared_ptr<SociableRequestScope> scope,
                     std::shared_ptr<WavePhotoChannel> channel = nullptr);
    bool carriesWave(const wendl::SecureSession *session) const;
    std::shared_ptr<SociableRequestScope> sessionScope(wendl::SecureSession *session) const;
    std::shared_ptr<WavePhotoChannel> photoChannel(wendl::SecureSession *session) const;
    // Forgets the session's scope, retired.
    void retireSessionScope(wendl::SecureSession *session);
    // Forgets the session's scope (retired) and photo channel (its closing tracked).
    void releaseSession(wendl::SecureSession *session);
    // The setups that hold a pairing slot.
    int slotCount() const { return int(_sociableSlots.size()); }
    // Shutdown: retires every session's wave and detaches the endpoint; then waits for the
    // closings and forgets the sessions.
    QCoro::Task<> retireAll();
    QCoro::Task<> settleClosings();

private:
    // The detach callback of an attached endpoint; nothing happens once another one is attached.
    static QCoro::Task<> detachSociable(std::weak_ptr<WaveRequests> weak, std::shared_ptr<SociableEndpoint> endpoint);
    // The endpoint, identity and device a scope was captured under are still the current ones.
    bool captureUnchanged(const void *endpoint, const QString &identity, const QString &deviceId) const;

    TransportContext context_;
    WaveRequestsPort &port_;

    std::shared_ptr<SociableEndpoint> _sociableEndpoint;
    QHash<QString, std::shared_ptr<SociableRequestScope>> _sociableScopesByPeer;
    QHash<wendl::SecureSession *, std::shared_ptr<SociableRequestScope>> _sociableScopesBySession;
    QHash<const void *, std::pair<QString, QString>> _waveTargets;
    QHash<wendl::SecureSession *, std::shared_ptr<WavePhotoChannel>> _wavePhotoChannels;
    std::vector<wendl::Future<void>> _waveClosings;
    QSet<const void *> _sociableSlots;
};

} // namespace wendloper
