/*
 * Follows each secure session from attachment to close and decides what it may do meanwhile.
 * _attach() puts a session in the tables and routes its state changes and packets through two
 * serial chains: pairing leads to a question or an automatic answer, connected to binding, contact
 * storage and a mesh link, closed to cleanup. Packets pass a committed channel and are checked
 * against the current state on arrival. Revisions and generations copied at attachment show
 * whether access was changed since, and coroutines check again after waiting because a session can
 * end or be cancelled at each suspension.
 */
#include "transport/local/local_sessions.h"

#include "service/core/logging_service.h"
#include "service/messaging/messaging_peers.h"
#include "transport/local/pairing_answers.h"
#include "service/social/sociable_endpoint.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/sociable/wave_requests.h"
#include "transport/wire/group_frame.h"
#include "transport/wire/endpoint_id.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "session/committed_channel.h"

namespace wendloper {

// What `_attach` keeps for one session while it lives; its callbacks share it.
struct LocalAttach : std::enable_shared_from_this<LocalAttach> {
    // Can be null while the record lives on, so handlers test it before use; table lookups go
    // through `key`, which is compared but not dereferenced.
    SessionPtr session;
    // The table key: stays the same after the session is gone.
    wendl::SecureSession *key = nullptr;
    QString endpointId;
    std::optional<QString> expectedDeviceId;
    bool requested = false;
    // Set only if an in-person addition was running at attachment; additionStillAllowed() compares
    // it with the current generation.
    std::optional<std::int64_t> additionGeneration;
    // Copies of the port's counters at attachment. A later difference for the peer means that its
    // access or verification changed while this session was being set up.
    QHash<QString, std::int64_t> accessRevisions;
    QHash<QString, std::int64_t> verificationRevisions;
    // Empty until prepareMeshIngress() first admits the session; afterwards the shared result of
    // the one addLink call.
    std::optional<wendl::Future<void>> meshLink;
    std::shared_ptr<wendl::CommittedChannel> channel;
    std::shared_ptr<DirectBindingJob> job;
    // State changes and packets are each handled one at a time, in order.
    wendl::SerialChain states;
    wendl::SerialChain packets;
};

namespace {

const QString kDuplicateSession = QStringLiteral("Duplicate session");
const QString kAdditionEnded = QStringLiteral("In-person addition ended");

// An endpoint id that does not parse, or is of another kind, counts as unspecified.
wendl::MeshLinkMedium mediumOf(const QString &endpointId)
{
    const std::optional<EndpointId> endpoint = EndpointId::parse(endpointId);
    if (endpoint && endpoint->kind() == EndpointKind::lan) {
        return wendl::MeshLinkMedium::localNetwork;
    }
    if (endpoint && endpoint->kind() == EndpointKind::radio) {
        return wendl::MeshLinkMedium::accelerator;
    }
    return wendl::MeshLinkMedium::unspecified;
}

// Starts the close without waiting for it, so the channel's failure handler ends at once.
QCoro::Task<> closeOnFailure(SessionPtr session)
{
    if (session) {
        const wendl::Future<void> closing = session->close(QStringLiteral("Direct delivery failed"));
        Q_UNUSED(closing);
    }
    co_return;
}

// A record that has gone raises an error instead of returning quietly, since a normal return would
// count as a delivered packet.
QCoro::Task<> deliverDirect(LocalSessions *sessions, std::weak_ptr<LocalAttach> weak, QByteArray bytes)
{
    const std::shared_ptr<LocalAttach> record = weak.lock();
    if (!record) {
        wendl::raise<wendl::StateError>("Session closed");
    }
    QCoro::Task<> receiving = sessions->_receiveDirectPacket(record, std::move(bytes));
    co_await receiving;
}

// Takes the logger and channel by value and uses nothing of LocalSessions itself. An error ends
// here as a warning and does not travel up the packet chain.
QCoro::Task<> receivePacket(Logger logger, std::shared_ptr<wendl::CommittedChannel> channel, QByteArray bytes)
{
    try {
        QCoro::Task<> receiving = channel->receive(std::move(bytes));
        co_await receiving;
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Direct packet not committed: ") +
                       wendl::describeException(std::current_exception()));
    }
}

bool bothAutomatic(const wendl::SecureSession &session)
{
    return session.automatic() && session.peerAutomatic();
}

} // namespace

