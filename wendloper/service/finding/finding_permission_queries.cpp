/*
 * Runs both sides of the permission exchange as questions and replies with a limited lifetime. On
 * the asking side, start registers a question, pump launches one send at a time per contact, and
 * receive matches a status to the question by its id. On the answering side, receive admits a
 * query within the limits, and answer reads the repository, builds the status and sends it. Both
 * sides repeat their checks after waiting and hand them to the transport as well. The objects must
 * be owned by a shared_ptr, because their coroutines use it to stay alive.
 */
#include "service/finding/finding_permission_queries.h"

#include "core/async.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"
#include "service/storage/feature_store.h"

namespace wendloper {

namespace {

// An empty function and a throwing one both count as false, so a check passes only on a plain
// true.
bool holds(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

// The upper bound is exclusive and a clock set back also fails. With a lifetime of 20000000, ages
// 0 and 19999999 pass, while 20000000 and -1 do not.
bool within(wendl::Timestamp started, wendl::Timestamp now, std::int64_t lifetime)
{
    const std::int64_t age = now.micros() - started.micros();
    return age >= 0 && age < lifetime;
}

// Null means no record for the peer. The pointer itself matters: answer compares it later to
// notice a replaced grant.
FindingPermissionRepository::Grant standingGrant(const FindingPermissionRepository &repository, const QString &peer)
{
    const FindingPermissionRepository::Grants records = repository.records();
    const auto it = records.find(peer);
    return it == records.end() ? nullptr : it->second;
}

} // namespace

bool FindingPermissionQuery::current()
{
    if (ended_) {
        return false;
    }
    // Dropping check_ also releases what the function captured, and clearing answer_ keeps an old
    // answer from being read later.
    if (!holds(check_)) {
        ended_ = true;
        check_ = nullptr;
        answer_.reset();
        return false;
    }
    return true;
}

// None can mean ended or not yet answered; ended() tells the two apart after this call.
std::optional<wendl::FindingControl> FindingPermissionQuery::answer()
{
    if (!current()) {
        return std::nullopt;
    }
    return answer_;
}

FindingPermissionQueries::FindingPermissionQueries(AccessRevision access, std::function<bool()> live,
                                                   wendl::ProtocolNow now, ErrorReporter report)
    : access_(std::move(access)), live_(std::move(live)), now_(std::move(now)), report_(std::move(report))
{
}

bool FindingPermissionQueries::live() const
{
    return !closed_ && holds(live_);
}

// What the reporter throws is swallowed, so send still reaches the lines that clear its entry and
// pump again.
void FindingPermissionQueries::report(std::exception_ptr error) const
{
    try {
        if (report_) {
            report_(error);
        }
    } catch (...) {
    }
}

FindingPermissionQueries::QueryPtr FindingPermissionQueries::start(FindingContactPort port,
                                                                   std::function<bool()> wanted)
{
    // Ended questions go first, so they do not count towards the limit below.
    refresh();
    if (!live() || !holds(port.allowed) || !holds(wanted)) {
        throw FeatureAdmissionCancelled();
    }
    const QString peer = port.peer;
    // The limit counts distinct contacts with a question or a running send, and a contact already
    // counted may ask again even at the limit. With 600 questions and 500 sends, 200 contacts
    // being in both, busy holds 900 and a new contact still fits.
    if (!questions_.contains(peer) && !sending_.contains(peer)) {
        QSet<QString> busy(questions_.keyBegin(), questions_.keyEnd());
        for (auto it = sending_.keyBegin(); it != sending_.keyEnd(); ++it) {
            busy.insert(*it);
        }
        if (busy.size() >= maxContacts) {
            wendl::raise<wendl::StateError>("Finding queries full");
        }
    }
    // The earlier question ends even while its send is running. That send runs to its end, and its
    // closing pump then takes up the new question.
    if (const QueryPtr earlier = questions_.value(peer)) {
        earlier->ended_ = true;
        earlier->check_ = nullptr;
        earlier->answer_.reset();
    }
    // The start time and access revision are read once and captured; the check below measures
    // against these values.
    const wendl::Timestamp started = now_();
    const QVariant access = access_(peer);
    wendl::FindingControl control(wendl::SocialProfileControl::newToken(), wendl::FindingMethod::query, 0);
    const QueryPtr query(new FindingPermissionQuery(port, std::move(control)));
    // The question owns the check, so a strong pointer to the question inside it would form a
    // cycle and neither would be freed.
    const std::weak_ptr<FindingPermissionQueries> weakSelf = weak_from_this();
    const std::weak_ptr<FindingPermissionQuery> weakQuery = query;
    // Besides the caller's conditions, the question must still be the one registered for the peer,
    // so a replacement ends it. A test that throws is taken as false by current().
    query->check_ = [weakSelf, weakQuery, wanted = std::move(wanted), allowed = port.allowed, peer, access,
                     started]() {
        const std::shared_ptr<FindingPermissionQueries> self = weakSelf.lock();
        const QueryPtr question = weakQuery.lock();
        return self && question && self->live() && wanted() && allowed() &&
               self->questions_.value(peer) == question && self->access_(peer) == access &&
               within(started, self->now_(), lifetimeMicros);
    };
    // Must come before pump, since both pump and the check look the question up by peer.
    questions_.insert(peer, query);
    pump(peer);
    Q_EMIT changed();
    return query;
}

// Returning early during a send loses nothing, as send calls pump again when it finishes.
void FindingPermissionQueries::pump(const QString &peer)
{
    if (closed_ || sending_.contains(peer)) {
        return;
    }
    const QueryPtr query = questions_.value(peer);
    if (!query || query->sent_ || !query->current()) {
        return;
    }
    // Set before the task starts, so no later pump can send the same question twice, not even
    // after a failure.
    query->sent_ = true;
    // Only the identity of this pointer counts: it lets a send remove its own entry and no other.
    const auto token = std::make_shared<const int>(0);
    sending_.insert(peer, token);
    wendl::runDetached(send(peer, query, token), QStringLiteral("finding query send"));
}

QCoro::Task<> FindingPermissionQueries::send(QString peer, QueryPtr query, std::shared_ptr<const int> token)
{
    // The task runs detached, so it has to keep the object alive itself.
    const std::shared_ptr<FindingPermissionQueries> self = shared_from_this();
    co_await wendl::afterCurrentStep();
    try {
        if (query->current()) {
            const std::weak_ptr<FindingPermissionQuery> weakQuery = query;
            // The transport gets a test to run when it sends. It is weak, so keeping the test does
            // not keep the question.
            QCoro::Task<> sending = query->port_.send(query->control_, [weakQuery] {
                const QueryPtr question = weakQuery.lock();
                return question && question->current();
            });
            co_await std::move(sending);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // An answer can arrive before the send reports a failure. The question then stays valid
        // and the error is only reported.
        if (query->current() && !query->answer_) {
            query->ended_ = true;
            query->check_ = nullptr;
            Q_EMIT changed();
        }
        report(error);
    }
    // The entry has to go before pump runs, since pump returns early for a listed peer. This order
    // is what starts a question asked during the send.
    if (sending_.value(peer) == token) {
        sending_.remove(peer);
    }
    pump(peer);
}

bool FindingPermissionQueries::receive(const FindingContactPort &port, const wendl::FindingControl &control)
{
    if (control.method() != wendl::FindingMethod::status) {
        wendl::raise<wendl::ArgumentError>("Not a finding status");
    }
    const QueryPtr query = questions_.value(port.peer);
    // The status must come through a port with the fingerprint that was asked and carry the
    // question's id. A mismatch returns false without ending a question that is still current.
    if (!query || !query->current() || !holds(port.allowed) || port.fingerprint != query->port_.fingerprint ||
        control.id() != query->control_.id()) {
        return false;
    }
    if (!query->answer_) {
        query->answer_ = control;
        Q_EMIT changed();
        return true;
    }
    // A repeat with the same state, grant, challenge and revision is accepted without a signal. A
    // differing status under the same id contradicts the first, so the question ends and neither
    // answer is kept.
    const wendl::FindingControl &stored = *query->answer_;
    if (stored.state() == control.state() && stored.grant() == control.grant() &&
        stored.challenge() == control.challenge() && stored.revision() == control.revision()) {
        return true;
    }
    query->ended_ = true;
    query->check_ = nullptr;
    query->answer_.reset();
    Q_EMIT changed();
    return false;
}

void FindingPermissionQueries::refresh()
{
    bool dropped = false;
    for (auto it = questions_.begin(); it != questions_.end();) {
        // Read before erasing: the check looks the question up.
        if (!it.value()->current()) {
            it = questions_.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    // Signalled after the loop, so a slot that starts a question cannot change questions_ during
    // the iteration.
    if (dropped) {
        Q_EMIT changed();
    }
}

FindingPermissionResponder::FindingPermissionResponder(TicketIssuer issueTicket, wendl::ProtocolNow now,
                                                       ErrorReporter report,
                                                       std::shared_ptr<FindingPermissionRepository> repository)
    : issueTicket_(std::move(issueTicket)), now_(std::move(now)), report_(std::move(report)),
      repository_(std::move(repository))
{
}

// The U+0000 between the parts keeps them apart; without it, "ab" with "c" and "a" with "bc" would
// give one key.
QString FindingPermissionResponder::keyOf(const FindingContactPort &port, const wendl::FindingControl &control)
{
    return port.peer + QChar(0) + port.fingerprint + QChar(0) + control.id();
}

void FindingPermissionResponder::report(std::exception_ptr error) const
{
    try {
        if (report_) {
            report_(error);
        }
    } catch (...) {
    }
}

QCoro::Task<> FindingPermissionResponder::receive(FindingContactPort port, wendl::FindingControl control)
{
    // Declared before admission and so destroyed after it: the release uses this and needs a
    // living responder.
    const std::shared_ptr<FindingPermissionResponder> self = shared_from_this();
    if (control.method() != wendl::FindingMethod::query) {
        wendl::raise<wendl::ArgumentError>("Not a finding query");
    }
    if (closed_ || !holds(port.allowed)) {
        throw FeatureAdmissionCancelled();
    }
    const QString key = keyOf(port, control);
    // A query already being answered is dropped quietly, so repeats do not use up the limits.
    if (pending_.contains(key)) {
        co_return;
    }
    if (pending_.size() >= maxPending || perContact_.value(port.peer) >= maxPendingPerContact) {
        wendl::raise<wendl::StateError>("Finding responses full");
    }
    pending_.insert(key);
    ++perContact_[port.peer];
    // A shared_ptr to null still runs its deleter, so the slot is given back on return and on
    // throw alike. Removing a count at zero keeps perContact_ from growing with past contacts.
    const std::shared_ptr<void> admission(nullptr, [this, key, peer = port.peer](void *) {
        pending_.remove(key);
        if (--perContact_[peer] <= 0) {
            perContact_.remove(peer);
        }
    });
    // Taken before the grants are awaited, so loading time counts towards the lifetime of the
    // answer.
    const wendl::Timestamp started = now_();
    co_await answer(std::move(port), std::move(control), started);
}

QCoro::Task<> FindingPermissionResponder::answer(FindingContactPort port, wendl::FindingControl control,
                                                 wendl::Timestamp started)
{
    const wendl::Future<void> loading = repository_->ready();
    co_await loading;
    const auto current = [this, allowed = port.allowed, started] {
        return !closed_ && repository_->available() && holds(allowed) &&
               within(started, now_(), lifetimeMicros);
    };
    if (!current()) {
        throw FeatureAdmissionCancelled();
    }
    const Grant standing = standingGrant(*repository_, port.peer);
    // A grant for another fingerprint is treated as none, giving revision 0 and no grant id. A
    // withdrawn grant with the right fingerprint is kept, so its id and revision go out with state
    // false.
    const Grant grant = standing && standing->fingerprint() == port.fingerprint ? standing : nullptr;
    const bool allowed = grant && repository_->allows(port.peer, port.fingerprint);
    std::optional<QString> challenge;
    if (allowed && issueTicket_) {
        challenge = issueTicket_(port, control, grant);
    }
    wendl::FindingControl::Options options;
    options.state = allowed;
    options.challenge = challenge;
    if (grant) {
        options.grant = grant->grant();
    }
    // Reuses the id of the query, by which the asking side finds its question.
    const wendl::FindingControl status(control.id(), wendl::FindingMethod::status, grant ? grant->revision() : 0,
                                       options);
    // Comparing pointers means a switched grant stops the status. A refusal only needs the grant
    // unchanged, while a permission must also still be allowed.
    const auto inScope = [this, current, standing, allowed, peer = port.peer, fingerprint = port.fingerprint] {
        return current() && standingGrant(*repository_, peer) == standing &&
               (!allowed || repository_->allows(peer, fingerprint));
    };
    co_await wendl::afterCurrentStep();
    // A status that went stale during the wait is dropped without an error.
    if (!holds(inScope)) {
        co_return;
    }
    try {
        QCoro::Task<> sending = port.send(status, [inScope] { return holds(inScope); });
        co_await std::move(sending);
    } catch (...) {
        // A failed send is reported, not rethrown, so the caller of receive sees a normal end.
        report(std::current_exception());
    }
}

} // namespace wendloper
