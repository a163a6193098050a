// Local sessions over a direct link (a LAN WebSocket or a nearby endpoint): taking a session over,
// the consent decision, binding the peer once connected, the mesh link over the session, the
// duplicate rule, the clean-up at close, and the packets that arrive on the session.

#include "transport/hub/transport_service.h"

#include "service/shell/app_ui.h"
#include "service/messaging/messaging_peers.h"
#include "transport/hub/pairing_answers.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/sociable/sociable_endpoint.h"
#include "transport/hub/transport_service_state.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "session/committed_channel.h"

namespace wendloper {

// What `_attach` keeps for one session while it lives; its callbacks share it.
struct LocalAttach : std::enable_shared_from_this<LocalAttach> {
    SessionPtr session;
    // The table key: stays the same after the session is gone.
    wendl::SecureSession *key = nullptr;
    QString endpointId;
    std::optional<QString> expectedDeviceId;
    bool requested = false;
    std::optional<std::int64_t> additionGeneration;
    QHash<QString, std::int64_t> accessRevisions;
    QHash<QString, std::int64_t> verificationRevisions;
    std::optional<wendl::Future<void>> meshLink;
    std::shared_ptr<wendl::CommittedChannel> channel;
    std::shared_ptr<DirectBindingJob> job;
    // State changes and packets are each handled one at a time, in order.
    wendl::SerialChain states;
    wendl::SerialChain packets;
};

namespace {

constexpr const char *kLanPrefix = "lan:";
constexpr const char *kRadioPrefix = "radio:";
const QString kGroupPrefix = QStringLiteral("GROUP:");
const QString kDuplicateSession = QStringLiteral("Duplicate session");
const QString kAdditionEnded = QStringLiteral("In-person addition ended");

wendl::MeshLinkMedium mediumOf(const QString &endpointId)
{
    if (endpointId.startsWith(QLatin1String(kLanPrefix))) {
        return wendl::MeshLinkMedium::localNetwork;
    }
    if (endpointId.startsWith(QLatin1String(kRadioPrefix))) {
        return wendl::MeshLinkMedium::accelerator;
    }
    return wendl::MeshLinkMedium::unspecified;
}

QCoro::Task<> writeOn(SessionPtr session, QByteArray bytes, wendl::TransmissionPriority priority)
{
    if (!session) {
        wendl::raise<wendl::StateError>("Session is not connected");
    }
    QCoro::Task<> sending = session->send(std::move(bytes), priority);
    co_await sending;
}

QCoro::Task<> closeOnFailure(SessionPtr session)
{
    if (session) {
        const wendl::Future<void> closing = session->close(QStringLiteral("Direct delivery failed"));
        Q_UNUSED(closing);
    }
    co_return;
}

QCoro::Task<> deliverDirect(TransportService *service, std::weak_ptr<LocalAttach> weak, QByteArray bytes)
{
    const std::shared_ptr<LocalAttach> record = weak.lock();
    if (!record) {
        wendl::raise<wendl::StateError>("Session closed");
    }
    QCoro::Task<> receiving = service->_receiveDirectPacket(record, std::move(bytes));
    co_await receiving;
}

QCoro::Task<> receivePacket(TransportService *service, std::shared_ptr<wendl::CommittedChannel> channel,
                            QByteArray bytes)
{
    try {
        QCoro::Task<> receiving = channel->receive(std::move(bytes));
        co_await receiving;
    } catch (const std::exception &) {
        service->log().warning(QStringLiteral("Direct packet not committed: ") +
                               wendl::describeException(std::current_exception()));
    }
}

bool bothAutomatic(const wendl::SecureSession &session)
{
    return session.automatic() && session.peerAutomatic();
}

} // namespace

void TransportService::_attach(wendl::SecureSession *session, std::optional<QString> endpointId,
                               std::optional<QString> expectedDeviceId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!session) {
        return;
    }
    if (!s->_dependencies.login->communicationAllowed()) {
        const wendl::Future<void> closing = session->close(QStringLiteral("Eligibility required"));
        Q_UNUSED(closing);
        return;
    }
    QString id;
    if (endpointId) {
        id = *endpointId;
    } else {
        id = QLatin1String(kLanPrefix) + QString::number(s->_attachCount);
        ++s->_attachCount;
    }

