// Private mesh Noise sessions: reachability, the wait for a session before a send, the one opening
// per contact, adoption of a paired session and closing.

#include "transport/hub/transport_service.h"

#include "transport/features/authenticated_fast_lane.h"
#include "transport/hub/transport_service_state.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"

namespace wendloper {

bool TransportService::isSecureReady(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    const std::shared_ptr<AuthenticatedFastLane> lane = s._authenticatedLanes.value(peerId);
    (void)s._fastLaneRevision.value(); // observers re-evaluate when lanes open or close
    if (lane && lane->connected() && hasConversationConsent(peerId)) {
        return true;
    }
    const std::optional<QString> endpoint = endpointOf(s, peerId);
    if (!endpoint || !hasConversationConsent(peerId)) {
        return false;
    }
    if (_sessionOpen(localSessions_->sessions().value(*endpoint))) {
        return true;
    }
    const std::optional<QString> alias = EndpointId::idOf(*endpoint, EndpointKind::mesh);
    return alias && s._mesh.isSet() && s._mesh->hasRoute(*alias);
}

QCoro::Task<> TransportService::_prepareMeshSend(QString peerId, bool receipt, bool besideLocal)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const auto since = s->_meshNoiseSince.constFind(peerId);
    if (since != s->_meshNoiseSince.cend() && s->_noisePolicy->expired(*since)) {
        co_await _closeMeshPrivate(peerId, QStringLiteral("Noise session expired"));
    }
    if (receipt || _sessionOpen(s->_meshNoise.value(peerId).session) || !isSecureReady(peerId)) {
        co_return;
    }
    if (s->_meshSendsInFlight >= kMaxMeshSendsWaiting) {
        wendl::raise<wendl::StateError>("Private send queue full");
    }
    ++s->_meshSendsInFlight;
    // Running out of time is not an error: the send goes on without a session.
    const wendl::Future<void> waiting = wendl::withTimeout(_ensureMeshNoise(peerId, false, besideLocal), kMeshNoiseWait, *s->platform.time);
    co_await waiting.settled();
    --s->_meshSendsInFlight;
}

QCoro::Task<> TransportService::_ensureMeshNoise(QString peerId, bool renew, bool besideLocal)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!renew && _sessionOpen(s->_meshNoise.value(peerId).session)) {
        co_return;
    }
    const auto pending = s->_meshNoiseOpening.constFind(peerId);
    if (pending != s->_meshNoiseOpening.cend()) {
        const wendl::Future<void> opening = *pending;
        co_await opening.settled();
        co_return;
    }
    // The record goes when this opening ends; an opening that ended at once is never recorded.
    const auto shared = std::make_shared<std::optional<wendl::Future<void>>>();
    const auto run = [](TransportService *self, std::shared_ptr<TransportServiceState> state, QString peer,
                        bool besideLocal,
                        std::shared_ptr<std::optional<wendl::Future<void>>> recorded) -> QCoro::Task<> {
        co_await self->_openMeshNoise(peer, besideLocal);
        if (*recorded) {
            state->_meshNoiseOpening.remove(peer);
        }
    };
    const wendl::Future<void> opening = wendl::share(run(this, s, peerId, besideLocal, shared));
    if (!opening.isReady()) {
        *shared = opening;
        s->_meshNoiseOpening.insert(peerId, opening);
    }
    co_await opening.settled();
}

QCoro::Task<> TransportService::_openMeshNoise(QString peerId, bool besideLocal)
{
    std::shared_ptr<TransportServiceState> s = state_;
    try {
        const std::optional<QString> endpoint = endpointOf(*s, peerId);
        if (!endpoint || !isSecureReady(peerId)) {
            co_return;
        }
        QString alias;
        if (const std::optional<QString> meshAlias = EndpointId::idOf(*endpoint, EndpointKind::mesh)) {
            alias = *meshAlias;
        } else if (besideLocal) {
            // The alias the contact last proved to this node, while the mesh still routes to it.
            const std::optional<wendl::PeerProfile> wire = s->_discoveryIdentity->currentPublicProfile(peerId);
            if (wire && s->_mesh.isSet() && s->_mesh->hasRoute(wire->id)) {
                alias = wire->id;
            }
        }
        if (alias.isEmpty()) {
            co_return;
        }
        const SessionPtr remembered = s->_meshNoise.value(peerId).session;
        MeshPeerRequest request;
        request.requestedByUser = false;
        const wendl::Micros started = s->platform.time->elapsed();
        co_await requestMeshPeer(alias, request);
        for (;;) {
            if (closed() || !hasConversationConsent(peerId) ||
                s->platform.time->elapsed() - started > kMeshNoiseWait) {
                co_return;
            }
            const SessionPtr current = s->_meshNoise.value(peerId).session;
            if (_sessionOpen(current) && current != remembered) {
                co_return;
            }
            if (!pairing_->pairingSession(alias) && !pairing_->outgoing(alias)) {
                co_return; // the pairing attempt is over
            }
            co_await s->platform.time->sleep(kMeshNoisePoll);
        }
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Private mesh session opening failed: ") +
                      wendl::describeException(std::current_exception()));
    }
}

QCoro::Task<> TransportService::_adoptMeshNoise(QString peerId, wendl::SecureSession *session, QString token,
                                                std::shared_ptr<wendl::SessionIncoming> input)
{
    std::shared_ptr<TransportServiceState> s = state_;
    // The old record leaves at once, so the new one is in place while the old session closes.
    QCoro::Task<> closing = _closeMeshPrivate(peerId, QStringLiteral("Fresh Noise session"));
    session->useDatagrams();
    s->_meshNoise.insert(peerId, MeshNoiseRecord{session, token, std::move(input)});
    s->_meshNoiseSince.insert(peerId, nowFromRouter());
    co_await std::move(closing);
}

QCoro::Task<> TransportService::_closeMeshPrivate(QString peerId, QString reason)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const auto found = s->_meshNoise.constFind(peerId);
    if (found == s->_meshNoise.cend()) {
        s->_meshNoiseSince.remove(peerId);
        co_return;
    }
    const MeshNoiseRecord record = *found;
    s->_meshNoise.remove(peerId);
    s->_meshNoiseSince.remove(peerId);
    if (record.session) {
        const wendl::Future<void> closing = record.session->close(reason);
        if (record.input) {
            record.input->end();
        }
        co_await closing.settled();
    } else if (record.input) {
        record.input->end();
    }
}

} // namespace wendloper
