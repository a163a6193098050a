/*
 * Decides who may be reached and whose conversation is consented, from identity maps, consent
 * deadlines and revision counters kept per peer. A completed pairing enters through
 * _rememberContact, which fills the known map, then consent, then the verified map and the trusted
 * peers, testing for revocation around its waits. The predicates build on one another: consent
 * asks for permission, and permission asks for authorization while contacts are restricted.
 * Revisions only grow, so work that captured one can tell later that it is stale.
 */
#include "transport/contacts/contact_standing.h"

#include "service/account/contact_access_service.h"
#include "transport/ports/transport_conventions.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"

namespace wendloper {

namespace {

// Edits a copy and assigns it back, since assigning is what notifies the property's observers. An
// absent key leaves the signal unwritten.
template<typename Map>
void removeKey(QProperty<Map> &signal, const QString &key)
{
    Map map = signal.value();
    if (map.remove(key) > 0) {
        signal = map;
    }
}

// No value removes the key, while a stored false is a real entry: for recognition, false switches
// the peer off and no value returns it to the default of on.
template<typename Value>
void setEntry(QProperty<QMap<QString, Value>> &signal, const QString &key, std::optional<Value> value)
{
    if (!value) {
        removeKey(signal, key);
        return;
    }
    QMap<QString, Value> map = signal.value();
    map.insert(key, *value);
    signal = map;
}

// An absent peer counts as 0, so its first bump stores 1.
void bump(QHash<QString, std::int64_t> &revisions, const QString &peerId)
{
    revisions[peerId] = revisions.value(peerId, 0) + 1;
}

} // namespace

// The port is kept by reference and must outlive this object.
ContactStanding::ContactStanding(TransportContext context, ContactStandingPort &port)
    : context_(std::move(context)), port_(port)
{
}

bool ContactStanding::restrictedContacts() const
{
    return context_.dependencies.contactAccess->restricted();
}

// With the restriction off everyone passes, blocked peers included, so a caller that cares about
// blocking tests it separately.
bool ContactStanding::_contactPermitted(const QString &peerId) const
{
    return !restrictedContacts() || isAuthorizedContact(peerId);
}

bool ContactStanding::isAuthorizedContact(const QString &peerId) const
{
    return hasVerifiedIdentity(peerId) && context_.discoveryIdentity->hasInPersonAuthorization(peerId) &&
           !context_.blocked(peerId);
}

bool ContactStanding::hasKnownIdentity(const QString &peerId) const
{
    return knownIdentities_.value().contains(peerId);
}

bool ContactStanding::hasVerifiedIdentity(const QString &peerId) const
{
    return verifiedIdentities_.value().contains(peerId);
}

bool ContactStanding::hasConversationConsent(const QString &peerId) const
{
    if (!context_.dependencies.login->communicationAllowed() || !_contactPermitted(peerId) ||
        !hasKnownIdentity(peerId)) {
        return false;
    }
    // A verified contact with recognition allowed needs no deadline; anyone else needs one
    // strictly later than now, so a consent ending exactly now has expired.
    if (hasVerifiedIdentity(peerId) && context_.discoveryIdentity->allowsRecognition(peerId)) {
        return true;
    }
    const auto consent = _conversationConsents.constFind(peerId);
    return consent != _conversationConsents.cend() && *consent > context_.now();
}

QList<wendl::PeerProfile> ContactStanding::knownContacts() const
{
    const QMap<QString, QString> known = knownIdentities_.value();
    QList<wendl::PeerProfile> out;
    for (const wendl::PeerProfile &contact : context_.discoveryIdentity->knownContacts()) {
        if (known.contains(contact.id) && !context_.blocked(contact.id)) {
            out.append(contact);
        }
    }
    return out;
}

QSet<QString> ContactStanding::knownContactIds() const
{
    const QStringList keys = knownIdentities_.value().keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

// Answers the same whether or not the restriction is on.
QStringList ContactStanding::authorizedContactIds() const
{
    QStringList out;
    for (const QString &peer : verifiedIdentities_.value().keys()) {
        if (isAuthorizedContact(peer)) {
            out.append(peer);
        }
    }
    return out;
}

AccessRevision ContactStanding::findingAccessRevision(const QString &peerId) const
{
    // Read for its effect on a binding, not for its value: the counters below are plain members
    // that a binding cannot observe.
    const std::int64_t pairing = port_.pairingRevision();
    Q_UNUSED(pairing);
    AccessRevision revision;
    revision.account = context_.dependencies.login->deviceId();
    revision.peerRevision = accessRevision(peerId);
    revision.identityId = context_.identity->id();
    revision.accessGeneration = _accessGeneration;
    revision.verificationRevision = verificationRevision(peerId);
    return revision;
}

QCoro::Task<> ContactStanding::_rememberContact(QString peerId, QString fingerprint, std::int64_t revision)
{
    // Both are held across the waits below, so that neither this object nor the context's owner
    // goes away while the coroutine is suspended.
    const std::shared_ptr<ContactStanding> self = shared_from_this();
    const std::shared_ptr<const void> owner = context_.owner;
    // The caller passes the revision it captured earlier. If that was 3 and bumpAccessRevision has
    // since made it 4, the pairing counts as revoked.
    const auto revoked = [this, &peerId, revision] {
        return context_.closed() || accessRevision(peerId) != revision;
    };
    if (revoked()) {
        wendl::raise<wendl::StateError>(kPairingRevoked);
    }
    QMap<QString, QString> known = knownIdentities_.value();
    // A known peer may pair again only with the same fingerprint; a different one fails before any
    // table changes.
    if (const auto found = known.constFind(peerId); found != known.cend() && *found != fingerprint) {
        wendl::raise<wendl::StateError>(kPeerIdentityChanged);
    }
    known.insert(peerId, fingerprint);
    knownIdentities_ = known;

    const wendl::Timestamp now = context_.now();
    std::optional<wendl::Timestamp> deadline = context_.discoveryIdentity->recognitionDeadline(peerId);
    // A deadline still ahead is taken over as it is. A missing or past one is replaced: at 100,000
    // s the new consent runs to 186,400 s, and only then is an outbound time recorded.
    const bool fresh = !deadline || *deadline <= now;
    if (fresh) {
        deadline = now.plusMicros(kConsentLifetime.count());
    }
    _conversationConsents.insert(peerId, *deadline);
    standingChanged();
    if (fresh) {
        // The contact's outbound time is what start-up restores consent from: without it a restart
        // would forget the consent this pairing gave.
        const std::shared_ptr<wendl::DiscoveryIdentity> discovery = context_.discoveryIdentity.shared();
        wendl::Future<void> recorded = discovery->recordOutbound(peerId, now);
        co_await recorded;
        if (revoked()) {
            wendl::raise<wendl::StateError>(kPairingRevoked);
        }
    }

    const wendl::OrderedMap<QString, QString> pins = context_.discoveryIdentity->pins();
    const auto pinned = pins.find(peerId);
    // Without a pin matching this fingerprint the contact ends as known with consent, but neither
    // verified nor trusted, and the call still succeeds.
    if (pinned == pins.end() || pinned->second != fingerprint) {
        co_return;
    }
    QMap<QString, QString> verified = verifiedIdentities_.value();
    verified.insert(peerId, fingerprint);
    verifiedIdentities_ = verified;

    if (!context_.blocked(peerId) && !revoked()) {
        TrustedPeersService &trusted = *context_.dependencies.trustedPeers;
        co_await trusted.add(peerId);
        if (revoked()) {
            // A reset during the write must not leave the peer trusted.
            co_await trusted.remove(peerId);
            wendl::raise<wendl::StateError>(kPairingRevoked);
        }
    }
    // Also catches a revocation that made the block above be skipped, for instance one raised by
    // an observer of the verified map.
    if (revoked()) {
        wendl::raise<wendl::StateError>(kPairingRevoked);
    }
}

void ContactStanding::recordLocalMessage(const QString &peerId, wendl::Timestamp time)
{
    // Extends consent but never revives it: once expired, a message changes nothing.
    if (!hasConversationConsent(peerId)) {
        return;
    }
    const wendl::Timestamp until = time.plusMicros(kConsentLifetime.count());
    const auto current = _conversationConsents.constFind(peerId);
    // With consent until 150,000 s, a message at 100,000 s moves it to 186,400 s, while one at
    // 50,000 s would give 136,400 s and is ignored.
    if (current == _conversationConsents.cend() || *current < until) {
        _conversationConsents.insert(peerId, until);
    }
}

// Replaces both maps whole instead of merging. An observer of the known map already finds the
// verified one in place.
void ContactStanding::restoreIdentities(const QMap<QString, QString> &known, const QMap<QString, QString> &verified)
{
    verifiedIdentities_ = verified;
    knownIdentities_ = known;
}

void ContactStanding::forgetVerifiedIdentity(const QString &peerId)
{
    removeKey(verifiedIdentities_, peerId);
}

// Leaves the revisions alone, so a _rememberContact under way is stopped by bumpAccessRevision,
// not by this.
void ContactStanding::forgetIdentities(const QString &peerId)
{
    removeKey(verifiedIdentities_, peerId);
    removeKey(knownIdentities_, peerId);
    _conversationConsents.remove(peerId);
    standingChanged();
}

// Returns the stored deadline even when it has passed; hasConversationConsent is what compares it
// with the clock.
std::optional<wendl::Timestamp> ContactStanding::consentUntil(const QString &peerId) const
{
    const auto found = _conversationConsents.constFind(peerId);
    if (found == _conversationConsents.cend()) {
        return std::nullopt;
    }
    return *found;
}

// Overwrites without comparing, so unlike recordLocalMessage it can also shorten a consent.
void ContactStanding::setConsentUntil(const QString &peerId, wendl::Timestamp until)
{
    _conversationConsents.insert(peerId, until);
    standingChanged();
}

// Ends only the timed consent; a verified contact with recognition allowed still passes
// hasConversationConsent.
void ContactStanding::endConversationConsent(const QString &peerId)
{
    _conversationConsents.remove(peerId);
    standingChanged();
}

// Makes a _rememberContact running for this peer fail at its next test, and any AccessRevision
// captured before unequal to a new one.
void ContactStanding::bumpAccessRevision(const QString &peerId)
{
    bump(_peerAccessRevisions, peerId);
    standingChanged();
}

void ContactStanding::bumpVerificationRevision(const QString &peerId)
{
    bump(_verificationRevisions, peerId);
    standingChanged();
}

// Outdates the captured AccessRevision of every peer at once, but does not interrupt
// _rememberContact, which compares only the peer's own revision.
void ContactStanding::bumpAccessGeneration()
{
    ++_accessGeneration;
    standingChanged();
}

void ContactStanding::setRecognitionEntry(const QString &peerId, std::optional<bool> enabled)
{
    setEntry(recognition_, peerId, enabled);
}

} // namespace wendloper
