// The route predicates and raw senders of the send path, as they answer while no route exists.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

// A null session counts as not open, and the test for it comes first because the other two call
// through the pointer. A declined session is not open even while its state is connected.
bool TransportService::_sessionOpen(const wendl::SecureSession *session)
{
    return session && session->state() == wendl::SessionState::connected && !session->declined();
}

// A peer without an entry has revision 0, so the first stored change must differ from 0 to be
// noticed.
std::int64_t TransportService::_accessRevision(const QString &peerId) const
{
    return state_->_peerAccessRevisions.value(peerId, 0);
}

// The caller passes the revision it read earlier with _accessRevision. If 3 was read then and the
// peer is at 4 now, the send stops even though consent may hold again.
void TransportService::_checkSendPermission(const QString &peerId, std::int64_t revision) const
{
    if (closed() || !hasConversationConsent(peerId) || _blocked(peerId) || _accessRevision(peerId) != revision) {
        wendl::raise<wendl::StateError>("Conversation revoked during send");
    }
}

bool TransportService::usesSecureTransport(const QString &) const
{
    return false;
}

// The prefix alone decides; the id behind it is not examined. An empty optional is not secure.
bool TransportService::isSecureEndpoint(const std::optional<QString> &endpointId) const
{
    return endpointId &&
           (endpointId->startsWith(QLatin1String("lan:")) || endpointId->startsWith(QLatin1String("mesh:")) ||
            endpointId->startsWith(QLatin1String("radio:")));
}

bool TransportService::usesMeshDelivery(const QString &) const
{
    return false;
}

bool TransportService::hasDirectFastRoute(const QString &) const
{
    return false;
}

bool TransportService::hasFastRoute(const QString &) const
{
    return false;
}

void TransportService::markRouteUnavailable(const QString &)
{
}

// As usesSecureTransport answers false for every peer, the call ends in the error.
QCoro::Task<QString> TransportService::encodeEnvelope(QString peerId, QString envelope)
{
    if (!usesSecureTransport(peerId)) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android"); // no per-device key on the desktop
    }
    co_return envelope;
}

// The order of the checks decides which error a caller sees: eligibility first, then the kind of
// endpoint, then the recipient. No bytes leave on any path.
QCoro::Task<> TransportService::sendBytes(QString endpointId, QByteArray)
{
    if (!state_->_dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>("Eligibility required");
    }
    if (!isSecureEndpoint(endpointId)) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    }
    wendl::raise<wendl::StateError>("Unknown private recipient"); // no peer behind any endpoint yet
    // Not reached, yet this co_return makes the body a coroutine, so the errors above surface
    // through the task.
    co_return;
}

} // namespace wendloper
