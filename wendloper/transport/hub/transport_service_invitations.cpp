// App invitations and the app-sharing network: the parent an invitation is opened under, its
// preparation with an addition window of its own, hosting and joining, observing and retiring,
// what the invitation page shows, and the temporary network an invitation can be hosted on.

#include "transport/hub/transport_service.h"

#include "platform/app_sharing_content.h"
#include "service/account/age_gate_service.h"
#include "service/core/reactive_effect.h"
#include "transport/features/app_invitation_operation.h"
#include "transport/features/app_sharing_hotspot.h"
#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/hotspot_fast_lane_backend.h"
#include "transport/hub/transport_service_state.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/transport_log.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/app_invitation_record.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/lan_invitation_host.h"

#include <QPointer>

#include <limits>

namespace wendloper {

namespace {

// Hosts and joins app invitations and opens the temporary network that one can be hosted on.
// Opening and joining both capture the conditions they depend on, close the previous invitation,
// start an addition window and wrap their work in an operation with start, close and retire steps.
// That operation is stored in the shared state next to an effect that retires it when its
// conditions fail. Retiring starts a close and returns at once; the stored pointer is cleared
// after the close has finished. The sharing network follows the same pattern with an owner test
// and effect of its own.
constexpr const char *kInvitationUnavailable = "Local invitation unavailable";
constexpr const char *kInvitationEnded = "Local invitation ended";
constexpr const char *kNetworkInUse = "Local network is in use";

// Clears an opening flag when the opening ends, whatever its outcome.
class OpeningFlag {
public:
    // The flag goes up on construction, so a second opening is turned away while the first is
    // suspended. The member pointer lets one class serve both opening flags, and the shared state
    // keeps the flag's storage alive until the destructor has cleared it.
    OpeningFlag(std::shared_ptr<TransportServiceState> state, bool TransportServiceState::*flag)
        : state_(std::move(state)), flag_(flag)
    {
        (*state_).*flag_ = true;
    }
    ~OpeningFlag() { (*state_).*flag_ = false; }
    // A copy would clear the flag when destroyed, while the opening was still going on.
    OpeningFlag(const OpeningFlag &) = delete;
    OpeningFlag &operator=(const OpeningFlag &) = delete;

private:
    std::shared_ptr<TransportServiceState> state_;
    bool TransportServiceState::*flag_;
};

// The reservation of a sharing network that has not stopped; none when it has none (yet).
std::shared_ptr<wendl::HotspotLanReservation> reservationOf(AppSharingHotspot &network)
{
    try {
        return network.reservation();
    } catch (const wendl::StateError &) {
        return nullptr; // ended, or not ready yet
    }
}

// A network that has closed but is still stored does not count, so it does not stand in the way of
// a new one.
bool liveSharingNetwork(const TransportServiceState &s)
{
    return s._sharingNetwork && !s._sharingNetwork->isClosed();
}

QCoro::Task<> settled(wendl::Future<void> future)
{
    // Waits for the end without throwing the future's error, so a failed close neither stops a new
    // opening nor hides the failure being reported. A caller who needs that error has to read it
    // from the future.
    co_await future.settled();
}

// Follows the signals an invitation's or a sharing network's tests read.
void followInvitationSources(ReactiveEffect &effect, TransportServiceState &s)
{
    effect.follow(QBindable<bool>(&s._inPersonActive));
    effect.follow(QBindable<QString>(&s.currentAlias));
    effect.follow(s._dependencies.login->bindableCommunicationAllowed());
    // The parent's test reads the gate's access and whether its decision is settled, so a change
    // at the gate has to run the effect again. A login without a gate fails that test anyway.
    if (AgeGateService *gate = s._dependencies.login->ageGate()) {
        effect.follow(gate->bindableAccess());
        effect.follow(gate->bindableRevision());
    }
}

Dispose disposing(std::shared_ptr<ReactiveEffect> effect)
{
    // The returned callable owns the effect, so storing it is what keeps the effect alive.
    return [effect] { effect->dispose(); };
}

// Observes the operation, hands it to the page and starts it; a failure retires and closes it
// (a failure of the close is left out) and is passed on.
QCoro::Task<std::shared_ptr<AppInvitationOperation>>
startObserved(QPointer<TransportService> service, std::shared_ptr<AppInvitationOperation> operation,
              bool endsWithAddition, std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation)
{
    // The exception is stored and handled after the catch block, because C++ allows no co_await
    // inside a handler.
    std::exception_ptr failure;
    try {
        if (!service) {
            wendl::raise<wendl::StateError>(kInvitationUnavailable);
        }
        // Observed before the start, so conditions that fail while the start is still running can
        // already retire the operation.
        service->_observeAppInvitation(operation, endsWithAddition);
        if (onOperation) {
            onOperation(operation);
        }
        co_await operation->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (service) {
            service->_retireAppInvitation(operation);
        }
        // Retiring has only begun the close. Waiting here means that the caller sees the failure
        // after the operation has wound up, and it also covers the case where the service is gone
        // and nothing was retired.
        co_await settled(operation->close());
        std::rethrow_exception(failure);
    }
    co_return operation;
}

} // namespace

// Checks the conditions for opening and records who is opening, then builds a test that tells
// later whether the same account, identity and age access still hold. It raises unless the service
// is open with its LAN sessions subscribed, the UI is in front, communication is allowed and the
// age decision is settled. The second callback has no say here: it loosens the foreground rule in
// the later test alone.
AppInvitationParent TransportService::_captureAppInvitationParent(std::function<bool()> allowed,
                                                                  std::function<bool()> ownsPermission)
{
    TransportServiceState &s = *state_;
    AgeGateService *gate = s._dependencies.login->ageGate();
    if (closed() || s._disposing || !s._lanSessionsSubscription || !_hasUi() || !s._uiForeground ||
        !s._dependencies.login->communicationAllowed() || !gate || !gate->decisionSettled() ||
        (allowed && !allowed())) {
        wendl::raise<wendl::StateError>(kInvitationUnavailable);
    }
    AppInvitationParent parent;
    parent.account = s._dependencies.login->deviceId();
    parent.identity = s._identity.shared();
    // Keeps an address, not a copy or a share of ownership. After a suspension it has to be
    // compared with the present discovery identity before it is read through.
    parent.discovery = &s._discoveryIdentity->current();
    parent.discoveryAlias = s.currentAlias.value();
    const AgeAccess access = gate->access();
    const QPointer<TransportService> self(this);
    const QPointer<AgeGateService> recordedGate(gate);
    // The identity is held weakly, so keeping this test does not prolong its life. Once the
    // identity is gone, lock gives null, which cannot equal the identity that is set, and the test
    // fails.
    parent.current = [self, account = parent.account, identity = std::weak_ptr<const wendl::MeshIdentity>(parent.identity),
                      recordedGate, access, allowed, ownsPermission] {
        if (!self || self->closed()) {
            return false;
        }
        const TransportServiceState &st = *self->state_;
        if (st._disposing || !self->_hasUi()) {
            return false;
        }
        // The background is accepted only while ownsPermission answers true. Invitations pass no
        // such callback, so for them the test fails as soon as the UI leaves the foreground.
        if (!st._uiForeground && !(ownsPermission && ownsPermission())) {
            return false;
        }
        const TransportLogin &login = *st._dependencies.login;
        if (!login.communicationAllowed() || login.deviceId() != account || !st._identity.isSet() ||
            st._identity.shared() != identity.lock()) {
            return false;
        }
        AgeGateService *gate = login.ageGate();
        // The gate object is compared as well as its access, so a replaced gate or a changed
        // access level ends the parent even if communication is still allowed.
        if (!gate || gate != recordedGate.data() || gate->access() != access || !gate->decisionSettled()) {
            return false;
        }
        return !allowed || allowed();
    };
    return parent;
}

// Clears the way for a new invitation: it captures the parent, closes the previous invitation,
// checks that nothing changed meanwhile and then opens an addition window. The window comes last,
// so a failure in an earlier step leaves no new window behind.
QCoro::Task<PreparedAppInvitation>
TransportService::_prepareAppInvitation(std::function<bool()> allowed, std::shared_ptr<wendl::HotspotLanReservation> network)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const AppInvitationParent parent = _captureAppInvitationParent(std::move(allowed));
    if (const std::shared_ptr<AppInvitationOperation> previous = s->_appInvitation) {
        _retireAppInvitation(previous);
        // Waits until the previous invitation has finished closing. Its error is left out here,
        // since the callback set by _retireAppInvitation logs it.
        co_await settled(previous->close());
    }
    // The account, identity or alias may have changed during the wait, so what was captured is
    // compared again. The isSet test has to stand before the call to current.
    if (!parent.current() || !s->_discoveryIdentity.isSet() || &s->_discoveryIdentity->current() != parent.discovery ||
        s->currentAlias.value() != parent.discoveryAlias) {
        wendl::raise<wendl::StateError>(kInvitationEnded);
    }
    // Naming the network marks it as the one this addition is opened on. With a null argument, a
    // live sharing network is retired instead.
    const std::int64_t revision = _beginInPersonAddition(std::move(network));

