// The in-person addition window: its opening and end by generation, its timer on the protocol
// clock, the invitation and sharing network it ends, and the peers it offers.

#include "transport/hub/transport_service.h"

#include "transport/features/app_sharing_hotspot.h"
#include "transport/hub/transport_service_state.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"

#include "core/errors.h"
#include "core/microtask_queue.h"

#include <QPointer>

namespace wendloper {

// Runs the window for adding people in person. Opening ends the window before it, then sets a new
// deadline and timer and fills the list of peers on offer; the returned generation is the key for
// ending that window later. An end that carries an old generation does nothing, so a late timer
// cannot close a newer window. Ending also clears the list, declines requests still pairing and
// may retire the app invitation.
std::int64_t TransportService::_beginInPersonAddition(std::shared_ptr<wendl::HotspotLanReservation> sharingNetwork)
{
    TransportServiceState &s = *state_;
    if (closed() || !_hasUi() || !s._uiForeground || !s._dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>("In-person addition unavailable");
    }
    // A sharing network stays only for the addition that was opened on it.
    if (s._sharingNetwork && !s._sharingNetwork->isClosed()) {
        // Stays null if the network has no reservation to give. The test below then retires the
        // network whatever was passed in, since a non-null argument cannot equal null.
        std::shared_ptr<wendl::HotspotLanReservation> own;
        try {
            own = s._sharingNetwork->reservation();
        } catch (const wendl::StateError &) {
            // ended or not ready: no addition can have been opened on it
        }
        if (!sharingNetwork || sharingNetwork != own) {
            _retireAppSharingNetwork(s._sharingNetwork);
        }
    }
    // Ends whatever is open and raises the generation, so the number read next belongs to this
    // window alone: from 4 it goes to 5, and 5 is captured and returned.
    endInPersonAddition(std::nullopt);
    const std::int64_t generation = s._inPersonGeneration;
    s._inPersonDeadline = areaNow().plusMicros(kInPersonWindow.count());
    s._inPersonActive = true;
    // The end runs after the timer's callback, since it frees the timer.
    const QPointer<TransportService> self(this);
    s._inPersonTimer = s.platform.time->singleShot(kInPersonWindow, [self, generation] {
        wendl::MicrotaskQueue::post([self, generation] {
            if (self) {
                self->endInPersonAddition(generation);
            }
        });
    });
    _refreshInPersonPeers();
    return generation;
}

void TransportService::endInPersonAddition(std::optional<std::int64_t> generation)
{
    TransportServiceState &s = *state_;
    // Without a generation the end is unconditional. With one, 5 against a current 6 returns with
    // nothing touched.
    if (generation && *generation != s._inPersonGeneration) {
        return; // a later window is open
    }
    // Raised before the teardown, so an end with the old number that is triggered from within it
    // returns at the check above.
    s._inPersonGeneration += 1;
    s._inPersonDeadline.reset();
    if (std::unique_ptr<wendl::Timer> timer = std::move(s._inPersonTimer)) {
        timer->cancel();
    }
    s._inPersonActive = false;
    s.inPersonPeers = QList<wendl::PeerProfile>();
    // A joined invitation ends with its window. A hosted one outlasts the timer, which passes a
    // generation, and is retired here by an end without one.
    if (s._appInvitation && (s._invitationEndsAddition || !generation)) {
        _retireAppInvitation(s._appInvitation);
    }

    // Requests still pairing are declined; sessions already connected and bound stay.
    const QSet<QString> requests = pairing_->inPersonRequests();
    // Walks a copy, so _removeRequest may change the broker's own set meanwhile.
    for (const QString &alias : requests) {
        const SessionPtr session = pairing_->pairingSession(alias);
        if (!session || !_sessionOpen(session)) {
            _removeRequest(alias, true);
        }
    }
    const QSet<wendl::SecureSession *> sessions = localSessions_->inPersonSessions();
    for (wendl::SecureSession *raw : sessions) {
        const SessionPtr session(raw);
        if (!session || _sessionOpen(session)) {
            continue;
        }
        _finishInPersonSession(session, nullptr);
        QStringList endpoints;
        // Collects the endpoint ids filed for this session before removing any, so the map is not
        // changed under the iterator.
        for (auto entry = localSessions_->sessions().cbegin(); entry != localSessions_->sessions().cend(); ++entry) {
            if (entry.value() == session) {
                endpoints.append(entry.key());
            }
        }
        for (const QString &endpointId : std::as_const(endpoints)) {
            _removeRequest(endpointId);
        }
    }
}

void TransportService::_refreshInPersonPeers()
{
    TransportServiceState &s = *state_;
    // Leaves the previous list as it is; ending the window is what empties it.
    if (!inPersonAdditionActive() || !s._mesh.isSet()) {
        return;
    }
    QList<wendl::PeerProfile> peers;
    for (const wendl::MeshPeer &peer : s._mesh->peers()) {
        const QString alias = peer.profile.id;
        if (!_hasDirectAdditionRoute(alias) || _blocked(alias)) {
            continue;
        }
        // The alias may belong to a known contact who is blocked under the contact's own id, so
        // both ids are tested.
        if (const std::optional<wendl::PeerProfile> contact = resolveDiscovery(alias); contact && _blocked(contact->id)) {
            continue;
        }
        peers.append(peer.profile);
    }
    // Assigned once after the loop, so bindings see a complete list and not each step.
    s.inPersonPeers = peers;
}

QList<wendl::PeerProfile> TransportService::inPersonPeers() const
{
    return state_->inPersonPeers.value();
}

QBindable<QList<wendl::PeerProfile>> TransportService::bindableInPersonPeers() { return &state_->inPersonPeers; }
QBindable<bool> TransportService::bindableInPersonActive() { return &state_->_inPersonActive; }

// Tests only.
void TransportService::openInPersonWindowForTesting(wendl::Micros length)
{
    // Ends no earlier window and arms no timer, so the window stays active until something else
    // ends it.
    TransportServiceState &s = *state_;
    s._inPersonGeneration += 1;
    s._inPersonActive = true;
    s._inPersonDeadline = areaNow().plusMicros(length.count());
}

bool TransportService::inPersonTimerForTesting() const
{
    return bool(state_->_inPersonTimer);
}

} // namespace wendloper
