/*
 * Answers finding searches sent by other contacts. issueTicket() gives out a ticket for a query;
 * receive() then takes search, stop and probe controls, and admit() waits for the permission
 * records and checks the sender's grant. An accepted search becomes an Operation that joins a
 * lease from the peer's search state, a work object and a native reservation. queue() and pump()
 * drive it through prepare and renew and acknowledge the renewed sequence. retire() and release()
 * take it down, and it stays in operations_ until the native side confirms release. Conditions can
 * change at each await, so they are tested again afterwards.
 */
#include "service/finding/finding_search_receiver.h"

#include "platform/native_finding_search.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"
#include "mesh/mesh_delivery_tokens.h"

#include <algorithm>

namespace wendloper {

namespace {

// Empty and throwing tests both read as false, so an unanswerable check refuses the request.
bool holds(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

// A query is left out on purpose of the dispatch: it goes through issueTicket(), and receive()
// throws on it.
bool isRequest(wendl::FindingMethod method)
{
    return method == wendl::FindingMethod::search || method == wendl::FindingMethod::stop ||
           method == wendl::FindingMethod::probe;
}

// A direct ingress that is still live on a Bluetooth link.
bool overLiveBluetooth(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress)
{
    // The cast gives null both for a missing ingress and for another kind of ingress, and either
    // one counts as not direct.
    const auto *direct = dynamic_cast<const wendl::MeshRouterDirectIngress *>(ingress.get());
    return direct && direct->medium == wendl::MeshLinkMedium::bluetooth && holds(direct->current);
}

} // namespace

// noAccess_ is the marker that access() returns for a failed lookup. Construction fails unless the
// profile's ownership is held at that moment; later calls test it again through held().
FindingSearchReceiver::FindingSearchReceiver(Collaborators collaborators)
    : c_(std::move(collaborators)), noAccess_(QStringLiteral("\u0000finding no access"))
{
    if (!held()) {
        wendl::raise<wendl::StateError>("Finding search profile unavailable");
    }
}

FindingSearchReceiver::~FindingSearchReceiver() = default;

bool FindingSearchReceiver::held() const
{
    return holds(c_.ownership);
}

void FindingSearchReceiver::report(std::exception_ptr error) const
{
    try {
        if (c_.report) {
            c_.report(error);
        }
    } catch (...) {
    }
}

void FindingSearchReceiver::notify()
{
    Q_EMIT changed();
}

// Turns a failed lookup into noAccess_, so callers can compare values instead of handling
// exceptions.
QVariant FindingSearchReceiver::access(const QString &peer) const
{
    try {
        return c_.accessRevision(peer);
    } catch (...) {
        return noAccess_;
    }
}

// The lasting test behind a peer's search state and work. It compares the grant kept in the peer
// with the record now in the repository, so a grant that was removed, replaced or given a new
// revision ends searches admitted under the old one.
bool FindingSearchReceiver::allowed(const SearchPeer &peer) const
{
    try {
        if (closed_ || !held() || !holds(c_.searchAvailable) || !holds(peer.port.allowed) ||
            access(peer.grant->peer()) == noAccess_ ||
            !c_.repository->allows(peer.grant->peer(), peer.grant->fingerprint())) {
            return false;
        }
        const FindingPermissionRepository::Grants records = c_.repository->records();
        const auto it = records.find(peer.grant->peer());
        return it != records.end() && it->second->grant() == peer.grant->grant() &&
               it->second->revision() == peer.grant->revision();
    } catch (...) {
        return false;
    }
}

// The scope includes the access revision read at this moment. Operation keeps the scope it was
// admitted with, so that its ticket is retired under that same scope even if access has changed
// since.
wendl::FindingSearchScope FindingSearchReceiver::scopeOf(const LocalFindingPermission &grant) const
{
    return {grant.peer(), grant.fingerprint(), grant.grant(), grant.revision(), access(grant.peer())};
}

// Created on first use and kept from then on, so all claims and retirements go to the same set of
// tickets.
wendl::FindingSearchTickets &FindingSearchReceiver::tickets()
{
    if (!tickets_) {
        tickets_.emplace(c_.now);
    }
    return *tickets_;
}

// Returns the peer's entry for this grant, making it if needed. With an unchanged grant the entry
// is reused and only its port is brought up to date. With a changed grant the old state is closed
// and replaced in peers_, though operations may still hold the old entry.
FindingSearchReceiver::PeerPtr FindingSearchReceiver::peerFor(const FindingContactPort &port, const Grant &grant)
{
    if (const PeerPtr existing = peers_.value(port.peer)) {
        if (existing->grant->fingerprint() == grant->fingerprint() && existing->grant->grant() == grant->grant() &&
            existing->grant->revision() == grant->revision()) {
            existing->state->maintain();
            existing->port = port;
            return existing;
        }
        existing->state->close();
    }
    auto entry = std::make_shared<SearchPeer>();
    entry->grant = grant;
    entry->port = port;
    const std::weak_ptr<FindingSearchReceiver> weakSelf = weak_from_this();
    // The entry owns the state and the state keeps these callbacks, so they refer to the entry
    // weakly; a strong pointer would keep both alive for good.
    const std::weak_ptr<SearchPeer> weakPeer = entry;
    const QString peer = port.peer;
    entry->state = std::make_shared<wendl::FindingSearchState>(
        [weakSelf, peer] {
            const auto self = weakSelf.lock();
            return self ? self->access(peer) : QVariant();
        },
        [weakSelf, weakPeer] {
            const auto self = weakSelf.lock();
            const PeerPtr searchPeer = weakPeer.lock();
            return self && searchPeer && self->allowed(*searchPeer);
        },
        grant->grant(), c_.now, grant->revision());
    peers_.insert(peer, entry);
    return entry;
}

// True while the receiver, the work and the native side all still stand. It reads work and native
// directly, so both must be set before an operation is passed in.
bool FindingSearchReceiver::live(const Operation &operation) const
{
    try {
        return !closed_ && held() && operation.work->current() && operation.native->current();
    } catch (...) {
        return false;
    }
}

// A wrong method is a caller's error and throws, while a missing permission gives an empty result.
// The caller's grant is also checked against the repository's present record, so an outdated grant
// gets no ticket.
std::optional<QString> FindingSearchReceiver::issueTicket(const FindingContactPort &port,
                                                          const wendl::FindingControl &query, const Grant &grant)
{
    if (query.method() != wendl::FindingMethod::query) {
        wendl::raise<wendl::ArgumentError>("Not a finding query");
    }
    if (closed_ || !held() || !holds(c_.searchAvailable) || !holds(port.allowed) || !grant ||
        grant->peer() != port.peer || grant->fingerprint() != port.fingerprint || access(port.peer) == noAccess_) {
        return std::nullopt;
    }
    const FindingPermissionRepository::Grants records = c_.repository->records();
    const auto it = records.find(port.peer);
    if (it == records.end() || it->second->grant() != grant->grant() || it->second->revision() != grant->revision() ||
        !c_.repository->allows(port.peer, port.fingerprint)) {
        return std::nullopt;
    }
    return tickets().issue(scopeOf(*grant), port.fingerprint, query.id());
}

// Entry point for requests. A stop is acted on here, before the admission limits and the first
// wait, so it still ends a running search when admissions are full.
QCoro::Task<> FindingSearchReceiver::receive(FindingContactPort port, wendl::FindingControl control)
{
    const std::shared_ptr<FindingSearchReceiver> self = shared_from_this();
    if (!isRequest(control.method())) {
        wendl::raise<wendl::ArgumentError>("Not a finding search request");
    }
    if (closed_ || !held() || !holds(port.allowed)) {
        throw FeatureAdmissionCancelled();
    }
    if (control.method() == wendl::FindingMethod::stop) {
        // A copy of the list, so the loop does not depend on operations_ staying unchanged while
        // operations are retired.
        const std::vector<OperationPtr> current = operations_;
        for (const OperationPtr &operation : current) {
            const Grant &grant = operation->peer->grant;
            // The stop must be numbered above the search: a lease at sequence 3 is ended by stop 4
            // but not by stop 3, so a delayed stop can't end a search that has since been renewed
            // past it.
            if (grant->peer() == port.peer && grant->fingerprint() == port.fingerprint &&
                std::optional<QString>(grant->grant()) == control.grant() && grant->revision() == control.revision() &&
                operation->lease->id() == control.id() && operation->lease->sequence() < control.sequence()) {
                track(retire(operation));
            }
        }
    }
    if (admitted_ >= maxAdmissions || admissions_.value(port.peer) >= maxAdmissionsPerPeer) {
        wendl::raise<wendl::StateError>("Finding search admissions full");
    }
    ++admitted_;
    ++admissions_[port.peer];
    // A scope guard: the shared_ptr holds no object, but its deleter still runs when the coroutine
    // ends, by return or by exception, and gives the admission back. It is declared after `self`,
    // so it is destroyed first, while the receiver is still held. The peer is copied because port
    // is moved away below.
    const std::shared_ptr<void> admission(nullptr, [this, peer = port.peer](void *) {
        --admitted_;
        if (--admissions_[peer] <= 0) {
            admissions_.remove(peer);
        }
    });
    co_await admit(std::move(port), std::move(control));
}

// Checks the request against the loaded permissions and sends it to the probe, stop or search
// path. Of the refused requests only a search gets a negative answer; stops and probes are dropped
// in silence.
QCoro::Task<> FindingSearchReceiver::admit(FindingContactPort port, wendl::FindingControl control)
{
    const wendl::Future<void> loading = c_.repository->ready();
    co_await loading;
    // Closing or loss of permission may have happened while the records were loading, so the tests
    // from receive() are repeated.
    if (closed_ || !holds(port.allowed)) {
        throw FeatureAdmissionCancelled();
    }
    const std::shared_ptr<FindingPermissionLease> captured = c_.repository->capture(port.peer);
    const Grant grant = captured ? captured->permission() : nullptr;
    const bool search = control.method() == wendl::FindingMethod::search;
    if (!grant || grant->fingerprint() != port.fingerprint || control.grant() != std::optional(grant->grant()) ||
        control.revision() != grant->revision()) {
        if (search) {
            reply(port, control, false);
        }
        co_return;
    }
    // Removes idle peers before the limit is checked. The limit applies only to a peer without an
    // entry, so known contacts still get through when the table is full.
    maintain();
    if (!peers_.contains(port.peer) && peers_.size() >= maxPeers) {
        wendl::raise<wendl::StateError>("Finding search peers full");
    }
    if (control.method() == wendl::FindingMethod::probe) {
        answerProbe(port, control, grant);
        co_return;
    }
    const wendl::FindingSearchScope scope = scopeOf(*grant);
    // Only asks whether the ticket could be claimed. The claim itself waits until the peer's state
    // has accepted the search.
    if (!tickets().canClaim(scope, control.id())) {
        if (search) {
            reply(port, control, false);
        }
        co_return;
    }
    const PeerPtr peer = peerFor(port, grant);
    // Reached by a stop too when no operation was running for it; if the state accepts it, the
    // ticket for that id is retired.
    if (!search) {
        if (peer->state->stop(control)) {
            tickets().retire(scope, control.id());
        }
        co_return;
    }
    co_await admitSearch(std::move(port), std::move(control), captured, scope);
}

// Turns an accepted search into a lease and then either renews its existing operation or builds a
// new one. admit() must have called peerFor() just before, since the peer is read from peers_ and
// used without a null test.
QCoro::Task<> FindingSearchReceiver::admitSearch(FindingContactPort port, wendl::FindingControl control,
                                                 std::shared_ptr<FindingPermissionLease> captured,
                                                 wendl::FindingSearchScope scope)
{
    const PeerPtr peer = peers_.value(port.peer);
    const wendl::FindingSearchState::LeasePtr held = peer->state->current();
    // The limits apply only to an id the peer does not hold already. A renewal of the current
    // search adds no work, so it passes even when everything is full.
    if (!held || held->id() != control.id()) {
        qsizetype retained = 0;
        for (const PeerPtr &entry : std::as_const(peers_)) {
            retained += entry->state->retainedCount();
        }
        const auto ofPeer = std::count_if(operations_.begin(), operations_.end(),
                                          [&](const OperationPtr &operation) { return operation->peer == peer; });
        if (retained >= maxRetained || qsizetype(operations_.size()) >= maxOperations ||
            ofPeer >= maxOperationsPerPeer) {
            wendl::raise<wendl::StateError>("Finding search work full");
        }
    }
    const wendl::FindingSearchState::LeasePtr lease = peer->state->receive(control);
    if (!lease) {
        co_return;
    }
    // The state has already given out a lease, so a failed claim must hand it back before leaving.
    if (!tickets().claim(scope, control.id())) {
        peer->state->retire(lease);
        maintain();
        co_return;
    }
    maintain();
    // The lease already has an operation, so this is a renewal: it only needs another round of the
    // pump.
    for (const OperationPtr &operation : operations_) {
        if (operation->lease == lease) {
            queue(operation);
            co_return;
        }
    }
    WorkPtr work;
    try {
        const std::weak_ptr<FindingSearchReceiver> weakSelf = weak_from_this();
        const std::weak_ptr<SearchPeer> weakPeer = peer;
        work = std::make_shared<FindingSearchWork>(
            [weakSelf, weakPeer] {
                const auto self = weakSelf.lock();
                const PeerPtr searchPeer = weakPeer.lock();
                return self && searchPeer && self->allowed(*searchPeer);
            },
            lease, captured);
        // A failing observer is reported and does not undo the admission.
        try {
            if (c_.onAdmitted) {
                c_.onAdmitted(port, work);
            }
        } catch (...) {
            report(std::current_exception());
        }
        auto operation = std::make_shared<Operation>();
        const std::weak_ptr<Operation> weakOperation = operation;
        // Lets the native side end the operation by itself. The operation is held weakly, since it
        // owns the native object that is given this callback.
        NativePtr native = c_.reserveNative(work, [weakSelf, weakOperation]() -> QCoro::Task<> {
            const auto self = weakSelf.lock();
            const OperationPtr ended = weakOperation.lock();
            if (self && ended) {
                self->track(self->retire(ended));
            }
            co_return;
        });
        if (!native) {
            wendl::raise<wendl::StateError>("Finding search reservation unavailable");
        }
        operation->peer = peer;
        operation->work = work;
        operation->native = std::move(native);
        operation->scope = scope;
        operation->lease = lease;
        // Added to the list only once every field is set, because live(), retire() and maintain()
        // use those fields without null tests.
        operations_.push_back(operation);
        queue(operation);
        notify();
    } catch (...) {
        tickets().retire(scope, control.id());
        if (work) {
            work->retire();
        }
        peer->state->retire(lease);
        throw;
    }
}

// Answers a probe only for an operation of the same grant whose lease has exactly the probe's id
// and sequence and is already shown. A search now at sequence 4 leaves a probe for sequence 3
// unanswered. Every mismatch ends in silence.
void FindingSearchReceiver::answerProbe(const FindingContactPort &port, const wendl::FindingControl &control,
                                        const Grant &grant)
{
    const PeerPtr peer = peers_.value(port.peer);
    if (!peer || peer->grant->grant() != grant->grant() || peer->grant->revision() != grant->revision() ||
        peer->grant->fingerprint() != grant->fingerprint()) {
        return;
    }
    for (const OperationPtr &operation : operations_) {
        const auto &lease = operation->lease;
        if (operation->peer != peer || lease->id() != control.id() || lease->sequence() != control.sequence() ||
            !lease->current() || !lease->shown() || !live(*operation)) {
            continue;
        }
        if (!overLiveBluetooth(port.ingress)) {
            return;
        }
        const std::weak_ptr<FindingSearchReceiver> weakSelf = weak_from_this();
        const std::weak_ptr<Operation> weakOperation = operation;
        const std::int64_t sequence = control.sequence();
        // The same conditions are tested again at sending time, so a renewal in between cancels
        // the reply.
        reply(port, control, std::nullopt, [weakSelf, weakOperation, sequence] {
            const auto self = weakSelf.lock();
            const OperationPtr answered = weakOperation.lock();
            return self && answered && self->live(*answered) && answered->lease->current() &&
                   answered->lease->shown() && answered->lease->sequence() == sequence;
        });
        return;
    }
}

// Sends one answer to a control. A state makes it a searchAck carrying that state; no state makes
// it a probeReply carrying the probe's challenge. Anything over the limits or no longer wanted is
// dropped without an error.
void FindingSearchReceiver::reply(const FindingContactPort &port, const wendl::FindingControl &control,
                                  std::optional<bool> state, std::function<bool()> current)
{
    const bool probe = !state.has_value();
    const std::weak_ptr<FindingSearchReceiver> weakSelf = weak_from_this();
    const std::function<bool()> wanted = [weakSelf, allowed = port.allowed, current] {
        const auto self = weakSelf.lock();
        return self && !self->closed_ && self->held() && holds(allowed) && (!current || holds(current));
    };
    if (!wanted()) {
        return;
    }
    const QChar separator(0);
    // Names the reply by everything that sets it apart, so an identical one still being sent is
    // not started twice. Accepting and refusing the same sequence differ by "1" and "0", and two
    // probes differ by their challenge.
    const QString key = QStringList{port.peer,
                                    port.fingerprint,
                                    control.id(),
                                    control.grant().value_or(QString()),
                                    QString::number(control.revision()),
                                    QString::number(control.sequence()),
                                    probe ? QStringLiteral("-") : (*state ? QStringLiteral("1") : QStringLiteral("0")),
                                    probe ? control.challenge().value_or(QString()) : QString()}
                            .join(separator);
    if (replies_.contains(key)) {
        return;
    }
    if (replies_.size() >= maxReplies || repliesPerPeer_.value(port.peer) >= maxRepliesPerPeer) {
        return;
    }
    wendl::FindingControl::Options options;
    options.sequence = control.sequence();
    options.grant = control.grant();
    if (probe) {
        options.challenge = control.challenge();
    } else {
        options.state = *state;
    }
    const wendl::FindingControl answer(control.id(),
                                       probe ? wendl::FindingMethod::probeReply : wendl::FindingMethod::searchAck,
                                       control.revision(), options);
    // Counted before sendReply() starts, because that coroutine takes the count down again when it
    // ends.
    ++repliesPerPeer_[port.peer];
    const wendl::Future<void> sending = wendl::share(sendReply(port, answer, wanted, key));
    // A reply that has already finished has removed its key; inserting it now would leave an entry
    // that blocks the same reply from then on.
    if (!sending.isReady()) {
        replies_.insert(key, sending);
    }
    track(sending);
}

// The slot is given back on success, on failure and when the reply is no longer wanted. A failure
// is thrown on, and track() in reply() reports it.
QCoro::Task<> FindingSearchReceiver::sendReply(FindingContactPort port, wendl::FindingControl answer,
                                               std::function<bool()> wanted, QString key)
{
    const std::shared_ptr<FindingSearchReceiver> self = shared_from_this();
    const auto free = [this, &key, &port] {
        replies_.remove(key);
        if (--repliesPerPeer_[port.peer] <= 0) {
            repliesPerPeer_.remove(port.peer);
        }
    };
    co_await wendl::afterCurrentStep();
    try {
        if (wanted()) {
            QCoro::Task<> sending = port.send(answer, wanted);
            co_await std::move(sending);
            // Only a positive searchAck that has been sent raises changed(); refusals and probe
            // replies do not.
            if (answer.method() == wendl::FindingMethod::searchAck && answer.state().value_or(false)) {
                notify();
            }
        }
    } catch (...) {
        free();
        throw;
    }
    free();
}

// Asks for another round. dirty is set even while a pump is running, which makes that pump loop
// again; pumping keeps it to one pump per operation.
void FindingSearchReceiver::queue(const OperationPtr &operation)
{
    operation->dirty = true;
    if (operation->pumping || !live(*operation)) {
        return;
    }
    operation->pumping = true;
    track(wendl::share(runPump(operation)));
}

QCoro::Task<> FindingSearchReceiver::runPump(OperationPtr operation)
{
    const std::shared_ptr<FindingSearchReceiver> self = shared_from_this();
    co_await pump(operation);
    operation->pumping = false;
    // Catches a request that came after the pump's last look at dirty but before pumping was
    // cleared, when queue() would not have started a new one.
    if (operation->dirty && live(*operation)) {
        queue(operation);
    }
}

// Brings one operation to the shown state and acknowledges it. live() is asked after each wait,
// and an operation that has lapsed is retired instead of going further.
QCoro::Task<> FindingSearchReceiver::pump(OperationPtr operation)
{
    try {
        if (!live(*operation)) {
            track(retire(operation));
            co_return;
        }
        const QString peerId = operation->peer->grant->peer();
        const std::vector<OperationPtr> others = operations_;
        for (const OperationPtr &other : others) {
            // Compares contact ids and not entries, because a changed grant gives the contact a
            // new entry while the old operation keeps the former one. Waiting for each retirement
            // means the old indication is released before the new one is prepared; if that release
            // fails, the exception retires this operation too.
            if (other != operation && other->peer->grant->peer() == peerId) {
                const wendl::Future<void> retiring = retire(other);
                co_await retiring;
            }
        }
        if (!live(*operation)) {
            track(retire(operation));
            co_return;
        }
        if (!operation->prepared) {
            const wendl::Future<void> preparing = operation->native->prepare();
            co_await preparing;
            operation->prepared = true;
        }
        if (!live(*operation)) {
            track(retire(operation));
            co_return;
        }
        const auto &lease = operation->lease;
        do {
            // Cleared before the wait, so that a search arriving during the renewal sets it again
            // and causes another round.
            operation->dirty = false;
            const std::int64_t sequence = lease->sequence();
            const wendl::Future<void> renewing = operation->native->renew();
            co_await renewing;
            if (!live(*operation)) {
                track(retire(operation));
                co_return;
            }
            // Only a sequence that did not change during the renewal is acknowledged. If search 4
            // arrives while 3 is being renewed, 3 gets no acknowledgement and the loop renews
            // again for 4.
            if (lease->sequence() == sequence) {
                if (operation->peer->state->current() != lease || !lease->current()) {
                    co_return;
                }
                // Must come before the reply, whose test requires a shown lease.
                lease->setShown(true);
                if (!operation->roleOpened) {
                    operation->roleOpened = true;
                    if (c_.openRole) {
                        operation->role = c_.openRole(operation->peer->port, operation->work);
                    }
                }
                wendl::FindingControl::Options options;
                options.sequence = sequence;
                options.grant = lease->grant();
                // reply() copies id, grant, revision and sequence from a control, so one is
                // rebuilt here from the lease in place of the received search.
                const wendl::FindingControl acknowledged(lease->id(), wendl::FindingMethod::search, lease->revision(),
                                                         options);
                const std::weak_ptr<FindingSearchReceiver> weakSelf = weak_from_this();
                const std::weak_ptr<Operation> weakOperation = operation;
                reply(operation->peer->port, acknowledged, true, [weakSelf, weakOperation, sequence] {
                    const auto self = weakSelf.lock();
                    const OperationPtr acked = weakOperation.lock();
                    return self && acked && self->live(*acked) && acked->lease->current() && acked->lease->shown() &&
                           acked->lease->sequence() == sequence;
                });
            } else {
                operation->dirty = true;
            }
        } while (operation->dirty && live(*operation));
    } catch (...) {
        report(std::current_exception());
        track(retire(operation));
    }
}

// Starts the teardown once and gives later callers the same future. The work, role, ticket, lease
// and native side are retired right away; the confirmed release comes later. Until then the
// operation remains in operations_ and counts towards the limits.
wendl::Future<void> FindingSearchReceiver::retire(const OperationPtr &operation)
{
    if (operation->retirement) {
        return *operation->retirement;
    }
    operation->work->retire();
    if (const RoleClose role = std::exchange(operation->role, nullptr)) {
        try {
            role();
        } catch (...) {
            report(std::current_exception());
        }
    }
    tickets().retire(operation->scope, operation->lease->id());
    operation->peer->state->retire(operation->lease);
    try {
        operation->native->retire();
    } catch (...) {
        report(std::current_exception());
    }
    operation->retirement = wendl::share(release(operation));
    return *operation->retirement;
}

QCoro::Task<> FindingSearchReceiver::release(OperationPtr operation)
{
    const std::shared_ptr<FindingSearchReceiver> self = shared_from_this();
    // Lets retire() store the future in `retirement` before the close begins.
    co_await wendl::afterCurrentStep();
    try {
        const wendl::Future<void> closing = operation->native->close();
        co_await closing;
        // A close that returns without error is not enough: unless released() confirms it, the
        // operation counts as unreleased.
        if (!operation->native->released()) {
            wendl::raise<wendl::StateError>("Finding indication release unconfirmed");
        }
    } catch (...) {
        // The operation stays in operations_ on this path, which keeps it alive while its raw
        // pointer is in unreleased_ and lets maintain() find it again.
        unreleased_.insert(operation.get());
        throw;
    }
    unreleased_.remove(operation.get());
    std::erase(operations_, operation);
    notify();
}

// Reports a failure of work that nobody waits for. It holds the receiver weakly, so pending work
// does not keep it alive.
void FindingSearchReceiver::track(wendl::Future<void> work)
{
    const std::weak_ptr<FindingSearchReceiver> weakSelf = weak_from_this();
    work.whenSettled([weakSelf](const wendl::Future<void> &settled) {
        const auto self = weakSelf.lock();
        if (self && settled.hasError()) {
            self->report(settled.error());
        }
    });
}

// Housekeeping in a set order: tickets and leases are brought up to date, lapsed operations are
// retired, failed releases are tried again, and unused peers are removed last.
void FindingSearchReceiver::maintain()
{
    tickets().maintain();
    for (const PeerPtr &peer : std::as_const(peers_)) {
        peer->state->maintain();
    }
    const std::vector<OperationPtr> current = operations_;
    for (const OperationPtr &operation : current) {
        if (!live(*operation)) {
            track(retire(operation));
        }
    }
    // An indication whose close failed blocks its contact's searches: its close is tried once more.
    for (const OperationPtr &operation : current) {
        // Only a finished attempt that failed qualifies, and retrying prevents two closes at once.
        // The new future replaces the failed one, so a later pump waiting on this operation sees
        // the outcome of the retry.
        if (unreleased_.contains(operation.get()) && operation->retirement && operation->retirement->isReady() &&
            !operation->retrying) {
            operation->retrying = true;
            const std::weak_ptr<Operation> weakOperation = operation;
            operation->retirement = wendl::share(release(operation));
            operation->retirement->onSettled([weakOperation] {
                if (const OperationPtr retried = weakOperation.lock()) {
                    retried->retrying = false;
                }
            });
            track(*operation->retirement);
        }
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
        const PeerPtr &peer = it.value();
        const bool referred = std::any_of(operations_.begin(), operations_.end(),
                                          [&](const OperationPtr &operation) { return operation->peer == peer; });
        // An entry is kept while its state retains anything or an operation points to it. Entries
        // are compared by pointer, so an operation of a replaced entry does not hold the new one.
        if (peer->state->retainedCount() == 0 && !referred) {
            it = peers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Lists only searches that are shown and current; operations still being prepared or awaiting
// release are left out.
QList<FindingSearchReceiver::WorkPtr> FindingSearchReceiver::activeSearches()
{
    QList<WorkPtr> works;
    for (const OperationPtr &operation : operations_) {
        if (live(*operation) && operation->lease->current() && operation->lease->shown()) {
            works.append(operation->work);
        }
    }
    return works;
}

} // namespace wendloper