LocalSessions::LocalSessions(TransportContext context, LocalSessionsPort &port, WaveRequests &waves)
    : context_(std::move(context)), port_(port), waves_(waves)
{
}

LocalSessions::~LocalSessions() = default;

// Needs only the stored key, so it also works after the session object was destroyed. Running it
// twice does no harm to the tables here.
void LocalSessions::forgetSession(const LocalAttach &record)
{
    _sessionIngressGuards.remove(record.key);
    _inPersonSessions.remove(record.key);
    port_.forgetCancelledVerification(record.key);
}

std::shared_ptr<wendl::CommittedChannel> LocalSessions::committedChannel(const QString &endpointId) const
{
    return _committedChannels.value(endpointId);
}

// Runs the guard anew at each question, so an admission that lapsed since the link was prepared is
// refused. A session without a guard is not admitted.
bool LocalSessions::ingressAdmitted(wendl::SecureSession *session) const
{
    const auto guard = _sessionIngressGuards.constFind(session);
    return guard != _sessionIngressGuards.cend() && *guard && (*guard)();
}

void LocalSessions::closeChannels()
{
    // The table is emptied before the first close, so whatever a close sets off finds no
    // half-closed channels in it and cannot disturb the loop.
    const QList<std::shared_ptr<wendl::CommittedChannel>> channels = _committedChannels.values();
    _committedChannels.clear();
    for (const std::shared_ptr<wendl::CommittedChannel> &channel : channels) {
        channel->close();
    }
}

void LocalSessions::_attach(wendl::SecureSession *session, std::optional<QString> endpointId,
                            std::optional<QString> expectedDeviceId)
{
    if (!session) {
        return;
    }
    if (!context_.dependencies.login->communicationAllowed()) {
        const wendl::Future<void> closing = session->close(QStringLiteral("Eligibility required"));
        Q_UNUSED(closing);
        return;
    }
    QString id;
    if (endpointId) {
        id = *endpointId;
    } else {
        // Sessions without an endpoint id get a numbered LAN id; the counter keeps two such
        // sessions from sharing a table entry.
        id = EndpointId::lan(QString::number(_attachCount)).text();
        ++_attachCount;
    }

    auto record = std::make_shared<LocalAttach>();
    record->session = session;
    record->key = session;
    record->endpointId = id;
    record->expectedDeviceId = expectedDeviceId;
    record->requested = session->requestedByUser();
    if (expectedDeviceId) {
        // The call stands left of `||` so that it runs even when the session is already marked as
        // requested.
        record->requested = port_.takeRequestAllowance(*expectedDeviceId) || record->requested;
    }
    if (port_.inPersonAdditionActive()) {
        record->additionGeneration = port_.inPersonGeneration();
    }
    record->accessRevisions = port_.accessRevisions();
    record->verificationRevisions = port_.verificationRevisions();

    // An earlier session under the same id is replaced here. When that one closes,
    // _onLocalClosed() sees that the entry is no longer its own and leaves it alone.
    _sessions.insert(id, session);
    port_.bumpPairingRevision();

    const SessionPtr guarded(session);
    // The record owns the channel, so a strong reference in the channel's callback would form a
    // cycle and keep both alive for good.
    const std::weak_ptr<LocalAttach> weak = record;
    record->channel = std::make_shared<wendl::CommittedChannel>(
        [guarded](std::exception_ptr) { return closeOnFailure(guarded); },
        [this, weak](QByteArray bytes) { return deliverDirect(this, weak, std::move(bytes)); },
        session->writer(), *context_.platform.time);
    _committedChannels.insert(id, record->channel);

    record->job = std::make_shared<DirectBindingJob>();
    _directBindings.insert(session, record->job);

    // The connections hold the record strongly and so keep it alive while they exist. `receiver_`
    // is their context object: once it is destroyed, Qt drops them and the captured `this` is not
    // used again.
    QObject::connect(session, &wendl::SecureSession::states, &receiver_, [this, record](wendl::SessionState state) {
        record->states.run<void>([this, record, state] { return _followLocalSession(record, state); });
    });
    // The state stream ends with the session; no table may keep its address for a later one.
    QObject::connect(session, &QObject::destroyed, &receiver_, [this, record] {
        _finishDirectBinding(record->key, record->job);
        forgetSession(*record);
    });
    QObject::connect(session, &wendl::SecureSession::packets, &receiver_, [this, record](const QByteArray &bytes) {
        const std::shared_ptr<wendl::CommittedChannel> channel = record->channel;
        record->packets.run<void>(
            [logger = context_.log(), channel, bytes] { return receivePacket(logger, channel, bytes); });
    });
}

