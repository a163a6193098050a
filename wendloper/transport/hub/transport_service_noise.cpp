// The service's side of the private mesh Noise sessions: what they read and ask of the service,
// and the work a lost session lets resume.

#include "transport/hub/transport_service_ports.h"

#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/contact_moment_port.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"

#include "core/errors.h"

namespace wendloper {

// Answers what the mesh Noise sessions ask about the rest of the service: lanes, local sessions,
// pairing, identity and send permission. When a session is lost, resumeAfterLoss captures the
// current moment binding and returns a function to be run after the close, which starts moments,
// messages and groups again as detached tasks. makeMeshNoiseSessions builds the port and then the
// sessions over it, and the accessors at the end need that to have happened.
class TransportService::Assembly::ServiceNoisePort final : public MeshNoiseSessionsPort {
public:
    // The pairing is made after the sessions: `pairing` is the service's handle, read when asked.
    // So are the routes, read the same way.
    ServiceNoisePort(TransportService &service, const LocalSessions &local,
                     const std::shared_ptr<PairingBroker> &pairing, const std::shared_ptr<EnvelopeRoutes> &routes,
                     FastLanes &lanes)
        : service_(service), local_(local), pairing_(pairing), routes_(routes), lanes_(lanes)
    {
    }

    bool fastLaneConnected(const QString &peerId) const override
    {
        const std::shared_ptr<AuthenticatedFastLane> lane = lanes_.lane(peerId);
        (void)lanes_.revision(); // observers re-evaluate when lanes open or close
        return lane && lane->connected();
    }
    std::optional<QString> endpointOf(const QString &peerId) const override
    {
        const TransportDependencies &dependencies = service_.stack_->dependencies();
        // Both the accessor function and the service it returns may be missing; either way the
        // peer simply has no endpoint.
        ConnectionService *connections = dependencies.connectionService ? dependencies.connectionService() : nullptr;
        return connections ? connections->getEndpointId(peerId) : std::nullopt;
    }
    bool localSessionOpen(const QString &endpointId) const override
    {
        return sessionOpen(local_.sessions().value(endpointId));
    }
    QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest request) override
    {
        return service_.requestMeshPeer(std::move(alias), std::move(request));
    }
    bool pairingUnderway(const QString &alias) const override
    {
        // Until the broker is made the handle is null, which reads as no pairing. After that, a
        // pairing session or an outgoing request for the alias is enough.
        return pairing_ && (pairing_->pairingSession(alias) || pairing_->outgoing(alias));
    }
    wendl::SessionDiscoveryProof discoveryProof() const override { return service_.stack_->currentDiscoveryProof(); }
    wendl::PeerProfile privateProfile() const override { return service_.social_->profile(); }
    void checkSendPermission(const QString &peerId, std::int64_t revision) const override
    {
        // Unlike the pairing handle, the routes are used without a null test, so this may be
        // called only once they are made.
        routes_->_checkSendPermission(peerId, revision);
    }
    // The returned function holds the service by plain pointer, so it must run while the service
    // still exists.
    std::function<void()> resumeAfterLoss(const QString &peerId) override
    {
        const std::shared_ptr<FeaturePorts> features = service_.features_;
        // The binding is read now and not when the function runs, so that resume can tell whether
        // it was replaced in between.
        return [service = &service_, stack = service_.stack_, features,
                binding = features->get<FeatureKind::contactMoments>(), peerId] {
            resume(*service, *stack, *features, binding, peerId);
        };
    }

private:
    // Moments (while the binding taken before the close is still the current one), messages and
    // groups, started apart.
    static void resume(TransportService &service, const TransportStack &stack, const FeaturePorts &features,
                       const std::shared_ptr<ContactMomentBinding> &binding, const QString &peerId)
    {
        // If binding A was captured and B is current by now, A's moments are not resumed here;
        // messages and groups still are.
        if (binding && binding == features.get<FeatureKind::contactMoments>() && !binding->closed()) {
            // The lambda captures nothing and takes its data as parameters, which are copied into
            // the coroutine frame. Captures would live in the lambda object, which is gone once
            // this block ends while the coroutine may still be suspended.
            const auto resumeMoments = [](const TransportService *self, std::shared_ptr<ContactMomentBinding> moments,
                                          QString peer) -> QCoro::Task<> {
                // The task is detached, so no caller sees its errors: a cancelled operation ends
                // quietly and other failures are logged here.
                try {
                    const std::shared_ptr<ContactMomentEndpoint> endpoint = moments->endpoint();
                    co_await moments->run([endpoint, peer]() { return endpoint->resume(peer); });
                } catch (const wendl::MomentOperationCancelled &) {
                } catch (...) {
                    self->log().warning(QStringLiteral("Moment resume after session loss of %1 failed: %2")
                                            .arg(peer, wendl::exceptionMessage(std::current_exception())));
                }
            };
            wendl::runDetached(resumeMoments(&service, binding, peerId), QStringLiteral("Moment resume after loss"));
        }
        const TransportDependencies &dependencies = stack.dependencies();
        if (MessageService *messages = dependencies.messages ? dependencies.messages() : nullptr) {
            wendl::runDetached(messages->resumeAfterSessionLoss(peerId), QStringLiteral("Message resume after loss"));
        }
        if (service.groupsAvailable()) {
            // The engine is passed as a shared pointer so that it lives until the awaited resume
            // has finished.
            const auto resumeGroups = [](TransportService *self, std::shared_ptr<TransportGroupEngine> engine,
                                         QString peer) -> QCoro::Task<> {
                try {
                    co_await engine->resumeAfterSessionLoss(peer);
                } catch (const std::exception &) {
                    self->log().warning(QStringLiteral("Group resume after session loss of %1 failed: %2")
                                            .arg(peer, wendl::exceptionMessage(std::current_exception())));
                }
            };
            wendl::runDetached(resumeGroups(&service, service.stack_->groupEngine().shared(), peerId),
                               QStringLiteral("Group resume after loss"));
        }
    }

    TransportService &service_;
    const LocalSessions &local_;
    // This and the next field refer to the service's own shared pointers. Copies taken at
    // construction would stay empty after the service fills its handles.
    const std::shared_ptr<PairingBroker> &pairing_;
    const std::shared_ptr<EnvelopeRoutes> &routes_;
    FastLanes &lanes_;
};

void TransportService::Assembly::makeMeshNoiseSessions(TransportService &service)
{
    // Local sessions and lanes are dereferenced here and must already exist, while pairing and
    // routes are passed as handles that may still be empty.
    service.noisePort_ = std::make_unique<ServiceNoisePort>(service, *service.localSessions_, service.pairing_,
                                                            service.routes_, *service.lanes_);
    // The sessions take a reference to the port, so it has to be stored before they are built.
    service.noise_ = std::make_shared<MeshNoiseSessions>(makeContext(service), *service.noisePort_);
}

bool TransportService::isSecureReady(const QString &peerId) const
{
    return noise_->isSecureReady(peerId);
}

int TransportService::meshHandshakeStarts() const
{
    return noise_->handshakeStarts();
}

int TransportService::meshNoiseSessions() const
{
    return noise_->count();
}

} // namespace wendloper