    PreparedAppInvitation prepared;
    prepared.account = parent.account;
    prepared.discovery = parent.discovery;
    prepared.identity = parent.identity;
    // Leaves the window out, whereas the test built below includes it. If the window opened as
    // generation 7 and then ends, the generation becomes 8: the test below fails while this one
    // can still hold.
    prepared.parentCurrent = parent.current;
    prepared.revision = revision;
    const QPointer<TransportService> self(this);
    prepared.current = [self, parentCurrent = parent.current, discovery = parent.discovery,
                        alias = parent.discoveryAlias, revision] {
        if (!self) {
            return false;
        }
        const TransportServiceState &st = *self->state_;
        // Read first, so that a binding that calls this follows the alias's rotation.
        const QString currentAlias = st.currentAlias.value();
        return parentCurrent() && currentAlias == alias && st._discoveryIdentity.isSet() &&
               &st._discoveryIdentity->current() == discovery && st._inPersonGeneration == revision &&
               self->inPersonAdditionActive();
    };
    co_return prepared;
}

// Hosts an invitation on the LAN or on the network of the given reservation. The arguments are
// checked before the opening flag goes up and the previous invitation is retired, so a call
// refused for them changes nothing. The three lambdas hold the service and its state weakly,
// because the operation that keeps them may outlive both.
QCoro::Task<std::shared_ptr<AppInvitationOperation>>
TransportService::openAppInvitation(std::shared_ptr<AppSharingContent> content, std::optional<QSet<QString>> addresses,
                                    std::shared_ptr<wendl::HotspotLanReservation> reservation,
                                    std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                                    std::function<bool()> allowed)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_openingAppInvitation) {
        wendl::raise<wendl::StateError>("Invitation opening");
    }
    // While a sharing network is live, an invitation can be hosted only on that network's own
    // reservation. If the network is not ready, reservationOf gives null, which no given
    // reservation equals, so the call is refused too.
    if (liveSharingNetwork(*s) && (!reservation || reservation != reservationOf(*s->_sharingNetwork))) {
        wendl::raise<wendl::StateError>("Temporary sharing network already owned");
    }
    // On a reservation an absent address set and an empty one are both refused. On the ordinary
    // LAN either is passed on to the transport as it is.
    if (reservation && (!addresses || addresses->isEmpty())) {
        wendl::raise<wendl::StateError>("Temporary network address required");
    }
    if (!content) {
        wendl::raise<wendl::ArgumentError>("Invitation content required");
    }
    const OpeningFlag opening(s, &TransportServiceState::_openingAppInvitation);
    const PreparedAppInvitation prepared = co_await _prepareAppInvitation(std::move(allowed), reservation);

    // The invitation's clock: the time elapsed since its opening, on the protocol clock.
    const std::weak_ptr<TransportServiceState> weak = s;
    const wendl::Timestamp openedAt = areaNow();
    const QPointer<TransportService> self(this);
    const std::shared_ptr<wendl::AppInvitationRecord> invitation = wendl::AppInvitationRecord::create(
        prepared.account, *prepared.identity, prepared.current, *prepared.discovery, [self, openedAt]() -> qint64 {
            // Opened at 5,000,000 and read at 7,500,000 microseconds, this gives 2,500,000. Once
            // the service is gone it gives the largest value, so the elapsed time can never look
            // short.
            return self ? self->areaNow().micros() - openedAt.micros() : std::numeric_limits<qint64>::max();
        });

    // The retire step refers to the content weakly, as it needs it only while something else still
    // owns it. The start and close steps hold it strongly.
    const std::weak_ptr<AppSharingContent> weakContent = content;
    const std::int64_t revision = prepared.revision;
    auto start = [weak, invitation, addresses, reservation,
                  content](std::function<bool()> current) -> QCoro::Task<AppInvitationOperation::Result> {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        if (!st || !st->_lan.isSet()) {
            wendl::raise<wendl::StateError>(kInvitationUnavailable);
        }
        // Wraps the operation's test as the override that the host takes. It gives a definite yes
        // or no each time, never the empty optional.
        const wendl::LanTransport::CurrentOverride serving = [current]() -> std::optional<bool> { return current(); };
        wendl::LanInvitationHost *host = nullptr;
        if (reservation) {
            host = co_await reservation->hostInvitation(invitation, addresses, content->contentFunction(), serving,
                                                        content->streamContentFunction());
        } else {
            host = co_await st->_lan->hostInvitation(invitation, addresses, content->contentFunction(), serving,
                                                     content->streamContentFunction());
        }
        // The host is not owned here and may be destroyed while the content is prepared. The
        // guarded pointer turns null in that case, and the check after the wait reports the
        // invitation as ended.
        const QPointer<wendl::LanInvitationHost> hosted(host);
        co_await content->prepare(invitation, current);
        if (!hosted) {
            wendl::raise<wendl::StateError>(kInvitationEnded);
        }
        co_return AppInvitationOperation::Result(hosted.data());
    };
    auto close = [self, weak, invitation, content](AppInvitationOperation::Result result) -> QCoro::Task<> {
        // A failure in this part must not skip the closing of the content further down, so it is
        // kept and thrown at the end.
        std::exception_ptr failure;
        try {
            wendl::LanInvitationHost *const *given = std::get_if<wendl::LanInvitationHost *>(&result);
            // The result may hold no host, for instance when the start did not get that far. The
            // wait for a session is then skipped, but the invitation is still closed through its
            // record.
            const QPointer<wendl::LanInvitationHost> host(given ? *given : nullptr);
            const QPointer<wendl::SecureSession> claimed(host ? host->claimedSession() : nullptr);
            if (self && claimed) {
                // Lets a binding that is still running for the claimed session end before the
                // invitation is closed.
                co_await self->localSessions_->_waitForDirectBinding(claimed.data());
            }
            if (const std::shared_ptr<TransportServiceState> st = weak.lock(); st && st->_lan.isSet()) {
                co_await st->_lan->closeInvitation(invitation);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        const wendl::Future<void> closing = content->close();
        co_await closing.settled();
        // The earlier failure takes precedence; an error from closing the content is reported only
        // if nothing failed before it.
        if (!failure && closing.hasError()) {
            failure = closing.error();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    };
    // Takes effect without waiting: the record is retired first, then the content, then the
    // window. The revision makes the last step harmless if a later window has opened since.
    auto retire = [self, invitation, weakContent, revision] {
        invitation->retire();
        if (const std::shared_ptr<AppSharingContent> held = weakContent.lock()) {
            held->retire();
        }
        if (self) {
            self->endInPersonAddition(revision);
        }
    };
    const std::shared_ptr<AppInvitationOperation> operation =
        AppInvitationOperation::create(std::move(start), std::move(close), std::move(retire), prepared.parentCurrent);

    // Passing false lets the hosted invitation outlast the window's timer. It then lives on its
    // parent test, which does not look at the window.
    co_return co_await startObserved(self, operation, false, std::move(onOperation));
}

// Joins an invitation from its code. No reservation is given to the preparation, so opening the
// window retires a live sharing network of this device. The rest follows the hosting side, with a
// session as the result in place of a host.
QCoro::Task<std::shared_ptr<AppInvitationOperation>>
TransportService::joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr,
                                    std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                                    std::function<bool()> allowed)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_openingAppInvitation) {
        wendl::raise<wendl::StateError>("Invitation opening");
    }
    if (!qr) {
        wendl::raise<wendl::ArgumentError>("Invitation required");
    }
    const OpeningFlag opening(s, &TransportServiceState::_openingAppInvitation);
    const PreparedAppInvitation prepared = co_await _prepareAppInvitation(std::move(allowed), nullptr);

    const std::weak_ptr<TransportServiceState> weak = s;
    const QPointer<TransportService> self(this);
    auto start = [weak, qr](std::function<bool()> current) -> QCoro::Task<AppInvitationOperation::Result> {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        if (!st || !st->_lan.isSet()) {
            wendl::raise<wendl::StateError>(kInvitationUnavailable);
        }
        wendl::SecureSession *session = co_await st->_lan->connectInvitation(qr, std::move(current));
        co_return AppInvitationOperation::Result(session);
    };
    auto close = [self](AppInvitationOperation::Result result) -> QCoro::Task<> {
        wendl::SecureSession *const *given = std::get_if<wendl::SecureSession *>(&result);
        // When no session was obtained, get_if gives null, the guarded pointer is null too and the
        // whole close does nothing.
        const QPointer<wendl::SecureSession> session(given ? *given : nullptr);
        if (self && session) {
            // Waited for first, so isVerified below is read after the binding has ended and not in
            // the middle of it. The guarded pointer is tested again afterwards, because the
            // session may be gone by then.
            co_await self->localSessions_->_waitForDirectBinding(session.data());
        }
        // A verified session goes on as an ordinary local session.
        if (session && !session->isVerified()) {
            co_await session->close(QString::fromLatin1(kInvitationEnded)).settled();
        }
    };
    const std::int64_t revision = prepared.revision;
    auto retire = [self, revision] {
        if (self) {
            self->endInPersonAddition(revision);
        }
    };
    // This test includes the window, the alias and the discovery identity, unlike the one used for
    // hosting. A join is therefore over once its window ends or the alias rotates.
    const std::shared_ptr<AppInvitationOperation> operation =
        AppInvitationOperation::create(std::move(start), std::move(close), std::move(retire), prepared.current);

    co_return co_await startObserved(self, operation, true, std::move(onOperation));
}