// May run several times for one session, as the error and close paths both call it: the job is
// completed once, and the table entry goes only if it still holds this very job. `session` serves
// as a key and may already be destroyed.
void LocalSessions::_finishDirectBinding(wendl::SecureSession *session, std::shared_ptr<DirectBindingJob> job)
{
    if (!job) {
        return;
    }
    if (const auto found = _directBindings.constFind(session); found != _directBindings.cend() && *found == job) {
        _directBindings.erase(found);
    }
    if (!job->done.isCompleted()) {
        job->done.complete();
    }
    port_.bumpPairingRevision();
}

QCoro::Task<> LocalSessions::_waitForDirectBinding(wendl::SecureSession *session)
{
    if (!session) {
        co_return;
    }
    // Returns at once for a session that has neither connected nor been verified; otherwise the
    // wait ends when _finishDirectBinding() completes the job, whether the binding worked or not.
    const std::shared_ptr<DirectBindingJob> job = _directBindings.value(session);
    if (!job || (!job->connected && !session->isVerified())) {
        co_return;
    }
    const wendl::Future<void> done = job->done.future();
    co_await done.settled();
}

// Counts sessions and peers separately: two open LAN sessions to one peer give a count of 2 but a
// single id in the list.
void LocalSessions::_recountLanSessions()
{
    int count = 0;
    QStringList peers;
    for (auto entry = _sessions.cbegin(); entry != _sessions.cend(); ++entry) {
        if (EndpointId::is(entry.key(), EndpointKind::lan) && sessionOpen(entry.value())) {
            ++count;
            peers.append(entry.value()->peerProfile().id);
        }
    }
    peers.sort();
    peers.removeDuplicates();
    connectedLanSessions = count;
    connectedLanPeers = peers;
}

QCoro::Task<> LocalSessions::_followLocalSession(std::shared_ptr<LocalAttach> record, wendl::SessionState state)
{
    const SessionPtr session = record->session;
    std::exception_ptr error;
    try {
        if (state == wendl::SessionState::connected) {
            // Set before the handler starts, so that _waitForDirectBinding() waits for the binding
            // about to run.
            record->job->connected = true;
        }
        _recountLanSessions();
        const bool peerKnown = session && !session->peerProfile().id.isEmpty();
        switch (state) {
        case wendl::SessionState::pairing:
            if (peerKnown) {
                QCoro::Task<> step = _onLocalConsent(record);
                co_await step;
            }
            break;
        case wendl::SessionState::connected:
            if (peerKnown) {
                QCoro::Task<> step = _onLocalConnected(record);
                co_await step;
            }
            break;
        case wendl::SessionState::closed: {
            QCoro::Task<> step = _onLocalClosed(record);
            co_await step;
            break;
        }
        }
    } catch (...) {
        // Kept for after the block, because C++ does not allow co_await inside a catch handler.
        error = std::current_exception();
    }
    if (error) {
        QCoro::Task<> handling = _onLocalError(record, error);
        co_await handling;
    }
}

