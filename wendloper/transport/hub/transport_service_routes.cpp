// The service's side of the envelope routes: what the routes read and ask of the service, the
// forwards of what messaging and the screens ask, and the checks every send repeats.

#include "transport/hub/transport_service_ports.h"

#include "transport/features/authenticated_fast_lane.h"
#include "transport/area/area_board.h"
#include "transport/features/feature_ports.h"
#include "transport/finding/finding_links.h"
#include "transport/moments/moment_links.h"
#include "transport/monitor/baby_monitor_links.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"
#include "transport/sociable/wave_requests.h"

#include "service/messaging/messaging_peers.h"

#include "groups/group_media_transfer.h"

namespace wendloper {

// Connects the envelope routes to the rest of the service in both directions. Outgoing sends enter
// through the TransportService forwards and run in EnvelopeRoutes, which can ask this port about
// lanes, permissions, profiles and file transfers. Received social, moment, finding, group and
// pairing content goes back out through the port to the part that handles it. makeEnvelopeRoutes
// must run after the parts it dereferences, and finishes by binding the routes as the local
// sessions' receiver. Parts reached through service_ are looked up per call, so they only have to
// exist before the routes ask for them.
class TransportService::Assembly::ServiceRoutesPort final : public EnvelopeRoutesPort {
public:
    ServiceRoutesPort(TransportService &service, const FastLanes &lanes) : service_(service), lanes_(lanes)
    {
    }

    std::shared_ptr<AuthenticatedFastLane> connectedLane(const QString &peerId) const override
    {
        (void)lanes_.revision(); // observers re-evaluate when lanes open or close
        // Fetched once into a local, so the lane that is tested is also the lane that is returned,
        // and it stays alive in between.
        std::shared_ptr<AuthenticatedFastLane> lane = lanes_.lane(peerId);
        // A lane that exists but is not connected is reported as null, the same as no lane, so
        // callers have one test to make.
        return lane && lane->connected() ? lane : nullptr;
    }
    bool disposing() const override { return service_.stack_->disposing(); }
    wendl::PeerProfile privateProfile() const override { return service_.social_->profile(); }
    bool floorContactAllowed(const QString &peerId) const override { return service_._floorContactAllowed(peerId); }
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_.pairing_->_recognized(profile);
    }
    // Hands back the broker's own task. The peer, frame and lifetime are moved into the call, so
    // nothing here still refers to them when that task is awaited.
    QCoro::Task<> enqueuePairing(wendl::MeshPeer peer, wendl::Json frame,
                                 std::shared_ptr<wendl::MeshReceivedLifetime> lifetime) override
    {
        return service_.pairing_->_enqueuePairing(std::move(peer), std::move(frame), std::move(lifetime));
    }

    bool areaVoicePermitted() const override { return service_.area_->voicePermitted(); }
    QString areaAuthorId(const QString &alias) const override { return service_.areaAuthorId(alias); }

    std::shared_ptr<ProfilePhotoLink> publicProfilePhotoLink(const wendl::PeerProfile &stranger,
                                                             const wendl::MeshPeer *incoming) const override
    {
        return service_.social_->publicPhotoLink(stranger, incoming);
    }
    std::shared_ptr<SocialProfileLink> publicSocialProfileLink(const wendl::PeerProfile &stranger,
                                                               const wendl::MeshPeer *incoming) const override
    {
        return service_.social_->publicLink(stranger, incoming);
    }
    // The session travels as a QPointer, which turns null once the session is destroyed. Whoever
    // uses it later must test it again and not rely on it having been set here.
    std::shared_ptr<SocialProfileLink> privateSocialProfileLink(const QString &contactId,
                                                                QPointer<wendl::SecureSession> session) const override
    {
        return service_.social_->privateLink(contactId, std::move(session));
    }
    std::shared_ptr<ProfilePhotoLink>
    profilePhotoLink(const QString &peerId, QPointer<wendl::SecureSession> session,
                     std::shared_ptr<const wendl::MeshDirectIngress> incoming) const override
    {
        return service_.social_->photoLink(peerId, std::move(session), std::move(incoming));
    }
    // An empty control is passed on as it is; what it means for the link is left to the social
    // part.
    void receiveSocialProfile(std::shared_ptr<SocialProfileLink> link,
                              std::optional<wendl::ReceivedSocialProfileControl> control,
                              wendl::ProfileAudience audience) override
    {
        service_.social_->receive(std::move(link), std::move(control), audience);
    }

