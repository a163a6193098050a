/*
 * Negotiates one direct link at a time with a peer and turns it into an authenticated lane. open()
 * offers the media in turn, handle() checks an offer on the other side, and both then run the same
 * steps in State::runAttempt(): prepare the backend, announce fastReady, wait for a link,
 * authenticate. State::current is the single slot that both directions compete for, and finish()
 * tears an attempt down and frees it. Access, closure and the caller's interest can change during
 * an await, so they are checked again after the long waits.
 */
#include "transport/features/fast_lane_coordinator.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/random.h"
#include "fastlane/fastlane_log.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace wendloper {

using wendl::FastLaneMedium;
using wendl::FastLaneRole;
using wendl::Json;

namespace {

using NoteKey = std::pair<QString, QString>; // peer id, token

// Left behind by a hotspot teardown, so that a fastCancel arriving afterwards with
// networkApprovalRequired can still reset the approval of the right file. identityKey is the
// attempt's fingerprint; the reset needs it to match the peer's present one.
struct ApprovalNote {
    wendl::Timestamp at;
    QString file;
    QString identityKey;
};

// Kept oldest first: a key is removed before it is added again at the end, so erasing begin() at
// kMaxNotes drops the oldest note.
template <typename Value>
using Notes = std::vector<std::pair<NoteKey, Value>>;

Json accepted(bool yes)
{
    Json answer = Json::object();
    answer["accepted"] = yes;
    return answer;
}

[[noreturn]] void revoked()
{
    wendl::raise<wendl::StateError>("Fast peer revoked");
}

bool isRadioWithRole(FastLaneMedium medium)
{
    return medium == FastLaneMedium::wifiAware || medium == FastLaneMedium::hotspot;
}

// One negotiation and its link.
struct Attempt {
    QString peerId;
    // The identity the attempt began with. It is compared with the peer's present fingerprint, so
    // a peer that is still allowed but has a new identity does not inherit the attempt.
    QString fingerprint;
    QString token;
    FastLaneMedium medium = FastLaneMedium::hotspot;
    bool initiator = false;
    wendl::SessionDiscoveryProof proof;
    std::optional<FastLaneRole> role;
    Json offerParameters = Json::object();
    Json peerParameters = Json::object();
    // Given to the backend with the preparation; parameters the peer sends later reach it this way
    // until teardown closes it.
    std::shared_ptr<wendl::FastLaneParameterUpdates> updates = std::make_shared<wendl::FastLaneParameterUpdates>();
    wendl::PeerProfile discovery;
    // Carries the outcome from the tracked run to open(): runSteps() completes it with the lane,
    // or teardown() fails it.
    wendl::Completer<std::shared_ptr<AuthenticatedFastLane>> authenticated;
    wendl::Completer<std::shared_ptr<wendl::FastLaneLink>> incomingLink;
    bool reverseRole = false;
    // Own preparation finished; peerReady is the same news from the other side. The network
    // deadline needs both.
    bool ready = false;
    bool peerReady = false;
    bool linked = false;
    bool closed = false;
    bool mayPrompt = false;
    bool preparationStarted = false;
    bool mayChangeNetwork = false;
    bool approvalRequired = false;
    // Follows the backend's reports. If a hotspot attempt ends while this is true and no link came
    // up, the network approval has to be given again.
    bool networkChanging = false;
    bool deferred = false;
    std::optional<QString> networkPromptId;
    std::function<void()> onPreparationStarted;
    std::function<bool()> stillWanted;
    std::optional<QString> uniqueId;
    qint64 fileSize = 0;
    QString fileHash;
    std::shared_ptr<wendl::PreparedFastLane> prepared;
    std::shared_ptr<AuthenticatedFastLane> lane;
    // Set while a teardown runs and after it succeeds; a failed one clears it again.
    std::optional<wendl::Future<void>> finishing;
    // The attempt owns its timers, so their callbacks hold it weakly; a shared pointer there would
    // keep the attempt alive through itself.
    std::unique_ptr<wendl::Timer> expiry;
    std::unique_ptr<wendl::Timer> deadline;

    FastLaneRole physicalRole() const
    {
        return role.value_or(initiator ? FastLaneRole::connector : FastLaneRole::listener);
    }
    // Without a stillWanted callback the attempt counts as wanted; handle() leaves it unset for
    // accepted offers.
    bool unwanted() const { return stillWanted && !stillWanted(); }
};

using AttemptPtr = std::shared_ptr<Attempt>;

} // namespace

// Shared by the coordinator and its coroutines, and held weakly by timers and callbacks, so
// suspended work can still resume after the coordinator object is gone.
struct FastLaneCoordinator::State : std::enable_shared_from_this<State> {
    // Backend and control are held by reference and not owned: both must stay alive as long as a
    // coroutine can still use this State.
    wendl::FastLaneBackend &backend;
    wendl::PrivateTransferControl &control;
    FastLaneCoordinatorDeps deps;
    AttemptPtr current;
    std::vector<wendl::Future<void>> running;
    Notes<wendl::Timestamp> cancelledOffers;
    Notes<ApprovalNote> approvalNotes;
    wendl::WifiAwareRolePolicy roles;
    bool closed = false;

    State(wendl::FastLaneBackend &b, wendl::PrivateTransferControl &c, FastLaneCoordinatorDeps d)
        : backend(b), control(c), deps(std::move(d))
    {
    }

    wendl::Timestamp now() const { return deps.now(); }

    // The backend's capabilities; a TimeoutError when they take longer than kCapabilityWait.
    wendl::Future<wendl::FastLaneCapabilities> localCapabilities()
    {
        return wendl::withTimeout(wendl::share(backend.capabilities()), kCapabilityWait, *deps.time,
                                  QStringLiteral("Fast lane capabilities timed out"));
    }

    // An unrestricted peer needs only to be eligible. A restricted one must also be verified and
    // authorized: eligible, restricted and verified but not authorized gives false.
    static bool gate(const wendl::FastLaneAccess &access)
    {
        return access.eligible && !(access.restricted && !(access.verified && access.authorized));
    }

    // Once closed, nobody has access. That one test refuses new opens and offers, and also makes
    // mayGoOn() false for steps already under way.
    std::optional<wendl::FastLaneAccess> gatedAccess(const QString &peerId) const
    {
        if (closed) {
            return std::nullopt;
        }
        std::optional<wendl::FastLaneAccess> access = deps.access(peerId);
        if (!access || !gate(*access)) {
            return std::nullopt;
        }
        return access;
    }

