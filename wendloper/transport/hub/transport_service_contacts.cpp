// Contact permission and consent: who may be reached under the contact restriction, which known
// contacts have conversation consent, what a completed pairing leaves behind, the sweep that
// closes lapsed conversations, and the own private profile.

#include "transport/hub/transport_service.h"

#include "service/account/contact_access_service.h"
#include "transport/features/social_profile_endpoint.h"
#include "transport/hub/transport_service_state.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"

#include "core/errors.h"

namespace wendloper {

namespace {

QString genderName(const QString &code)
{
    if (code == QLatin1String("M")) {
        return QStringLiteral("male");
    }
    if (code == QLatin1String("F")) {
        return QStringLiteral("female");
    }
    if (code == QLatin1String("O")) {
        return QStringLiteral("other");
    }
    return QStringLiteral("unspecified");
}

} // namespace

bool TransportService::_blocked(const QString &peerId) const
{
    return state_->_dependencies.blacklist->isBlacklisted(peerId);
}

bool TransportService::restrictedContacts() const
{
    return state_->_dependencies.contactAccess->restricted();
}

bool TransportService::_contactPermitted(const QString &peerId) const
{
    return !restrictedContacts() || isAuthorizedContact(peerId);
}

bool TransportService::isAuthorizedContact(const QString &peerId) const
{
    return hasVerifiedIdentity(peerId) && state_->_discoveryIdentity->hasInPersonAuthorization(peerId) &&
           !_blocked(peerId);
}

bool TransportService::hasKnownIdentity(const QString &peerId) const
{
    return state_->knownIdentities.value().contains(peerId);
}

bool TransportService::hasVerifiedIdentity(const QString &peerId) const
{
    return state_->verifiedIdentities.value().contains(peerId);
}

bool TransportService::hasConversationConsent(const QString &peerId) const
{
    if (!state_->_dependencies.login->communicationAllowed() || !_contactPermitted(peerId) ||
        !hasKnownIdentity(peerId)) {
        return false;
    }
    if (hasVerifiedIdentity(peerId) && state_->_discoveryIdentity->allowsRecognition(peerId)) {
        return true;
    }
    const auto consent = state_->_conversationConsents.constFind(peerId);
    return consent != state_->_conversationConsents.cend() && *consent > areaNow();
}

QList<wendl::PeerProfile> TransportService::knownContacts() const
{
    const QMap<QString, QString> known = state_->knownIdentities.value();
    QList<wendl::PeerProfile> out;
    for (const wendl::PeerProfile &contact : state_->_discoveryIdentity->knownContacts()) {
        if (known.contains(contact.id) && !_blocked(contact.id)) {
            out.append(contact);
        }
    }
    return out;
}

QSet<QString> TransportService::knownContactIds() const
{
    const QStringList keys = state_->knownIdentities.value().keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

QStringList TransportService::authorizedContactIds() const
{
    QStringList out;
    for (const QString &peer : state_->verifiedIdentities.value().keys()) {
        if (isAuthorizedContact(peer)) {
            out.append(peer);
        }
    }
    return out;
}

AccessRevision TransportService::findingAccessRevision(const QString &peerId) const
{
    // Read through the signal, so that a binding that calls this follows pairing changes.
    const std::int64_t pairing = pairing_->pairingRevision();
    Q_UNUSED(pairing);
    AccessRevision revision;
    revision.account = state_->_dependencies.login->deviceId();
    revision.peerRevision = state_->_peerAccessRevisions.value(peerId, 0);
    revision.identityId = state_->_identity->id();
    revision.accessGeneration = state_->_accessGeneration;
    revision.verificationRevision = state_->_verificationRevisions.value(peerId, 0);
    return revision;
}

wendl::PeerProfile TransportService::_profile() const
{
    const TransportLogin &login = *state_->_dependencies.login;
    wendl::PeerProfile profile;
    profile.id = login.deviceId();
    profile.name = login.nickname();
    // The age comes only from the social-profile announcement.
    profile.age = 0;
    profile.hasAge = false;
    const std::shared_ptr<SocialProfileEndpoint> social = state_->_disposing ? nullptr : state_->socialProfileEndpoint();
    if (social) {
        profile.socialProfile = social->announcement();
        if (profile.socialProfile && profile.socialProfile->profile().age) {
            profile.age = *profile.socialProfile->profile().age;
            profile.hasAge = true;
        }
    }
    profile.gender = login.shareGender() ? genderName(login.gender()) : QStringLiteral("unspecified");
    profile.identity = state_->_identity->publicKeys();
    profile.visible = !restrictedContacts() && login.discoverable();
    profile.supportsSocialProfile = state_->socialProfileEndpoint() != nullptr && !state_->_disposing;
    return profile;
}

QCoro::Task<> TransportService::_rememberContact(QString peerId, QString fingerprint, std::int64_t revision)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const auto revoked = [this, s, &peerId, revision] {
        return closed() || s->_peerAccessRevisions.value(peerId, 0) != revision;
    };
    if (revoked()) {
        wendl::raise<wendl::StateError>(kPairingRevoked);
    }
    QMap<QString, QString> known = s->knownIdentities.value();
    if (const auto found = known.constFind(peerId); found != known.cend() && *found != fingerprint) {
        wendl::raise<wendl::StateError>(kPeerIdentityChanged);
    }
    known.insert(peerId, fingerprint);
    s->knownIdentities = known;

    const wendl::Timestamp now = areaNow();
    std::optional<wendl::Timestamp> deadline = s->_discoveryIdentity->recognitionDeadline(peerId);
    const bool fresh = !deadline || *deadline <= now;
    if (fresh) {
        deadline = now.plusMicros(kConsentLifetime.count());
    }
    s->_conversationConsents.insert(peerId, *deadline);
    if (fresh) {
        // The contact's outbound time is what start-up restores consent from: without it a restart
        // would forget the consent this pairing gave.
        const std::shared_ptr<wendl::DiscoveryIdentity> discovery = s->_discoveryIdentity.shared();
        wendl::Future<void> recorded = discovery->recordOutbound(peerId, now);
        co_await recorded;
        if (revoked()) {
            wendl::raise<wendl::StateError>(kPairingRevoked);
        }
    }

    const wendl::OrderedMap<QString, QString> pins = s->_discoveryIdentity->pins();
    const auto pinned = pins.find(peerId);
    if (pinned == pins.end() || pinned->second != fingerprint) {
        co_return;
    }
    QMap<QString, QString> verified = s->verifiedIdentities.value();
    verified.insert(peerId, fingerprint);
    s->verifiedIdentities = verified;

    if (!_blocked(peerId) && !revoked()) {
        TrustedPeersService &trusted = *s->_dependencies.trustedPeers;
        co_await trusted.add(peerId);
        if (revoked()) {
            // A reset during the write must not leave the peer trusted.
            co_await trusted.remove(peerId);
            wendl::raise<wendl::StateError>(kPairingRevoked);
        }
    }
    if (revoked()) {
        wendl::raise<wendl::StateError>(kPairingRevoked);
    }
}

QCoro::Task<> TransportService::_rememberFeatures(wendl::SecureSession *session)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const QString peer = session->peerProfile().id;
    QMap<QString, bool> groups = s->groupCapabilities.value();
    QMap<QString, bool> media = s->groupMediaCapabilities.value();
    groups.insert(peer, session->peerSupportsGroups());
    media.insert(peer, session->peerSupportsGroupMedia());
    s->groupCapabilities = groups;
    s->groupMediaCapabilities = media;

