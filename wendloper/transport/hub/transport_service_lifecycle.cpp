// Registration, start, pause and shutdown of the transport service: the forwards to the stack,
// and what the stack reads and asks of the service.

#include "transport/hub/transport_service_ports.h"

#include "transport/features/area_voice_endpoint.h"
#include "transport/features/contact_moment_port.h"
#include "service/social/social_profile_endpoint.h"
#include "service/finding/finding_presence_lease.h"
#include "transport/finding/finding_receiver_binding.h"
#include "transport/area/area_board.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/features/baby_monitor_port.h"
#include "transport/monitor/baby_monitor_links.h"
#include "transport/features/feature_ports.h"
#include "transport/finding/finding_links.h"
#include "transport/moments/moment_links.h"
#include "transport/social/social_links.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"
#include "transport/sociable/wave_requests.h"
#include "transport/peers/peer_directory.h"
#include "transport/routes/envelope_routes.h"
#include "transport/stack/logged_steps.h"
#include "transport/stack/transport_stack.h"

#include "core/errors.h"
#include "fastlane/private_transfer_control.h"
#include "groups/group_media_transfer.h"
#include "identity/identity_persistence.h"

namespace wendloper {

// Joins the transport service and its stack in both directions. The service's lifecycle methods at
// the end forward to the stack, while this port lets the stack read state from the service and
// hand it events, passing each call on to the service or the member that deals with it.
// makeTransportStack has to run first, because it builds the port and then the stack around it;
// bindTransportStack later gives that stack its context and parts. The close methods of the port
// shut down one group of features each, and their tasks finish only when the awaited closing steps
// have ended.
class TransportService::Assembly::ServiceStackPort final : public TransportStackPort {
public:
    explicit ServiceStackPort(TransportService &service) : service_(service) {}

    // The service itself is the context object, so Qt drops connections made with this context
    // when the service is destroyed.
    QObject *context() override { return &service_; }
    bool hasUi() const override { return service_._hasUi(); }
    int meshHandshakeStarts() const override { return service_.meshHandshakeStarts(); }

    void setGroupCapabilities(const QMap<QString, bool> &groups, const QMap<QString, bool> &media) override
    {
        service_.groups_->setCapabilities(groups, media);
    }
    QCoro::Task<> announceProfile() override { return service_.peers_->_announceProfile(); }
    void setAreaFlags(const std::vector<wendl::AreaFlag> &flags) override
    {
        // The stack passes a std::vector while the board takes a QList, so the flags are copied
        // over in the same order.
        service_.area_->setFlags(QList<wendl::AreaFlag>(flags.begin(), flags.end()));
    }
    QCoro::Task<> receiveArea(wendl::AreaPost post, bool notify) override
    {
        // The board's task is returned as it is, with no coroutine in between, so a failure inside
        // it reaches whoever awaits the result. The other one-line task forwards work the same
        // way.
        return service_.area_->receive(std::move(post), notify);
    }
    bool areaVoiceAvailable() const override
    {
        return service_.area_->voiceAvailable();
    }
    void recordCustody(const QString &id, const std::optional<QString> &reference, int count) override
    {
        service_.area_->recordCustody(id, reference, count);
    }
    void observePublicTalkieFloor(const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal) override
    {
        service_.area_->observePublicFloor(profile, signal);
    }
    QCoro::Task<> receiveMeshData(wendl::MeshPeer peer, QByteArray payload) override
    {
        return service_.routes_->_onMeshData(std::move(peer), std::move(payload));
    }