    std::shared_ptr<const ContactMomentScope> captureMomentIngress(const wendl::SecureSession *session) const override
    {
        return service_.moments_->captureIngress(session);
    }
    QCoro::Task<> receiveContactMoment(QString peerId, wendl::Json map, ApplicationIngress from) override
    {
        return service_.moments_->receive(std::move(peerId), std::move(map), std::move(from));
    }
    // The ingress is shared and const: the finding part can hold it for as long as its task runs,
    // but cannot change it.
    QCoro::Task<> receiveFinding(QString peerId, wendl::Json payload,
                                 std::shared_ptr<const wendl::MeshDirectIngress> ingress) override
    {
        return service_.finding_->receive(std::move(peerId), std::move(payload), std::move(ingress));
    }

    bool monitorContactAllowed(const QString &peerId) const override
    {
        return service_.monitor_->contactAllowed(peerId);
    }

    bool talkieFloorOpen() const override { return service_.area_->floorsOpen(); }
    // Publishes without asking talkieFloorOpen first, so the two calls are independent and any
    // check between them belongs to the caller.
    void observeTalkieFloor(wendl::TalkieFloorObservation observation) override
    {
        service_.area_->floors().publish(std::move(observation));
    }

    bool groupsAvailable() const override { return service_.groupsAvailable(); }
    bool announcedGroups(const QString &peerId) const override
    {
        return service_.groups_->announcedGroups(peerId);
    }
    bool announcedGroupMedia(const QString &peerId) const override
    {
        return service_.groups_->announcedGroupMedia(peerId);
    }
    QList<wendl::PeerProfile> groupContacts() const override { return service_.groups_->groupContacts(); }
    // The mesh link is found from the contact's profile alone and comes back by value, or empty.
    // The session link below also needs the endpoint and the session, and is shared.
    std::optional<GroupMediaLink> meshGroupMediaLink(const wendl::PeerProfile &contact) const override
    {
        return service_.groups_->meshLink(contact);
    }
    std::shared_ptr<GroupMediaLink> sessionGroupMediaLink(const QString &peerId, const QString &endpointId,
                                                          QPointer<wendl::SecureSession> session) const override
    {
        return service_.groups_->directLinkFor(peerId, endpointId, std::move(session));
    }
    // Goes to the stack's group engine and not to groups_, which answers the other group questions
    // here. Admission is passed as a function, not as a result, so the engine can ask at the
    // moment it matters.
    QCoro::Task<> receiveGroupFrame(wendl::PeerProfile contact, QByteArray frame,
                                    std::function<bool()> admission) override
    {
        return service_.stack_->groupEngine()->receive(std::move(contact), std::move(frame), std::move(admission));
    }

    // This and the calls below reach the file control through service_, so it may be made after
    // the routes.
    std::shared_ptr<wendl::PrivateTransferControl> transferControl() override
    {
        return service_.files_->transferControl();
    }
    bool filePeerPermitted(const QString &peerId) const override { return service_.files_->filePeerPermitted(peerId); }
    QCoro::Task<std::optional<wendl::FileChunkInventory>>
    requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) override
    {
        return service_.files_->requestFileInventory(std::move(peerId), std::move(uniqueId), fileSize,
                                                     std::move(fileHash));
    }
    QCoro::Task<bool> supportsLargeFileTransfers(QString peerId) override
    {
        return service_.files_->supportsLargeFileTransfers(std::move(peerId));
    }
    QCoro::Task<> notifyLargeFileReady(QString peerId, QString uniqueId) override
    {
        return service_.files_->notifyLargeFileReady(std::move(peerId), std::move(uniqueId));
    }
    QCoro::Task<> cancelFileTransfer(QString peerId, QString uniqueId) override
    {
        return service_.files_->cancelFileTransfer(std::move(peerId), std::move(uniqueId));
    }

