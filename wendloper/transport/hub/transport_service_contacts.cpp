// The service's side of contact permission and consent: the forwards to the standing, what a
// completed pairing records of the peer's features and the sweep that closes lapsed conversations.

#include "transport/hub/transport_service_ports.h"

#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"

namespace wendloper {

// Answers what a peer is allowed by asking the contact standing, and acts on those answers in two
// places. After a pairing, the peer's group abilities are recorded and saved with the identity.
// The consent sweep closes Noise contacts and local sessions whose consent has lapsed. The
// standing is built early and reaches the pairing broker through the service's handle, which is
// filled in later.
class TransportService::Assembly::ServiceContactPort final : public ContactStandingPort {
public:
    explicit ServiceContactPort(const std::shared_ptr<PairingBroker> &pairing) : pairing_(pairing) {}

    // Gives 0 while there is no broker, so the standing can ask at any stage of the assembly.
    std::int64_t pairingRevision() const override { return pairing_ ? pairing_->pairingRevision() : 0; }

private:
    // Made after the standing; read only once both are.
    const std::shared_ptr<PairingBroker> &pairing_;
};

// Must run before the tunnel, fast lanes, file control and finding links are made, since each of
// those dereferences contacts_.
void TransportService::Assembly::makeContactStanding(TransportService &service)
{
    service.contactPort_ = std::make_unique<ServiceContactPort>(service.pairing_);
    service.contacts_ = std::make_shared<ContactStanding>(makeContext(service), *service.contactPort_);
}

bool TransportService::_blocked(const QString &peerId) const
{
    // Reads the blacklist through the stack's dependencies and not through the standing, so it
    // needs the stack to be made.
    return stack_->dependencies().blacklist->isBlacklisted(peerId);
}

bool TransportService::restrictedContacts() const
{
    return contacts_->restrictedContacts();
}

bool TransportService::isAuthorizedContact(const QString &peerId) const
{
    return contacts_->isAuthorizedContact(peerId);
}

bool TransportService::hasKnownIdentity(const QString &peerId) const
{
    return contacts_->hasKnownIdentity(peerId);
}

bool TransportService::hasVerifiedIdentity(const QString &peerId) const
{
    return contacts_->hasVerifiedIdentity(peerId);
}

bool TransportService::hasConversationConsent(const QString &peerId) const
{
    return contacts_->hasConversationConsent(peerId);
}

QList<wendl::PeerProfile> TransportService::knownContacts() const
{
    return contacts_->knownContacts();
}

QSet<QString> TransportService::knownContactIds() const
{
    return contacts_->knownContactIds();
}

QStringList TransportService::authorizedContactIds() const
{
    return contacts_->authorizedContactIds();
}

AccessRevision TransportService::findingAccessRevision(const QString &peerId) const
{
    return contacts_->findingAccessRevision(peerId);
}

// The session is a raw pointer and is read only before the co_await. QCoro tasks start at once and
// run to their first suspension, so the session need not live until the identity is saved.
QCoro::Task<> TransportService::_rememberFeatures(wendl::SecureSession *session)
{
    // Held only to keep the stack alive while the save is pending, even if the service lets go of
    // its own pointer.
    const std::shared_ptr<TransportStack> stack = stack_;
    const QString peer = session->peerProfile().id;
    // Recorded before the maps are read back, so that the saved state can include this peer.
    groups_->recordCapabilities(peer, session->peerSupportsGroups(), session->peerSupportsGroupMedia());
    const QMap<QString, bool> groups = groups_->bindableCapabilities().value();
    const QMap<QString, bool> media = groups_->bindableMediaCapabilities().value();

    // Starts from an empty object, so an empty map is saved as {} and not as null. False entries
    // are kept: {a: true, b: false} becomes {"a":true,"b":false}.
    const auto toJson = [](const QMap<QString, bool> &map) {
        wendl::Json out = wendl::Json::object();
        for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
            out[entry.key().toStdString()] = entry.value();
        }
        return out;
    };
    wendl::Json &metadata = stack_->identity()->metadata();
    // Both keys are replaced whole with the current maps; other metadata is left alone.
    metadata[TransportStack::kGroupCapabilitiesKey] = toJson(groups);
    metadata[TransportStack::kGroupMediaCapabilitiesKey] = toJson(media);
    co_await stack_->persistIdentity();
}

void TransportService::_expireConversationConsents()
{
    const QStringList noisePeers = noise_->contacts();
    for (const QString &peer : noisePeers) {
        if (!hasConversationConsent(peer)) {
            // Detached because the sweep is not a coroutine; the close may finish after this
            // function has returned.
            wendl::runDetached(noise_->_closeMeshPrivate(peer, QString::fromLatin1(kConsentExpired)),
                               QStringLiteral("Mesh private close"));
        }
    }
    // A copy of the map, so removing links and closing sessions below can't upset the iteration if
    // the original changes.
    const QMap<QString, SessionPtr> sessions = localSessions_->sessions();
    for (auto entry = sessions.cbegin(); entry != sessions.cend(); ++entry) {
        wendl::SecureSession *session = entry.value();
        // Only a live, accepted session that still has a mesh link and a named peer is judged.
        // Without a peer id there is nobody to look up consent for.
        if (!session || session->state() != wendl::SessionState::connected || session->declined() ||
            !stack_->mesh()->hasLink(entry.key()) || session->peerProfile().id.isEmpty()) {
            continue;
        }
        // A session admitted by this check stays open even without conversation consent.
        if (localSessions_->ingressAdmitted(session)) {
            continue;
        }
        if (!hasConversationConsent(session->peerProfile().id)) {
            stack_->mesh()->removeLink(entry.key());
            session->close(QString::fromLatin1(kConsentExpired));
        }
    }
}

void TransportService::recordLocalMessage(const QString &peerId, wendl::Timestamp time)
{
    contacts_->recordLocalMessage(peerId, time);
}

void TransportService::recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt)
{
    // value_or yields a plain Timestamp, which selects the other overload, so this does not call
    // itself. With no activity time, the area clock's present time is used.
    recordLocalMessage(peerId, activityAt.value_or(areaNow()));
}

bool TransportService::consentedWithRecognition(const QString &peerId) const
{
    return hasConversationConsent(peerId) && recognitionEnabled(peerId);
}

} // namespace wendloper