QCoro::Task<> LocalSessions::_onLocalError(std::shared_ptr<LocalAttach> record, std::exception_ptr error)
{
    // Holds the object itself until the coroutine ends, since the last outside owner may let go
    // during a wait.
    std::shared_ptr<LocalSessions> self = shared_from_this();
    context_.log().warning(QStringLiteral("Local session error: ") + wendl::describeException(error));
    _finishDirectBinding(record->key, record->job);
    _sessionIngressGuards.remove(record->key);
    const SessionPtr session = record->session;
    // Once the endpoint belongs to another session, or to none, its mesh link is not this
    // session's to remove.
    if (!session || _sessions.value(record->endpointId) != session) {
        co_return;
    }
    if (port_.keepNeutralRequest(session)) {
        QCoro::Task<> retiring = waves_._retireWaveRequest(session);
        co_await retiring;
        co_return;
    }
    if (context_.mesh.isSet()) {
        context_.mesh->removeLink(record->endpointId);
    }
    const wendl::Future<void> closing = session->close(QStringLiteral("Local session admission failed"));
    Q_UNUSED(closing);
}

QCoro::Task<> LocalSessions::_onLocalConsent(std::shared_ptr<LocalAttach> record)
{
    std::shared_ptr<LocalSessions> self = shared_from_this();
    const SessionPtr session = record->session;
    if (!session) {
        co_return;
    }
    const wendl::PeerProfile peer = session->peerProfile();
    const std::optional<wendl::WaveAgeBand> localBand = session->localWaveBand();
    const std::optional<wendl::WaveAgeBand> peerBand = session->peerWaveBand();
    // A band from either side makes this a wave request. It needs a scope that still has a current
    // band and, if the peer sent a band, must also be visible as incoming; otherwise it is retired
    // without a question.
    const bool wave = localBand.has_value() || peerBand.has_value();
    if (wave) {
        const std::shared_ptr<SociableRequestScope> scope = waves_.sessionScope(session.data());
        if (!scope || !scope->currentBand() || (peerBand && !session->incomingWaveVisible())) {
            QCoro::Task<> retiring = waves_._retireWaveRequest(session);
            co_await retiring;
            co_return;
        }
    }

    const std::optional<wendl::PeerProfile> recognized = port_.recognized(peer);
    // A different id is accepted if it is recognised as the expected contact: with A expected, a
    // peer showing T passes when T is recognised as A, and is refused when T is unknown or belongs
    // to B.
    const bool otherDevice = record->expectedDeviceId && peer.id != *record->expectedDeviceId &&
                             !(recognized && recognized->id == *record->expectedDeviceId);
    if (otherDevice || port_.blockedPeer(peer)) {
        if (port_.keepNeutralRequest(session)) {
            QCoro::Task<> retiring = waves_._retireWaveRequest(session);
            co_await retiring;
        } else {
            const wendl::Future<void> closing = session->close(QStringLiteral("Identity changed or blocked"));
            Q_UNUSED(closing);
        }
        co_return;
    }

    const bool codeRequired = session->codeApprovalRequired();
    // Waves and sessions that need a code are left to the steps below even for a known contact. A
    // contact without a verified identity gets consent only if its hello was accepted; otherwise
    // nothing is answered here.
    if (!wave && recognized && !codeRequired) {
        // A recognised contact connects without asking.
        if (port_.hasVerifiedIdentity(recognized->id)) {
            QCoro::Task<> approving = session->approve(true);
            co_await approving;
        } else if (session->helloAccepted()) {
            QCoro::Task<> consenting = session->consent(true);
            co_await consenting;
        }
        co_return;
    }

    if (codeRequired) {
        if (!EndpointId::is(record->endpointId, EndpointKind::lan)) {
            const wendl::Future<void> closing =
                session->close(QStringLiteral("In-person addition requires BLE or LAN"));
            Q_UNUSED(closing);
            co_return;
        }
        if (!additionStillAllowed(*record)) {
            const wendl::Future<void> closing = session->close(kAdditionEnded);
            Q_UNUSED(closing);
            co_return;
        }
        // Recorded before the user compares codes. Once the session is verified,
        // additionStillAllowed() accepts it through this entry even if the addition screen has
        // since been left.
        _inPersonSessions.insert(session.data());
    } else if (port_.restrictedContacts()) {
        QCoro::Task<> declining = session->decline();
        co_await declining;
        co_return;
    }

    // A peer whose hello was not accepted must also go through the code, even where the session
    // itself does not ask for it.
    const bool legacy = !session->helloAccepted();
    const bool requiresCode = codeRequired || legacy;
    const std::weak_ptr<LocalAttach> weak = record;
    // The answer may come long after the question was shown, so the addition is checked again at
    // that moment. The weak reference keeps a waiting request from holding the record; a record
    // that has gone counts as an ended addition.
    PeerConnectionRequest::Action confirm = [this, session, weak, codeRequired]() -> QCoro::Task<> {
        const std::shared_ptr<LocalAttach> held = weak.lock();
        if (codeRequired && !(held && additionStillAllowed(*held))) {
            return refusedAnswer(kAdditionEnded);
        }
        return answerPairing(session, true);
    };
    const bool anonymous = !context_.discoveryIdentity->authenticated(peer.id).has_value();
    PeerConnectionRequest request(
        [session] { return answerPairing(session, false); }, anonymous,
        [this, session] { return port_.blockRequest(session); }, session->verificationCode().value_or(QString()), peer.id,
        codeRequired, legacy, peer.name, !record->requested && !session->peerRequestedConversation(),
        wave ? localBand.has_value() : record->requested,
        [this, session] { return port_.declineConversation(session); },
        [this, session] { return port_.resetRequest(session); }, requiresCode, std::move(confirm), wave,
        waves_.photoChannel(session.data()));
    port_.showRequest(record->endpointId, request);

    // Not done for a wave that only the peer sent, a legacy peer or a request that needs the codes
    // compared: those wait for the user.
    if (record->requested && !(peerBand && !localBand) && !legacy && !request.requiresCodeComparison()) {
        // The user already asked: only the peer's answer is awaited.
        QCoro::Task<> accepting = request.accept();
        co_await accepting;
    }
}

