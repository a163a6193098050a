/*
 * Runs the asking side of finding searches. start() registers one session per peer. From then on
 * refresh() renews sequences and prunes what has run out, pump() picks at most one control to send
 * for a peer, and send() clears what it sent and pumps again. receive() matches answers to the
 * session's current sequence: an acknowledgement extends the session and queues a probe, and the
 * probe's reply opens the signal capture. stop() tears a session down and queues a stop control in
 * stops_, which outlives the session. One timer, set by arm(), calls refresh() at the nearest
 * deadline.
 */
#include "service/finding/finding_search_client.h"

#include "service/finding/finding_feedback_controller.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/microtask_queue.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"
#include "mesh/mesh_errors.h"

#include <QMetaMethod>

#include <algorithm>

namespace wendloper {

namespace {

// An empty test and a throwing test both count as false, so a check that can't be made refuses.
bool holds(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

// Builds search, probe and stop controls alike; only a probe passes a challenge. The constructor
// may throw on malformed ids, which start() relies on to reject them early.
wendl::FindingControl searchControl(wendl::FindingMethod method, const QString &id, const QString &grant,
                                    std::int64_t revision, std::int64_t sequence,
                                    std::optional<QString> challenge = std::nullopt)
{
    wendl::FindingControl::Options options;
    options.sequence = sequence;
    options.grant = grant;
    options.challenge = std::move(challenge);
    return wendl::FindingControl(id, method, revision, options);
}

} // namespace

QString findingSeekerEndText(FindingSeekerEnd end)
{
    switch (end) {
    case FindingSeekerEnd::local:
        return QStringLiteral("FindingSeekerEnd.local");
    case FindingSeekerEnd::denied:
        return QStringLiteral("FindingSeekerEnd.denied");
    case FindingSeekerEnd::expired:
        return QStringLiteral("FindingSeekerEnd.expired");
    case FindingSeekerEnd::revoked:
        return QStringLiteral("FindingSeekerEnd.revoked");
    }
    return {};
}

// The valid span is half open: a session opened at 100 s with until_ at 120 s is current at 100 s
// and expired at 120 s. A clock that has gone back before opened_ also expires it. Asking is not
// passive, because the first failed check ends the session through onEnd_.
bool FindingSeekerSession::current()
{
    if (ended_) {
        return false;
    }
    std::optional<FindingSeekerEnd> end;
    try {
        const wendl::Timestamp now = now_();
        if (now < opened_ || now >= until_) {
            end = FindingSeekerEnd::expired;
        } else if (!live_ || !live_()) {
            end = FindingSeekerEnd::revoked;
        }
    } catch (...) {
        // A clock or live test that throws ends the session as revoked instead of letting the
        // exception reach the caller.
        end = FindingSeekerEnd::revoked;
    }
    if (!end) {
        return true;
    }
    // reason_ must still be unset here, since the client's stop() returns at once for a session
    // that has one. The assignments below matter when the client is already gone and the callback
    // did nothing.
    if (const auto onEnd = onEnd_) {
        onEnd(*end);
    }
    ended_ = true;
    if (!reason_) {
        reason_ = end;
    }
    return false;
}

std::optional<wendl::FindingSignalReading> FindingSeekerSession::reading()
{
    if (!current() || !signal_) {
        return std::nullopt;
    }
    return signal_->reading();
}

// Time left until until_, or zero once the session has ended. With until_ at 120 s, a call at 105
// s gives 15,000,000 microseconds; a later acknowledgement can raise it again.
wendl::Micros FindingSeekerSession::remaining()
{
    if (!current()) {
        return wendl::Micros(0);
    }
    return wendl::Micros(until_.micros() - now_().micros());
}

// The claim is used up for the session's whole life, as uwbClaimed_ is not cleared by release.
// When this returns false, `release` is dropped without being run, so the caller keeps
// responsibility for what it holds.
bool FindingSeekerSession::claimUwbAttempt(std::function<void()> release)
{
    if (uwbClaimed_ || !current()) {
        return false;
    }
    uwbClaimed_ = true;
    uwbRelease_ = std::move(release);
    return true;
}

FindingSearchClient::FindingSearchClient(Collaborators collaborators) : c_(std::move(collaborators))
{
    if (!wendl::isLowerHex(c_.account, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding seeker bounds");
    }
    // signalChanges is a plain QObject, so its changed() signal is looked up by name at run time.
    // An object without that signal is accepted and simply causes no refreshes.
    if (c_.signalChanges) {
        const QMetaObject *meta = c_.signalChanges->metaObject();
        const int index = meta->indexOfSignal("changed()");
        if (index >= 0) {
            const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("signalChanged()"));
            connect(c_.signalChanges, meta->method(index), this, slot);
        }
    }
}

FindingSearchClient::~FindingSearchClient() = default;

// With no sessions there is no reading to follow, so the refresh and its changed() signal are
// skipped.
void FindingSearchClient::signalChanged()
{
    if (!sessions_.isEmpty()) {
        refresh();
    }
}

// Exceptions from the reporter are swallowed, because this is called from catch blocks and during
// teardown, where a second exception would cut the remaining steps short.
void FindingSearchClient::report(std::exception_ptr error) const
{
    try {
        if (c_.report) {
            c_.report(error);
        }
    } catch (...) {
    }
}

bool FindingSearchClient::profileCurrent() const
{
    return holds(c_.profileCurrent);
}

// Tells whether a queued stop may still go out. It does not test closed_, so stops can still be
// sent after close().
bool FindingSearchClient::stopCurrent(const SeekerStop &stop) const
{
    try {
        if (final_ || !profileCurrent() || !holds(stop.port.allowed)) {
            return false;
        }
        const std::int64_t left = stop.expiry.micros() - c_.now().micros();
        // The upper bound catches a clock set back. A stop queued at 100 s expires at 120 s; read
        // at 99 s it would have 21 s left, more than the 20 s lifetime, and is dropped.
        return left > 0 && left <= lifetimeMicros;
    } catch (...) {
        return false;
    }
}

qsizetype FindingSearchClient::pendingStops() const
{
    qsizetype count = 0;
    for (const QList<StopPtr> &list : stops_) {
        count += list.size();
    }
    return count;
}

// Registers a session and returns it with its first search, sequence 0, handed to pump(). A
// session already running for the same peer is stopped as local first, so a contact has at most
// one.
FindingSearchClient::SessionPtr FindingSearchClient::start(FindingContactPort port, std::function<bool()> live,
                                                           QString grant, std::int64_t revision, QString id)
{
    if (closed_ || !profileCurrent() || !holds(port.allowed) || !holds(live)) {
        throw FeatureAdmissionCancelled();
    }
    // Built before anything is changed, so a malformed id or grant throws while the peer's
    // existing session is still untouched.
    wendl::FindingControl first = searchControl(wendl::FindingMethod::search, id, grant, revision, 0);
    const QString peer = port.peer;
    if (const SessionPtr existing = sessions_.value(peer)) {
        stop(existing, FindingSeekerEnd::local);
    }
    // Clears expired stops and ended sessions before the limits are checked, so that they don't
    // take up room. Pending stops count with the sessions: 990 sessions and 10 stops already fill
    // the 1000 entries.
    refresh();
    if (sessions_.size() + pendingStops() >= maxEntries || stops_.value(peer).size() >= maxStopsPerPeer) {
        wendl::raise<wendl::StateError>("Finding searches full");
    }
    // A snapshot of the peer's access revision. live_ compares it with the present value, so any
    // later change revokes the session.
    const QVariant access = c_.accessRevision(peer);
    SessionPtr session(new FindingSeekerSession());
    const std::weak_ptr<FindingSearchClient> weakSelf = weak_from_this();
    const std::weak_ptr<FindingSeekerSession> weakSession = session;
    session->port_ = port;
    session->id_ = id;
    session->grant_ = grant;
    session->revision_ = revision;
    session->now_ = c_.now;
    // The closures stored in the session hold it and the client weakly; a strong pointer to the
    // session would be a cycle that keeps it alive. The last comparison means a session is only
    // live while it is the one registered for its peer, so it must be in sessions_ before
    // current() is first asked.
    session->live_ = [weakSelf, weakSession, live, allowed = port.allowed, peer, access] {
        const auto self = weakSelf.lock();
        const SessionPtr held = weakSession.lock();
        return self && held && !self->closed_ && self->profileCurrent() && live() && allowed() &&
               self->c_.accessRevision(peer) == access && self->sessions_.value(peer) == held;
    };
    session->onEnd_ = [weakSelf, weakSession](FindingSeekerEnd end) {
        const auto self = weakSelf.lock();
        const SessionPtr ended = weakSession.lock();
        if (self && ended) {
            self->stop(ended, end);
        }
    };
    const wendl::Timestamp now = c_.now();
    session->opened_ = now;
    session->sequenceAt_ = now;
    // For a start at 100 s the first renewal is due at 110 s and the session ends at 120 s unless
    // an acknowledgement moves until_.
    session->until_ = now.plusMicros(lifetimeMicros);
    session->nextRenew_ = now.plusMicros(renewMicros);
    session->searchControl_ = std::move(first);
    sessions_.insert(peer, session);
    // A failing onStarted is reported and the search goes on, unlike a failing openScan below,
    // which stops the session and reaches the caller.
    try {
        if (c_.onStarted) {
            c_.onStarted(session);
        }
    } catch (...) {
        report(std::current_exception());
    }
    try {
        if (c_.openScan) {
            session->scan_ = c_.openScan([weakSession] {
                const SessionPtr held = weakSession.lock();
                return held && held->current();
            });
        }
    } catch (...) {
        stop(session, FindingSeekerEnd::local);
        throw;
    }
    pump(peer);
    arm();
    Q_EMIT changed();
    return session;
}

// Ends a session once; reason_ makes later calls do nothing. Every resource is taken out of its
// field with std::exchange before it is closed, and each close has its own try block, so one
// failure neither repeats a close nor keeps the others from running.
void FindingSearchClient::stop(const SessionPtr &session, FindingSeekerEnd reason)
{
    if (!session || session->reason_) {
        return;
    }
    // Set before any callback runs, so a callback that asks current() gets false and does not
    // enter stop() again.
    session->ended_ = true;
    session->reason_ = reason;
    if (const auto release = std::exchange(session->uwbRelease_, nullptr)) {
        try {
            release();
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (const auto feedback = std::exchange(session->feedback_, nullptr)) {
        try {
            feedback->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    session->searchControl_.reset();
    session->probeControl_.reset();
    session->probeChallenge_.reset();
    for (std::function<void()> *closer : {&session->role_, &session->scan_}) {
        if (const auto close = std::exchange(*closer, nullptr)) {
            try {
                close();
            } catch (...) {
                report(std::current_exception());
            }
        }
    }
    if (const auto signal = std::exchange(session->signal_, nullptr)) {
        try {
            signal->close();
        } catch (...) {
            report(std::current_exception());
        }
    }
    session->signalDeadline_.reset();
    const QString peer = session->port_.peer;
    // Removes the entry only if it is still this session, so that another session registered for
    // the same peer would stay.
    if (sessions_.value(peer) == session) {
        sessions_.remove(peer);
    }
    // The stop carries the next sequence number, because the receiving side acts only on a stop
    // numbered above its search: a session at sequence 3 sends stop 4. At maxCounter there is no
    // higher number, so no stop is queued. The port is copied, as the session may be gone before
    // the stop is sent.
    if (!final_ && session->sequence_ < wendl::FindingControl::maxCounter) {
        auto pending = std::make_shared<SeekerStop>(SeekerStop{
            session->port_,
            searchControl(wendl::FindingMethod::stop, session->id_, session->grant_, session->revision_,
                          session->sequence_ + 1),
            c_.now().plusMicros(lifetimeMicros), std::nullopt});
        stops_[peer].append(std::move(pending));
    }
    pump(peer);
    arm();
    Q_EMIT changed();
}

// The periodic step: prunes stops, ends or renews sessions, recomputes signal deadlines, then
// pumps every peer with work and sets the timer again. It can be called at any time, since renewal
// depends on nextRenew_ and not on the call.
void FindingSearchClient::refresh()
{
    for (auto it = stops_.begin(); it != stops_.end();) {
        it->removeIf([this](const StopPtr &stop) { return !stopCurrent(*stop); });
        it = it->isEmpty() ? stops_.erase(it) : std::next(it);
    }
    // Works on a copy, because current() may end a session and stop() then removes it from
    // sessions_.
    const QList<SessionPtr> live = sessions_.values();
    for (const SessionPtr &session : live) {
        if (!session->current()) {
            continue;
        }
        const wendl::Timestamp now = c_.now();
        if (now >= session->nextRenew_) {
            if (session->sequence_ >= wendl::FindingControl::maxCounter) {
                stop(session, FindingSeekerEnd::local);
                continue;
            }
            // Renewal does not move until_; only an acknowledgement does. From here on receive()
            // turns away answers to the earlier sequence, and the old probe is dropped because its
            // challenge belonged to that sequence.
            ++session->sequence_;
            session->sequenceAt_ = now;
            session->nextRenew_ = now.plusMicros(renewMicros);
            session->searchControl_ = searchControl(wendl::FindingMethod::search, session->id_, session->grant_,
                                                    session->revision_, session->sequence_);
            session->probeControl_.reset();
            session->probeChallenge_.reset();
        }
        session->signalDeadline_.reset();
        if (session->current() && session->signal_) {
            if (const auto reading = session->signal_->reading()) {
                // Aims the timer at the moment the reading becomes 20 s old: a reading aged 5 s
                // gives a deadline 15 s from now.
                session->signalDeadline_ = now.plusMicros(lifetimeMicros - reading->age.count());
            }
        }
    }
    // Peers come from both maps, since a peer may have only stops left. The list is a copy, as
    // pumping can end sessions and change the maps.
    QList<QString> peers = sessions_.keys();
    for (auto it = stops_.keyBegin(); it != stops_.keyEnd(); ++it) {
        if (!peers.contains(*it)) {
            peers.append(*it);
        }
    }
    for (const QString &peer : peers) {
        pump(peer);
    }
    arm();
    Q_EMIT changed();
}

// Takes an answer only if it fits the registered session in fingerprint, id, grant, revision and
// current sequence; anything else returns false and changes nothing beyond ending a session that
// current() finds over.
bool FindingSearchClient::receive(const FindingContactPort &port, const wendl::FindingControl &control)
{
    const bool ack = control.method() == wendl::FindingMethod::searchAck;
    if (!ack && control.method() != wendl::FindingMethod::probeReply) {
        wendl::raise<wendl::ArgumentError>("Not a finding search response");
    }
    const SessionPtr session = sessions_.value(port.peer);
    if (!session || !session->current() || !holds(port.allowed) ||
        port.fingerprint != session->port_.fingerprint || control.id() != session->id_ ||
        control.grant() != std::optional<QString>(session->grant_) || control.revision() != session->revision_ ||
        control.sequence() != session->sequence_) {
        return false;
    }
    if (ack) {
        // An acknowledgement without a state is treated like a refusal.
        if (!control.state().value_or(false)) {
            stop(session, FindingSeekerEnd::denied);
            return true;
        }
        // The lifetime counts from when the sequence was made, not from when its answer arrives:
        // sequence 1 made at 110 s and acknowledged at 117 s gives until_ 130 s, not 137 s.
        const wendl::Timestamp until = session->sequenceAt_.plusMicros(lifetimeMicros);
        if (until <= c_.now()) {
            stop(session, FindingSeekerEnd::expired);
            return false;
        }
        session->until_ = until;
        // A repeated acknowledgement of the same sequence skips this block, so each sequence gets
        // one challenge and one probe.
        if (session->acknowledged_ != session->sequence_) {
            session->acknowledged_ = session->sequence_;
            if (!session->roleOpened_) {
                // Set before the call, so the role is opened at most once per session however
                // often acknowledgements arrive.
                session->roleOpened_ = true;
                try {
                    if (c_.openRole) {
                        const std::weak_ptr<FindingSeekerSession> weakSession = session;
                        session->role_ = c_.openRole(session->port_, [weakSession] {
                            const SessionPtr held = weakSession.lock();
                            return held && held->current();
                        });
                    }
                } catch (...) {
                    report(std::current_exception());
                    stop(session, FindingSeekerEnd::revoked);
                    return false;
                }
            }
            const QString challenge = wendl::SocialProfileControl::newToken();
            session->probeChallenge_ = challenge;
            session->probeControl_ = searchControl(wendl::FindingMethod::probe, session->id_, session->grant_,
                                                   session->revision_, session->sequence_, challenge);
            // If the search send is still finishing, this pump() does nothing because the peer is
            // in sending_; the end of send() pumps again and the probe goes out then.
            pump(port.peer);
        }
    } else {
        // The challenge is cleared once a reply is taken, so a second copy of the same probeReply
        // is refused here.
        if (control.sequence() != session->acknowledged_ || !session->probeChallenge_ ||
            control.challenge() != session->probeChallenge_) {
            return false;
        }
        // Keeps the capture when it can follow the link the reply came on. Otherwise the old one
        // is closed before a new one is opened, so the session holds no more than one.
        if (!(port.ingress && session->signal_ && session->signal_->renew(port.ingress))) {
            if (const auto old = std::exchange(session->signal_, nullptr)) {
                old->close();
            }
            if (c_.captureSignal) {
                const std::weak_ptr<FindingSeekerSession> weakSession = session;
                session->signal_ = c_.captureSignal(port, [weakSession] {
                    const SessionPtr held = weakSession.lock();
                    return held && held->current();
                });
            }
        }
        session->probeControl_.reset();
        session->probeChallenge_.reset();
    }
    refresh();
    return true;
}

// Hands out one feedback work at a time. Work that is still owned makes the call fail; work no
// longer owned is retired and replaced. The callbacks hold the session weakly, because the session
// itself owns the work.
std::shared_ptr<FindingFeedbackWork> FindingSearchClient::feedback(const SessionPtr &session, bool haptic,
                                                                   bool sound)
{
    if (closed_ || !session || sessions_.value(session->port_.peer) != session || !session->current() ||
        session->acknowledged_ < 0) {
        throw FeatureAdmissionCancelled();
    }
    if (session->feedback_) {
        if (session->feedback_->owned()) {
            wendl::raise<wendl::StateError>("Finding feedback still owned");
        }
        session->feedback_->retire();
    }
    const std::weak_ptr<FindingSeekerSession> weakSession = session;
    session->feedback_ = std::make_shared<FindingFeedbackWork>(
        [weakSession] {
            const SessionPtr held = weakSession.lock();
            return held && held->current() && held->acknowledged_ >= 0;
        },
        session->port_.fingerprint, session->grant_, haptic, session->id_, c_.account, session->port_.peer,
        [weakSession]() -> std::optional<wendl::FindingSignalReading> {
            const SessionPtr held = weakSession.lock();
            return held ? held->reading() : std::nullopt;
        },
        [weakSession] {
            const SessionPtr held = weakSession.lock();
            return held ? held->remaining() : wendl::Micros(0);
        },
        session->revision_, sound);
    return session->feedback_;
}

// Starts at most one send for a peer, with stops ahead of searches and searches ahead of probes.
// sending_ marks the peer busy, and the end of send() calls back here for whatever is next.
void FindingSearchClient::pump(const QString &peer)
{
    if (final_ || sending_.contains(peer) || sending_.size() >= maxSends) {
        return;
    }
    const wendl::Timestamp now = c_.now();
    const std::weak_ptr<FindingSearchClient> weakSelf = weak_from_this();
    for (const StopPtr &stop : stops_.value(peer)) {
        if (!stopCurrent(*stop) ||
            (stop->lastSent && now.micros() - stop->lastSent->micros() < renewMicros)) {
            continue;
        }
        // Recorded before the send, so a failed attempt also waits 10 s: a stop tried at 100 s is
        // passed over until 110 s.
        stop->lastSent = now;
        const std::weak_ptr<SeekerStop> weakStop = stop;
        const auto valid = [weakSelf, weakStop] {
            const auto self = weakSelf.lock();
            const StopPtr held = weakStop.lock();
            return self && held && self->stopCurrent(*held);
        };
        sending_.insert(peer, std::make_shared<const int>(0));
        wendl::runDetached(send(peer, stop->port, stop->control, valid, nullptr, stop),
                           QStringLiteral("finding stop send"));
        return;
    }
    // Tested only after the stops, so a closed client still sends those but no searches or probes.
    if (closed_) {
        return;
    }
    const SessionPtr session = sessions_.value(peer);
    if (!session || !session->current()) {
        return;
    }
    std::optional<wendl::FindingControl> control = session->searchControl_;
    if (!control) {
        control = session->probeControl_;
    }
    if (!control) {
        return;
    }
    const std::weak_ptr<FindingSeekerSession> weakSession = session;
    // Checked again when the send runs. A renewal or an accepted probe reply in between replaces
    // or clears the control, and the outdated one is then not sent.
    const auto valid = [weakSession, sent = *control] {
        const SessionPtr held = weakSession.lock();
        return held && held->current() && held->sequence_ == sent.sequence() &&
               (held->searchControl_ == sent || held->probeControl_ == sent);
    };
    sending_.insert(peer, std::make_shared<const int>(0));
    wendl::runDetached(send(peer, session->port_, *control, valid, session, nullptr),
                       QStringLiteral("finding search send"));
}

// Parameters are taken by value and `self` keeps the client alive, since the coroutine goes on
// after pump() has returned.
QCoro::Task<> FindingSearchClient::send(QString peer, FindingContactPort port, wendl::FindingControl control,
                                        std::function<bool()> valid, SessionPtr session, StopPtr stop)
{
    const std::shared_ptr<FindingSearchClient> self = shared_from_this();
    co_await wendl::afterCurrentStep();
    bool sent = false;
    try {
        if (holds(valid)) {
            QCoro::Task<> sending = port.send(control, valid);
            co_await std::move(sending);
            sent = true;
        }
    } catch (const wendl::MeshDirectRouteUnavailable &) {
        // A probe needs a direct route, so not having one is an ordinary outcome and goes
        // unreported; for a search or stop it is reported.
        if (control.method() != wendl::FindingMethod::probe) {
            report(std::current_exception());
        }
    } catch (...) {
        report(std::current_exception());
    }
    if (session) {
        // Cleared whether or not the send worked, so a failed search is tried again only with the
        // next sequence. The comparison keeps a newer control that was set while this one was
        // being sent.
        if (session->searchControl_ == control) {
            session->searchControl_.reset();
        } else if (session->probeControl_ == control) {
            session->probeControl_.reset();
        }
    }
    // A stop leaves the queue after one send that ends without an exception. Otherwise it stays
    // for another try until it expires. The list is looked up afresh, as it may have changed
    // during the wait.
    if (stop && sent) {
        const auto it = stops_.find(peer);
        if (it != stops_.end()) {
            it->removeAll(stop);
            if (it->isEmpty()) {
                stops_.erase(it);
            }
        }
    }
    // The mark must go before pump(), which returns at once for a peer still in sending_.
    sending_.remove(peer);
    pump(peer);
    arm();
}

// Replaces the single timer with one for the earliest of all deadlines. Whatever changes a
// deadline has to call this afterwards, or the timer keeps its old time.
void FindingSearchClient::arm()
{
    timer_.reset();
    if (closed_ || final_ || !c_.timers) {
        return;
    }
    const wendl::Timestamp now = c_.now();
    std::optional<wendl::Timestamp> due;
    const auto consider = [&due](wendl::Timestamp at) {
        if (!due || at < *due) {
            due = at;
        }
    };
    for (const SessionPtr &session : std::as_const(sessions_)) {
        if (session->ended_) {
            continue;
        }
        consider(session->until_);
        consider(session->nextRenew_);
        if (session->signalDeadline_) {
            consider(*session->signalDeadline_);
        }
    }
    for (auto it = stops_.cbegin(); it != stops_.cend(); ++it) {
        // While a send for the peer is running its stops need no resend time, because send() arms
        // again when it ends. Their expiry still counts.
        const bool idle = !sending_.contains(it.key());
        for (const StopPtr &stop : it.value()) {
            consider(stop->expiry);
            if (idle) {
                consider(stop->lastSent ? stop->lastSent->plusMicros(renewMicros) : now);
            }
        }
    }
    if (!due) {
        return;
    }
    // A deadline already past gives a delay of zero instead of a negative one.
    const wendl::Micros delay(std::max<std::int64_t>(0, due->micros() - now.micros()));
    const std::weak_ptr<FindingSearchClient> weakSelf = weak_from_this();
    // The refresh runs as a step of its own: it re-arms, which drops the timer that fired.
    timer_ = c_.timers->singleShot(delay, [weakSelf] {
        wendl::MicrotaskQueue::post([weakSelf] {
            if (const auto self = weakSelf.lock()) {
                self->refresh();
            }
        });
    });
}

} // namespace wendloper