    bool allowed(const QString &peerId, const QString &fingerprint) const
    {
        const auto access = gatedAccess(peerId);
        return access && access->fingerprint == fingerprint;
    }

    bool allowed(const Attempt &attempt) const { return allowed(attempt.peerId, attempt.fingerprint); }
    // The check to repeat after an await in an attempt's steps: not torn down, still wanted by the
    // caller, and the peer still allowed under the same identity.
    bool mayGoOn(const Attempt &attempt) const { return !attempt.closed && !attempt.unwanted() && allowed(attempt); }

    QString makeToken() const
    {
        if (deps.makeToken) {
            return deps.makeToken();
        }
        return wendl::base64UrlEncode(wendl::crypto::randomBytes(wendl::PrivateTransferControl::kIdBytes), true);
    }

    template <typename Value>
    void purge(Notes<Value> &notes, const std::function<wendl::Timestamp(const Value &)> &at)
    {
        // A note exactly kNoteLifetime old is already dropped, because the comparison includes the
        // cutoff.
        const wendl::Timestamp cutoff = now().plusMicros(-std::int64_t(kNoteLifetime.count()));
        std::erase_if(notes, [&](const auto &entry) { return at(entry.second) <= cutoff; });
    }

    // Repeating a cancel renews its time and moves it to the end. Expired notes go first, so the
    // size limit pushes out a valid note only when kMaxNotes valid ones are held.
    void noteCancelledOffer(const QString &peerId, const QString &token)
    {
        purge<wendl::Timestamp>(cancelledOffers, [](const wendl::Timestamp &t) { return t; });
        const NoteKey key{peerId, token};
        std::erase_if(cancelledOffers, [&](const auto &entry) { return entry.first == key; });
        if (cancelledOffers.size() >= std::size_t(kMaxNotes)) {
            cancelledOffers.erase(cancelledOffers.begin());
        }
        cancelledOffers.emplace_back(key, now());
    }

    bool offerCancelled(const QString &peerId, const QString &token)
    {
        purge<wendl::Timestamp>(cancelledOffers, [](const wendl::Timestamp &t) { return t; });
        const NoteKey key{peerId, token};
        return std::any_of(cancelledOffers.begin(), cancelledOffers.end(),
                           [&](const auto &entry) { return entry.first == key; });
    }

    void sendDetached(const QString &peerId, const char *method, Json body)
    {
        auto self = shared_from_this();
        // State and message are passed as parameters, not captured: the closure is a temporary
        // that dies at once, while a coroutine's parameters are kept in its frame until it ends.
        wendl::runDetached(
            [](std::shared_ptr<State> s, QString peer, QString name, Json content) -> QCoro::Task<> {
                try {
                    co_await s->control.request(std::move(peer), name, std::move(content));
                } catch (const std::exception &) {
                    // Notices are best effort; the attempt's own timers end what they leave.
                    qCDebug(wendl::fastLaneLog) << "fast lane notice not delivered:" << name;
                }
            }(self, peerId, QString::fromLatin1(method), std::move(body)),
            QStringLiteral("fast lane notice"));
    }

    // The flag makes the reset happen once per attempt, although expiry, teardown and a peer's
    // fastCancel can each ask for it. It also decides whether our own fastCancel carries
    // networkApprovalRequired.
    void requireApproval(Attempt &attempt)
    {
        if (attempt.approvalRequired) {
            return;
        }
        attempt.approvalRequired = true;
        if (attempt.uniqueId && deps.approvalReset) {
            deps.approvalReset(attempt.peerId, *attempt.uniqueId);
        }
    }

    void track(QCoro::Task<> task)
    {
        wendl::Future<void> work = wendl::share(std::move(task));
        // Added before the callback is registered, so the entry is there to be removed whenever
        // that callback runs. The callback sweeps out whatever is ready instead of looking for
        // this one entry.
        running.push_back(work);
        std::weak_ptr<State> weak = weak_from_this();
        work.whenSettled([weak](const wendl::Future<void> &settled) {
            if (const auto s = weak.lock()) {
                std::erase_if(s->running, [&](const wendl::Future<void> &f) { return f.isReady(); });
            }
            (void)settled;
        });
    }

    // Starts the teardown once; later calls share it. A failed teardown is forgotten, so that a
    // later call starts it again.
    wendl::Future<void> finish(const AttemptPtr &attempt, bool tellPeer)
    {
        if (attempt->finishing) {
            return *attempt->finishing;
        }
        // Stored before the teardown starts: what it closes may call back in here.
        wendl::Completer<void> done;
        attempt->finishing = done.future();
        std::weak_ptr<Attempt> weak = attempt;
        wendl::share(teardown(attempt, tellPeer)).whenSettled([weak, done](const wendl::Future<void> &settled) mutable {
            // Cleared before the waiters are told of the failure, so that a waiter which calls
            // finish() again starts a new teardown instead of getting the failed one.
            if (const auto a = weak.lock(); a && settled.hasError()) {
                a->finishing.reset();
            }
            done.completeFrom(settled);
        });
        // Returned from the local completer, since attempt->finishing may already be empty if the
        // teardown failed at once.
        return done.future();
    }

    // For callers that cannot wait, such as timers and close callbacks. The wait is tracked, so
    // close() still covers it, and a failure is logged here instead of being left unobserved.
    void finishDetached(const AttemptPtr &attempt, bool tellPeer)
    {
        wendl::Future<void> finishing = finish(attempt, tellPeer);
        track([](wendl::Future<void> f) -> QCoro::Task<> {
            try {
                co_await f;
            } catch (const std::exception &) {
                qCDebug(wendl::fastLaneLog) << "fast lane teardown failed:"
                                            << wendl::describeException(std::current_exception());
            }
        }(std::move(finishing)));
    }

