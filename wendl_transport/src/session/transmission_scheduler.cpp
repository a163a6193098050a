/*
 * Shares one link between queued writes, running one step at a time and taking the most urgent
 * write between steps. A send reserves room against a byte and a count budget, waits or is turned
 * away when there is none, then joins the queue and gets a future. A single detached drain loop
 * steps the queue until it is empty or closed, and a finished write frees its room and wakes the
 * waiting senders. A scope groups writes so that retiring it fails them together. The scheduler's
 * state sits behind a shared pointer because coroutines can outlive the scheduler object.
 */
#include "session/transmission_scheduler.h"

#include "core/errors.h"

#include <algorithm>
#include <map>
#include <vector>

namespace wendl {

namespace {

bool isMap(const Json &value)
{
    return value.is_object();
}

StateError retiredError()
{
    return StateError(QStringLiteral("Transmission purpose retired"));
}

StateError closedError()
{
    return StateError(QStringLiteral("Transmission link closed"));
}

} // namespace

// The order of the tests decides: the envelope type wins over the payload, and a file payload wins
// over its flags. A payload with "sos" true is an emergency, but with "messageType" "file" as well
// it is media. Malformed envelopes and payloads that are not objects fall back to message instead
// of throwing.
TransmissionPriority applicationTransmissionPriority(const Json &envelope)
{
    const auto text = [](const Json &map, const char *key) -> std::string {
        const auto it = map.find(key);
        return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = envelope.is_object() ? text(envelope, "type") : std::string();
    if (type == "ack" || type == "ping" || type == "pong") {
        return TransmissionPriority::control;
    }
    if (type == "file") {
        return TransmissionPriority::media;
    }
    const auto payloadIt = envelope.is_object() ? envelope.find("payload") : envelope.end();
    if (!envelope.is_object() || payloadIt == envelope.end() || !isMap(*payloadIt)) {
        return TransmissionPriority::message;
    }
    const Json &payload = *payloadIt;
    if (text(payload, "messageType") == "file") {
        return TransmissionPriority::media;
    }
    const auto is = [&payload](const char *key, const Json &expected) {
        const auto it = payload.find(key);
        return it != payload.end() && *it == expected;
    };
    const auto isObject = [&payload](const char *key) {
        const auto it = payload.find(key);
        return it != payload.end() && it->is_object();
    };
    if (is("sos", Json(true)) || isObject("sosUpdate")) {
        return TransmissionPriority::emergency;
    }
    // Any JSON number equal to 1 counts, so 1 and 1.0 both match, while the string "1" does not.
    const auto express = payload.find("express");
    const bool safeQuickMessage = express != payload.end() && express->is_number() &&
                                  express->get<double>() == 1.0;
    if (is("safety", Json(true)) || safeQuickMessage || isObject("arrival")) {
        return TransmissionPriority::control;
    }
    return TransmissionPriority::message;
}

// ---- Scope ---------------------------------------------------------------------------------

struct TransmissionScope::State {
    bool retired = false;
    // Starts at 1 so that 0 can mean "nothing registered".
    CancelId next = 1;
    std::map<CancelId, std::function<void()>> cancels;
};

TransmissionScope::TransmissionScope() : state_(std::make_shared<State>()) {}

void TransmissionScope::retire()
{
    if (state_->retired) {
        return;
    }
    // Set before the callbacks run, so a callback that retires again returns at once and one that
    // registers is called immediately.
    state_->retired = true;
    // Moved out first because a callback may call forget(), which would otherwise erase from the
    // map being walked.
    auto cancels = std::move(state_->cancels);
    state_->cancels.clear();
    for (auto &[id, cancel] : cancels) {
        cancel();
    }
}

bool TransmissionScope::isRetired() const
{
    return state_->retired;
}

// On a scope already retired the callback runs inside this call and 0 comes back, so there is
// nothing to forget later.
TransmissionScope::CancelId TransmissionScope::onRetire(std::function<void()> cancel)
{
    if (state_->retired) {
        cancel();
        return 0;
    }
    const CancelId id = state_->next++;
    state_->cancels.emplace(id, std::move(cancel));
    return id;
}

void TransmissionScope::forget(CancelId id)
{
    state_->cancels.erase(id);
}

// ---- Scheduler -----------------------------------------------------------------------------

namespace {

struct Transmission {
    TransmissionPriority priority;
    TransmissionDomain domain;
    std::int64_t size = 0;
    // Unique per scheduler: it breaks ties first come, first served, and is also the id that
    // withdraw() looks up.
    std::uint64_t order = 0;
    TransmissionScheduler::RepeatingStep step;
    std::optional<TransmissionScope> scope;
    TransmissionScope::CancelId cancelId = 0;
    // True while drain() awaits the step. Such an entry is left in the queue by retirement and
    // withdrawal, and drain() removes it afterwards.
    bool running = false;
    Completer<void> done;
};

using TransmissionPtr = std::shared_ptr<Transmission>;

} // namespace

struct TransmissionScheduler::State : std::enable_shared_from_this<State> {
    std::int64_t maxFrame = 0;
    std::int64_t capacity = 0;
    BeforeStep beforeStep;
    StepClear stepClear;
    // In order of arrival, not of urgency; best() scans it. The entry being stepped stays in it,
    // so it still counts against the budget.
    std::vector<TransmissionPtr> queue;
    std::vector<Completer<void>> waiters;
    bool closed = false;
    bool draining = false;
    // The sum of the sizes in the queue; every change to the queue has to adjust it too.
    std::int64_t queuedBytes = 0;
    std::uint64_t nextOrder = 0;

    // Returns how many full frames and queue places must stay free for more urgent traffic: the
    // priority's number, plus one for the bitchat domain.
    int reservation(std::int64_t size, TransmissionPriority priority, TransmissionDomain domain) const
    {
        if (size < 1 || size > maxFrame) {
            throw ArgumentError(QStringLiteral("Invalid transmission size"));
        }
        const int r = int(priority) + (domain == TransmissionDomain::bitchat ? 1 : 0);
        // A bitchat write that would not fit even an empty queue is refused here, since waiting or
        // retrying could never help it.
        if (domain == TransmissionDomain::bitchat && (r >= queueLimit || capacity - r * maxFrame < size)) {
            throw ArgumentError(QStringLiteral("Insufficient foreign transmission reservations"));
        }
        return r;
    }

    // With maxFrame 100, capacity 500 and r = 2, queued bytes plus the new size may reach 300, and
    // the queue must hold fewer than queueLimit - 2 entries.
    bool fits(int r, std::int64_t size) const
    {
        return std::int64_t(queue.size()) < queueLimit - r &&
               capacity - r * maxFrame >= size + queuedBytes;
    }

    // For a Bitchat write that never waits: whether it is admitted now; throws when it never can be.
    bool fitsNow(std::int64_t size, TransmissionPriority priority, const std::optional<TransmissionScope> &scope) const
    {
        const int r = reservation(size, priority, TransmissionDomain::bitchat);
        if (closed) {
            throw closedError();
        }
        if (scope && scope->isRetired()) {
            throw retiredError();
        }
        return fits(r, size);
    }

    void wake()
    {
        // Taken out first, so a sender that finds no room and waits again joins a fresh list. A
        // waiter may already be completed by its retired scope, hence the check below.
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto &waiter : waiting) {
            if (!waiter.isCompleted()) {
                waiter.complete();
            }
        }
    }

    void finish(const TransmissionPtr &t, std::exception_ptr error = nullptr)
    {
        if (t->scope && t->cancelId != 0) {
            t->scope->forget(t->cancelId);
            t->cancelId = 0;
        }
        // The future may have failed already, through retirement or withdrawal during the step;
        // the first outcome stands.
        if (!t->done.isCompleted()) {
            if (error) {
                t->done.fail(error);
            } else {
                t->done.complete();
            }
        }
        const auto it = std::find(queue.begin(), queue.end(), t);
        // After close() the queue is empty, so a step that returns late does not subtract its size
        // a second time.
        if (it != queue.end()) {
            queue.erase(it);
            queuedBytes -= t->size;
        }
        // Comes after the removal, so that woken senders see the freed room.
        wake();
    }

    // The caller must have checked the room with fits() just before, without suspending in
    // between; nothing is checked again here.
    Future<void> admit(TransmissionPriority priority, TransmissionDomain domain, std::int64_t size,
                       RepeatingStep step, std::optional<TransmissionScope> scope,
                       const std::function<void()> &admitted)
    {
        auto t = std::make_shared<Transmission>();
        t->priority = priority;
        t->domain = domain;
        t->size = size;
        t->order = nextOrder++;
        t->step = std::move(step);
        t->scope = std::move(scope);
        queue.push_back(t);
        queuedBytes += size;
        Future<void> done = t->done.future();
        if (t->scope) {
            // Weak pointers, so a callback held by a long-lived scope keeps neither the scheduler
            // state nor the transmission alive.
            std::weak_ptr<State> weakSelf = weak_from_this();
            std::weak_ptr<Transmission> weakT = t;
            t->cancelId = t->scope->onRetire([weakSelf, weakT] {
                auto self = weakSelf.lock();
                auto transmission = weakT.lock();
                if (!self || !transmission) {
                    return;
                }
                // retire() has already taken this callback out of its map, so finish() has nothing
                // left to forget.
                transmission->cancelId = 0;
                // A running step is not interrupted: the sender learns of the retirement now, and
                // the entry keeps its room until the step returns to drain().
                if (transmission->running) {
                    if (!transmission->done.isCompleted()) {
                        transmission->done.fail(retiredError());
                    }
                } else {
                    self->finish(transmission, std::make_exception_ptr(retiredError()));
                }
            });
        }
        // Runs once the entry holds its room but before a drain is started for it. If it throws,
        // the entry is removed and the error arrives through the future.
        if (admitted) {
            try {
                admitted();
            } catch (...) {
                finish(t, std::current_exception());
                return done;
            }
        }
        if (!draining) {
            // Set before the drain starts, so that a second admission cannot start another loop
            // and have two steps running at once.
            draining = true;
            runDetached(drain(shared_from_this()), QStringLiteral("transmission drain"));
        }
        return done;
    }

    // The lowest priority number wins, then the lowest domain number, then the oldest. With
    // (priority, domain, order), (1, 0, 9) goes before (1, 1, 3), and (1, 0, 4) before both.
    TransmissionPtr best() const
    {
        TransmissionPtr pick;
        for (const auto &t : queue) {
            if (!pick || std::tuple(int(t->priority), int(t->domain), t->order) <
                             std::tuple(int(pick->priority), int(pick->domain), pick->order)) {
                pick = t;
            }
        }
        return pick;
    }

    static QCoro::Task<> drain(std::shared_ptr<State> self)
    {
        // Steps run as deferred steps, never inside the sender's own call.
        co_await afterCurrentStep();
        while (!self->closed && !self->queue.empty()) {
            if (self->beforeStep) {
                try {
                    // The quick check spares the hook's own task when nothing holds the step back.
                    if (!self->stepClear || !self->stepClear()) {
                        co_await self->beforeStep();
                    }
                } catch (...) {
                    // A failing hook ends the whole scheduler: every queued write fails with the
                    // hook's error.
                    self->close(std::current_exception());
                    break;
                }
                // The scheduler may have been closed while the hook was awaited.
                if (self->closed) {
                    break;
                }
            }
            // Picked only after the hook, so an urgent write that arrived during the wait goes
            // first. The queue may also have emptied meanwhile through retirement.
            const TransmissionPtr t = self->best();
            if (!t) {
                break;
            }
            t->running = true;
            std::exception_ptr failure;
            bool done = false;
            try {
                done = co_await t->step();
            } catch (...) {
                failure = std::current_exception();
            }
            t->running = false;
            if (failure) {
                // A step that returned false without its scope being retired stays queued with its
                // old order and its bytes, and competes again in the next round.
                self->finish(t, failure);
            } else if (done || (t->scope && t->scope->isRetired())) {
                self->finish(t);
            }
            // Lets other work queue between steps, so a long repeating transfer gives way to a
            // more urgent write after its current step.
            co_await afterCurrentStep();
        }
        self->draining = false;
    }

    void close(std::exception_ptr error)
    {
        // Only the first close counts; a later error is ignored.
        if (closed) {
            return;
        }
        closed = true;
        const std::exception_ptr failure = error ? error : std::make_exception_ptr(closedError());
        // Emptied before the futures fail, so code reacting to a failure already sees an empty,
        // closed scheduler.
        auto queued = std::move(queue);
        queue.clear();
        queuedBytes = 0;
        for (const auto &t : queued) {
            if (t->scope && t->cancelId != 0) {
                t->scope->forget(t->cancelId);
                t->cancelId = 0;
            }
            if (!t->done.isCompleted()) {
                t->done.fail(failure);
            }
        }
        // Waiting senders wake, see the closed flag and throw the general closed error, not the
        // one given here.
        wake();
    }
};

TransmissionScheduler::TransmissionScheduler(std::int64_t capacity, std::int64_t maxFrame,
                                             BeforeStep beforeStep, StepClear stepClear)
    : state_(std::make_shared<State>())
{
    // With five frames of capacity, a write that must leave four free still has room for one full
    // frame: 500 - 4 * 100 = 100.
    if (maxFrame <= 0 || capacity < 5 * maxFrame) {
        throw ArgumentError(QStringLiteral("Insufficient transmission reservations"));
    }
    state_->maxFrame = maxFrame;
    state_->capacity = capacity;
    state_->beforeStep = std::move(beforeStep);
    state_->stepClear = std::move(stepClear);
}

TransmissionScheduler::~TransmissionScheduler()
{
    state_->close(nullptr);
}

QCoro::Task<> TransmissionScheduler::send(std::int64_t size, TransmissionPriority priority, Step step,
                                          TransmissionDomain domain,
                                          std::optional<TransmissionScope> scope)
{
    RepeatingStep once = [step = std::move(step)]() -> QCoro::Task<bool> {
        co_await step();
        // True ends the transmission after this single step.
        co_return true;
    };
    co_await schedule(size, {}, priority, std::move(once), domain, std::move(scope));
}

QCoro::Task<> TransmissionScheduler::schedule(std::int64_t size, std::function<void()> admitted,
                                              TransmissionPriority priority, RepeatingStep step,
                                              TransmissionDomain domain,
                                              std::optional<TransmissionScope> scope)
{
    // Held by the coroutine itself, so the state survives if the scheduler is destroyed while this
    // sender waits.
    const std::shared_ptr<State> self = state_;
    const int r = self->reservation(size, priority, domain);
    while (!self->closed) {
        // Checked on every round, since retirement also wakes the waiter below, and the loop then
        // ends here.
        if (scope && scope->isRetired()) {
            throw retiredError();
        }
        if (self->fits(r, size)) {
            co_await self->admit(priority, domain, size, std::move(step), std::move(scope), admitted);
            co_return;
        }
        // Being woken is no promise of room: another sender may take it first, so the loop tests
        // again.
        Completer<void> waiter;
        self->waiters.push_back(waiter);
        TransmissionScope::CancelId id = 0;
        if (scope) {
            id = scope->onRetire([waiter]() mutable {
                if (!waiter.isCompleted()) {
                    waiter.complete();
                }
            });
        }
        co_await waiter.future();
        if (scope && id != 0) {
            // Without this, each round of waiting would leave another callback behind in the
            // scope.
            scope->forget(id);
        }
    }
    throw closedError();
}

std::optional<Future<void>> TransmissionScheduler::trySend(std::int64_t size,
                                                           TransmissionPriority priority,
                                                           std::optional<TransmissionScope> scope,
                                                           Step step)
{
    // None means no room at the moment and the step was not taken on; a size that can never fit, a
    // closed scheduler or a retired scope throws instead.
    if (!state_->fitsNow(size, priority, scope)) {
        return std::nullopt;
    }
    RepeatingStep once = [step = std::move(step)]() -> QCoro::Task<bool> {
        co_await step();
        co_return true;
    };
    return state_->admit(priority, TransmissionDomain::bitchat, size, std::move(once),
                         std::move(scope), {});
}

std::optional<Future<void>> TransmissionScheduler::trySchedule(std::int64_t size,
                                                               TransmissionPriority priority,
                                                               std::optional<TransmissionScope> scope,
                                                               RepeatingStep step)
{
    if (!state_->fitsNow(size, priority, scope)) {
        return std::nullopt;
    }
    return state_->admit(priority, TransmissionDomain::bitchat, size, std::move(step), std::move(scope), {});
}

std::optional<Future<void>> TransmissionScheduler::trySchedule(std::int64_t size,
                                                               TransmissionPriority priority, std::uint64_t &id,
                                                               RepeatingStep step)
{
    if (!state_->fitsNow(size, priority, std::nullopt)) {
        return std::nullopt;
    }
    // Read just before admit() gives this same number to the new entry; nothing may be admitted
    // between the two lines. When none is returned, the caller's id stays unchanged.
    id = state_->nextOrder;
    return state_->admit(priority, TransmissionDomain::bitchat, size, std::move(step), std::nullopt, {});
}

void TransmissionScheduler::withdraw(std::uint64_t id, std::exception_ptr error)
{
    const auto it = std::find_if(state_->queue.begin(), state_->queue.end(),
                                 [id](const TransmissionPtr &t) { return t->order == id; });
    // An id that has already finished is ignored, so withdrawing late does nothing.
    if (it == state_->queue.end()) {
        return;
    }
    const TransmissionPtr t = *it;
    if (t->running) {
        if (!t->done.isCompleted()) {
            t->done.fail(error);
        }
    } else {
        state_->finish(t, error);
    }
}

bool TransmissionScheduler::hasHigherPriority(TransmissionPriority priority) const
{
    // Counts the running entry too and ignores the domain; equal priority is not higher.
    return std::any_of(state_->queue.begin(), state_->queue.end(),
                       [priority](const TransmissionPtr &t) { return int(t->priority) < int(priority); });
}

void TransmissionScheduler::close(std::exception_ptr error)
{
    state_->close(std::move(error));
}

bool TransmissionScheduler::isClosed() const
{
    return state_->closed;
}

int TransmissionScheduler::queuedCount() const
{
    return int(state_->queue.size());
}

std::int64_t TransmissionScheduler::queuedBytes() const
{
    return state_->queuedBytes;
}

} // namespace wendl
