/*
 * Handles ring and ringStop controls from a contact: it checks them against the local permission
 * and the journal, drives the native ring, and answers with ringAck. An admitted ring becomes an
 * operation that activate() starts after stopping the previous active one; an admitted stop, or a
 * ring whose setup threw, goes to finish(), which settles its journal work. stops_, replies_ and
 * finishing_ hold tasks under way, so a repeated request joins the running task or is skipped, and
 * ports_ remembers where to answer until the work is settled or handed to an operation. Background
 * tasks pass through track(), which sends their failures to the report callback.
 */
#include "service/finding/finding_ring_receiver.h"

#include "platform/finding_native_resource.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

using wendl::FindingControl;
using wendl::FindingMethod;

namespace {

// Fails closed: an empty function and a throwing one both count as "no", so a callback that cannot
// answer never lets a ring through.
bool asked(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

} // namespace

FindingRingReceiver::FindingRingReceiver(NativeRingFactory nativeRing, std::shared_ptr<FindingRingJournal> journal,
                                         std::function<bool()> nativeAvailable, Report report,
                                         std::shared_ptr<FindingPermissionRepository> grants,
                                         std::function<bool()> ownershipHeld)
    : nativeRing_(std::move(nativeRing)), journal_(std::move(journal)), nativeAvailable_(std::move(nativeAvailable)),
      report_(std::move(report)), grants_(std::move(grants)), ownershipHeld_(std::move(ownershipHeld))
{
    // Tests the members because the parameters have already been moved from. The null checks come
    // before the owner comparison, which dereferences both stores; grants and journal must belong
    // to the same owner.
    if (!asked(ownershipHeld_) || !grants_ || !journal_ || grants_->owner() != journal_->owner()) {
        wendl::raise<wendl::StateError>("Finding receiver profile unavailable");
    }
}

bool FindingRingReceiver::held() const
{
    return asked(ownershipHeld_);
}

// The answer can change across any suspension, so callers ask again after a co_await instead of
// keeping the result.
bool FindingRingReceiver::open(const FindingContactPort &port) const
{
    return !closed_ && held() && asked(port.allowed);
}

// One operation that is no longer current makes the whole receiver unavailable until it is stopped
// and forgotten, so receive() refuses new rings meanwhile. With no operations, the native side
// alone decides the last step.
bool FindingRingReceiver::available() const
{
    if (closed_ || !held() || !grants_->available() || !journal_->available()) {
        return false;
    }
    for (const Operation &operation : operations_) {
        if (!operation->isCurrent()) {
            return false;
        }
    }
    return asked(nativeAvailable_);
}

// Observes a task nobody awaits. The weak pointer keeps the callback from prolonging the
// receiver's life, and an exception thrown by the report callback itself is swallowed.
void FindingRingReceiver::track(wendl::Future<void> future)
{
    const std::weak_ptr<FindingRingReceiver> weak = weak_from_this();
    future.onSettled([weak, future] {
        const std::shared_ptr<FindingRingReceiver> self = weak.lock();
        if (!self || !future.hasError() || !self->report_) {
            return;
        }
        try {
            self->report_(future.error());
        } catch (...) {
        }
    });
}

// Pass a pointer held outside operations_: std::remove shifts the elements, so a reference into
// the vector could change its value halfway through.
void FindingRingReceiver::forget(const Operation &operation)
{
    operations_.erase(std::remove(operations_.begin(), operations_.end(), operation), operations_.end());
    stops_.remove(operation.get());
    if (active_ == operation) {
        active_.reset();
    }
}

// A stop must name the same contact, fingerprint, grant, revision and id, and carry a higher
// sequence than the ring. A ring with sequence 4 is matched by a stop with 5, but not by one with
// 4 or 3. A stop without a grant matches nothing. The result is a copy, so callers may await stops
// that shrink operations_ while they iterate.
std::vector<FindingRingReceiver::Operation> FindingRingReceiver::matching(const FindingContactPort &port,
                                                                          const FindingControl &stop) const
{
    std::vector<Operation> out;
    for (const Operation &operation : operations_) {
        const FindingRingWork &work = *operation->work();
        const LocalFindingPermission &grant = *work.permission();
        if (grant.peer() == port.peer && grant.fingerprint() == port.fingerprint &&
            std::optional<QString>(grant.grant()) == stop.grant() && grant.revision() == stop.revision() &&
            work.control().id() == stop.id() && work.control().sequence() < stop.sequence()) {
            out.push_back(operation);
        }
    }
    return out;
}

// Callers share one stop per operation. A failed stop stays in stops_ and is returned again as
// that same failure until retireInvalid() removes it.
wendl::Future<void> FindingRingReceiver::stopOnce(const Operation &operation)
{
    const auto known = stops_.constFind(operation.get());
    if (known != stops_.constEnd()) {
        return *known;
    }
    const std::weak_ptr<FindingRingReceiver> weak = weak_from_this();
    wendl::Future<void> stopping = operation->stop();
    // Recorded before the callback is attached, so that forget() finds the entry to remove however
    // early the callback runs.
    stops_.insert(operation.get(), stopping);
    stopping.onSettled([weak, operation, stopping] {
        const std::shared_ptr<FindingRingReceiver> self = weak.lock();
        // A stop that settles without error still leaves the operation registered unless the
        // operation reports itself finished.
        if (self && !stopping.hasError() && operation->finished()) {
            self->forget(operation);
        }
    });
    return stopping;
}

void FindingRingReceiver::retireInvalid()
{
    // Iterates over a copy, since a completed stop calls forget(), which erases from operations_.
    const std::vector<Operation> operations = operations_;
    for (const Operation &operation : operations) {
        const auto known = stops_.constFind(operation.get());
        if (known != stops_.constEnd()) {
            // A stop that failed (a close the engine did not confirm) keeps the receiver
            // unavailable; it is closed again, with the next attempt, once per call.
            if (known->isReady() && known->hasError()) {
                stops_.remove(operation.get());
                track(stopOnce(operation));
            }
            continue;
        }
        if (operation->stopped() || operation->finished() || !held() || !operation->work()->current() ||
            !operation->isCurrent()) {
            track(stopOnce(operation));
        }
    }
}

// Sends one ringAck per distinct answer while an identical one is in flight. The returned future
// is also ready, with nothing sent, when the port is closed or a limit is reached, so completion
// does not prove delivery.
wendl::Future<void> FindingRingReceiver::reply(FindingContactPort port, FindingControl control, bool state)
{
    if (!open(port)) {
        return wendl::Future<void>::ready();
    }
    // The state is part of the key: a "1" and a "0" for the same control are separate replies,
    // while two equal answers share one send.
    const QString key = QStringList{port.peer,
                                    port.fingerprint,
                                    control.id(),
                                    control.grant().value_or(QString()),
                                    QString::number(control.revision()),
                                    QString::number(control.sequence()),
                                    state ? QStringLiteral("1") : QStringLiteral("0")}
                            .join(QChar(0x1f));
    const auto known = replies_.constFind(key);
    if (known != replies_.constEnd()) {
        return *known;
    }
    if (replies_.size() >= maxReplies || repliesByPeer_.value(port.peer) >= maxRepliesPerContact) {
        return wendl::Future<void>::ready();
    }
    // Counted before the coroutine starts, because done() takes the count back and may run before
    // share() returns.
    ++repliesByPeer_[port.peer];
    const std::shared_ptr<FindingRingReceiver> self = shared_from_this();
    // Everything is passed as a parameter, not captured: parameters are kept in the coroutine
    // frame, whereas captures would vanish with the lambda object while the coroutine is
    // suspended.
    auto sending = [](std::shared_ptr<FindingRingReceiver> self, FindingContactPort port, FindingControl control,
                      bool state, QString key) -> QCoro::Task<> {
        const auto done = [&self, &port, &key] {
            self->replies_.remove(key);
            if (--self->repliesByPeer_[port.peer] <= 0) {
                self->repliesByPeer_.remove(port.peer);
            }
        };
        try {
            co_await wendl::afterCurrentStep();
            // Asked again because the port may have closed during the step just awaited; the guard
            // given to send() repeats the question later.
            if (self->open(port)) {
                FindingControl::Options options;
                options.grant = control.grant();
                options.sequence = control.sequence();
                options.state = state;
                const FindingControl ack(control.id(), FindingMethod::ringAck, control.revision(), options);
                const std::weak_ptr<FindingRingReceiver> weak = self;
                co_await port.send(ack, [weak, port] {
                    const std::shared_ptr<FindingRingReceiver> receiver = weak.lock();
                    return receiver && receiver->open(port);
                });
            }
        } catch (...) {
            done();
            throw;
        }
        done();
    };
    wendl::Future<void> future = wendl::share(sending(self, port, control, state, key));
    // A reply that has already settled has run done(), so inserting it now would leave an entry
    // that nothing removes and that uses up a place under maxReplies.
    if (!future.isReady()) {
        replies_.insert(key, future);
    }
    return future;
}

// Returns whether the ring started. False also covers an operation that lost its validity before
// starting, and a start that threw but left the operation finished; other failures are rethrown.
QCoro::Task<bool> FindingRingReceiver::activate(Operation operation)
{
    const std::shared_ptr<FindingRingReceiver> self = shared_from_this();
    bool began = false;
    std::exception_ptr failure;
    try {
        if (!operation->isCurrent()) {
            co_await stopOnce(operation);
            co_return false;
        }
        // The previous ring must have stopped before the new one starts. If that stop fails, began
        // is still false, so the new operation is stopped below and the failure is passed on.
        if (active_ && active_ != operation) {
            co_await stopOnce(active_);
        }
        // Stopping the previous operation may have suspended, so the earlier check no longer
        // counts.
        if (!operation->isCurrent()) {
            co_await stopOnce(operation);
            co_return false;
        }
        active_ = operation;
        began = true;
        const bool started = co_await operation->start();
        if (operation->finished()) {
            forget(operation);
        }
        co_return started;
    } catch (...) {
        // Kept for later because a catch handler cannot contain co_await, and the cleanup below
        // has to wait for a stop.
        failure = std::current_exception();
    }
    if (!began) {
        try {
            co_await stopOnce(operation);
        } catch (...) {
        }
    }
    if (operation->finished()) {
        forget(operation);
        co_return false;
    }
    // A failed start is recorded as a failed stop. retireInvalid() then finds a settled error for
    // the operation and closes it again, instead of taking it for one that is still running.
    if (began) {
        stops_.insert(operation.get(), wendl::Future<void>::failed(failure));
    }
    std::rethrow_exception(failure);
}

// An exception from activate() skips the reply: the contact gets no ringAck and the error reaches
// the report callback through track().
QCoro::Task<> FindingRingReceiver::activateAndAnswer(Operation operation, FindingContactPort port,
                                                     FindingControl control)
{
    const std::shared_ptr<FindingRingReceiver> self = shared_from_this();
    wendl::Future<bool> activating =
        activation_.run<bool>([self, operation]() { return self->activate(operation); });
    const bool started = co_await activating;
    co_await reply(port, control, started);
}

void FindingRingReceiver::scheduleMetadata(const FindingRingJournal::Work &work)
{
    if (finishing_.contains(work.get())) {
        return;
    }
    wendl::Future<void> finishing = wendl::share(finish(work));
    if (!finishing.isReady()) {
        finishing_.insert(work.get(), finishing);
    }
    const std::weak_ptr<FindingRingReceiver> weak = weak_from_this();
    finishing.onSettled([weak, work] {
        const std::shared_ptr<FindingRingReceiver> self = weak.lock();
        // A task that failed before its port was forgotten is not run again for the work.
        if (self && !self->ports_.contains(work.get())) {
            self->finishing_.remove(work.get());
        }
    });
    track(finishing);
}

// Settles journal work that has no running operation. The entry in ports_ marks work still to be
// settled; without it there is nothing to do. It is removed before the reply, so a failed send
// does not count as unsettled work.
QCoro::Task<> FindingRingReceiver::finish(FindingRingJournal::Work work)
{
    const std::shared_ptr<FindingRingReceiver> self = shared_from_this();
    const auto remembered = ports_.constFind(work.get());
    if (remembered == ports_.constEnd()) {
        co_return;
    }
    // Copied, since the iterator would not survive changes to ports_ during the awaits below.
    const FindingContactPort port = *remembered;
    const FindingControl control = work->control();
    if (control.method() == FindingMethod::ringStop) {
        try {
            // The matching rings are stopped before the work is completed, so the stop is neither
            // recorded nor acknowledged as done while one of them may still sound.
            for (const Operation &operation : matching(port, control)) {
                co_await stopOnce(operation);
            }
        } catch (...) {
            // The stop was not carried out: its entry keeps no result and its work gives back its
            // place; the operation it met stays until a later retirement closes it.
            const std::exception_ptr failure = std::current_exception();
            journal_->release(work);
            ports_.remove(work.get());
            std::rethrow_exception(failure);
        }
        const bool completed = co_await journal_->complete(work);
        journal_->release(work);
        ports_.remove(work.get());
        co_await reply(port, control, completed);
        co_return;
    }
    // Reached for a ring that never got an operation: its entry is retired and the contact is told
    // false.
    co_await journal_->retire(work);
    journal_->release(work);
    ports_.remove(work.get());
    co_await reply(port, control, false);
}

QCoro::Task<> FindingRingReceiver::receive(FindingContactPort port, FindingControl control)
{
    const std::shared_ptr<FindingRingReceiver> self = shared_from_this();
    if (!open(port)) {
        throw FeatureAdmissionCancelled();
    }
    const bool stop = control.method() == FindingMethod::ringStop;
    if (!stop && control.method() != FindingMethod::ring) {
        wendl::raise<wendl::ArgumentError>("Not a finding ring request");
    }
    if (stop) {
        // Stops begin before the first await, so a ring does not go on sounding while the
        // permissions load. finish() later joins the same stops through stopOnce().
        for (const Operation &operation : matching(port, control)) {
            track(stopOnce(operation));
        }
    }
    co_await grants_->ready();
    if (closed_ || !asked(port.allowed) || !grants_->available()) {
        throw FeatureAdmissionCancelled();
    }
    const std::shared_ptr<FindingPermissionLease> lease = grants_->capture(port.peer);
    const std::shared_ptr<const LocalFindingPermission> grant = lease ? lease->permission() : nullptr;
    // The control must match the permission held now. One for revision 3 is answered false once
    // the permission is at revision 4, and never reaches the journal.
    if (!grant || grant->fingerprint() != port.fingerprint ||
        std::optional<QString>(grant->grant()) != control.grant() || grant->revision() != control.revision()) {
        track(reply(port, control, false));
        co_return;
    }
    // Only a new ring needs the native side ready; a stop goes on, since it may be what clears the
    // operation causing the unavailability.
    if (!stop && !available()) {
        wendl::raise<wendl::StateError>("Finding native preparation unavailable");
    }
    const std::weak_ptr<FindingRingReceiver> weak = self;
    const auto live = [weak, port] {
        const std::shared_ptr<FindingRingReceiver> receiver = weak.lock();
        return receiver && receiver->open(port);
    };
    const FindingRingAdmission admission = co_await journal_->admit(lease, control, live);
    // No work means there is nothing to carry out: a result the journal supplies is sent as the
    // answer, and without one the control gets no reply.
    if (!admission.work) {
        if (admission.result) {
            track(reply(port, control, *admission.result));
        }
        co_return;
    }
    const FindingRingJournal::Work work = admission.work;
    // Stored before anything that can fail, because finish() needs the port to answer.
    ports_.insert(work.get(), port);
    if (stop || closed_) {
        scheduleMetadata(work);
        co_return;
    }
    try {
        // The end callback is needed to build the ring, and the ring to build the operation, so
        // the callback gets a slot filled in afterwards. The slot is weak, so the ring's callback
        // does not keep its own operation alive; until it is filled, the callback does nothing.
        auto operationOf = std::make_shared<std::weak_ptr<FindingRingOperation>>();
        EndCallback end = [weak, operationOf]() -> QCoro::Task<> {
            const std::shared_ptr<FindingRingReceiver> receiver = weak.lock();
            const Operation operation = operationOf->lock();
            if (receiver && operation) {
                receiver->track(receiver->stopOnce(operation));
            }
            co_return;
        };
        const std::shared_ptr<platform::NativeFindingRing> ring = nativeRing_(work, std::move(end));
        // Ownership is left out here, unlike in open(), because the operation receives
        // ownershipHeld_ separately.
        const auto liveness = [weak, port] {
            const std::shared_ptr<FindingRingReceiver> receiver = weak.lock();
            return receiver && !receiver->closed_ && asked(port.allowed);
        };
        auto operation = std::make_shared<FindingRingOperation>(liveness, journal_, ownershipHeld_, ring, work);
        *operationOf = operation;
        operations_.push_back(operation);
        // From here the operation carries the work, and activateAndAnswer() has its own copy of
        // the port.
        ports_.remove(work.get());
        track(wendl::share(activateAndAnswer(operation, port, control)));
    } catch (...) {
        // Settles the admitted work with a false answer in the background, while the caller still
        // gets the original exception.
        scheduleMetadata(work);
        throw;
    }
}

} // namespace wendloper