    // The part before the first co_await runs inside the call to finish(), so on return the
    // attempt is already marked closed and its waiters have been failed. The slot is freed only
    // after the backend has let go of the token, which keeps a new attempt from meeting a radio
    // still in use.
    QCoro::Task<> teardown(AttemptPtr attempt, bool tellPeer)
    {
        auto self = shared_from_this();
        if (attempt->medium == FastLaneMedium::hotspot && attempt->uniqueId) {
            purge<ApprovalNote>(approvalNotes, [](const ApprovalNote &n) { return n.at; });
            const NoteKey key{attempt->peerId, attempt->token};
            // A teardown started again after a failure replaces its note instead of adding a
            // second one for the same key.
            std::erase_if(approvalNotes, [&](const auto &entry) { return entry.first == key; });
            if (approvalNotes.size() >= std::size_t(kMaxNotes)) {
                approvalNotes.erase(approvalNotes.begin());
            }
            approvalNotes.emplace_back(key, ApprovalNote{now(), *attempt->uniqueId, attempt->fingerprint});
            // Must come before the fastCancel body is built below, which tells the peer whether
            // approval is required.
            if (attempt->networkChanging && !attempt->linked) {
                requireApproval(*attempt);
            }
        }
        attempt->closed = true;
        attempt->expiry.reset();
        attempt->deadline.reset();
        attempt->updates->close();
        if (!attempt->authenticated.isCompleted()) {
            // open() rethrows a deferral to its caller but answers other failures by trying the
            // next medium, so the two need different exceptions.
            if (attempt->deferred) {
                attempt->authenticated.fail(wendl::FastLaneDeferred());
            } else {
                attempt->authenticated.fail(wendl::StateError(QStringLiteral("Fast transfer closed")));
            }
        }
        if (!attempt->incomingLink.isCompleted()) {
            // Gives runSteps() a way out of its wait for a link besides the prepared lane's own
            // connection.
            attempt->incomingLink.fail(wendl::StateError(QStringLiteral("Fast transfer cancelled")));
        }
        // No notice goes out once the coordinator is closed or the peer has lost access, even if
        // the caller asked for one.
        if (tellPeer && !closed && allowed(*attempt)) {
            Json body = Json::object();
            body["token"] = wendl::json::fromString(attempt->token);
            if (attempt->reverseRole) {
                body["reverseRole"] = true;
            }
            if (attempt->approvalRequired) {
                body["networkApprovalRequired"] = true;
            }
            if (attempt->deferred) {
                body["deferred"] = true;
            }
            sendDetached(attempt->peerId, "fastCancel", std::move(body));
        }
        std::exception_ptr failure;
        // A lane that fails to close is only logged; the backend must still be told to cancel.
        if (attempt->lane) {
            try {
                co_await attempt->lane->close();
            } catch (const std::exception &) {
                qCDebug(wendl::fastLaneLog) << "fast lane close failed";
            }
        }
        // This failure is held back until the slot is free and attemptClosed has been called, then
        // rethrown so that finish() allows another try.
        try {
            co_await backend.cancel(attempt->token);
            if (attempt->prepared) {
                co_await attempt->prepared->close();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // By now the slot may be empty or belong to a later attempt, as when a failed teardown is
        // run a second time; that one must stay.
        if (current == attempt) {
            current.reset();
        }
        if (deps.attemptClosed) {
            deps.attemptClosed(attempt->peerId, attempt->lane);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // Takes the slot and starts the expiry timer. The time covers everything up to the
    // authenticated lane, on the offering side also the creation of parameters and the offer's
    // round trip.
    void makeCurrent(const AttemptPtr &attempt)
    {
        current = attempt;
        std::weak_ptr<State> weakState = weak_from_this();
        std::weak_ptr<Attempt> weakAttempt = attempt;
        attempt->expiry = deps.time->singleShot(kAttemptExpiry, [weakState, weakAttempt] {
            const auto s = weakState.lock();
            const auto a = weakAttempt.lock();
            if (!s || !a || a->closed) {
                return;
            }
            // A device that was still switching networks when time ran out has used its approval
            // without getting a link, so it must be asked for again.
            if (a->medium == FastLaneMedium::hotspot && a->networkChanging && !a->linked) {
                s->requireApproval(*a);
            }
            s->finishDetached(a, true);
        });
    }

    // Called both when our preparation is done and when the peer's fastReady arrives. Whichever
    // comes second finds both flags set and starts the timer; a repeated fastReady finds
    // attempt->deadline set and does not restart it. The three media named in the condition get no
    // network deadline and rely on the expiry timer.
    void armDeadline(const AttemptPtr &attempt)
    {
        if (attempt->medium == FastLaneMedium::wifiAware || attempt->medium == FastLaneMedium::applePeerToPeer ||
            attempt->medium == FastLaneMedium::hotspot || !attempt->ready || !attempt->peerReady ||
            attempt->linked || attempt->deadline || attempt->closed) {
            return;
        }
        std::weak_ptr<State> weakState = weak_from_this();
        std::weak_ptr<Attempt> weakAttempt = attempt;
        attempt->deadline = deps.time->singleShot(kNetworkDeadline, [weakState, weakAttempt] {
            const auto s = weakState.lock();
            const auto a = weakAttempt.lock();
            if (s && a && !a->closed) {
                s->finishDetached(a, true);
            }
        });
    }

    // Collects what the backend needs. The callbacks handed over hold the attempt and the state
    // weakly, so a backend that keeps them does not keep either alive.
    wendl::FastLanePreparation preparationOf(const AttemptPtr &attempt)
    {
        wendl::FastLanePreparation p;
        p.token = attempt->token;
        p.medium = attempt->medium;
        p.physicalRole = attempt->physicalRole();
        p.mayPrompt = attempt->mayPrompt;
        p.mayChangeNetwork = attempt->mayChangeNetwork;
        p.networkPromptId = attempt->networkPromptId;
        p.peerId = attempt->peerId;
        p.fingerprint = attempt->fingerprint;
        p.uniqueId = attempt->uniqueId;
        p.fileHash = attempt->fileHash;
        p.fileSize = attempt->fileSize;
        p.parameters = attempt->offerParameters;
        // Peer parameters are laid over the offer's. handle() has already dropped keys the offer
        // contains, so this adds to the offer and does not change it.
        for (const auto &[key, value] : attempt->peerParameters.items()) {
            p.parameters[key] = value;
        }
        p.parameterUpdates = attempt->updates;
        std::weak_ptr<Attempt> weakAttempt = attempt;
        p.reportNetworkChange = [weakAttempt](bool changing) {
            if (const auto a = weakAttempt.lock()) {
                a->networkChanging = changing;
            }
        };
        std::weak_ptr<State> weakState = weak_from_this();
        p.publishParameters = [weakState, weakAttempt](Json parameters) -> QCoro::Task<> {
            const auto s = weakState.lock();
            const auto a = weakAttempt.lock();
            // The backend may publish late, so the attempt must still hold the slot and its peer
            // must still be allowed; otherwise the call raises a StateError instead of sending.
            if (!s || !a || s->current != a || a->closed || !s->allowed(*a)) {
                revoked();
            }
            Json body = Json::object();
            body["token"] = wendl::json::fromString(a->token);
            body["parameters"] = std::move(parameters);
            co_await s->control.request(a->peerId, QStringLiteral("fastParameters"), std::move(body));
        };
        return p;
    }

    // Runs the steps and turns a failure into what the teardown should tell the peer: a deferral,
    // a needed approval or a change of roles. The failure itself goes no further; open() learns of
    // it through attempt->authenticated, which teardown fails.
    QCoro::Task<> runAttempt(AttemptPtr attempt)
    {
        auto self = shared_from_this();
        std::exception_ptr failure;
        try {
            co_await runSteps(attempt);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return;
        }
        // If the attempt is already closed, the failure is probably just the echo of its teardown
        // and must not count as a deferral, an approval request or a failed role.
        const bool goesOn = !attempt->closed && allowed(*attempt);
        try {
            std::rethrow_exception(failure);
        } catch (const wendl::FastLaneDeferred &) {
            if (goesOn && !attempt->unwanted()) {
                attempt->deferred = true;
            }
        } catch (const wendl::FastLaneApprovalRequired &) {
            if (goesOn && !attempt->unwanted()) {
                requireApproval(*attempt);
            }
        } catch (const wendl::FastLaneConnectionException &) {
            // Only the connecting side records a failed Wi-Fi Aware connection. If the role policy
            // asks for a switch, reverseRole travels in the fastCancel, and the listening peer
            // passes it to its own policy for later attempts.
            if (goesOn && attempt->medium == FastLaneMedium::wifiAware &&
                attempt->physicalRole() == FastLaneRole::connector) {
                attempt->reverseRole = roles.clientFailed(attempt->peerId);
            }
        } catch (...) {
        }
        qCDebug(wendl::fastLaneLog) << "fast lane attempt failed:" << wendl::describeException(failure);
        // With a teardown already running, that one is enough and starting or awaiting it here is
        // not needed.
        if (!attempt->finishing) {
            try {
                const wendl::Future<void> finishing = finish(attempt, true);
                co_await finishing;
            } catch (const std::exception &) {
                qCDebug(wendl::fastLaneLog) << "fast lane teardown failed";
            }
        }
    }

    // The order matters: the backend must be prepared before fastReady is sent, and the link must
    // be up before authentication starts. What an await produced is closed here if the attempt may
    // no longer go on, because teardown does not know it until it is stored in the attempt.
    QCoro::Task<> runSteps(AttemptPtr attempt)
    {
        auto self = shared_from_this();
        if (!mayGoOn(*attempt)) {
            revoked();
        }
        // Reported just before the backend is asked. For an attempt from open() this also uses up
        // the single permission to prompt the user.
        if (attempt->onPreparationStarted) {
            attempt->onPreparationStarted();
        }
        attempt->preparationStarted = true;
        std::shared_ptr<wendl::PreparedFastLane> prepared = co_await backend.prepare(preparationOf(attempt));
        if (!mayGoOn(*attempt)) {
            if (prepared) {
                co_await prepared->close();
            }
            revoked();
        }
        attempt->prepared = prepared;
        attempt->ready = true;
        armDeadline(attempt);
        Json ready = Json::object();
        ready["token"] = wendl::json::fromString(attempt->token);
        // Parameters that exist only after preparation travel with fastReady; the peer merges them
        // as it does those of fastParameters.
        if (const Json parameters = prepared->parameters(); parameters.is_object() && !parameters.empty()) {
            ready["parameters"] = parameters;
        }
        sendDetached(attempt->peerId, "fastReady", std::move(ready));

        const wendl::Future<std::shared_ptr<wendl::FastLaneLink>> linkArrived =
            wendl::race(std::vector{prepared->connection(), attempt->incomingLink.future()});
        std::shared_ptr<wendl::FastLaneLink> link = co_await linkArrived;
        // Set before the check below: from here on the network deadline is over, and an ending no
        // longer counts as an unfinished network change.
        attempt->linked = true;
        attempt->deadline.reset();
        if (!mayGoOn(*attempt)) {
            co_await link->close();
            revoked();
        }

        std::weak_ptr<State> weakState = weak_from_this();
        std::weak_ptr<Attempt> weakAttempt = attempt;
        FastLaneCoordinatorDeps::Authentication authentication;
        authentication.peerId = attempt->peerId;
        authentication.fingerprint = attempt->fingerprint;
        authentication.proof = attempt->proof;
        authentication.peerDiscovery = attempt->discovery;
        authentication.link = link;
        authentication.initiator = attempt->initiator;
        // A lane that closes by itself ends the attempt without a fastCancel to the peer.
        authentication.onClosed = [weakState, weakAttempt] {
            const auto s = weakState.lock();
            const auto a = weakAttempt.lock();
            if (s && a) {
                s->finishDetached(a, false);
            }
        };
        std::shared_ptr<AuthenticatedFastLane> lane = co_await deps.authenticate(std::move(authentication));
        if (!mayGoOn(*attempt)) {
            co_await lane->close();
            revoked();
        }
        attempt->lane = lane;
        // The expiry covers only the setup. An authenticated lane stays until it closes, its lease
        // is released or access ends.
        attempt->expiry.reset();
        if (attempt->medium == FastLaneMedium::wifiAware) {
            roles.connected(attempt->peerId);
        }
        // The owner hears of the lane before open() can hand out its lease, since authenticated is
        // completed last.
        if (deps.laneConnected) {
            deps.laneConnected(attempt->peerId, lane);
        }
        attempt->authenticated.complete(lane);
    }

    void startRun(const AttemptPtr &attempt) { track(runAttempt(attempt)); }

    // Picks the offering side's role. For a hotspot, joining the peer's is preferred: if both can
    // host and join, the result is connector and the peer hosts. Listener comes out only if we can
    // host, the peer can join, and the reverse direction is not possible. handle() computes the
    // same preference from the other side and refuses an offer that differs, so the two must be
    // changed together.
    static FastLaneRole initiatorRole(FastLaneMedium medium, const wendl::FastLaneCapabilities &local,
                                      const wendl::FastLaneCapabilities &remote, bool preferListener)
    {
        switch (medium) {
        case FastLaneMedium::hotspot:
            return (remote.canHostHotspot() && local.canJoinHotspot()) || !local.canHostHotspot() ||
                           !remote.canJoinHotspot()
                       ? FastLaneRole::connector
                       : FastLaneRole::listener;
        case FastLaneMedium::wifiAware:
            // The preference comes from the role policy, which earlier failed connections and peer
            // requests feed.
            return preferListener ? FastLaneRole::listener : FastLaneRole::connector;
        default:
            return FastLaneRole::connector;
        }
    }
};

FastLaneCoordinator::FastLaneCoordinator(wendl::FastLaneBackend &backend, wendl::PrivateTransferControl &control,
                                         FastLaneCoordinatorDeps deps)
    : state_(std::make_shared<State>(backend, control, std::move(deps)))
{
    // These six are used without a check later on. makeToken, approvalReset, laneConnected and
    // attemptClosed may stay empty and are tested where they are called.
    if (!state_->deps.access || !state_->deps.discoveryProof || !state_->deps.acceptOffer ||
        !state_->deps.authenticate || !state_->deps.now || !state_->deps.time) {
        wendl::raise<wendl::ArgumentError>("Incomplete fast lane coordinator setup");
    }
}

// Does not tear the attempt down, as a destructor cannot wait; close() does that. Setting closed
// makes coroutines that still hold State fail their next access check, and dropping the timers
// keeps them from starting new work.
FastLaneCoordinator::~FastLaneCoordinator()
{
    state_->closed = true;
    if (state_->current) {
        state_->current->expiry.reset();
        state_->current->deadline.reset();
    }
}

wendl::FastLaneBackend &FastLaneCoordinator::backend() const
{
    return state_->backend;
}

bool FastLaneCoordinator::hasCurrentAttempt() const
{
    return state_->current != nullptr;
}

std::optional<QString> FastLaneCoordinator::currentToken() const
{
    return state_->current ? std::optional<QString>(state_->current->token) : std::nullopt;
}

QCoro::Task<Json> FastLaneCoordinator::capabilities()
{
    const std::shared_ptr<State> s = state_;
    const wendl::FastLaneCapabilities caps = co_await s->backend.capabilities();
    Json answer = Json::object();
    answer["fastLaneVersion"] = kVersion;
    answer["fastLaneCapabilities"] = caps.toPrivateMap();
    co_return answer;
}

// Returns a null lease when no medium works out or the slot is taken. A deferral and a throttled
// control request are raised instead, and so are errors from outside the per-medium block, apart
// from the capability timeout.
QCoro::Task<std::shared_ptr<FastLaneCoordinatorLease>> FastLaneCoordinator::open(OpenRequest request)
{
    const std::shared_ptr<State> s = state_;
    if (!s->gatedAccess(request.peerId)) {
        co_return std::shared_ptr<FastLaneCoordinatorLease>();
    }
    if (const AttemptPtr busy = s->current) {
        // An attempt in progress is not disturbed. One that is already being torn down is waited
        // for, since its slot is about to come free.
        if (!busy->closed || !busy->finishing) {
            co_return std::shared_ptr<FastLaneCoordinatorLease>();
        }
        try {
            const wendl::Future<void> finishing = *busy->finishing;
            co_await finishing;
        } catch (const std::exception &) {
            co_return std::shared_ptr<FastLaneCoordinatorLease>();
        }
    }
    std::optional<wendl::FastLaneCapabilities> ownCapabilities;
    try {
        const wendl::Future<wendl::FastLaneCapabilities> reading = s->localCapabilities();
        ownCapabilities = co_await reading;
    } catch (const wendl::TimeoutError &error) {
        qCDebug(wendl::fastLaneLog) << "fast lane capabilities unavailable:" << error.what();
        co_return std::shared_ptr<FastLaneCoordinatorLease>();
    }
    const wendl::FastLaneCapabilities local = *ownCapabilities;
    // Read again, as access may have changed while the capabilities were awaited. The fingerprint
    // taken from it is then fixed for all media of this call.
    const auto access = s->gatedAccess(request.peerId);
    if (!access) {
        co_return std::shared_ptr<FastLaneCoordinatorLease>();
    }
    const QString fingerprint = access->fingerprint;

    const std::optional<Json> answer =
        co_await s->control.request(request.peerId, QStringLiteral("capabilities"), Json::object());
    // The caller may have lost interest during the round trip; this avoids an offer that would be
    // cancelled at once.
    if (request.stillWanted && !request.stillWanted()) {
        co_return std::shared_ptr<FastLaneCoordinatorLease>();
    }
    if (!answer || !answer->is_object() || wendl::json::intField(*answer, "fastLaneVersion") != kVersion) {
        co_return std::shared_ptr<FastLaneCoordinatorLease>();
    }
    const Json *remoteMap = wendl::json::field(*answer, "fastLaneCapabilities");
    if (!remoteMap || !remoteMap->is_object()) {
        co_return std::shared_ptr<FastLaneCoordinatorLease>();
    }
    const wendl::FastLaneCapabilities remote = wendl::FastLaneCapabilities::fromPrivateMap(*remoteMap);
    const std::vector<FastLaneMedium> media = wendl::selectFastLaneMedia(*access, local, remote);
    const bool bothApple =
        local.platform() == wendl::FastLanePlatform::apple && remote.platform() == wendl::FastLanePlatform::apple;
    // One user action allows one prompt. The flag is shared with the attempts' callbacks, and the
    // first preparation that starts clears it for the media after it.
    auto promptPermission = std::make_shared<bool>(request.userInitiated);
    bool carriedPrompt = false;

    for (const FastLaneMedium medium : media) {
        if (medium == FastLaneMedium::lan || !s->allowed(request.peerId, fingerprint)) {
            continue;
        }
        // An offer from a peer may have taken the slot during the awaits above; there is no point
        // in trying further media then.
        if (s->current) {
            co_return std::shared_ptr<FastLaneCoordinatorLease>();
        }
        auto attempt = std::make_shared<Attempt>();
        attempt->peerId = request.peerId;
        attempt->fingerprint = fingerprint;
        attempt->token = s->makeToken();
        attempt->medium = medium;
        attempt->initiator = true;
        attempt->proof = s->deps.discoveryProof();
        // Between two Apple devices, Wi-Fi Aware keeps the permission of the medium before it. If
        // a user-initiated call tries applePeerToPeer first, that sets carriedPrompt to true and
        // its preparation clears the shared flag; wifiAware then still gets true, while a later
        // medium reads false. If wifiAware comes first, it gets the initial false.
        if (!(bothApple && medium == FastLaneMedium::wifiAware)) {
            carriedPrompt = *promptPermission;
        }
        attempt->mayPrompt = carriedPrompt;
        attempt->mayChangeNetwork = request.userInitiated || request.networkPromptId.has_value();
        attempt->networkPromptId = request.networkPromptId;
        attempt->uniqueId = request.uniqueId;
        attempt->fileSize = request.fileSize;
        attempt->fileHash = request.fileHash;
        attempt->stillWanted = request.stillWanted;
        attempt->onPreparationStarted = [promptPermission, callback = request.onPreparationStarted] {
            *promptPermission = false;
            if (callback) {
                callback();
            }
        };
        attempt->role = State::initiatorRole(medium, local, remote, s->roles.preferListener(request.peerId));
        // Takes the slot before the next await, so that calls arriving meanwhile see it as busy,
        // and before the offer is sent, so that the peer's fastReady or fastCancel already finds
        // the attempt.
        s->makeCurrent(attempt);

        std::exception_ptr failure;
        try {
            if (s->backend.offersParameters()) {
                attempt->offerParameters = co_await s->backend.createOfferParameters(medium);
            }
            if (!s->mayGoOn(*attempt)) {
                revoked();
            }
            Json offer = Json::object();
            offer["token"] = wendl::json::fromString(attempt->token);
            offer["medium"] = wendl::json::fromString(wendl::fastLaneMediumName(medium));
            offer["capabilities"] = local.toPrivateMap();
            offer["discovery"] = attempt->proof.profile.toJson();
            offer["uniqueId"] = wendl::json::fromString(request.uniqueId);
            offer["fileSize"] = request.fileSize;
            offer["fileHash"] = wendl::json::fromString(request.fileHash);
            offer["mayPrompt"] = attempt->mayPrompt;
            offer["mayChangeNetwork"] = attempt->mayChangeNetwork;
            if (request.networkPromptId) {
                offer["networkPromptId"] = wendl::json::fromString(*request.networkPromptId);
            }
            if (isRadioWithRole(medium)) {
                offer["role"] = wendl::json::fromString(wendl::fastLaneRoleName(attempt->physicalRole()));
            }
            if (attempt->offerParameters.is_object() && !attempt->offerParameters.empty()) {
                offer["parameters"] = attempt->offerParameters;
            }
            const std::optional<Json> reply =
                co_await s->control.request(request.peerId, QStringLiteral("fastOffer"), std::move(offer));
            const Json *discovery = reply && reply->is_object() ? wendl::json::field(*reply, "discovery") : nullptr;
            // A refusal or an incomplete reply is raised as an error, so that it takes the common
            // path below: tear down, then try the next medium.
            if (attempt->unwanted() || !reply || !wendl::json::isTrue(*reply, "accepted") || !discovery ||
                !discovery->is_object()) {
                wendl::raise<wendl::StateError>("Fast offer unavailable");
            }
            attempt->discovery = wendl::PeerProfile::fromJson(*discovery);
            // Runs as a tracked task of its own, so close() can wait for it; this call only waits
            // for the outcome. If the attempt was closed during the round trip, runSteps() stops
            // at its first check.
            s->startRun(attempt);
            const wendl::Future<std::shared_ptr<AuthenticatedFastLane>> authenticated =
                attempt->authenticated.future();
            std::shared_ptr<AuthenticatedFastLane> lane = co_await authenticated;
            wendl::SecureSession *session = lane->session();
            // The lane may have closed between its completion and this resumption, so session,
            // link and slot are checked once more before a lease is made.
            if (!s->allowed(*attempt) || !session || session->state() != wendl::SessionState::connected ||
                session->declined() || !lane->connected() || s->current != attempt) {
                revoked();
            }
            std::weak_ptr<State> weakState = s;
            // Releasing the lease ends the attempt and tells the peer. The state is held weakly,
            // so a lease that is kept does not keep the coordinator's state alive.
            co_return std::make_shared<FastLaneCoordinatorLease>(lane, [weakState, attempt] {
                if (const auto st = weakState.lock()) {
                    st->finishDetached(attempt, true);
                }
            });
        } catch (...) {
            failure = std::current_exception();
        }
        // A deferral or throttling would meet the next medium too, so the loop stops and the
        // caller hears of it; other failures move on to the next medium.
        bool raise = false;
        try {
            std::rethrow_exception(failure);
        } catch (const wendl::FastLaneDeferred &) {
            raise = true;
        } catch (const wendl::PrivateTransferControlThrottled &) {
            raise = true;
        } catch (...) {
        }
        // Awaited before the next round, which needs the slot to be empty. co_await is not
        // permitted in a catch handler, hence the stored exception.
        const wendl::Future<void> finishing = s->finish(attempt, true);
        co_await finishing;
        if (raise) {
            std::rethrow_exception(failure);
        }
        qCDebug(wendl::fastLaneLog) << "fast lane medium failed:" << wendl::fastLaneMediumName(medium)
                                    << wendl::describeException(failure);
    }
    co_return std::shared_ptr<FastLaneCoordinatorLease>();
}

// Answers the control requests of the peer. fastOffer gets accepted true or false, the three
// follow-up methods get an empty object whether or not they matched an attempt, and nullopt says
// that the method is not handled here.
QCoro::Task<std::optional<Json>> FastLaneCoordinator::handle(QString peerId, QString method, Json body)
{
    const std::shared_ptr<State> s = state_;
    if (!body.is_object()) {
        body = Json::object();
    }
    const auto refuse = [](const char *why) {
        qCDebug(wendl::fastLaneLog) << "fast offer refused:" << why;
        return accepted(false);
    };
    if (method == QLatin1String("fastOffer")) {
        if (!s->gatedAccess(peerId)) {
            co_return refuse("closed or not allowed");
        }
        const auto token = wendl::json::textField(body, "token");
        const auto mediumName = wendl::json::textField(body, "medium");
        const auto medium = mediumName ? wendl::parseFastLaneMedium(*mediumName) : std::nullopt;
        const auto uniqueId = wendl::json::textField(body, "uniqueId");
        const auto fileSize = wendl::json::intField(body, "fileSize");
        const auto fileHash = wendl::json::textField(body, "fileHash");
        const Json *capabilities = wendl::json::field(body, "capabilities");
        const Json *discovery = wendl::json::field(body, "discovery");
        const Json *parameters = wendl::json::field(body, "parameters");
        const Json *promptId = wendl::json::field(body, "networkPromptId");
        const auto roleName = wendl::json::textField(body, "role");
        const auto offeredRole = roleName ? wendl::parseFastLaneRole(*roleName) : std::nullopt;
        // Everything the peer sent is checked before it is used. The size may be 0 but not
        // negative, and a role is required only for Wi-Fi Aware and hotspot, where the two sides
        // act differently.
        if (!token || !wendl::validFastLaneToken(*token) || !medium || !uniqueId || uniqueId->isEmpty() ||
            uniqueId->size() > kMaxUniqueIdLength || !fileSize || *fileSize < 0 || *fileSize > kMaxFileSize ||
            !fileHash || !wendl::validFastLaneFileHash(*fileHash) || !capabilities || !capabilities->is_object() ||
            !discovery || !discovery->is_object() || (parameters && !parameters->is_object()) ||
            (promptId && !(promptId->is_string() && wendl::validFastLaneToken(wendl::json::toQString(*promptId)))) ||
            (isRadioWithRole(*medium) && !offeredRole)) {
            co_return refuse("malformed offer");
        }
        // Asked here so that an unwanted file costs no capability query, and again further down,
        // because the answer may change during the awaits between.
        if (!co_await s->deps.acceptOffer(peerId, *uniqueId, *fileSize, *fileHash)) {
            co_return refuse("not wanted");
        }
        const auto access = s->gatedAccess(peerId);
        if (!access) {
            co_return refuse("not allowed");
        }
        const QString fingerprint = access->fingerprint;
        const wendl::Future<wendl::FastLaneCapabilities> reading = s->localCapabilities();
        const wendl::FastLaneCapabilities local = co_await reading;
        // A malformed map raises: the request gets no answer.
        const wendl::FastLaneCapabilities remote = wendl::FastLaneCapabilities::fromPrivateMap(*capabilities);
        // The offered role must be the one that open() would choose from the same capabilities. If
        // both devices can host and join, the offering side has to be connector and this device
        // hosts; an offer with listener is then refused.
        if (*medium == FastLaneMedium::hotspot) {
            std::optional<FastLaneRole> expected;
            if (local.canHostHotspot() && remote.canJoinHotspot()) {
                expected = FastLaneRole::connector;
            } else if (remote.canHostHotspot() && local.canJoinHotspot()) {
                expected = FastLaneRole::listener;
            }
            if (!expected || offeredRole != expected) {
                co_return refuse("hotspot role");
            }
        }
        const auto fresh = s->gatedAccess(peerId);
        if (!fresh || fresh->fingerprint != fingerprint) {
            co_return refuse("access changed");
        }
        const std::vector<FastLaneMedium> media = wendl::selectFastLaneMedia(*fresh, local, remote);
        // The medium must also come out of our own selection, so a peer cannot lead us to one that
        // our access rules or capabilities leave out.
        if (std::find(media.begin(), media.end(), *medium) == media.end()) {
            co_return refuse("medium not selected");
        }
        if (const AttemptPtr busy = s->current) {
            // Settles crossed offers without another message. If ours has token "m" and the peer's
            // has "c", we give ours up and go on, while the peer holds "c", sees "m" and refuses.
            // Equal tokens are refused, as is an offer from another peer or one that meets an
            // attempt we did not start.
            if (!busy->initiator || busy->peerId != peerId || busy->token <= *token) {
                co_return refuse("busy");
            }
            // Simultaneous offers: the lower token's attempt goes on.
            try {
                // No fastCancel is needed: by the same comparison the peer turns down our offer
                // itself.
                const wendl::Future<void> finishing = s->finish(busy, false);
                co_await finishing;
            } catch (const std::exception &) {
                co_return refuse("busy");
            }
        }
        // The last check before the slot is taken. After acceptOffer there is no further await up
        // to makeCurrent(), so what is found here still holds there. offerCancelled() catches a
        // fastCancel that overtook this offer while it was being examined.
        if (!co_await s->deps.acceptOffer(peerId, *uniqueId, *fileSize, *fileHash) || s->current ||
            !s->allowed(peerId, fingerprint) || s->offerCancelled(peerId, *token)) {
            co_return refuse("late check");
        }
        auto attempt = std::make_shared<Attempt>();
        attempt->peerId = peerId;
        attempt->fingerprint = fingerprint;
        attempt->token = *token;
        attempt->medium = *medium;
        attempt->initiator = false;
        attempt->proof = s->deps.discoveryProof();
        try {
            attempt->discovery = wendl::PeerProfile::fromJson(*discovery);
        } catch (const wendl::FormatError &) {
            co_return refuse("bad discovery");
        }
        attempt->mayPrompt = wendl::json::isTrue(body, "mayPrompt");
        attempt->mayChangeNetwork = wendl::json::isTrue(body, "mayChangeNetwork");
        if (promptId) {
            attempt->networkPromptId = wendl::json::toQString(*promptId);
        }
        attempt->uniqueId = *uniqueId;
        attempt->fileSize = *fileSize;
        attempt->fileHash = *fileHash;
        attempt->offerParameters = parameters ? *parameters : Json::object();
        // Takes the opposite of the offered role, so one side connects and the other listens; for
        // media without roles the accepting side is the listener, matching the initiator's
        // connector.
        attempt->role = isRadioWithRole(*medium) && offeredRole == FastLaneRole::listener ? FastLaneRole::connector
                                                                                          : FastLaneRole::listener;
        s->makeCurrent(attempt);
        // Started before the reply is returned, so our fastReady can reach the peer ahead of it.
        // That does no harm, as the peer made its attempt current before it sent the offer.
        s->startRun(attempt);
        Json answer = accepted(true);
        answer["discovery"] = attempt->proof.profile.toJson();
        co_return answer;
    }

    const bool cancel = method == QLatin1String("fastCancel");
    if (!cancel && method != QLatin1String("fastParameters") && method != QLatin1String("fastReady")) {
        co_return std::nullopt;
    }
    const auto token = wendl::json::textField(body, "token");
    if (cancel && token && wendl::validFastLaneToken(*token)) {
        // Noted even if no attempt matches, because the offer with this token may still be waiting
        // in one of the checks above.
        s->noteCancelledOffer(peerId, *token);
    }
    const AttemptPtr attempt = s->current;
    // Peer and token must both match, so a message about an earlier attempt, or from another
    // contact, does not touch the current one.
    if (attempt && token && attempt->peerId == peerId && attempt->token == *token && s->allowed(*attempt)) {
        if (cancel) {
            // Must be set before the teardown below, which chooses the exception for open() from
            // it. Once a link is up, a deferral no longer makes sense and is ignored.
            if (!attempt->linked && wendl::json::isTrue(body, "deferred")) {
                attempt->deferred = true;
            }
            const bool approvalRequired = wendl::json::isTrue(body, "networkApprovalRequired");
            if (attempt->medium == FastLaneMedium::hotspot && approvalRequired && attempt->uniqueId) {
                s->requireApproval(*attempt);
            }
            // Only the listening side follows the request, the counterpart of the connector that
            // raises it in runAttempt().
            if (attempt->medium == FastLaneMedium::wifiAware &&
                attempt->physicalRole() == FastLaneRole::listener && wendl::json::isTrue(body, "reverseRole")) {
                s->roles.peerRequestsClient(peerId);
            }
            // Normally a cancel is not answered. The exception is a hotspot attempt caught while
            // our network was changing: teardown then requires a new approval, and the peer must
            // learn of it. A cancel that already carries the flag is not answered, which keeps the
            // two sides from replying to each other in turn.
            const bool tell = attempt->medium == FastLaneMedium::hotspot && attempt->networkChanging &&
                              !attempt->linked && !approvalRequired;
            s->finishDetached(attempt, tell);
        } else {
            const Json *parameters = wendl::json::field(body, "parameters");
            if (parameters && parameters->is_object()) {
                Json merged = attempt->peerParameters;
                for (const auto &[key, value] : parameters->items()) {
                    // Offer parameters are fixed. With an offer of {"a": 1}, a message with {"a":
                    // 2, "b": 3} adds only b, and the backend is sent {"b": 3} as the update.
                    if (!attempt->offerParameters.contains(key)) {
                        merged[key] = value;
                    }
                }
                attempt->peerParameters = merged;
                attempt->updates->publish(merged);
            }
            if (method == QLatin1String("fastReady")) {
                attempt->peerReady = true;
                s->armDeadline(attempt);
            }
        }
    } else if (cancel && token && wendl::json::isTrue(body, "networkApprovalRequired")) {
        const NoteKey key{peerId, *token};
        const auto note = std::find_if(s->approvalNotes.begin(), s->approvalNotes.end(),
                                       [&](const auto &entry) { return entry.first == key; });
        if (note != s->approvalNotes.end()) {
            // Copied before the erase invalidates the iterator. Erasing first also means that a
            // repeated cancel resets the approval no more than once.
            const ApprovalNote found = note->second;
            s->approvalNotes.erase(note);
            // Old notes are purged only when a teardown writes a new one, so the age has to be
            // checked here too, with the same limit as in purge().
            const bool young = found.at > s->now().plusMicros(-std::int64_t(kNoteLifetime.count()));
            if (young && s->allowed(peerId, found.identityKey) && s->deps.approvalReset) {
                s->deps.approvalReset(peerId, found.file);
            }
        }
    }
    co_return Json::object();
}

// Forgets what was learned about roles with this peer and ends its attempt without a notice.
QCoro::Task<> FastLaneCoordinator::revoke(QString peerId)
{
    const std::shared_ptr<State> s = state_;
    s->roles.forget(peerId);
    if (const AttemptPtr attempt = s->current; attempt && attempt->peerId == peerId) {
        const wendl::Future<void> finishing = s->finish(attempt, false);
        co_await finishing;
    }
}

QCoro::Task<> FastLaneCoordinator::cancelFile(QString peerId, QString uniqueId)
{
    const std::shared_ptr<State> s = state_;
    // Ends the attempt only if it serves this very file; an attempt of the same peer for another
    // file goes on.
    if (const AttemptPtr attempt = s->current; attempt && attempt->peerId == peerId && attempt->uniqueId == uniqueId) {
        const wendl::Future<void> finishing = s->finish(attempt, true);
        co_await finishing;
    }
}

// To be called when access may have changed. Other steps notice a loss of access only at their
// next check, whereas this ends the current attempt at once and does not wait for the teardown.
void FastLaneCoordinator::refreshAccess()
{
    const std::shared_ptr<State> s = state_;
    if (const AttemptPtr attempt = s->current; attempt && !s->allowed(*attempt)) {
        s->finishDetached(attempt, false);
    }
}

QCoro::Task<> FastLaneCoordinator::close()
{
    const std::shared_ptr<State> s = state_;
    if (s->closed) {
        co_return;
    }
    // Set before the first await, so that offers and opens arriving during the shutdown fail their
    // access check and no new attempt follows the one ended below.
    s->closed = true;
    if (const AttemptPtr attempt = s->current) {
        try {
            const wendl::Future<void> finishing = s->finish(attempt, false);
            co_await finishing;
        } catch (const std::exception &) {
            qCDebug(wendl::fastLaneLog) << "fast lane teardown failed at close";
        }
    }
    co_await s->backend.close();
    // Waits until the tracked runs and teardowns have ended, as they still use the backend and
    // control references. The sweep after each wait keeps the loop moving without relying on the
    // order in which the callback from track() runs.
    while (!s->running.empty()) {
        const wendl::Future<void> work = s->running.front();
        try {
            co_await work.settled();
        } catch (...) {
        }
        std::erase_if(s->running, [&](const wendl::Future<void> &f) { return f.isReady(); });
    }
    // Cleared at the end, because the teardown above may itself have left an approval note.
    s->approvalNotes.clear();
    s->cancelledOffers.clear();
}

} // namespace wendloper