    auto record = std::make_shared<LocalAttach>();
    record->session = session;
    record->key = session;
    record->endpointId = id;
    record->expectedDeviceId = expectedDeviceId;
    record->requested = session->requestedByUser();
    if (expectedDeviceId) {
        const auto allowance = s->_requestAllowances.find(*expectedDeviceId);
        if (allowance != s->_requestAllowances.end()) {
            record->requested = record->requested || allowance->second > areaNow();
            s->_requestAllowances.erase(allowance);
        }
    }
    if (inPersonAdditionActive()) {
        record->additionGeneration = s->_inPersonGeneration;
    }
    record->accessRevisions = s->_peerAccessRevisions;
    record->verificationRevisions = s->_verificationRevisions;

    s->_sessions.insert(id, session);
    s->_pairingRevision = s->_pairingRevision.value() + 1;

    const SessionPtr guarded(session);
    const std::weak_ptr<LocalAttach> weak = record;
    record->channel = std::make_shared<wendl::CommittedChannel>(
        [guarded](std::exception_ptr) { return closeOnFailure(guarded); },
        [this, weak](QByteArray bytes) { return deliverDirect(this, weak, std::move(bytes)); },
        [guarded](QByteArray bytes, wendl::TransmissionPriority priority) {
            return writeOn(guarded, std::move(bytes), priority);
        },
        *s->platform.time);
    s->_committedChannels.insert(id, record->channel);

    record->job = std::make_shared<DirectBindingJob>();
    s->_directBindings.insert(session, record->job);

    QObject::connect(session, &wendl::SecureSession::states, this, [this, record](wendl::SessionState state) {
        record->states.run<void>([this, record, state] { return _followLocalSession(record, state); });
    });
    // The state stream ends with the session; no table may keep its address for a later one.
    QObject::connect(session, &QObject::destroyed, this, [this, record] {
        _finishDirectBinding(record->key, record->job);
        TransportServiceState &state = *state_;
        state._sessionIngressGuards.remove(record->key);
        state._inPersonSessions.remove(record->key);
        state._cancelledVerifications.remove(record->key);
    });
    QObject::connect(session, &wendl::SecureSession::packets, this, [this, record](const QByteArray &bytes) {
        const std::shared_ptr<wendl::CommittedChannel> channel = record->channel;
        record->packets.run<void>([this, channel, bytes] { return receivePacket(this, channel, bytes); });
    });
}

void TransportService::_finishDirectBinding(wendl::SecureSession *session, std::shared_ptr<DirectBindingJob> job)
{
    TransportServiceState &s = *state_;
    if (!job) {
        return;
    }
    if (const auto found = s._directBindings.constFind(session); found != s._directBindings.cend() && *found == job) {
        s._directBindings.erase(found);
    }
    if (!job->done.isCompleted()) {
        job->done.complete();
    }
    s._pairingRevision = s._pairingRevision.value() + 1;
}

QCoro::Task<> TransportService::_waitForDirectBinding(wendl::SecureSession *session)
{
    if (!session) {
        co_return;
    }
    const std::shared_ptr<DirectBindingJob> job = state_->_directBindings.value(session);
    if (!job || (!job->connected && !session->isVerified())) {
        co_return;
    }
    const wendl::Future<void> done = job->done.future();
    co_await done.settled();
}

void TransportService::_recountLanSessions()
{
    TransportServiceState &s = *state_;
    int count = 0;
    for (auto entry = s._sessions.cbegin(); entry != s._sessions.cend(); ++entry) {
        if (entry.key().startsWith(QLatin1String(kLanPrefix)) && _sessionOpen(entry.value())) {
            ++count;
        }
    }
    s.connectedLanSessions = count;
}