    void expireConversationConsents() override { service_._expireConversationConsents(); }
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_.pairing_->_recognized(profile);
    }
    bool restrictedContacts() const override { return service_.restrictedContacts(); }
    bool inPersonAdditionActive() const override { return service_.inPersonAdditionActive(); }
    bool consentedWithRecognition(const QString &peerId) const override
    {
        return service_.consentedWithRecognition(peerId);
    }
    wendl::PeerProfile profile() const override { return service_.social_->profile(); }
    wendl::PeerProfile publicProfile() const override { return service_.social_->publicProfile(); }
    QCoro::Task<std::optional<bool>> verifyPrivatePeer(wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                                       bool automatic, bool allowInPerson) override
    {
        return service_.pairing_->_verifyPrivatePeer(std::move(publicPeer), std::move(privateProfile), automatic,
                                                     allowInPerson);
    }
    QCoro::Task<> connectAutomatically(QString contactId, QString firstAddress, QStringList furtherAddresses,
                                       QString aliasId) override
    {
        return service_.peers_->_connectAutomatically(std::move(contactId), std::move(firstAddress),
                                              std::move(furtherAddresses), std::move(aliasId));
    }
    void attach(wendl::SecureSession *session) override { service_.localSessions_->_attach(session); }
    void onLanDiscoveryEvent(const LanBrowserEvent &event) override { service_.onLanDiscoveryEvent(event); }
    void refreshLanPeers(bool retryConnections) override { service_.peers_->_refreshLanPeers(retryConnections); }
    QCoro::Task<> refreshPeers() override { return service_.peers_->_refreshPeers(); }
    void refreshFindingPresence() override { service_.finding_->refreshFindingPresence(); }
    QCoro::Task<> refreshMomentConnections() override
    {
        // Without the contact moments feature the task completes without touching moments_.
        if (service_.features_->get<FeatureKind::contactMoments>()) {
            co_await service_.moments_->refreshConnections();
        }
    }

    bool groupPermitted(const wendl::PrivateGroup &group) const override { return service_.groups_->groupPermitted(group); }
    QList<wendl::PeerProfile> groupContacts() const override { return service_.groups_->groupContacts(); }
    void observeGroupTalkieFloor(const QString &groupId, const wendl::PeerProfile &profile,
                                 const wendl::TalkieFloorSignal &signal) override
    {
        // A signal that arrives after the service has closed, or once the floors are no longer
        // open, is dropped silently. closed() is tested first, so the board is not consulted at
        // all for a closed service.
        if (service_.closed() || !service_.area_->floorsOpen()) {
            return;
        }
        // The prefix marks the floor as belonging to a group: a groupId of "42" is published as
        // "group:42". The speaker is identified by the id and name from the profile.
        service_.area_->floors().publish(
            wendl::TalkieFloorObservation{QStringLiteral("group:") + groupId, profile.id, profile.name, signal});
    }
    void flushGroupMedia() override
    {
        // The flush is detached because this method returns void: the caller neither waits for it
        // nor learns of a failure, which is why a log label goes along. With no group media
        // transfer, nothing happens.
        if (const std::shared_ptr<GroupMediaTransfer> media = service_.features_->groupMediaTransfer()) {
            detachLogged(service_.log(), QStringLiteral("Group media flush failed: "), media->flush());
        }
    }

    void publicLinksChanged() override { service_.social_->retirePublicLinks(); }
    QCoro::Task<> revokeFileAccess(QString peerId) override { return service_.files_->revokeFileAccess(std::move(peerId)); }