QCoro::Task<> LocalSessions::_onLocalConnected(std::shared_ptr<LocalAttach> record)
{
    std::shared_ptr<LocalSessions> self = shared_from_this();
    const SessionPtr session = record->session;
    const QString endpointId = record->endpointId;
    // Asked again after waits, because the session can close or its verification be cancelled
    // while the coroutine is suspended.
    const auto live = [this, session] {
        return sessionOpen(session) && !port_.verificationCancelled(session.data());
    };
    try {
        const wendl::PeerProfile peer = session->peerProfile();
        const QString peerId = peer.id;
        const QString helloId = session->publicPeer().id;
        port_.forgetFileResume(peerId);
        if (!live()) {
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        port_.removeRequest(endpointId);
        const bool inPerson = session->codeApprovalRequired() && !session->verificationOnly();
        // An in-person addition counts only with a verified session and while it is still allowed;
        // a session used for verification alone is exempt from this test.
        if (inPerson && (!session->isVerified() || !additionStillAllowed(*record))) {
            session->close(kAdditionEnded);
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        const std::int64_t revision = record->accessRevisions.value(peerId, 0);
        // With revision 3 at attachment and 4 now, access was changed during the handshake, and
        // the connection must not bring it back. A peer without an entry counts as 0 on both
        // sides.
        if (context_.closed() || port_.accessRevisions().value(peerId, 0) != revision) {
            session->close(QString::fromLatin1(kPairingRevoked));
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        if (!peer.identity) {
            wendl::raise<wendl::StateError>(kPeerIdentityChanged); // identity admission lets no such profile through
        }
        const QString identityId = wendl::MeshIdentity::publicId(*peer.identity);
        const bool automatic = bothAutomatic(*session);
        if (automatic) {
            // No person confirmed an automatic session, so it rests on recognition alone: the
            // public peer must still lead to the same contact.
            const std::optional<wendl::PeerProfile> recognised = port_.recognized(session->publicPeer());
            if (!recognised || recognised->id != peerId) {
                session->close(QStringLiteral("Recognized identity changed"));
                _finishDirectBinding(record->key, record->job);
                co_return;
            }
        }
        // Starts the mesh link before the contact is stored and waits for it only near the end. No
        // value means that the admission no longer holds.
        const std::optional<wendl::Future<void>> ingress = prepareMeshIngress(*record);
        if (!ingress) {
            session->close(QStringLiteral("Mesh admission retired"));
            _finishDirectBinding(record->key, record->job);
            co_return;
        }

        wendl::DiscoveryIdentity::Binding binding;
        binding.alias = session->publicPeer();
        binding.contact = peer;
        binding.secret = session->recognitionKey();
        binding.inPerson = inPerson && session->isVerified();
        binding.link = session->peerDiscovery();
        binding.generation = session->peerGeneration();
        binding.refreshSecret = !automatic;
        // If the verification revision moved since attachment, the binding is stored as unverified
        // even though the session itself is verified.
        binding.verified = session->isVerified() && port_.verificationRevisions().value(peerId, 0) ==
                                                        record->verificationRevisions.value(peerId, 0);
        {
            QCoro::Task<> binding_ = wendl::toTask(context_.discoveryIdentity->bind(std::move(binding)));
            co_await binding_;
        }
        if (!live()) {
            _finishDirectBinding(record->key, record->job);
            co_return;
        }

        {
            QCoro::Task<> features = port_.rememberFeatures(session);
            co_await features;
        }
        {
            // Passes on the revision from attachment, not the current one, so the port can tell a
            // change made in the meantime.
            QCoro::Task<> remembering = port_.rememberContact(peerId, identityId, revision);
            co_await remembering;
        }
        // The guard covers only the time until the contact is stored. It does not return for this
        // session, because prepareMeshIngress() hands out the existing link before it would set a
        // new one.
        _sessionIngressGuards.remove(record->key);
        {
            QCoro::Task<> promoting = port_.promoteDiscovery(helloId, peerId);
            co_await promoting;
        }
        if (const std::optional<QString> radio = EndpointId::idOf(endpointId, EndpointKind::radio)) {
            _radioDeviceIds.insert(*radio, peerId);
        }
        port_.forgetDecline(peerId);
        // False means that this session was the one closed, so there is no peer to register for
        // it.
        if (!_keepOneSession(*record, peerId)) {
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        {
            const wendl::Future<void> linking = *ingress;
            co_await linking;
        }
        // The link may have been removed or the session closed during the wait; registering then
        // would point the peer at a dead endpoint.
        if (sessionOpen(session) && context_.mesh->hasLink(endpointId)) {
            QCoro::Task<> registering = port_.registerPeer(peer, endpointId);
            co_await registering;
        }
    } catch (...) {
        // Waiters are released before the error travels on to _followLocalSession(), which passes
        // it to _onLocalError().
        _finishDirectBinding(record->key, record->job);
        throw;
    }
    _finishDirectBinding(record->key, record->job);
}

// Returns whether the record's own session stays. If either session is not automatic, the other
// one is closed and the newly connected one kept. The search ends at the first other open session
// of the peer.
bool LocalSessions::_keepOneSession(const LocalAttach &record, const QString &peerId)
{
    const SessionPtr session = record.session;
    // A copy, since closing a session may change the table during the loop.
    const QMap<QString, SessionPtr> sessions = _sessions;
    for (auto entry = sessions.cbegin(); entry != sessions.cend(); ++entry) {
        const SessionPtr other = entry.value();
        if (entry.key() == record.endpointId || !sessionOpen(other) || other->peerProfile().id != peerId) {
            continue;
        }
        // With digests 9 for this session and 3 for the other, this one closes itself. The peer
        // compares the same two values and reaches the same choice, so the devices do not each
        // close a different session and end up with none.
        if (session && bothAutomatic(*session) && bothAutomatic(*other) &&
            session->transcriptHash() > other->transcriptHash()) {
            // Both devices keep the session with the smaller digest.
            session->close(kDuplicateSession);
            return false;
        }
        other->close(kDuplicateSession);
        return true;
    }
    return true;
}

QCoro::Task<> LocalSessions::_onLocalClosed(std::shared_ptr<LocalAttach> record)
{
    std::shared_ptr<LocalSessions> self = shared_from_this();
    // Cleanup by session key comes before the ownership test, because it is due even when a newer
    // session has taken over the endpoint.
    _finishDirectBinding(record->key, record->job);
    waves_.retireSessionScope(record->key);
    forgetSession(*record);

    const QString endpointId = record->endpointId;
    // From here on the tables are keyed by endpoint id. A newer live session under the same id
    // must keep its entry, channel and mesh link.
    const auto entry = _sessions.constFind(endpointId);
    // An entry whose session is gone is stale as well.
    if (entry == _sessions.cend() || (!entry->isNull() && entry->data() != record->key)) {
        co_return;
    }
    const SessionPtr session = record->session;
    port_.removeRequest(endpointId);
    const QString reason = session ? session->closeReason().value_or(QString()) : QString();
    showUpdateRequired(context_.dependencies.appUi, reason);
    _sessions.remove(endpointId);
    port_.bumpPairingRevision();
    if (const std::shared_ptr<wendl::CommittedChannel> channel = _committedChannels.take(endpointId)) {
        channel->close();
    }
    if (const std::optional<QString> radio = EndpointId::idOf(endpointId, EndpointKind::radio)) {
        removeNearbyEndpoint(*radio);
    }
    if (context_.mesh.isSet()) {
        context_.mesh->removeLink(endpointId);
    }
    _recountLanSessions();
    const QString peerId = session ? session->peerProfile().id : QString();
    if (peerId.isEmpty()) {
        co_return;
    }
    ConnectionService *connections = context_.connections();
    // Unregisters only if the peer is still registered at this endpoint; after a duplicate was
    // closed, the registration may already name the session that was kept.
    if (connections && connections->getEndpointId(peerId) == endpointId) {
        QCoro::Task<> unregistering = connections->unregisterConnection(peerId);
        co_await unregistering;
    }
    QCoro::Task<> refreshing = port_.refreshPeers();
    co_await refreshing;
}

// Sorts a packet into one of three routes: group frame text, mesh frames and application maps. A
// refusal is raised as an error, which receivePacket() logs as a packet not committed.
QCoro::Task<> LocalSessions::_receiveDirectPacket(std::shared_ptr<LocalAttach> record, QByteArray bytes)
{
    std::shared_ptr<LocalSessions> self = shared_from_this();
    const SessionPtr session = record->session;
    const QString endpointId = record->endpointId;
    const bool open = sessionOpen(session);
    const wendl::PeerProfile peer = session ? session->peerProfile() : wendl::PeerProfile();
    const QString peerId = peer.id;
    // The identity stored for the peer's id must equal the one this session presented; knowing the
    // id alone is not enough.
    const auto knownIdentity = [this, &peer, &peerId] {
        const QMap<QString, QString> known = port_.knownIdentities();
        const auto found = known.constFind(peerId);
        return peer.identity && found != known.cend() && *found == wendl::MeshIdentity::publicId(*peer.identity);
    };

    if (!wendl::BinaryCodec::isBinary(bytes)) {
        const QString text = wendl::utf8::decode(bytes);
        if (!GroupFrame::is(text)) {
            wendl::raise<wendl::FormatError>("Invalid direct application packet");
        }
        if (!open || peerId.isEmpty() || !port_.contactPermitted(peerId) || !context_.mesh->hasLink(endpointId) ||
            !knownIdentity()) {
            wendl::raise<wendl::StateError>("Unavailable feature peer");
        }
        QCoro::Task<> receiving = packets_->takeDirectFeature(peer, text);
        co_await receiving;
        co_return;
    }

    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    const auto type = static_cast<std::uint8_t>(frame.type);
    if (frame.type == wendl::BinaryFrameType::meshEnvelope ||
        type >= static_cast<std::uint8_t>(wendl::BinaryFrameType::privateSealed)) {
        // Mesh frames can arrive before _onLocalConnected() has finished, so this route prepares
        // the link itself if need be. It asks for no conversation consent, unlike the application
        // route.
        if (!prepareMeshIngress(*record)) {
            wendl::raise<wendl::StateError>("Unapproved or unavailable mesh link");
        }
        QCoro::Task<> routing = context_.mesh->_receive(endpointId, bytes);
        co_await routing;
        co_return;
    }

    // The one admission of the peer's application packets: the routes take them as admitted.
    if (!context_.mesh->hasLink(endpointId) || !open || peerId.isEmpty() || context_.blocked(peerId) ||
        !knownIdentity() || !context_.hasConversationConsent(peerId)) {
        wendl::raise<wendl::StateError>("Unapproved or unavailable direct peer");
    }
    if (frame.type != wendl::BinaryFrameType::application) {
        wendl::raise<wendl::FormatError>("Invalid direct application frame");
    }
    wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload, true);
    QCoro::Task<> dispatching = packets_->takeSessionApplication(peerId, std::move(map), session, endpointId);
    co_await dispatching;
}

// Judges the session by the state of this moment, so it can turn false at a later call: after a
// block, a changed access revision, a cancelled verification or a replaced table entry.
bool LocalSessions::relayAdmissionCurrent(const LocalAttach &record) const
{
    const SessionPtr session = record.session;
    if (context_.closed() || !session || _sessions.value(record.endpointId) != session ||
        session->state() != wendl::SessionState::connected || session->declined()) {
        return false;
    }
    const QString peerId = session->peerProfile().id;
    if (peerId.isEmpty() || !context_.dependencies.login->communicationAllowed() || context_.blocked(peerId) ||
        port_.verificationCancelled(session.data()) ||
        port_.accessRevisions().value(peerId, 0) != record.accessRevisions.value(peerId, 0)) {
        return false;
    }
    if (session->codeApprovalRequired() && !session->verificationOnly() &&
        (!session->isVerified() || !additionStillAllowed(record))) {
        return false;
    }
    // A session that was not automatic on both sides needs no recognition; an automatic one must
    // still lead to the same contact.
    if (!bothAutomatic(*session)) {
        return true;
    }
    const std::optional<wendl::PeerProfile> recognised = port_.recognized(session->publicPeer());
    return recognised && recognised->id == peerId;
}

// Checks admission on each call, even if the link exists, and returns no value when it fails.
// Otherwise callers share one link: the first call adds it and later ones get the same future.
std::optional<wendl::Future<void>> LocalSessions::prepareMeshIngress(LocalAttach &record)
{
    if (!relayAdmissionCurrent(record)) {
        return std::nullopt;
    }
    if (record.meshLink) {
        return record.meshLink;
    }
    // The guard is kept in a table outside the record, so it holds the record weakly and refuses
    // once that is gone.
    const std::weak_ptr<const LocalAttach> weak = record.weak_from_this();
    // The admission above saw the session alive.
    const wendl::SecureSession::Writer write = record.session->writer();
    _sessionIngressGuards.insert(record.key, [this, weak] {
        const std::shared_ptr<const LocalAttach> held = weak.lock();
        return held && relayAdmissionCurrent(*held);
    });
    // The writer is held by value, so the link does not reach through the session pointer when it
    // sends.
    QCoro::Task<> adding = context_.mesh->addLink(
        record.endpointId,
        [write](QByteArray bytes) { return write(std::move(bytes), wendl::TransmissionPriority::message); },
        mediumOf(record.endpointId), write);
    record.meshLink = wendl::share(std::move(adding));
    return record.meshLink;
}

// A session in `_inPersonSessions` that is open and verified passes without regard to the screen.
// Others need the app in the foreground, and then either the addition they were attached under or,
// if none was running, unrestricted contacts.
bool LocalSessions::additionStillAllowed(const LocalAttach &record) const
{
    if (context_.closed() || !context_.dependencies.login->communicationAllowed()) {
        return false;
    }
    const SessionPtr session = record.session;
    if (session && _inPersonSessions.contains(session.data()) && sessionOpen(session) && session->isVerified() &&
        !session->verificationOnly() && !port_.verificationCancelled(session.data())) {
        return true;
    }
    if (!port_.hasUiInForeground()) {
        return false;
    }
    if (!record.additionGeneration) {
        return !port_.restrictedContacts();
    }
    // Attached in generation 4, a session is refused once the addition was ended and started again
    // as 5, although an addition is active.
    return port_.inPersonAdditionActive() && port_.inPersonGeneration() == *record.additionGeneration;
}

} // namespace wendloper
