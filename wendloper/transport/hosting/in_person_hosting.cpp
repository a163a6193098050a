/*
 * Runs the in-person addition window, the app invitation hosted or joined within it, and the
 * app-sharing network an invitation can be served on. An opening first captures a test of its
 * circumstances (account, identity, age access, foreground). It then closes the previous
 * invitation, repeats its checks because that wait may have changed things, and only then starts
 * the new operation. Reactive effects rerun the test when a followed source changes and retire
 * what no longer passes. Closing is asynchronous, so a slot is emptied only if it still holds the
 * object that closed. A window generation does the same for late timers and retire callbacks.
 */
#include "transport/hosting/in_person_hosting.h"

#include "platform/app_sharing_content.h"
#include "service/account/age_gate_service.h"
#include "service/core/logging_service.h"
#include "service/core/reactive_effect.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/app_invitation_operation.h"
#include "transport/features/app_sharing_hotspot.h"
#include "transport/features/hotspot_fast_lane_backend.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/ports/transport_log.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/app_invitation_record.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/lan_invitation_host.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"

#include <QPointer>

#include <limits>

namespace wendloper {

namespace {

constexpr const char *kInvitationUnavailable = "Local invitation unavailable";
// Also the reason given to the peer session when a joined invitation closes before that session
// was verified.
constexpr const char *kInvitationEnded = "Local invitation ended";
constexpr const char *kNetworkInUse = "Local network is in use";

// The reservation of a sharing network that has not stopped; none when it has none (yet).
std::shared_ptr<wendl::HotspotLanReservation> reservationOf(AppSharingHotspot &network)
{
    try {
        return network.reservation();
    } catch (const wendl::StateError &) {
        return nullptr; // ended, or not ready yet
    }
}

// Waits for the future to finish without passing on its error. The failure paths rely on this, as
// they await a close here and then rethrow the first failure. The future is taken by value, so the
// coroutine's frame keeps it across the suspension.
QCoro::Task<> settled(wendl::Future<void> future)
{
    co_await future.settled();
}

// The returned function owns the effect, so storing it in a member keeps the effect alive. Callers
// exchange that member for null before calling it, which makes each disposal happen once.
std::function<void()> disposing(std::shared_ptr<ReactiveEffect> effect)
{
    return [effect] { effect->dispose(); };
}

} // namespace

// Clears an opening flag when the opening ends, whatever its outcome.
class InPersonHosting::OpeningFlag {
public:
    // Construct this only after the check that the flag is clear. If a refused second opening had
    // already built one, its destructor would clear the flag of the first opening, which is still
    // running.
    OpeningFlag(const std::shared_ptr<InPersonHosting> &hosting, bool InPersonHosting::*flag)
        : hosting_(hosting), flag_(flag)
    {
        (*hosting).*flag_ = true;
    }
    // The hosting is held weakly, so a flag kept in a suspended coroutine neither extends the
    // hosting's life nor writes to a destroyed one.
    ~OpeningFlag()
    {
        if (const std::shared_ptr<InPersonHosting> hosting = hosting_.lock()) {
            (*hosting).*flag_ = false;
        }
    }
    OpeningFlag(const OpeningFlag &) = delete;
    OpeningFlag &operator=(const OpeningFlag &) = delete;

private:
    std::weak_ptr<InPersonHosting> hosting_;
    bool InPersonHosting::*flag_;
};

// The port and the services are held by reference and must outlive this object. It must itself be
// owned by a shared_ptr: the openings call shared_from_this, which throws otherwise, and the timer
// and close callbacks lock a weak pointer that would stay empty.
InPersonHosting::InPersonHosting(TransportContext context, InPersonHostingPort &port, PairingBroker &pairing,
                                 LocalSessions &local, ContactStanding &contacts, MeshNoiseSessions &noise,
                                 PeerDirectory &peers)
    : context_(std::move(context)), port_(port), pairing_(pairing), local_(local), contacts_(contacts), noise_(noise),
      peers_(peers)
{
}

InPersonHosting::~InPersonHosting() = default;

// The in-person addition window.

bool InPersonHosting::inPersonAdditionActive() const
{
    // The deadline is compared as well as the flag, because the flag falls only when the timer's
    // posted task has run. At the exact deadline the window already counts as over.
    return _inPersonActive.value() && port_.uiForeground() && port_.hasUi() &&
           context_.dependencies.login->communicationAllowed() && _inPersonDeadline && *_inPersonDeadline > context_.now();
}

// Opens a new window and returns its generation, which the caller hands back to
// endInPersonAddition to end this window and no later one. `sharingNetwork` is the reservation the
// addition runs on, or null when it uses none.
std::int64_t InPersonHosting::_beginInPersonAddition(std::shared_ptr<wendl::HotspotLanReservation> sharingNetwork)
{
    if (context_.closed() || !port_.hasUi() || !port_.uiForeground() ||
        !context_.dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>("In-person addition unavailable");
    }
    // A sharing network stays only for the addition that was opened on it.
    if (_sharingNetworkOwned()) {
        // A null result means the network has ended or is not ready. It matches no reservation, so
        // the network is retired in that case too, as it is when the caller passes none.
        const std::shared_ptr<wendl::HotspotLanReservation> own = reservationOf(*_sharingNetwork);
        if (!sharingNetwork || sharingNetwork != own) {
            _retireAppSharingNetwork(_sharingNetwork);
        }
    }
    // Ending without a generation closes whatever window is open, along with its invitation, and
    // advances the count, so the generation must be read after this call. If the count was 4, it
    // becomes 5 and the new window's timer carries 5. Should another window open, the count is 6
    // and the timer's late call with 5 returns at once.
    endInPersonAddition(std::nullopt);
    const std::int64_t generation = _inPersonGeneration;
    _inPersonDeadline = context_.now().plusMicros(kInPersonWindow.count());
    _inPersonActive = true;
    // The end runs after the timer's callback, since it frees the timer.
    const std::weak_ptr<InPersonHosting> weak = weak_from_this();
    _inPersonTimer = context_.platform.time->singleShot(kInPersonWindow, [weak, generation] {
        wendl::MicrotaskQueue::post([weak, generation] {
            if (const std::shared_ptr<InPersonHosting> self = weak.lock()) {
                self->endInPersonAddition(generation);
            }
        });
    });
    _refreshInPersonPeers();
    return generation;
}

// Ends the window of the given generation, or whichever is open when none is given. Without a
// generation it also retires a hosted invitation, which otherwise survives the end of its window.
// It can be called with no window open.
void InPersonHosting::endInPersonAddition(std::optional<std::int64_t> generation)
{
    if (generation && *generation != _inPersonGeneration) {
        return; // a later window is open
    }
    // Advanced before anything is torn down. An invitation's retire callback calls back here with
    // the generation of its own window, and that call must find the number outdated instead of
    // running the teardown a second time.
    _inPersonGeneration += 1;
    _inPersonDeadline.reset();
    if (std::unique_ptr<wendl::Timer> timer = std::move(_inPersonTimer)) {
        timer->cancel();
    }
    _inPersonActive = false;
    inPersonPeers_ = QList<wendl::PeerProfile>();
    // A joined invitation goes with its window, since it was observed with endsWithAddition set. A
    // hosted one stays when only the window has run out, and goes when the end was asked for
    // without a generation.
    if (_appInvitation && (_invitationEndsAddition || !generation)) {
        _retireAppInvitation(_appInvitation);
    }

    // Requests still pairing are declined; sessions already connected and bound stay.
    const QSet<QString> requests = pairing_.inPersonRequests();
    // Walks a copy of the aliases, since requests are removed inside the loop. A request whose
    // pairing session is open is left to go on.
    for (const QString &alias : requests) {
        const SessionPtr session = pairing_.pairingSession(alias);
        if (!session || !sessionOpen(session)) {
            pairing_._removeRequest(alias, true);
        }
    }
    const QSet<wendl::SecureSession *> sessions = local_.inPersonSessions();
    for (wendl::SecureSession *raw : sessions) {
        const SessionPtr session(raw);
        if (!session || sessionOpen(session)) {
            continue;
        }
        pairing_._finishInPersonSession(session, nullptr);
        // The endpoint ids are gathered before any request is removed, so the walk over the
        // session map does not depend on what the removal does to it. One session can be stored
        // under several endpoint ids, and the request of each is removed.
        QStringList endpoints;
        for (auto entry = local_.sessions().cbegin(); entry != local_.sessions().cend(); ++entry) {
            if (entry.value() == session) {
                endpoints.append(entry.key());
            }
        }
        for (const QString &endpointId : std::as_const(endpoints)) {
            pairing_._removeRequest(endpointId);
        }
    }
}

// Rebuilds the list of peers that can be added in person. Outside an active window, or before the
// mesh is set, it returns without touching the list; emptying it is left to endInPersonAddition.
void InPersonHosting::_refreshInPersonPeers()
{
    if (!inPersonAdditionActive() || !context_.mesh.isSet()) {
        return;
    }
    QList<wendl::PeerProfile> peers;
    for (const wendl::MeshPeer &peer : context_.mesh->peers()) {
        const QString alias = peer.profile.id;
        if (!pairing_._hasDirectAdditionRoute(alias) || context_.blocked(alias)) {
            continue;
        }
        // A blocked contact may be met under a discovery alias that is not itself blocked, so the
        // alias is resolved and the contact's own id is tested as well.
        if (const std::optional<wendl::PeerProfile> contact = peers_.resolveDiscovery(alias);
            contact && context_.blocked(contact->id)) {
            continue;
        }
        peers.append(peer.profile);
    }
    inPersonPeers_ = peers;
}

// Ends the window and whatever invitation is open, hosted or joined, as no generation is passed.
// The closes are started here and not awaited.
void InPersonHosting::leaveForeground()
{
    endInPersonAddition(std::nullopt);
    // A network opened while a system prompt holds the foreground stays.
    if (_sharingNetwork && _sharingNetwork != _foregroundSharingNetwork) {
        _retireAppSharingNetwork(_sharingNetwork);
    }
}

// Shuts everything down and returns once the invitation and then the network have finished
// closing, with or without an error. Ending the window already starts retiring the invitation,
// whose callback may empty the member during the wait, so each object is awaited through a local
// copy.
QCoro::Task<> InPersonHosting::close()
{
    endInPersonAddition(std::nullopt);
    if (const std::shared_ptr<AppInvitationOperation> invitation = _appInvitation) {
        const wendl::Future<void> closing = invitation->close();
        co_await closing.settled();
    }
    if (const std::shared_ptr<AppSharingHotspot> network = _sharingNetwork) {
        const wendl::Future<void> closing = network->close();
        co_await closing.settled();
    }
    _appInvitation.reset();
    _sharingNetwork.reset();
    // Each disposer is taken out of its member before it runs, so nothing that runs during the
    // disposal finds it there and calls it again.
    if (Dispose release = std::exchange(_sharingNetworkRelease, nullptr)) {
        release();
    }
    if (Dispose effect = std::exchange(_appInvitationEffect, nullptr)) {
        effect();
    }
}

// App invitations.

void InPersonHosting::followInvitationSources(ReactiveEffect &effect)
{
    effect.follow(QBindable<bool>(&_inPersonActive));
    effect.follow(port_.currentAlias());
    effect.follow(context_.dependencies.login->bindableCommunicationAllowed());
    if (AgeGateService *gate = context_.dependencies.login->ageGate()) {
        effect.follow(gate->bindableAccess());
        effect.follow(gate->bindableRevision());
    }
}

// Puts the operation in the invitation slot, hands it to the caller, then starts it. The caller
// thus has it while the start is still running. The hosting is passed weakly, and no strong
// reference to it is held here during the start.
QCoro::Task<std::shared_ptr<AppInvitationOperation>>
InPersonHosting::startObserved(std::weak_ptr<InPersonHosting> weak, std::shared_ptr<AppInvitationOperation> operation,
                               bool endsWithAddition,
                               std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation)
{
    // The failure is kept and handled after the try blocks because C++ does not allow co_await
    // inside a catch handler, and the cleanup has to await the close.
    std::exception_ptr failure;
    try {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        if (!self) {
            wendl::raise<wendl::StateError>(kInvitationUnavailable);
        }
        self->_observeAppInvitation(operation, endsWithAddition);
        if (onOperation) {
            onOperation(operation);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            co_await operation->start();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        if (const std::shared_ptr<InPersonHosting> self = weak.lock()) {
            // Retiring empties the slot once the close has settled. The close is then awaited
            // directly too, so the caller sees the original failure only after the operation has
            // finished closing, even if the hosting is gone by then.
            self->_retireAppInvitation(operation);
        }
        co_await settled(operation->close());
        std::rethrow_exception(failure);
    }
    co_return operation;
}

// Checks that an invitation or sharing network may be opened now, and records the circumstances it
// depends on with a test that they still hold. `allowed` is the caller's own condition, and an
// empty one counts as met. `ownsPermission` lets the test pass in the background; it does not
// relax the foreground check made here.
AppInvitationParent InPersonHosting::_captureAppInvitationParent(std::function<bool()> allowed,
                                                                 std::function<bool()> ownsPermission)
{
    const TransportLogin &login = *context_.dependencies.login;
    AgeGateService *gate = login.ageGate();
    if (context_.closed() || port_.disposing() || !port_.lanSessionsSubscribed() || !port_.hasUi() ||
        !port_.uiForeground() || !login.communicationAllowed() || !gate || !gate->decisionSettled() ||
        (allowed && !allowed())) {
        wendl::raise<wendl::StateError>(kInvitationUnavailable);
    }
    AppInvitationParent parent;
    parent.account = login.deviceId();
    parent.identity = context_.identity.shared();
    parent.discovery = &context_.discoveryIdentity->current();
    parent.discoveryAlias = port_.currentAlias().value();
    // A copy of the access at opening time. Any later change makes the test fail, even if the new
    // access would also have allowed an opening.
    const AgeAccess access = gate->access();
    const std::weak_ptr<InPersonHosting> weak = weak_from_this();
    const QPointer<AgeGateService> recordedGate(gate);
    // The test does not look at the discovery identity or its alias, so what depends on it alone
    // survives an alias rotation. The hosting and the identity are captured weakly, so an
    // operation that stores the test keeps neither alive.
    parent.current = [weak, account = parent.account, identity = std::weak_ptr<const wendl::MeshIdentity>(parent.identity),
                      recordedGate, access, allowed, ownsPermission] {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        if (!self || self->context_.closed()) {
            return false;
        }
        if (self->port_.disposing() || !self->port_.hasUi()) {
            return false;
        }
        if (!self->port_.uiForeground() && !(ownsPermission && ownsPermission())) {
            return false;
        }
        const TransportLogin &login = *self->context_.dependencies.login;
        if (!login.communicationAllowed() || login.deviceId() != account || !self->context_.identity.isSet() ||
            self->context_.identity.shared() != identity.lock()) {
            return false;
        }
        AgeGateService *gate = login.ageGate();
        if (!gate || gate != recordedGate.data() || gate->access() != access || !gate->decisionSettled()) {
            return false;
        }
        return !allowed || allowed();
    };
    return parent;
}

// Makes room for a new invitation and opens its window. The previous invitation must have closed
// before the window begins. The result carries two tests: parentCurrent for the circumstances
// alone, and current, which also requires the same alias, discovery identity and window.
QCoro::Task<PreparedAppInvitation>
InPersonHosting::_prepareAppInvitation(std::function<bool()> allowed, std::shared_ptr<wendl::HotspotLanReservation> network)
{
    const AppInvitationParent parent = _captureAppInvitationParent(std::move(allowed));
    if (const std::shared_ptr<AppInvitationOperation> previous = _appInvitation) {
        _retireAppInvitation(previous);
        co_await settled(previous->close());
    }
    // Everything is compared again because the wait for the previous close may have let the alias
    // rotate or the account change. The discovery identity and alias are compared here by hand,
    // since the parent's test leaves them out.
    if (!parent.current() || !context_.discoveryIdentity.isSet() ||
        &context_.discoveryIdentity->current() != parent.discovery ||
        port_.currentAlias().value() != parent.discoveryAlias) {
        wendl::raise<wendl::StateError>(kInvitationEnded);
    }
    const std::int64_t revision = _beginInPersonAddition(std::move(network));

    PreparedAppInvitation prepared;
    prepared.account = parent.account;
    prepared.discovery = parent.discovery;
    prepared.identity = parent.identity;
    prepared.parentCurrent = parent.current;
    prepared.revision = revision;
    const std::weak_ptr<InPersonHosting> weak = weak_from_this();
    prepared.current = [weak, parentCurrent = parent.current, discovery = parent.discovery,
                        alias = parent.discoveryAlias, revision] {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        if (!self) {
            return false;
        }
        // Read first, so that a binding that calls this follows the alias's rotation.
        const QString currentAlias = self->port_.currentAlias().value();
        // The generation ties the test to this one window. If the user opens another, the count
        // differs and the test fails, although an addition is active again.
        return parentCurrent() && currentAlias == alias && self->context_.discoveryIdentity.isSet() &&
               &self->context_.discoveryIdentity->current() == discovery && self->_inPersonGeneration == revision &&
               self->inPersonAdditionActive();
    };
    co_return prepared;
}

QCoro::Task<std::shared_ptr<AppInvitationOperation>>
InPersonHosting::openAppInvitation(std::shared_ptr<AppSharingContent> content, std::optional<QSet<QString>> addresses,
                                   std::shared_ptr<wendl::HotspotLanReservation> reservation,
                                   std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                                   std::function<bool()> allowed)
{
    // This check and those below it run before the opening flag is raised and before the previous
    // invitation is retired, so a refused call leaves what is running untouched.
    if (_openingAppInvitation) {
        wendl::raise<wendl::StateError>("Invitation opening");
    }
    // While a sharing network is owned, an invitation may be opened only on that network's
    // reservation. A call without a reservation is refused too, since beginning its window would
    // retire the network.
    if (_sharingNetworkOwned() && (!reservation || reservation != reservationOf(*_sharingNetwork))) {
        wendl::raise<wendl::StateError>("Temporary sharing network already owned");
    }
    if (reservation && (!addresses || addresses->isEmpty())) {
        wendl::raise<wendl::StateError>("Temporary network address required");
    }
    if (!content) {
        wendl::raise<wendl::ArgumentError>("Invitation content required");
    }
    // Kept for the whole coroutine, so the hosting cannot be destroyed while one of the waits
    // below is suspended.
    const std::shared_ptr<InPersonHosting> held = shared_from_this();
    const OpeningFlag opening(held, &InPersonHosting::_openingAppInvitation);
    const PreparedAppInvitation prepared = co_await _prepareAppInvitation(std::move(allowed), reservation);

    // The invitation's clock: the time elapsed since its opening, on the protocol clock.
    const std::weak_ptr<InPersonHosting> weak = held;
    // With an opening at 5,000,000 microseconds and a reading at 7,500,000, the record's clock
    // gives 2,500,000. Once the hosting is gone it gives the largest qint64, so the elapsed time
    // then reads as beyond any limit.
    const wendl::Timestamp openedAt = context_.now();
    const std::shared_ptr<wendl::AppInvitationRecord> invitation = wendl::AppInvitationRecord::create(
        prepared.account, *prepared.identity, prepared.current, *prepared.discovery, [weak, openedAt]() -> qint64 {
            const std::shared_ptr<InPersonHosting> self = weak.lock();
            return self ? self->context_.now().micros() - openedAt.micros() : std::numeric_limits<qint64>::max();
        });

    const std::weak_ptr<AppSharingContent> weakContent = content;
    const std::int64_t revision = prepared.revision;
    // Run by the operation, possibly after the hosting or the LAN has gone, so both are looked up
    // again here. `current` is the operation's own test and is passed on as the serving override.
    auto start = [weak, invitation, addresses, reservation,
                  content](std::function<bool()> current) -> QCoro::Task<AppInvitationOperation::Result> {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        if (!self || !self->context_.lan.isSet()) {
            wendl::raise<wendl::StateError>(kInvitationUnavailable);
        }
        const wendl::LanTransport::CurrentOverride serving = [current]() -> std::optional<bool> { return current(); };
        wendl::LanInvitationHost *host = nullptr;
        // With a reservation the invitation is hosted on the temporary network, for which an
        // address list was required above. Otherwise the LAN transport hosts it, and the addresses
        // may be absent.
        if (reservation) {
            host = co_await reservation->hostInvitation(invitation, addresses, content->contentFunction(), serving,
                                                        content->streamContentFunction());
        } else {
            host = co_await self->context_.lan->hostInvitation(invitation, addresses, content->contentFunction(),
                                                               serving, content->streamContentFunction());
        }
        // The preparation of the content suspends, and the host may be deleted meanwhile. The
        // guarded pointer turns null then, and the start fails instead of returning a dangling
        // host.
        const QPointer<wendl::LanInvitationHost> hosted(host);
        co_await content->prepare(invitation, current);
        if (!hosted) {
            wendl::raise<wendl::StateError>(kInvitationEnded);
        }
        co_return AppInvitationOperation::Result(hosted.data());
    };
    // The LAN transport outlives the service's parts: the invitation leaves it also after a shutdown.
    const std::weak_ptr<const void> stack = context_.owner;
    const SetByInitialize<wendl::LanTransport> *lan = &context_.lan;
    auto close = [weak, stack, lan, invitation, content](AppInvitationOperation::Result result) -> QCoro::Task<> {
        std::exception_ptr failure;
        try {
            // The result may hold no host, for instance when the start failed before there was
            // one. The pointers then stay null, and the invitation and the content are still
            // closed.
            wendl::LanInvitationHost *const *given = std::get_if<wendl::LanInvitationHost *>(&result);
            const QPointer<wendl::LanInvitationHost> host(given ? *given : nullptr);
            const QPointer<wendl::SecureSession> claimed(host ? host->claimedSession() : nullptr);
            if (const std::shared_ptr<InPersonHosting> self = weak.lock(); self && claimed) {
                // A session that has claimed the invitation is given time to finish its direct
                // binding first. Closing the invitation before that would interrupt a peer in the
                // middle of being added.
                co_await self->local_._waitForDirectBinding(claimed.data());
            }
            if (const std::shared_ptr<const void> kept = stack.lock(); kept && lan->isSet()) {
                co_await (*lan)->closeInvitation(invitation);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // The content is closed even when leaving the LAN failed. The first failure is the one
        // reported, and an error from the content counts only if there was none before it.
        const wendl::Future<void> closing = content->close();
        co_await closing.settled();
        if (!failure && closing.hasError()) {
            failure = closing.error();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    };
    // The part that takes effect without waiting: the record and the content are retired and the
    // window ended. The revision keeps this from ending a window opened later. The content is held
    // weakly here, while the start and close functions hold it strongly.
    auto retire = [weak, invitation, weakContent, revision] {
        invitation->retire();
        if (const std::shared_ptr<AppSharingContent> content = weakContent.lock()) {
            content->retire();
        }
        if (const std::shared_ptr<InPersonHosting> self = weak.lock()) {
            self->endInPersonAddition(revision);
        }
    };
    // The parent's test is used, not the prepared one, so the hosted operation stays current when
    // its window runs out or the alias rotates. The record above was given the narrower test.
    const std::shared_ptr<AppInvitationOperation> operation =
        AppInvitationOperation::create(std::move(start), std::move(close), std::move(retire), prepared.parentCurrent);

    co_return co_await startObserved(weak, operation, false, std::move(onOperation));
}

// Joins the invitation read from a QR code over the LAN. It shares the opening flag with
// openAppInvitation, so hosting and joining cannot be opened at the same time. No reservation is
// passed on, so beginning the window retires a sharing network this node still owns.
QCoro::Task<std::shared_ptr<AppInvitationOperation>>
InPersonHosting::joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr,
                                   std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                                   std::function<bool()> allowed)
{
    if (_openingAppInvitation) {
        wendl::raise<wendl::StateError>("Invitation opening");
    }
    if (!qr) {
        wendl::raise<wendl::ArgumentError>("Invitation required");
    }
    const std::shared_ptr<InPersonHosting> held = shared_from_this();
    const OpeningFlag opening(held, &InPersonHosting::_openingAppInvitation);
    const PreparedAppInvitation prepared = co_await _prepareAppInvitation(std::move(allowed), nullptr);

    const std::weak_ptr<InPersonHosting> weak = held;
    auto start = [weak, qr](std::function<bool()> current) -> QCoro::Task<AppInvitationOperation::Result> {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        if (!self || !self->context_.lan.isSet()) {
            wendl::raise<wendl::StateError>(kInvitationUnavailable);
        }
        wendl::SecureSession *session = co_await self->context_.lan->connectInvitation(qr, std::move(current));
        co_return AppInvitationOperation::Result(session);
    };
    // Verification is read only after the wait for the binding, as the session may become verified
    // or be deleted in the meantime. The guarded pointer covers the deletion.
    auto close = [weak](AppInvitationOperation::Result result) -> QCoro::Task<> {
        wendl::SecureSession *const *given = std::get_if<wendl::SecureSession *>(&result);
        const QPointer<wendl::SecureSession> session(given ? *given : nullptr);
        if (const std::shared_ptr<InPersonHosting> self = weak.lock(); self && session) {
            co_await self->local_._waitForDirectBinding(session.data());
        }
        // A verified session goes on as an ordinary local session.
        if (session && !session->isVerified()) {
            co_await session->close(QString::fromLatin1(kInvitationEnded)).settled();
        }
    };
    const std::int64_t revision = prepared.revision;
    auto retire = [weak, revision] {
        if (const std::shared_ptr<InPersonHosting> self = weak.lock()) {
            self->endInPersonAddition(revision);
        }
    };
    // The prepared test is used here, so a joined operation stops being current as soon as its
    // window ends or the alias changes, unlike a hosted one.
    const std::shared_ptr<AppInvitationOperation> operation =
        AppInvitationOperation::create(std::move(start), std::move(close), std::move(retire), prepared.current);

    co_return co_await startObserved(weak, operation, true, std::move(onOperation));
}

// Replaces the observed invitation. The old effect is disposed of first, so it cannot act while
// the slot changes hands. The new effect holds the hosting and the operation weakly: the hosting
// stores the effect, and a strong reference back would keep both alive.
void InPersonHosting::_observeAppInvitation(std::shared_ptr<AppInvitationOperation> operation, bool endsWithAddition)
{
    if (Dispose previous = std::exchange(_appInvitationEffect, nullptr)) {
        previous();
    }
    _appInvitation = operation;
    _invitationEndsAddition = endsWithAddition;
    const std::weak_ptr<InPersonHosting> weakSelf = weak_from_this();
    const std::weak_ptr<AppInvitationOperation> weak = operation;
    auto effect = std::make_shared<ReactiveEffect>([weakSelf, weak] {
        const std::shared_ptr<InPersonHosting> self = weakSelf.lock();
        const std::shared_ptr<AppInvitationOperation> held = weak.lock();
        // An operation already closing is skipped, so further changes of the sources do not retire
        // it again. One that has been replaced in the slot is ignored.
        if (self && held && self->_appInvitation == held && !held->closing() && !held->current()) {
            self->_retireAppInvitation(held);
        }
    });
    followInvitationSources(*effect);
    effect->schedule();
    _appInvitationEffect = disposing(std::move(effect));
}

// Starts the close and returns at once, so the slot stays filled until the close settles. By then
// a newer operation may be in it; the comparison leaves that one and its effect alone.
void InPersonHosting::_retireAppInvitation(std::shared_ptr<AppInvitationOperation> operation)
{
    if (!operation) {
        return;
    }
    const std::weak_ptr<AppInvitationOperation> weak = operation;
    whenClosed(operation->close(), "App invitation", [weak](InPersonHosting &self) {
        const std::shared_ptr<AppInvitationOperation> operation = weak.lock();
        if (operation && self._appInvitation == operation && operation->closed()) {
            if (Dispose effect = std::exchange(self._appInvitationEffect, nullptr)) {
                effect();
            }
            self._appInvitation.reset();
        }
    });
}

// Runs `then` once the future settles, after a failure as well as after a success, so `then` must
// itself check that the object closed. A failure also marks hosting unavailable. Nothing happens
// if the hosting has gone.
void InPersonHosting::whenClosed(wendl::Future<void> closing, const char *what,
                                 std::function<void(InPersonHosting &self)> then)
{
    closing.whenSettled([weakSelf = weak_from_this(), what, then = std::move(then)](const wendl::Future<void> &closed) {
        const std::shared_ptr<InPersonHosting> self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (closed.hasError()) {
            self->port_.markHostingUnavailable();
            self->log().warning(QLatin1String(what) + QStringLiteral(" close failed: ") +
                                wendl::exceptionMessage(closed.error()));
        }
        then(*self);
    });
}

// On the hosting side the invitation host decides which sessions came in through it. On the
// joining side there is no host, and only the one session the operation connected belongs to it.
bool InPersonHosting::_ownsAppInvitationSession(const AppInvitationOperation &operation,
                                                const wendl::SecureSession *session) const
{
    if (!session) {
        return false;
    }
    if (const wendl::LanInvitationHost *host = operation.host()) {
        return host->ownsSession(session);
    }
    return operation.session() == session;
}

// The contact this invitation has led to, once the addition is complete on both sides: verified
// session, binding finished, consent given and Noise session ready. The pairing revision is read
// and dropped ahead of the early returns, so it is read on every call.
std::optional<wendl::PeerProfile>
InPersonHosting::appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const
{
    (void)pairing_.pairingRevision();
    if (!operation || _appInvitation != operation || !operation->current()) {
        return std::nullopt;
    }
    const QMap<QString, QString> verified = contacts_.verifiedIdentities();
    const QMap<QString, QString> known = contacts_.knownIdentities();
    for (const SessionPtr &session : local_.sessions()) {
        if (!session || !_ownsAppInvitationSession(*operation, session.data()) ||
            local_.directBindingRunning(session.data()) || !sessionOpen(session.data()) || !session->verified() ||
            !session->peerVerified() || session->verificationOnly()) {
            continue;
        }
        const wendl::PeerProfile peer = session->peerProfile();
        if (!verified.contains(peer.id) || !context_.hasConversationConsent(peer.id) || !peer.identity ||
            !noise_.isSecureReady(peer.id)) {
            continue;
        }
        QString fingerprint;
        try {
            fingerprint = wendl::MeshIdentity::publicId(*peer.identity);
        } catch (const wendl::FormatError &) {
            continue; // an identity without its keys names no one
        }
        // The keys presented in this session must match those stored for the contact. A matching
        // peer id alone is not enough, as a peer with other keys could announce the same id.
        if (known.value(peer.id) == fingerprint) {
            return peer;
        }
    }
    return std::nullopt;
}

// The shown connection requests that came in through this invitation. A request does not name its
// endpoint here, so it is found by value in the map by peer, and the key of that entry leads to
// the session.
QList<PeerConnectionRequest>
InPersonHosting::appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const
{
    (void)pairing_.pairingRevision();
    const QList<PeerConnectionRequest> shown = pairing_.connectionRequests();
    if (!operation || _appInvitation != operation || !operation->current()) {
        return {};
    }
    QList<PeerConnectionRequest> requests;
    for (const PeerConnectionRequest &request : shown) {
        const QHash<QString, PeerConnectionRequest> &byPeer = pairing_.requestsByPeer();
        for (auto entry = byPeer.cbegin(); entry != byPeer.cend(); ++entry) {
            if (!(entry.value() == request)) {
                continue;
            }
            const SessionPtr session = local_.sessions().value(entry.key());
            if (session && _ownsAppInvitationSession(*operation, session.data())) {
                requests.append(request);
            }
            // The search stops at the first equal entry whether or not its session belongs to the
            // invitation, so a shown request is added at most once.
            break;
        }
    }
    return requests;
}

// The app-sharing network.

bool InPersonHosting::_sharingNetworkOwned() const
{
    // A network that is still closing counts as owned. Its member stays set until the close
    // settles, so the pointer alone would not tell whether it has ended.
    return _sharingNetwork && !_sharingNetwork->isClosed();
}

bool InPersonHosting::lanInUse() const
{
    return context_.lan.isSet() && context_.lan->hasConnections();
}

QCoro::Task<std::shared_ptr<AppSharingHotspot>> InPersonHosting::openAppSharingNetwork(
    std::function<QCoro::Task<bool>(std::function<bool()> current, wendl::Future<void> retired)> confirmNetwork,
    std::function<QCoro::Task<>()> onStop, std::function<void(std::shared_ptr<AppSharingHotspot>)> onOwner,
    std::function<bool()> wanted)
{
    // Opening needs the local network free: no other opening, no owned sharing network, no file
    // transfer network and no LAN connections. The same conditions are tested again after the wait
    // below, apart from the opening flag, which this call then holds itself.
    if (_openingSharingNetwork || _sharingNetworkOwned() || port_.fileNetworkBusy() || lanInUse()) {
        wendl::raise<wendl::StateError>(kNetworkInUse);
    }
    const std::shared_ptr<InPersonHosting> held = shared_from_this();
    const OpeningFlag opening(held, &InPersonHosting::_openingSharingNetwork);
    // The network made below: while it holds the foreground for a system prompt, the parent
    // stays current in the background.
    auto created = std::make_shared<std::weak_ptr<AppSharingHotspot>>();
    const std::weak_ptr<InPersonHosting> weak = held;
    const AppInvitationParent parent = _captureAppInvitationParent(wanted, [weak, created] {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        const std::shared_ptr<AppSharingHotspot> network = created->lock();
        return self && network && self->_foregroundSharingNetwork == network;
    });
    const std::shared_ptr<HotspotFastLaneBackend> hotspot = port_.hotspotBackend();
    if (!hotspot) {
        wendl::raise<wendl::StateError>("Temporary sharing network unavailable");
    }
    if (const std::shared_ptr<AppInvitationOperation> previous = _appInvitation) {
        _retireAppInvitation(previous);
        co_await settled(previous->close());
    }
    if (!parent.current() || _sharingNetworkOwned() || port_.fileNetworkBusy() || lanInUse()) {
        wendl::raise<wendl::StateError>(kNetworkInUse);
    }

    auto owner = [weak, parentCurrent = parent.current] {
        if (!parentCurrent()) {
            return false;
        }
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        return self && !self->port_.fileNetworkBusy();
    };
    // Prepares the radios, which may bring up a system prompt and send the app to the background.
    // Marking the network as the foreground one for that time keeps leaveForeground from retiring
    // it and lets the parent's test pass.
    auto radios = [weak, created](std::function<bool()> stillCurrent, wendl::Future<void> retired) -> QCoro::Task<bool> {
        const std::shared_ptr<AppSharingHotspot> network = created->lock();
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        if (!self || !network || !self->port_.hotspotForeground() || !stillCurrent()) {
            co_return false;
        }
        self->_foregroundSharingNetwork = network;
        std::exception_ptr failure;
        bool ready = false;
        try {
            ready = co_await self->port_.prepareHotspotRadios(
                HotspotRadioRequest{true, wendl::FastLaneRole::listener, stillCurrent, retired});
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared after success and failure alike, and before the failure is rethrown. If the mark
        // stayed, the network would go on being treated as current in the background.
        if (self->_foregroundSharingNetwork == network) {
            self->_foregroundSharingNetwork.reset();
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

    _sharingNetwork = network;
    if (Dispose previous = std::exchange(_sharingNetworkRelease, nullptr)) {
        previous();
    }
    const std::weak_ptr<AppSharingHotspot> weakNetwork = network;
    auto effect = std::make_shared<ReactiveEffect>([weak, weakNetwork] {
        const std::shared_ptr<InPersonHosting> self = weak.lock();
        const std::shared_ptr<AppSharingHotspot> held = weakNetwork.lock();
        if (!self || !held || self->_sharingNetwork != held) {
            return;
        }
        // Stays false if the test throws, so a network whose owner can no longer be checked is
        // retired like one that is not current.
        bool current = false;
        try {
            current = held->current();
        } catch (const std::exception &error) {
            qCDebug(lcTransport) << "sharing network owner test failed:" << error.what();
        }
        if (!current) {
            self->_retireAppSharingNetwork(held);
        }
    });
    followInvitationSources(*effect);
    effect->follow(port_.fastLaneRevision());
    _sharingNetworkRelease = disposing(std::move(effect));

    std::exception_ptr failure;
    try {
        if (onOwner) {
            // The caller receives the network before it starts, so it can already show or stop it
            // while the start is waiting for confirmation or radios. An exception from this call
            // is handled like a failed start.
            onOwner(network);
        }
        co_await network->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (const std::shared_ptr<InPersonHosting> self = weak.lock()) {
            self->_retireAppSharingNetwork(network);
        }
        co_await settled(network->close());
        std::rethrow_exception(failure);
    }
    co_return network;
}

// Starts the close without waiting for it. The member and its effect are released only when this
// same network has really closed; until then it still counts as owned and blocks another opening.
void InPersonHosting::_retireAppSharingNetwork(std::shared_ptr<AppSharingHotspot> network)
{
    if (!network) {
        return;
    }
    const std::weak_ptr<AppSharingHotspot> weak = network;
    whenClosed(network->close(), "Sharing network", [weak](InPersonHosting &self) {
        const std::shared_ptr<AppSharingHotspot> network = weak.lock();
        if (network && self._sharingNetwork == network && network->isClosed()) {
            self._sharingNetwork.reset();
            if (Dispose release = std::exchange(self._sharingNetworkRelease, nullptr)) {
                release();
            }
        }
    });
}

} // namespace wendloper