void TransportService::_observeAppInvitation(std::shared_ptr<AppInvitationOperation> operation, bool endsWithAddition)
{
    TransportServiceState &s = *state_;
    // The field is emptied before the old effect is disposed, so the same effect cannot be
    // disposed twice from within that call.
    if (Dispose previous = std::exchange(s._appInvitationEffect, nullptr)) {
        previous();
    }
    s._appInvitation = operation;
    s._invitationEndsAddition = endsWithAddition;
    const QPointer<TransportService> self(this);
    // The effect is stored in the state until it is disposed, so a strong pointer here would keep
    // the operation alive for just as long.
    const std::weak_ptr<AppInvitationOperation> weak = operation;
    auto effect = std::make_shared<ReactiveEffect>([self, weak] {
        const std::shared_ptr<AppInvitationOperation> held = weak.lock();
        // An effect left over from an earlier invitation does nothing, because the operation it
        // watches is no longer the stored one. An operation that is already closing is not retired
        // a second time.
        if (self && held && self->state_->_appInvitation == held && !held->closing() && !held->current()) {
            self->_retireAppInvitation(held);
        }
    });
    followInvitationSources(*effect, s);
    // Asks for a run without waiting for a change, so a condition that failed before the sources
    // were followed is noticed as well.
    effect->schedule();
    s._appInvitationEffect = disposing(std::move(effect));
}