    QCoro::Task<> closeMoments() override
    {
        // The local pointer keeps the binding alive while the coroutine is suspended below. If
        // there is nothing to take, the task completes at once.
        if (const std::shared_ptr<ContactMomentBinding> moments =
                service_.features_->take<FeatureKind::contactMoments>()) {
            // The future is kept in a named local so that it still exists while the coroutine
            // waits on settled().
            const wendl::Future<void> closing = moments->close();
            co_await closing.settled();
        }
    }
    QCoro::Task<> closeSocialProfile() override
    {
        if (const std::shared_ptr<SocialProfileEndpoint> social =
                service_.features_->take<FeatureKind::socialProfile>()) {
            const wendl::Future<void> closing = social->close();
            co_await closing.settled();
        }
    }
    QCoro::Task<> closeMediaFeatures() override
    {
        // What is needed after the first suspension is copied into the coroutine frame here. The
        // last use of service_ is the finding_ close below, which comes before the first co_await;
        // a step added later in this method should likewise work on these locals.
        const std::shared_ptr<FeaturePorts> features = service_.features_;
        const std::shared_ptr<BabyMonitorSignalStream> monitorSignals = service_.monitor_->signalStream();
        const std::shared_ptr<AreaBoard> area = service_.area_;
        // A copy: the steps below outlast nothing of the service but what they hold.
        const Logger logger = service_.log();
        service_.finding_->close();
        if (const std::shared_ptr<FindingReceiverBinding> finding = features->take<FeatureKind::finding>()) {
            const wendl::Future<void> closing = finding->close();
            co_await closing.settled();
        }
        // The returned port is discarded, so there is nothing to wait for. It is taken before
        // notifyAccess(), so a listener that looks the feature up when notified sees the state
        // after the take.
        features->take<FeatureKind::babyMonitor>();
        monitorSignals->notifyAccess();
        // Taking the area voice endpoint disposes its effect.
        if (const std::shared_ptr<AreaVoiceEndpoint> endpoint = features->take<FeatureKind::areaVoice>();
            endpoint && endpoint->transfer) {
            // The transfer can be missing at three points: no endpoint, an endpoint whose transfer
            // member is empty, or a call that returns null. Each is tested before the next is
            // used, and in each case only the voice shutdown is skipped.
            if (const std::shared_ptr<AreaVoiceTransfer> transfer = endpoint->transfer()) {
                // The lambda captures the shared pointer by value, so the transfer stays alive for
                // as long as the closure does.
                QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Area voice shutdown failed: "),
                                                   [transfer] { return transfer->close(); });
                co_await step;
            }
        }
        // New voice posts and the floors are closed only after the attempt to shut down the area
        // voice transfer has ended.
        area->newVoicePosts().close();
        area->closeFloors();
        if (const std::shared_ptr<GroupMediaTransfer> media = features->groupMediaTransfer()) {
            QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Group media shutdown failed: "),
                                               [media] { return media->close(); });
            co_await step;
        }
        // Group media is taken last, after its transfer was looked up through the same feature
        // ports and its close was awaited. Taking it earlier would change what that lookup runs
        // against.
        features->take<FeatureKind::groupMedia>();
    }
    QCoro::Task<> closeLifecycle() override
    {
        // The qualified name calls the base class version directly. A plain onClose() would pick
        // the service's override, which calls shutdown() and so enters the stack again.
        co_await service_.AppLifecycle::onClose();
        // Only begins closing file control, after the base class has finished; the awaited close
        // is in closeTransferControl.
        service_.files_->beginClose();
    }
    QCoro::Task<> closeTransferControl() override
    {
        // The copied pointer keeps file control alive until its close has finished, even if the
        // service lets go of its own.
        const std::shared_ptr<FileControl> files = service_.files_;
        QCoro::Task<> closing = files->close();
        co_await std::move(closing);
    }

private:
    // Not owned. The service owns this port through stackPort_, so the reference stays valid for
    // the port's lifetime.
    TransportService &service_;
};

void TransportService::Assembly::makeTransportStack(TransportService &service, TransportDependencies dependencies,
                                                    TransportPlatform platform)
{
    // The port comes first because the stack's constructor dereferences stackPort_ on the next
    // statement.
    service.stackPort_ = std::make_unique<ServiceStackPort>(service);
    service.stack_ =
        std::make_shared<TransportStack>(*service.stackPort_, std::move(dependencies), std::move(platform));
}

void TransportService::Assembly::bindTransportStack(TransportService &service)
{
    TransportContext context = makeContext(service);
    // The stack's own references point into itself.
    context.owner = nullptr;
    // All ten parts are dereferenced here, so each must already have been created. They are
    // matched by position, so their order must follow the fields of TransportStackParts.
    service.stack_->bind(std::move(context),
                         TransportStackParts{*service.tunnel_, *service.noise_, *service.localSessions_,
                                             *service.pairing_, *service.contacts_, *service.waves_, *service.lanes_,
                                             *service.hosting_, *service.peers_, *service.routes_});
}

void TransportService::onInit()
{
    stack_->onInit();
}

QCoro::Task<> TransportService::start()
{
    return stack_->start();
}

bool TransportService::started() const
{
    return stack_->started();
}

// An explicit pause takes the stack's eligibility pause path and finishes when that does.
QCoro::Task<> TransportService::pause()
{
    co_await stack_->_pauseForEligibility();
}

QCoro::Task<> TransportService::startBluetooth()
{
    return stack_->startBluetooth();
}

bool TransportService::bluetoothStartPending() const
{
    return stack_->bluetoothStartPending();
}

QCoro::Task<> TransportService::shutdown()
{
    return stack_->shutdown();
}

QCoro::Task<> TransportService::maintainConnections()
{
    return stack_->maintainConnections();
}

// Closing the service means shutting down the stack and waiting for it. The base class's own
// onClose is not called here but in the port's closeLifecycle, which leaves its timing to the
// stack.
QCoro::Task<> TransportService::onClose()
{
    co_await shutdown();
}

QCoro::Task<> TransportService::startHosting()
{
    return stack_->startHosting();
}

QCoro::Task<> TransportService::stopHosting()
{
    return stack_->stopHosting();
}

QCoro::Task<> TransportService::settleIdentityStorage()
{
    return stack_->settleIdentityStorage();
}

} // namespace wendloper
