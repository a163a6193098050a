// The loss protocol of private mesh Noise sessions: a node that receives a datagram for a session
// it no longer holds tells the sender with a sealed "noiseSessionLost" notice; the sender drops its
// session and lets messaging and groups resume their pending work without it.

#include "transport/hub/transport_service.h"

#include "service/core/logging_service.h"
#include "service/messaging/message_service.h"
#include "transport/features/contact_moment_port.h"
#include "transport/hub/transport_service_state.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "sealing/private_sealed_packet.h"

namespace wendloper {

namespace {

// A notice is worth sending only while the stale sender may still be retrying.
constexpr wendl::Micros kLossNoticeLifetime = std::chrono::seconds(60);

} // namespace

// The token names the one session that was lost, letting the receiver ignore the notice if it has
// since moved to another.
QByteArray TransportService::_noiseLossNotice(const QString &token)
{
    return ApplicationEnvelope(ApplicationType::noiseSessionLost, nullptr)
        .with("session", wendl::json::fromString(token))
        .encode();
}

// This is best effort: a failure in sealing, permission or sending is logged and goes no further.
QCoro::Task<> TransportService::_notifyLostNoise(wendl::PeerProfile contact, wendl::PeerProfile alias, QString token)
{
    std::shared_ptr<TransportServiceState> s = state_;
    try {
        // The claim is made per contact and token, before any sealing work; when it is refused,
        // nothing is sent.
        if (!s->_noiseRecoveryPolicy->claim(contact.id, token)) {
            co_return;
        }
        // The local proof keeps the identity alive across the awaits, as the send below is given
        // only a plain pointer to it.
        const DiscoveryProof proof = _currentDiscoveryProof();
        const std::int64_t revision = _accessRevision(contact.id);
        const QByteArray notice = _noiseLossNotice(token);
        const wendl::PeerProfile own = _profile();
        const QString discoveryId = proof.identity->id();
        const QByteArray sealed =
            co_await wendl::PrivateSealedPacket::seal(*s->_identity, notice, contact, own, discoveryId);
        // Sealing suspends, and access may change meanwhile. The revision taken before it is
        // therefore checked again just before the send.
        _checkSendPermission(contact.id, revision);
        wendl::MeshSendOptions options;
        options.lifetime = kLossNoticeLifetime;
        options.recipientProfile = alias;
        // The packet is sealed for the contact but addressed on the mesh to the alias, so the two
        // profiles must not be swapped.
        const QString recipient = alias.id;
        co_await s->_mesh->send(recipient, sealed, proof.identity.get(), std::move(options));
    } catch (const std::exception &error) {
        log().warning(QStringLiteral("Noise loss notice to %1 not sent: %2")
                          .arg(contact.id, wendl::exceptionMessage(std::current_exception())));
        Q_UNUSED(error);
    }
}

QCoro::Task<> TransportService::_applyNoiseLoss(QString peerId, QString token, std::function<bool()> original)
{
    std::shared_ptr<TransportServiceState> s = state_;
    // This iterator is used only before the first co_await. Closing can change the table, so later
    // code looks the peer up again.
    const auto current = s->_meshNoise.constFind(peerId);
    // If the peer's current session has token B and the notice names A, nothing is closed. An
    // empty predicate counts as agreement; one that is given must hold now and again after the
    // close.
    if (current == s->_meshNoise.cend() || current->token != token || (original && !original())) {
        co_return;
    }
    // The binding is taken before the close so that a replacement made during it can be noticed
    // below.
    const std::shared_ptr<ContactMomentBinding> binding = s->momentBinding();
    const QString reason = QStringLiteral("Peer lost its Noise session");
    co_await _closeMeshPrivate(peerId, reason);
    // A fresh session that arrived meanwhile is left undisturbed.
    if (closed() || (original && !original()) || s->_meshNoise.contains(peerId)) {
        co_return;
    }
    // Moments resume only under the same, still open binding. Messages and groups do not depend on
    // this test.
    if (binding && binding == s->momentBinding() && !binding->closed()) {
        // The data is passed as parameters because the coroutine can outlive this block and the
        // lambda object in it.
        const auto resume = [](const TransportService *self, std::shared_ptr<ContactMomentBinding> moments,
                               QString peer) -> QCoro::Task<> {
            try {
                const std::shared_ptr<ContactMomentEndpoint> endpoint = moments->endpoint();
                co_await moments->run([endpoint, peer]() { return endpoint->resume(peer); });
            } catch (const wendl::MomentOperationCancelled &) {
            } catch (...) {
                self->log().warning(QStringLiteral("Moment resume after session loss of %1 failed: %2")
                                        .arg(peer, wendl::exceptionMessage(std::current_exception())));
            }
        };
        wendl::runDetached(resume(this, binding, peerId), QStringLiteral("Moment resume after loss"));
    }
    if (MessageService *messages = s->_dependencies.messages ? s->_dependencies.messages() : nullptr) {
        wendl::runDetached(messages->resumeAfterSessionLoss(peerId), QStringLiteral("Message resume after loss"));
    }
    if (groupsAvailable()) {
        // The shared state travels with the coroutine and stays alive until the group resume ends,
        // while the service itself is held by plain pointer for logging.
        const auto resumeGroups = [](TransportService *self, std::shared_ptr<TransportServiceState> state,
                                     QString peer) -> QCoro::Task<> {
            try {
                co_await state->groupEngine->resumeAfterSessionLoss(peer);
            } catch (const std::exception &) {
                self->log().warning(QStringLiteral("Group resume after session loss of %1 failed: %2")
                                        .arg(peer, wendl::exceptionMessage(std::current_exception())));
            }
        };
        // The resumptions run apart from each other and are not awaited, so one that fails or
        // stalls does not hold back the rest.
        wendl::runDetached(resumeGroups(this, s, peerId), QStringLiteral("Group resume after loss"));
    }
}

} // namespace wendloper