void TransportService::_retireAppInvitation(std::shared_ptr<AppInvitationOperation> operation)
{
    if (!operation) {
        return;
    }
    const QPointer<TransportService> self(this);
    const std::weak_ptr<AppInvitationOperation> weak = operation;
    // Returns without waiting; the cleanup runs once the close has settled. The callback holds the
    // service and the operation weakly, so it prolongs the life of neither. Callers who need the
    // end await close themselves.
    operation->close().whenSettled([self, weak](const wendl::Future<void> &closing) {
        const std::shared_ptr<AppInvitationOperation> operation = weak.lock();
        if (!self) {
            return;
        }
        TransportServiceState &s = *self->state_;
        if (closing.hasError()) {
            // A failed close marks hosting as unavailable, and the log keeps the reason. The
            // operation is still let go below if it reports itself closed.
            s.hostingUnavailable = true;
            self->log().warning(QStringLiteral("App invitation close failed: ") +
                                wendl::exceptionMessage(closing.error()));
        }
        // A newer invitation may have been stored during the close. The comparison keeps it and
        // its effect from being cleared by the end of the old one.
        if (operation && s._appInvitation == operation && operation->closed()) {
            if (Dispose effect = std::exchange(s._appInvitationEffect, nullptr)) {
                effect();
            }
            s._appInvitation.reset();
        }
    });
}