    const auto toJson = [](const QMap<QString, bool> &map) {
        wendl::Json out = wendl::Json::object();
        for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
            out[entry.key().toStdString()] = entry.value();
        }
        return out;
    };
    wendl::Json &metadata = s->_identity->metadata();
    metadata[kGroupCapabilitiesKey] = toJson(groups);
    metadata[kGroupMediaCapabilitiesKey] = toJson(media);
    if (s->_persistIdentity) {
        co_await s->_persistIdentity();
    }
}

void TransportService::_expireConversationConsents()
{
    TransportServiceState &s = *state_;
    const QStringList noisePeers = s._meshNoise.keys();
    for (const QString &peer : noisePeers) {
        if (!hasConversationConsent(peer)) {
            wendl::runDetached(_closeMeshPrivate(peer, QString::fromLatin1(kConsentExpired)),
                               QStringLiteral("Mesh private close"));
        }
    }
    const QMap<QString, SessionPtr> sessions = localSessions_->sessions();
    for (auto entry = sessions.cbegin(); entry != sessions.cend(); ++entry) {
        wendl::SecureSession *session = entry.value();
        if (!session || session->state() != wendl::SessionState::connected || session->declined() ||
            !s._mesh->hasLink(entry.key()) || session->peerProfile().id.isEmpty()) {
            continue;
        }
        if (localSessions_->ingressAdmitted(session)) {
            continue;
        }
        if (!hasConversationConsent(session->peerProfile().id)) {
            s._mesh->removeLink(entry.key());
            session->close(QString::fromLatin1(kConsentExpired));
        }
    }
}

void TransportService::recordLocalMessage(const QString &peerId, wendl::Timestamp time)
{
    if (!hasConversationConsent(peerId)) {
        return;
    }
    const wendl::Timestamp until = time.plusMicros(kConsentLifetime.count());
    const auto current = state_->_conversationConsents.constFind(peerId);
    if (current == state_->_conversationConsents.cend() || *current < until) {
        state_->_conversationConsents.insert(peerId, until);
    }
}

void TransportService::recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt)
{
    recordLocalMessage(peerId, activityAt.value_or(areaNow()));
}

} // namespace wendloper
