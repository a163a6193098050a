/*
 * Keeps at most one private Noise session per contact over the mesh and looks after its opening,
 * age and end. A send calls _prepareMeshSend, which drops an expired session and may wait for
 * _ensureMeshNoise, where callers share one opening per contact. The opening only asks for a mesh
 * pairing and polls the record table; the session gets into that table through _adoptMeshNoise.
 * Records and start times are written and removed together. initialize must come before the calls
 * that consult the policies, and the coroutines hold a shared pointer to this object so that it
 * outlives their waits.
 */
#include "transport/noise/mesh_noise_sessions.h"

#include "service/core/logging_service.h"
#include "model/application_envelope.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "sealing/private_sealed_packet.h"
#include "session/noise_recovery_policy.h"
#include "session/noise_session_policy.h"
#include "session/session_incoming.h"

namespace wendloper {

namespace {

// A notice is worth sending only while the stale sender may still be retrying.
constexpr wendl::Micros kLossNoticeLifetime = std::chrono::seconds(60);
constexpr const char *kNoiseSessionExpired = "Noise session expired";

} // namespace

MeshNoiseSessions::MeshNoiseSessions(TransportContext context, MeshNoiseSessionsPort &port)
    : context_(std::move(context)), port_(port)
{
}

MeshNoiseSessions::~MeshNoiseSessions() = default;

void MeshNoiseSessions::initialize()
{
    const std::function<wendl::Timestamp()> now = context_.now;
    _noisePolicy.set(std::make_shared<wendl::NoiseSessionPolicy>(now));
    _noiseRecoveryPolicy.set(std::make_shared<wendl::NoiseRecoveryPolicy>(now));
}

bool MeshNoiseSessions::claimSession(const QString &peerId)
{
    return _noisePolicy->claim(peerId);
}

int MeshNoiseSessions::handshakeStarts() const
{
    return _noisePolicy.isSet() ? _noisePolicy->handshakeStarts() : 0;
}

bool MeshNoiseSessions::claimLossNotice(const QString &peerId, const QString &token)
{
    return _noiseRecoveryPolicy->claim(peerId, token);
}

bool MeshNoiseSessions::expired(wendl::Timestamp since) const
{
    return _noisePolicy->expired(since);
}

bool MeshNoiseSessions::adopted(const wendl::SecureSession *session) const
{
    // Without this test a null argument would match a record whose own session pointer is null.
    if (!session) {
        return false;
    }
    for (const MeshNoiseRecord &record : _meshNoise) {
        if (record.session == session) {
            return true;
        }
    }
    return false;
}

bool MeshNoiseSessions::isSecureReady(const QString &peerId) const
{
    // The lane is read before the consent, so an observer is subscribed to lane changes even while
    // consent is missing. A true result means that the contact can be reached with consent, by
    // fast lane, open local session or mesh route; it does not mean that a Noise session is open.
    if (port_.fastLaneConnected(peerId) && context_.hasConversationConsent(peerId)) {
        return true;
    }
    const std::optional<QString> endpoint = port_.endpointOf(peerId);
    if (!endpoint || !context_.hasConversationConsent(peerId)) {
        return false;
    }
    if (port_.localSessionOpen(*endpoint)) {
        return true;
    }
    const std::optional<QString> alias = EndpointId::idOf(*endpoint, EndpointKind::mesh);
    return alias && context_.mesh.isSet() && context_.mesh->hasRoute(*alias);
}

QCoro::Task<> MeshNoiseSessions::_prepareMeshSend(QString peerId, bool receipt, bool besideLocal)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    const auto since = _meshNoiseSince.constFind(peerId);
    // The iterator must not be used after the wait, since closing removes the entry it points to.
    if (since != _meshNoiseSince.cend() && _noisePolicy->expired(*since)) {
        co_await _closeMeshPrivate(peerId, QStringLiteral("Noise session expired"));
    }
    // A receipt goes out without waiting for a handshake, and for a contact that cannot be reached
    // there is nothing to wait for.
    if (receipt || sessionOpen(_meshNoise.value(peerId).session) || !isSecureReady(peerId)) {
        co_return;
    }
    // The limit covers the waiting sends of all contacts together: with 24 waiting, the next one
    // raises.
    if (_meshSendsInFlight >= kMaxMeshSendsWaiting) {
        wendl::raise<wendl::StateError>("Private send queue full");
    }
    ++_meshSendsInFlight;
    // Running out of time is not an error: the send goes on without a session.
    const wendl::Future<void> waiting =
        wendl::withTimeout(_ensureMeshNoise(peerId, false, besideLocal), kMeshNoiseWait, *context_.platform.time);
    // Waiting for settled keeps a timeout or a failed opening from throwing past the decrement
    // below, which would leave the slot taken for good.
    co_await waiting.settled();
    --_meshSendsInFlight;
}