bool TransportService::_ownsAppInvitationSession(const AppInvitationOperation &operation,
                                                 const wendl::SecureSession *session) const
{
    // Null has to be ruled out first: on the joining side, an operation that has no session yet
    // would otherwise match a null pointer.
    if (!session) {
        return false;
    }
    if (const wendl::LanInvitationHost *host = operation.host()) {
        return host->ownsSession(session);
    }
    return operation.session() == session;
}

// Finds the contact that this invitation has led to, or nothing while it is incomplete. The
// session must belong to the operation, be open, have no binding running and be verified on both
// sides. Its peer must then be a verified, consented contact who is ready for secure traffic. The
// first that passes is returned, in the order of the session map.
std::optional<wendl::PeerProfile>
TransportService::appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const
{
    // The pairing revision is read before the first return and its value discarded, so a binding
    // that calls this can follow it even when the answer is empty.
    const TransportServiceState &s = *state_;
    (void)pairing_->pairingRevision();
    if (!operation || s._appInvitation != operation || !operation->current()) {
        return std::nullopt;
    }
    const QMap<QString, QString> verified = contacts_->verifiedIdentities();
    const QMap<QString, QString> known = contacts_->knownIdentities();
    for (const SessionPtr &session : localSessions_->sessions()) {
        if (!session || !_ownsAppInvitationSession(*operation, session.data()) ||
            localSessions_->directBindingRunning(session.data()) || !_sessionOpen(session.data()) ||
            !session->verified() || !session->peerVerified() || session->verificationOnly()) {
            continue;
        }
        const wendl::PeerProfile peer = session->peerProfile();
        if (!verified.contains(peer.id) || !hasConversationConsent(peer.id) || !peer.identity ||
            !isSecureReady(peer.id)) {
            continue;
        }
        QString fingerprint;
        try {
            fingerprint = wendl::MeshIdentity::publicId(*peer.identity);
        } catch (const wendl::FormatError &) {
            continue; // an identity without its keys names no one
        }
        // Comparing fingerprints as well as ids means that a peer with a contact's id but other
        // keys is not returned.
        if (known.value(peer.id) == fingerprint) {
            return peer;
        }
    }
    return std::nullopt;
}