QCoro::Task<> TransportService::_followLocalSession(std::shared_ptr<LocalAttach> record, wendl::SessionState state)
{
    const SessionPtr session = record->session;
    std::exception_ptr error;
    try {
        if (state == wendl::SessionState::connected) {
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
        error = std::current_exception();
    }
    if (error) {
        QCoro::Task<> handling = _onLocalError(record, error);
        co_await handling;
    }
}

QCoro::Task<> TransportService::_onLocalError(std::shared_ptr<LocalAttach> record, std::exception_ptr error)
{
    std::shared_ptr<TransportServiceState> s = state_;
    log().warning(QStringLiteral("Local session error: ") + wendl::describeException(error));
    _finishDirectBinding(record->key, record->job);
    s->_sessionIngressGuards.remove(record->key);
    const SessionPtr session = record->session;
    if (!session || s->_sessions.value(record->endpointId) != session) {
        co_return;
    }
    if (_keepNeutralRequest(session)) {
        QCoro::Task<> retiring = _retireWaveRequest(session);
        co_await retiring;
        co_return;
    }
    if (s->_mesh.isSet()) {
        s->_mesh->removeLink(record->endpointId);
    }
    const wendl::Future<void> closing = session->close(QStringLiteral("Local session admission failed"));
    Q_UNUSED(closing);
}

QCoro::Task<> TransportService::_onLocalConsent(std::shared_ptr<LocalAttach> record)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session = record->session;
    if (!session) {
        co_return;
    }
    const wendl::PeerProfile peer = session->peerProfile();
    const std::optional<wendl::WaveAgeBand> localBand = session->localWaveBand();
    const std::optional<wendl::WaveAgeBand> peerBand = session->peerWaveBand();
    const bool wave = localBand.has_value() || peerBand.has_value();
    if (wave) {
        const std::shared_ptr<SociableRequestScope> scope = s->_sociableScopesBySession.value(session.data());
        if (!scope || !scope->currentBand() || (peerBand && !session->incomingWaveVisible())) {
            QCoro::Task<> retiring = _retireWaveRequest(session);
            co_await retiring;
            co_return;
        }
    }

    const std::optional<wendl::PeerProfile> recognized = _recognized(peer);
    const bool otherDevice = record->expectedDeviceId && peer.id != *record->expectedDeviceId &&
                             !(recognized && recognized->id == *record->expectedDeviceId);
    if (otherDevice || _blocked(peer.id)) {
        if (_keepNeutralRequest(session)) {
            QCoro::Task<> retiring = _retireWaveRequest(session);
            co_await retiring;
        } else {
            const wendl::Future<void> closing = session->close(QStringLiteral("Identity changed or blocked"));
            Q_UNUSED(closing);
        }
        co_return;
    }

    const bool codeRequired = session->codeApprovalRequired();
    if (!wave && recognized && !codeRequired) {
        // A recognised contact connects without asking.
        if (hasVerifiedIdentity(recognized->id)) {
            QCoro::Task<> approving = session->approve(true);
            co_await approving;
        } else if (session->helloAccepted()) {
            QCoro::Task<> consenting = session->consent(true);
            co_await consenting;
        }
        co_return;
    }

    if (codeRequired) {
        if (!record->endpointId.startsWith(QLatin1String(kLanPrefix))) {
            const wendl::Future<void> closing = session->close(QStringLiteral("In-person addition requires BLE or LAN"));
            Q_UNUSED(closing);
            co_return;
        }
        if (!additionStillAllowed(*record)) {
            const wendl::Future<void> closing = session->close(kAdditionEnded);
            Q_UNUSED(closing);
            co_return;
        }
        s->_inPersonSessions.insert(session.data());
    } else if (restrictedContacts()) {
        QCoro::Task<> declining = session->decline();
        co_await declining;
        co_return;
    }

    const bool legacy = !session->helloAccepted();
    const bool requiresCode = codeRequired || legacy;
    const std::weak_ptr<LocalAttach> weak = record;
    PeerConnectionRequest::Action confirm = [this, session, weak, codeRequired]() -> QCoro::Task<> {
        const std::shared_ptr<LocalAttach> held = weak.lock();
        if (codeRequired && !(held && additionStillAllowed(*held))) {
            return refusedAnswer(kAdditionEnded);
        }
        return answerPairing(session, true);
    };
    PeerConnectionRequest request(
        [session] { return answerPairing(session, false); }, !s->_discoveryIdentity->authenticated(peer.id).has_value(),
        [this, session] { return _blockRequest(session); }, session->verificationCode().value_or(QString()), peer.id,
        codeRequired, legacy, peer.name, !record->requested && !session->peerRequestedConversation(),
        wave ? localBand.has_value() : record->requested, [this, session] { return _declineConversation(session); },
        [this, session] { return _resetRequest(session); }, requiresCode, std::move(confirm), wave,
        s->_wavePhotoChannels.value(session.data()));
    s->_requestsByPeer.insert(record->endpointId, request);
    QList<PeerConnectionRequest> listed = s->connectionRequests.value();
    listed.append(request);
    s->connectionRequests = listed;

    if (record->requested && !(peerBand && !localBand) && !legacy && !request.requiresCodeComparison()) {
        // The user already asked: only the peer's answer is awaited.
        QCoro::Task<> accepting = request.accept();
        co_await accepting;
    }
}