QCoro::Task<> MeshNoiseSessions::_ensureMeshNoise(QString peerId, bool renew, bool besideLocal)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    // A renewal skips this test because the old session is normally still open when its
    // replacement is wanted.
    if (!renew && sessionOpen(_meshNoise.value(peerId).session)) {
        co_return;
    }
    const auto pending = _meshNoiseOpening.constFind(peerId);
    if (pending != _meshNoiseOpening.cend()) {
        // The future is copied out of the table because its entry is removed when the opening
        // ends. A caller that joins here returns without learning whether a session came about,
        // and its own besideLocal has no effect on the running opening.
        const wendl::Future<void> opening = *pending;
        co_await opening.settled();
        co_return;
    }
    // The record goes when this opening ends; an opening that ended at once is never recorded.
    const auto shared = std::make_shared<std::optional<wendl::Future<void>>>();
    const auto run = [](std::shared_ptr<MeshNoiseSessions> sessions, QString peer, bool besideLocal,
                        std::shared_ptr<std::optional<wendl::Future<void>>> recorded) -> QCoro::Task<> {
        // The lambda takes all it needs as parameters, which live in the coroutine's frame.
        // Captures would live in the lambda object and could be gone after a suspension.
        co_await sessions->_openMeshNoise(peer, besideLocal);
        if (*recorded) {
            sessions->_meshNoiseOpening.remove(peer);
        }
    };
    const wendl::Future<void> opening = wendl::share(run(self, peerId, besideLocal, shared));
    // The coroutine starts at once and may be finished already. Its removal step has then run, so
    // an entry made now would stay, and later callers would join a finished opening instead of
    // starting one.
    if (!opening.isReady()) {
        *shared = opening;
        _meshNoiseOpening.insert(peerId, opening);
    }
    co_await opening.settled();
}

QCoro::Task<> MeshNoiseSessions::_openMeshNoise(QString peerId, bool besideLocal)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    try {
        const std::optional<QString> endpoint = port_.endpointOf(peerId);
        if (!endpoint || !isSecureReady(peerId)) {
            co_return;
        }
        QString alias;
        if (const std::optional<QString> meshAlias = EndpointId::idOf(*endpoint, EndpointKind::mesh)) {
            alias = *meshAlias;
        } else if (besideLocal) {
            // The alias the contact last proved to this node, while the mesh still routes to it.
            const std::optional<wendl::PeerProfile> wire = context_.discoveryIdentity->currentPublicProfile(peerId);
            if (wire && context_.mesh.isSet() && context_.mesh->hasRoute(wire->id)) {
                alias = wire->id;
            }
        }
        // A contact reached by a local endpoint has an alias here only with besideLocal and a live
        // mesh route; otherwise there is nothing to open.
        if (alias.isEmpty()) {
            co_return;
        }
        // During a renewal the old session is still in the table and open, so the loop below must
        // wait for one that differs from it.
        const SessionPtr remembered = _meshNoise.value(peerId).session;
        MeshPeerRequest request;
        request.requestedByUser = false;
        wendl::TimeSource &time = *context_.platform.time;
        // The clock starts before the request, so the time the request takes counts towards the 10
        // s limit. At 20 ms a poll, that allows some 500 rounds at most.
        const wendl::Micros started = time.elapsed();
        co_await port_.requestMeshPeer(alias, request);
        for (;;) {
            if (context_.closed() || !context_.hasConversationConsent(peerId) ||
                time.elapsed() - started > kMeshNoiseWait) {
                co_return;
            }
            const SessionPtr current = _meshNoise.value(peerId).session;
            if (sessionOpen(current) && current != remembered) {
                co_return;
            }
            // The result of requestMeshPeer is not looked at: a refused request shows here, as no
            // pairing is under way for the alias.
            if (!port_.pairingUnderway(alias)) {
                co_return; // the pairing attempt is over
            }
            co_await time.sleep(kMeshNoisePoll);
        }
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Private mesh session opening failed: ") +
                      wendl::describeException(std::current_exception()));
    }
}

QCoro::Task<> MeshNoiseSessions::_adoptMeshNoise(QString peerId, wendl::SecureSession *session, QString token,
                                                 std::shared_ptr<wendl::SessionIncoming> input)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    // The old record leaves at once, so the new one is in place while the old session closes.
    QCoro::Task<> closing = _closeMeshPrivate(peerId, QStringLiteral("Fresh Noise session"));
    // The session must not be null.
    session->useDatagrams();
    // A QCoro task runs as soon as it is called, and _closeMeshPrivate removes the old entries
    // before it first suspends. These inserts therefore come after the removal and are not undone
    // by it.
    _meshNoise.insert(peerId, MeshNoiseRecord{session, token, std::move(input)});
    _meshNoiseSince.insert(peerId, context_.now());
    co_await std::move(closing);
}