// Narrows the requests on show to those of this invitation. The session is filed under an endpoint
// key, so each request is looked up by value in the map by peer to find its key, and that key
// leads to the session.
QList<PeerConnectionRequest>
TransportService::appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const
{
    const TransportServiceState &s = *state_;
    (void)pairing_->pairingRevision();
    const QList<PeerConnectionRequest> shown = pairing_->connectionRequests();
    if (!operation || s._appInvitation != operation || !operation->current()) {
        return {};
    }
    QList<PeerConnectionRequest> requests;
    for (const PeerConnectionRequest &request : shown) {
        const QHash<QString, PeerConnectionRequest> &byPeer = pairing_->requestsByPeer();
        for (auto entry = byPeer.cbegin(); entry != byPeer.cend(); ++entry) {
            if (!(entry.value() == request)) {
                continue;
            }
            const SessionPtr session = localSessions_->sessions().value(entry.key());
            if (session && _ownsAppInvitationSession(*operation, session.data())) {
                requests.append(request);
            }
            // The first equal entry settles the request whether or not its session belongs to the
            // invitation, so a request is listed at most once.
            break;
        }
    }
    return requests;
}

// Opens the temporary network in a fixed order: it checks that no network is in use, closes the
// previous invitation, builds and stores the network with its observing effect, and then starts
// it. On failure the network is closed before the exception is passed on, so the caller receives
// either a started network or an error.
QCoro::Task<std::shared_ptr<AppSharingHotspot>> TransportService::openAppSharingNetwork(
    std::function<QCoro::Task<bool>(std::function<bool()> current, wendl::Future<void> retired)> confirmNetwork,
    std::function<QCoro::Task<>()> onStop, std::function<void(std::shared_ptr<AppSharingHotspot>)> onOwner,
    std::function<bool()> wanted)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const auto lanInUse = [s] { return s->_lan.isSet() && s->_lan->hasConnections(); };
    if (s->_openingSharingNetwork || liveSharingNetwork(*s) || _fileNetworkBusy() || lanInUse()) {
        wendl::raise<wendl::StateError>(kNetworkInUse);
    }
    const OpeningFlag opening(s, &TransportServiceState::_openingSharingNetwork);
    // The network made below: while it holds the foreground for a system prompt, the parent
    // stays current in the background.
    auto created = std::make_shared<std::weak_ptr<AppSharingHotspot>>();
    const std::weak_ptr<TransportServiceState> weak = s;
    // The cell is still empty at this point and is filled once the network has been built. Its
    // weak pointer keeps the network and the test that the network holds from owning each other.
    const AppInvitationParent parent = _captureAppInvitationParent(wanted, [weak, created] {
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        const std::shared_ptr<AppSharingHotspot> network = created->lock();
        return st && network && st->_foregroundSharingNetwork == network;
    });
    _fastLanes();
    const std::shared_ptr<CompositeFastLaneBackend> composite = s->_fastLaneBackend;
    // The cast gives null both without a composite backend and when the hotspot backend is of
    // another type; either way the opening is refused.
    const std::shared_ptr<HotspotFastLaneBackend> hotspot = std::dynamic_pointer_cast<HotspotFastLaneBackend>(
        composite ? composite->backendFor(wendl::FastLaneMedium::hotspot) : nullptr);
    if (!hotspot) {
        wendl::raise<wendl::StateError>("Temporary sharing network unavailable");
    }
    if (const std::shared_ptr<AppInvitationOperation> previous = s->_appInvitation) {
        _retireAppInvitation(previous);
        co_await settled(previous->close());
    }
    // Another network, a file transfer or a LAN connection may have appeared during the wait, so
    // the tests are repeated. The opening flag is left out, because this call has held it since
    // before the wait.
    if (!parent.current() || liveSharingNetwork(*s) || _fileNetworkBusy() || lanInUse()) {
        wendl::raise<wendl::StateError>(kNetworkInUse);
    }

    const QPointer<TransportService> self(this);
    // The network's owner test fails as soon as the parent does, or when files begin to use the
    // network.
    auto owner = [self, parentCurrent = parent.current] { return parentCurrent() && self && !self->_fileNetworkBusy(); };
    auto radios = [self, weak, created](std::function<bool()> stillCurrent,
                                        wendl::Future<void> retired) -> QCoro::Task<bool> {
        const std::shared_ptr<AppSharingHotspot> network = created->lock();
        // Nothing has been touched yet, so an unmet condition is answered with false and not with
        // an exception.
        if (!self || !network || !self->_hotspotForeground() || !stillCurrent()) {
            co_return false;
        }
        const std::shared_ptr<TransportServiceState> st = weak.lock();
        // From here until it is cleared below, the parent accepts the background, so a system
        // prompt that covers the UI does not end the network.
        st->_foregroundSharingNetwork = network;
        std::exception_ptr failure;
        bool ready = false;
        try {
            ready = co_await self->_prepareHotspotRadios(
                HotspotRadioRequest{true, wendl::FastLaneRole::listener, stillCurrent, retired});
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared after success and failure alike, but only if the entry still names this network,
        // as it may have changed during the wait.
        if (st->_foregroundSharingNetwork == network) {
            st->_foregroundSharingNetwork.reset();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return ready;
    };
    const auto network = std::make_shared<AppSharingHotspot>(std::move(confirmNetwork), std::move(onStop),
                                                             hotspot->reservations(), std::move(owner),
                                                             hotspot->driver(), std::move(radios));
    *created = network;

    // Stored before the start, so another opening already sees a live network, and the effect
    // below recognizes this one as the current one.
    s->_sharingNetwork = network;
    if (Dispose previous = std::exchange(s->_sharingNetworkRelease, nullptr)) {
        previous();
    }
    const std::weak_ptr<AppSharingHotspot> weakNetwork = network;
    auto effect = std::make_shared<ReactiveEffect>([self, weakNetwork] {
        const std::shared_ptr<AppSharingHotspot> held = weakNetwork.lock();
        if (!self || !held || self->state_->_sharingNetwork != held) {
            return;
        }
        bool current = false;
        // The test runs a callback supplied by the caller, which may throw. The flag then stays
        // false, so a throwing test retires the network just as a negative answer does.
        try {
            current = held->current();
        } catch (const std::exception &error) {
            qCDebug(lcTransport) << "sharing network owner test failed:" << error.what();
        }
        if (!current) {
            self->_retireAppSharingNetwork(held);
        }
    });
    followInvitationSources(*effect, *s);
    // The owner test also asks whether files are using the network, so the fast lane revision has
    // to be followed on top of the sources shared with invitations.
    effect->follow(QBindable<std::int64_t>(&s->_fastLaneRevision));
    s->_sharingNetworkRelease = disposing(std::move(effect));

    std::exception_ptr failure;
    try {
        // The owner receives the network before it starts, so it can already act on it while the
        // start is running.
        if (onOwner) {
            onOwner(network);
        }
        co_await network->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The service may be gone by now and can then retire nothing, but the network is closed in
        // either case.
        if (self) {
            self->_retireAppSharingNetwork(network);
        }
        co_await settled(network->close());
        std::rethrow_exception(failure);
    }
    co_return network;
}

// Starts the close and leaves the cleanup to its callback, as _retireAppInvitation does. It may be
// called again for the same network: the callback releases the entry only while that network is
// still the stored one.
void TransportService::_retireAppSharingNetwork(std::shared_ptr<AppSharingHotspot> network)
{
    if (!network) {
        return;
    }
    const QPointer<TransportService> self(this);
    const std::weak_ptr<AppSharingHotspot> weak = network;
    network->close().whenSettled([self, weak](const wendl::Future<void> &closing) {
        const std::shared_ptr<AppSharingHotspot> network = weak.lock();
        if (!self) {
            return;
        }
        TransportServiceState &s = *self->state_;
        if (closing.hasError()) {
            s.hostingUnavailable = true;
            self->log().warning(QStringLiteral("Sharing network close failed: ") +
                                wendl::exceptionMessage(closing.error()));
        }
        // A network whose close failed and which is not closed stays stored, so it goes on
        // blocking new openings. The comparison protects a newer network that was stored in the
        // meantime.
        if (network && s._sharingNetwork == network && network->isClosed()) {
            // The local pointer keeps the network alive until the callback ends, so emptying the
            // field does not destroy it before its effect has been released.
            s._sharingNetwork.reset();
            if (Dispose release = std::exchange(s._sharingNetworkRelease, nullptr)) {
                release();
            }
        }
    });
}

// Tests only.
std::shared_ptr<AppInvitationOperation> TransportService::appInvitationForTesting() const
{
    return state_->_appInvitation;
}

bool TransportService::appInvitationObservedForTesting() const
{
    return bool(state_->_appInvitationEffect);
}

bool TransportService::appInvitationOpeningForTesting() const
{
    return state_->_openingAppInvitation;
}

std::shared_ptr<AppSharingHotspot> TransportService::sharingNetworkForTesting() const
{
    return state_->_sharingNetwork;
}

void TransportService::setSharingNetworkForTesting(std::shared_ptr<AppSharingHotspot> network)
{
    // Sets the field alone: no observing effect is attached, and a network stored before is not
    // closed through this service.
    state_->_sharingNetwork = std::move(network);
}

std::shared_ptr<AppSharingHotspot> TransportService::foregroundSharingNetworkForTesting() const
{
    return state_->_foregroundSharingNetwork;
}

bool TransportService::sharingNetworkReleaseForTesting() const
{
    return bool(state_->_sharingNetworkRelease);
}

bool TransportService::sharingNetworkOpeningForTesting() const
{
    return state_->_openingSharingNetwork;
}

void TransportService::setSharingNetworkReleaseForTesting(std::function<void()> release)
{
    // Replaces the stored callable without calling it, so an effect that it owned is dropped and
    // not explicitly disposed.
    state_->_sharingNetworkRelease = std::move(release);
}

void TransportService::setForegroundSharingNetworkForTesting(std::shared_ptr<AppSharingHotspot> network)
{
    state_->_foregroundSharingNetwork = std::move(network);
}

bool TransportService::uiForegroundForTesting() const
{
    return state_->_uiForeground;
}

wendl::LanTransport &TransportService::lanTransportForTesting() const
{
    // The state must hold a LAN transport when this is called, and the reference is valid for as
    // long as that transport is kept.
    return *state_->_lan;
}

} // namespace wendloper