private:
    TransportService &service_;
    const FastLanes &lanes_;
};

// Local sessions, noise, tunnel, pairing, contacts, lanes, waves and the stack must be made first.
// Files, groups, moments, social, area, finding and monitor are not touched here and may follow.
void TransportService::Assembly::makeEnvelopeRoutes(TransportService &service)
{
    service.routesPort_ = std::make_unique<ServiceRoutesPort>(service, *service.lanes_);
    // Takes the port by reference, so the port is made before the routes and must outlive them.
    // The features go in as a shared pointer, unlike the parts, which are passed as objects.
    service.routes_ = std::make_shared<EnvelopeRoutes>(
        makeContext(service), *service.routesPort_, *service.localSessions_, *service.noise_, *service.tunnel_,
        *service.pairing_, *service.contacts_, *service.lanes_, *service.waves_, service.features_);
    // Local sessions and routes need each other. The routes take the sessions when built, and this
    // closes the circle, so it can only come last.
    service.localSessions_->bindReceiver(*service.routes_);
}

// Valid only once makeEnvelopeRoutes has run; the reference does not keep the routes alive.
MessagingTransport &TransportService::messagingTransport()
{
    return *routes_;
}

// Every condition has to hold at the moment of asking, and nothing is remembered. A permitted
// contact with conversation consent is still refused if blocked, and so is everyone once the
// service is closed or login disallows communication.
bool TransportService::_floorContactAllowed(const QString &peerId) const
{
    // The closed test stands first, so a closed service answers without consulting the stack,
    // login or contacts.
    return !closed() && stack_->dependencies().login->communicationAllowed() && hasConversationConsent(peerId) &&
           contacts_->_contactPermitted(peerId) && !_blocked(peerId);
}

// The overloads differ only in what they carry, an application envelope or a group frame; both end
// in the routes, which choose the way. Peer and content are moved, so the caller's copies are not
// needed while the task runs.
QCoro::Task<> TransportService::sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options)
{
    return routes_->sendEnvelope(std::move(peerId), std::move(envelope), options);
}

QCoro::Task<> TransportService::sendEnvelope(QString peerId, GroupFrame frame, EnvelopeOptions options)
{
    return routes_->sendEnvelope(std::move(peerId), std::move(frame), options);
}

// Addressed by endpoint and not by peer, unlike the envelope sends above, so a peer id must not be
// passed here.
QCoro::Task<> TransportService::sendBytes(QString endpointId, QByteArray bytes)
{
    return routes_->sendBytes(std::move(endpointId), std::move(bytes));
}

QCoro::Task<QString> TransportService::encodeEnvelope(QString peerId, QString envelope)
{
    return routes_->encodeEnvelope(std::move(peerId), std::move(envelope));
}

bool TransportService::canQueueSealed(const QString &peerId) const
{
    return routes_->canQueueSealed(peerId);
}

bool TransportService::usesSecureTransport(const QString &peerId) const
{
    return routes_->usesSecureTransport(peerId);
}

// Takes an optional so a caller can pass on an endpoint it may not have; the routes decide the
// answer for an empty one.
bool TransportService::isSecureEndpoint(const std::optional<QString> &endpointId) const
{
    return routes_->isSecureEndpoint(endpointId);
}

bool TransportService::usesMeshDelivery(const QString &peerId) const
{
    return routes_->usesMeshDelivery(peerId);
}

// Asked separately from hasFastRoute below. Keep the two apart, since a caller that needs a direct
// route cannot rely on the wider question.
bool TransportService::hasDirectFastRoute(const QString &peerId) const
{
    return routes_->hasDirectFastRoute(peerId);
}

bool TransportService::hasFastRoute(const QString &peerId) const
{
    return routes_->hasFastRoute(peerId);
}

// Runs at once and returns no task, so the routes have been told by the time the caller continues.
void TransportService::markRouteUnavailable(const QString &peerId)
{
    routes_->markRouteUnavailable(peerId);
}

} // namespace wendloper