QCoro::Task<> MeshNoiseSessions::_closeMeshPrivate(QString peerId, QString reason)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    const auto found = _meshNoise.constFind(peerId);
    if (found == _meshNoise.cend()) {
        _meshNoiseSince.remove(peerId);
        co_return;
    }
    // The record is copied and taken out before anything is awaited. A second close for the same
    // contact then finds no record and returns, so the session is closed once.
    const MeshNoiseRecord record = *found;
    _meshNoise.remove(peerId);
    _meshNoiseSince.remove(peerId);
    if (record.session) {
        const wendl::Future<void> closing = record.session->close(reason);
        if (record.input) {
            record.input->end();
        }
        // Only the end of the close is awaited, so a close that fails raises nothing in the
        // caller.
        co_await closing.settled();
    } else if (record.input) {
        record.input->end();
    }
}

QCoro::Task<> MeshNoiseSessions::_maintainSessions()
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    const wendl::Timestamp at = context_.now();
    if (maintainedAt_) {
        const std::int64_t since = at.micros() - maintainedAt_->micros();
        if (since >= 0 && since < kNoiseMaintenanceSpacing.count()) {
            co_return; // a clock that went backwards lets the step run
        }
    }
    // Set before the work starts, so a call that arrives while a close is awaited returns early
    // instead of running alongside.
    maintainedAt_ = at;

    // The loop runs over a copy because closing, and adoptions during the waits, change the table
    // itself.
    const QHash<QString, wendl::Timestamp> started = _meshNoiseSince;
    for (auto entry = started.cbegin(); entry != started.cend(); ++entry) {
        const QString peerId = entry.key();
        if (expired(entry.value())) {
            QCoro::Task<> closing = _closeMeshPrivate(peerId, QString::fromLatin1(kNoiseSessionExpired));
            co_await std::move(closing);
            if (context_.closed()) {
                co_return;
            }
            continue;
        }
        const std::int64_t age = context_.now().micros() - entry.value().micros();
        if (age >= kNoiseRenewalAge.count() && isSecureReady(peerId)) {
            // Detached, so one contact's opening, which can take 10 s, does not hold up the
            // others. A renewal that meets a running opening joins it.
            wendl::runDetached(_ensureMeshNoise(peerId, true), QStringLiteral("Noise session renewal"));
        }
    }
}

QByteArray MeshNoiseSessions::_noiseLossNotice(const QString &token)
{
    // The token names the lost session; _applyNoiseLoss acts only if it matches the token of the
    // record held there.
    return ApplicationEnvelope(ApplicationType::noiseSessionLost, nullptr)
        .with("session", wendl::json::fromString(token))
        .encode();
}

QCoro::Task<> MeshNoiseSessions::_notifyLostNoise(wendl::PeerProfile contact, wendl::PeerProfile alias, QString token)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    try {
        // The claim is taken before sealing and is not given back here if sealing or sending
        // fails.
        if (!_noiseRecoveryPolicy->claim(contact.id, token)) {
            co_return;
        }
        const wendl::SessionDiscoveryProof proof = port_.discoveryProof();
        // Read before the wait for sealing and checked after it. If the contact's standing changes
        // in between, checkSendPermission raises, and the notice is logged as not sent.
        const std::int64_t revision = context_.accessRevision(contact.id);
        const QByteArray notice = _noiseLossNotice(token);
        const wendl::PeerProfile own = port_.privateProfile();
        const QString discoveryId = proof.identity->id();
        const QByteArray sealed =
            co_await wendl::PrivateSealedPacket::seal(*context_.identity, notice, contact, own, discoveryId);
        port_.checkSendPermission(contact.id, revision);
        wendl::MeshSendOptions options;
        options.lifetime = kLossNoticeLifetime;
        options.recipientProfile = alias;
        const QString recipient = alias.id;
        // Sealed for the contact but addressed to its mesh alias. The proof stays in this
        // coroutine's frame, which keeps the signer behind the raw pointer alive until the send
        // ends.
        co_await context_.mesh->send(recipient, sealed, proof.identity.get(), std::move(options));
    } catch (const std::exception &) {
        log().warning(QStringLiteral("Noise loss notice to %1 not sent: %2")
                          .arg(contact.id, wendl::exceptionMessage(std::current_exception())));
    }
}

QCoro::Task<> MeshNoiseSessions::_applyNoiseLoss(QString peerId, QString token, std::function<bool()> original)
{
    const std::shared_ptr<MeshNoiseSessions> self = shared_from_this();
    const auto current = _meshNoise.constFind(peerId);
    // A late notice about an earlier session carries another token and leaves the present one
    // alone. An empty `original` sets no further condition.
    if (current == _meshNoise.cend() || current->token != token || (original && !original())) {
        co_return;
    }
    const std::function<void()> resume = port_.resumeAfterLoss(peerId);
    co_await _closeMeshPrivate(peerId, QStringLiteral("Peer lost its Noise session"));
    // A fresh session that arrived meanwhile is left undisturbed.
    if (context_.closed() || (original && !original()) || _meshNoise.contains(peerId)) {
        co_return;
    }
    resume();
}

} // namespace wendloper