QCoro::Task<> TransportService::_onLocalConnected(std::shared_ptr<LocalAttach> record)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session = record->session;
    const QString endpointId = record->endpointId;
    const auto live = [s, session] {
        return _sessionOpen(session) && !s->_cancelledVerifications.contains(session.data());
    };
    try {
        const wendl::PeerProfile peer = session->peerProfile();
        const QString peerId = peer.id;
        const QString helloId = session->publicPeer().id;
        s->_fileResumePeers.remove(peerId);
        s->_fileDiskResumePeers.remove(peerId);
        if (!live()) {
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        _removeRequest(endpointId);
        const bool inPerson = session->codeApprovalRequired() && !session->verificationOnly();
        if (inPerson && (!session->isVerified() || !additionStillAllowed(*record))) {
            session->close(kAdditionEnded);
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        const std::int64_t revision = record->accessRevisions.value(peerId, 0);
        if (closed() || s->_peerAccessRevisions.value(peerId, 0) != revision) {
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
            const std::optional<wendl::PeerProfile> recognised = _recognized(session->publicPeer());
            if (!recognised || recognised->id != peerId) {
                session->close(QStringLiteral("Recognized identity changed"));
                _finishDirectBinding(record->key, record->job);
                co_return;
            }
        }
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
        binding.verified = session->isVerified() && s->_verificationRevisions.value(peerId, 0) ==
                                                        record->verificationRevisions.value(peerId, 0);
        {
            QCoro::Task<> binding_ = wendl::toTask(s->_discoveryIdentity->bind(std::move(binding)));
            co_await binding_;
        }
        if (!live()) {
            _finishDirectBinding(record->key, record->job);
            co_return;
        }

        {
            QCoro::Task<> features = _rememberFeatures(session);
            co_await features;
        }
        {
            QCoro::Task<> remembering = _rememberContact(peerId, identityId, revision);
            co_await remembering;
        }
        s->_sessionIngressGuards.remove(record->key);
        {
            QCoro::Task<> promoting = _promoteDiscovery(helloId, peerId);
            co_await promoting;
        }
        if (endpointId.startsWith(QLatin1String(kRadioPrefix))) {
            s->_radioDeviceIds.insert(endpointId.mid(qsizetype(qstrlen(kRadioPrefix))), peerId);
        }
        s->_declinedPeers.remove(peerId);
        if (!_keepOneSession(*record, peerId)) {
            _finishDirectBinding(record->key, record->job);
            co_return;
        }
        {
            const wendl::Future<void> linking = *ingress;
            co_await linking;
        }
        if (_sessionOpen(session) && s->_mesh->hasLink(endpointId)) {
            QCoro::Task<> registering = _registerPeer(peer, endpointId);
            co_await registering;
        }
    } catch (...) {
        _finishDirectBinding(record->key, record->job);
        throw;
    }
    _finishDirectBinding(record->key, record->job);
}

bool TransportService::_keepOneSession(const LocalAttach &record, const QString &peerId)
{
    TransportServiceState &s = *state_;
    const SessionPtr session = record.session;
    const QMap<QString, SessionPtr> sessions = s._sessions;
    for (auto entry = sessions.cbegin(); entry != sessions.cend(); ++entry) {
        const SessionPtr other = entry.value();
        if (entry.key() == record.endpointId || !_sessionOpen(other) || other->peerProfile().id != peerId) {
            continue;
        }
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

QCoro::Task<> TransportService::_onLocalClosed(std::shared_ptr<LocalAttach> record)
{
    std::shared_ptr<TransportServiceState> s = state_;
    _finishDirectBinding(record->key, record->job);
    if (const std::shared_ptr<SociableRequestScope> scope = s->_sociableScopesBySession.take(record->key)) {
        scope->retire();
    }
    s->_sessionIngressGuards.remove(record->key);
    s->_inPersonSessions.remove(record->key);
    s->_cancelledVerifications.remove(record->key);

    const QString endpointId = record->endpointId;
    const auto entry = s->_sessions.constFind(endpointId);
    // An entry whose session is gone is stale as well.
    if (entry == s->_sessions.cend() || (!entry->isNull() && entry->data() != record->key)) {
        co_return;
    }
    const SessionPtr session = record->session;
    _removeRequest(endpointId);
    const QString reason = session ? session->closeReason().value_or(QString()) : QString();
    showUpdateRequired(s->_dependencies.appUi, reason);
    s->_sessions.remove(endpointId);
    s->_pairingRevision = s->_pairingRevision.value() + 1;
    if (const std::shared_ptr<wendl::CommittedChannel> channel = s->_committedChannels.take(endpointId)) {
        channel->close();
    }
    if (endpointId.startsWith(QLatin1String(kRadioPrefix))) {
        removeNearbyEndpoint(endpointId.mid(qsizetype(qstrlen(kRadioPrefix))));
    }
    if (s->_mesh.isSet()) {
        s->_mesh->removeLink(endpointId);
    }
    _recountLanSessions();
    const QString peerId = session ? session->peerProfile().id : QString();
    if (peerId.isEmpty()) {
        co_return;
    }
    ConnectionService *connections = s->_dependencies.connectionService ? s->_dependencies.connectionService() : nullptr;
    if (connections && connections->getEndpointId(peerId) == endpointId) {
        QCoro::Task<> unregistering = connections->unregisterConnection(peerId);
        co_await unregistering;
    }
    QCoro::Task<> refreshing = _refreshPeers();
    co_await refreshing;
}

QCoro::Task<> TransportService::_receiveDirectPacket(std::shared_ptr<LocalAttach> record, QByteArray bytes)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const SessionPtr session = record->session;
    const QString endpointId = record->endpointId;
    const bool open = _sessionOpen(session);
    const wendl::PeerProfile peer = session ? session->peerProfile() : wendl::PeerProfile();
    const QString peerId = peer.id;
    const auto knownIdentity = [s, &peer, &peerId] {
        const QMap<QString, QString> known = s->knownIdentities.value();
        const auto found = known.constFind(peerId);
        return peer.identity && found != known.cend() && *found == wendl::MeshIdentity::publicId(*peer.identity);
    };

    if (!wendl::BinaryCodec::isBinary(bytes)) {
        const QString text = wendl::utf8::decode(bytes);
        if (!text.startsWith(kGroupPrefix)) {
            wendl::raise<wendl::FormatError>("Invalid direct application packet");
        }
        if (!open || peerId.isEmpty() || !_contactPermitted(peerId) || !s->_mesh->hasLink(endpointId) ||
            !knownIdentity()) {
            wendl::raise<wendl::StateError>("Unavailable feature peer");
        }
        QCoro::Task<> receiving = _receiveFeature(peer, text);
        co_await receiving;
        co_return;
    }

    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    const auto type = static_cast<std::uint8_t>(frame.type);
    if (frame.type == wendl::BinaryFrameType::meshEnvelope ||
        type >= static_cast<std::uint8_t>(wendl::BinaryFrameType::privateSealed)) {
        if (!prepareMeshIngress(*record)) {
            wendl::raise<wendl::StateError>("Unapproved or unavailable mesh link");
        }
        QCoro::Task<> routing = s->_mesh->_receive(endpointId, bytes);
        co_await routing;
        co_return;
    }

    if (!s->_mesh->hasLink(endpointId) || !open || peerId.isEmpty() || _blocked(peerId) || !knownIdentity() ||
        !hasConversationConsent(peerId)) {
        wendl::raise<wendl::StateError>("Unapproved or unavailable direct peer");
    }
    if (frame.type != wendl::BinaryFrameType::application) {
        wendl::raise<wendl::FormatError>("Invalid direct application frame");
    }
    wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload, true);
    ApplicationIngress from;
    from.socialSession = session;
    // Group media links over a direct session come with the group media transfer, which this build
    // does not attach.
    QCoro::Task<> dispatching = _receiveApplicationData(peerId, std::move(map), std::move(from));
    co_await dispatching;
}

bool TransportService::relayAdmissionCurrent(const LocalAttach &record) const
{
    const TransportServiceState &s = *state_;
    const SessionPtr session = record.session;
    if (closed() || !session || s._sessions.value(record.endpointId) != session ||
        session->state() != wendl::SessionState::connected || session->declined()) {
        return false;
    }
    const QString peerId = session->peerProfile().id;
    if (peerId.isEmpty() || !s._dependencies.login->communicationAllowed() || _blocked(peerId) ||
        s._cancelledVerifications.contains(session.data()) ||
        s._peerAccessRevisions.value(peerId, 0) != record.accessRevisions.value(peerId, 0)) {
        return false;
    }
    if (session->codeApprovalRequired() && !session->verificationOnly() &&
        (!session->isVerified() || !additionStillAllowed(record))) {
        return false;
    }
    if (!bothAutomatic(*session)) {
        return true;
    }
    const std::optional<wendl::PeerProfile> recognised = _recognized(session->publicPeer());
    return recognised && recognised->id == peerId;
}

std::optional<wendl::Future<void>> TransportService::prepareMeshIngress(LocalAttach &record)
{
    TransportServiceState &s = *state_;
    if (!relayAdmissionCurrent(record)) {
        return std::nullopt;
    }
    if (record.meshLink) {
        return record.meshLink;
    }
    const std::weak_ptr<const LocalAttach> weak = record.weak_from_this();
    const SessionPtr session = record.session;
    s._sessionIngressGuards.insert(record.key, [this, weak] {
        const std::shared_ptr<const LocalAttach> held = weak.lock();
        return held && relayAdmissionCurrent(*held);
    });
    QCoro::Task<> adding = s._mesh->addLink(
        record.endpointId,
        [session](QByteArray bytes) { return writeOn(session, std::move(bytes), wendl::TransmissionPriority::message); },
        mediumOf(record.endpointId),
        [session](QByteArray bytes, wendl::TransmissionPriority priority) {
            return writeOn(session, std::move(bytes), priority);
        });
    record.meshLink = wendl::share(std::move(adding));
    return record.meshLink;
}

bool TransportService::additionStillAllowed(const LocalAttach &record) const
{
    const TransportServiceState &s = *state_;
    if (closed() || !s._dependencies.login->communicationAllowed()) {
        return false;
    }
    const SessionPtr session = record.session;
    if (session && s._inPersonSessions.contains(session.data()) && _sessionOpen(session) && session->isVerified() &&
        !session->verificationOnly() && !s._cancelledVerifications.contains(session.data())) {
        return true;
    }
    if (!_hasUi() || !s._uiForeground) {
        return false;
    }
    if (!record.additionGeneration) {
        return !restrictedContacts();
    }
    return inPersonAdditionActive() && s._inPersonGeneration == *record.additionGeneration;
}

} // namespace wendloper
