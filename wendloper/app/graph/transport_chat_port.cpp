/*
 * Turns the transport's separate signals into one revision number for the chat page and answers
 * its questions from the live transport. Once the transport is gone, the answers are false and the
 * lists empty.
 */
#include "app/graph/transport_chat_port.h"

#include "transport/hub/transport_service.h"

namespace wendloper {

TransportChatPort::TransportChatPort(TransportService &transport) : transport_(&transport)
{
    const auto bump = [this] { this->bump(); };
    watches_.push_back(transport.bindableKnownIdentities().addNotifier(bump));
    watches_.push_back(transport.bindableVerifiedIdentities().addNotifier(bump));
    watches_.push_back(transport.bindableConnectionRequests().addNotifier(bump));
    watches_.push_back(transport.bindableVerificationRequests().addNotifier(bump));
    // The port is no QObject, so the transport serves as context and the destructor must
    // disconnect by hand; otherwise a later signal would call bump() on a dead port. The notifiers
    // in `watches_` unregister themselves when destroyed.
    changes_ = QObject::connect(&transport, &AppLifecycle::changed, &transport, bump);
}

TransportChatPort::~TransportChatPort()
{
    QObject::disconnect(changes_);
}

bool TransportChatPort::hasConversationConsent(const QString &peerId) const
{
    // Read for its side effect: a property binding that calls this method comes to depend on the
    // revision and is evaluated again after each bump.
    revision_.value();
    return transport_ && transport_->hasConversationConsent(peerId);
}

bool TransportChatPort::hasKnownIdentity(const QString &peerId) const
{
    return transport_ && transport_->hasKnownIdentity(peerId);
}

bool TransportChatPort::hasVerifiedIdentity(const QString &peerId) const
{
    return transport_ && transport_->hasVerifiedIdentity(peerId);
}

bool TransportChatPort::isSecureReady(const QString &peerId) const
{
    return transport_ && transport_->isSecureReady(peerId);
}

QBindable<QList<PeerConnectionRequest>> TransportChatPort::bindableConnectionRequests()
{
    return transport_ ? transport_->bindableConnectionRequests() : QBindable<QList<PeerConnectionRequest>>(&noRequests_);
}

QBindable<QStringList> TransportChatPort::bindableVerifyingPeers()
{
    return transport_ ? transport_->bindableVerificationRequests() : QBindable<QStringList>(&noVerifications_);
}

} // namespace wendloper
