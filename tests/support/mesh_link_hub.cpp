/*
 * Carries frames between routers inside one process, with faults and delays that a test can switch
 * on per direction. connect() gives both routers writers that all lead to write(), which records
 * the frame, may block it or queue it for airtime, and passes it to deliver(); that may lose,
 * double or swap frames before arrive() hands them to the receiving side. Suspended steps share
 * ownership of their Direction and watch `alive_` weakly, so they can tell when the link was
 * closed or the hub destroyed.
 */
#include "support/mesh_link_hub.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"

#include <algorithm>
#include <coroutine>
#include <exception>

namespace wendl {

// One way of a link. Writers and detached steps hold it by shared_ptr, so it outlives its entry in
// `links_`; `closed` tells them that the link has ended.
struct MeshLinkHub::Direction {
    struct Paced {
        int priority = 0;
        std::uint64_t order = 0;
        QByteArray bytes;
        Completer<void> sent;
    };

    QString link;
    MeshRouter *from = nullptr;
    MeshRouter *to = nullptr;
    // Shared with the hub's `knobs_`, so a change made through knobs() also affects a link already
    // connected.
    std::shared_ptr<Knobs> knobs;
    // The frame kept back by `reorder` until the next one overtakes it.
    std::optional<QByteArray> held;
    std::vector<Completer<void>> blocked;
    // Paced writes waiting for the air, as a heap whose top goes next, and whether one is on it.
    // A crowd's busy link holds many: picking the next by a walk over all of them cost a step
    // per waiting write.
    std::vector<Paced> waiting;
    std::uint64_t pacedOrder = 0;
    bool onAir = false;
    bool closed = false;

    // Whether `a` goes on the air after `b`: the most urgent priority first, the oldest first
    // within one.
    static bool after(const Paced &a, const Paced &b)
    {
        // Lower numbers are more urgent. Entries (priority 1, order 2), (0, 5) and (0, 7) leave as
        // (0, 5), (0, 7), (1, 2).
        return a.priority != b.priority ? a.priority > b.priority : a.order > b.order;
    }

    void push(Paced paced)
    {
        waiting.push_back(std::move(paced));
        std::push_heap(waiting.begin(), waiting.end(), after);
    }

    Paced popNext()
    {
        // Moves the top of the heap to the back of the vector, where it can be taken out. The
        // queue must not be empty.
        std::pop_heap(waiting.begin(), waiting.end(), after);
        Paced next = std::move(waiting.back());
        waiting.pop_back();
        return next;
    }

    // Fails the waiting writes in the order they were made.
    void failWaiting()
    {
        // Sorting breaks the heap order, which no longer matters because the queue is emptied
        // right after.
        std::sort(waiting.begin(), waiting.end(), [](const Paced &a, const Paced &b) { return a.order < b.order; });
        for (Paced &paced : waiting) {
            paced.sent.fail(StateError(QStringLiteral("Link closed")));
        }
        waiting.clear();
    }
};

struct MeshLinkHub::Link {
    std::shared_ptr<Direction> forth;
    std::shared_ptr<Direction> back;
};

// A coroutine that runs on its own, as runDetached() runs a task, without a task and an awaiting
// coroutine of its own: its body catches what it raises.
struct MeshLinkHub::Detached {
    // The body starts running at the call itself, up to its first suspension, and its frame frees
    // itself at the end, so nobody can await or cancel it. An exception leaving the body ends the
    // process, hence the catch-all in each such coroutine.
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

namespace {

// co_await Pause{time, delay}: resumes once `delay` has passed on `time`, as TimeSource::sleep()
// does, without a task of its own.
struct Pause {
    TimeSource &time;
    Micros delay;
    // Lives in the awaiter, and so in the suspended coroutine's frame, which keeps the timer alive
    // while the coroutine waits.
    std::unique_ptr<Timer> timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        timer = time.singleShot(delay, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Hands an error that escaped a detached step of the hub to the detached-error handler.
void reportDetached(std::exception_ptr error, const QString &what)
{
    runDetached([](std::exception_ptr error) -> QCoro::Task<> {
        std::rethrow_exception(error);
        // Never reached, but it makes the lambda a coroutine, so the rethrown error ends up in the
        // task instead of being thrown at the caller.
        co_return;
    }(std::move(error)),
                what);
}

} // namespace

MeshLinkHub::MeshLinkHub(TimeSource &time) : time_(time) {}

MeshLinkHub::~MeshLinkHub()
{
    *alive_ = false;
    // Expires the weak pointers before any waiting write is failed, so whatever resumes from here
    // on sees that the hub is gone.
    alive_.reset();
    for (const auto &link : std::as_const(links_)) {
        for (const auto &direction : {link->forth, link->back}) {
            direction->closed = true;
            for (Completer<void> &blocked : direction->blocked) {
                if (!blocked.isCompleted()) {
                    blocked.fail(StateError(QStringLiteral("Link closed")));
                }
            }
            direction->blocked.clear();
            direction->failWaiting();
        }
    }
    // The writes that were blocked end now, while their routers still exist.
    while (MicrotaskQueue::drain() > 0) {
    }
}

QCoro::Task<> MeshLinkHub::connect(MeshRouter &a, MeshRouter &b, QString id, MeshLinkMedium medium,
                                   LinkBandwidth bandwidth, std::optional<Micros> timeout)
{
    auto link = std::make_shared<Link>();
    link->forth = std::make_shared<Direction>();
    link->forth->link = id;
    link->forth->from = &a;
    link->forth->to = &b;
    link->forth->knobs = knobsOf(id, a);
    link->back = std::make_shared<Direction>();
    link->back->link = id;
    link->back->from = &b;
    link->back->to = &a;
    link->back->knobs = knobsOf(id, b);
    // Stored before the awaits below, so disconnect() and release() find the link even while the
    // routers are still adding it.
    links_.insert(id, link);

    // Only links whose id starts with "ble:" offer the guarded writer, which takes a test and
    // skips the write when that test fails.
    const bool ble = id.startsWith(QStringLiteral("ble:"));
    std::weak_ptr<bool> alive = alive_;
    // Writers outlive neither the hub nor their registration safely, so they hold the hub weakly
    // and take everything by value.
    for (const auto &direction : {link->forth, link->back}) {
        MeshLinkWrite plain = [this, alive, direction](QByteArray bytes) {
            return write(alive, this, direction, std::move(bytes), TransmissionPriority::message, false);
        };
        MeshPrioritizedWrite prioritized = [this, alive, direction](QByteArray bytes,
                                                                    TransmissionPriority priority) {
            return write(alive, this, direction, std::move(bytes), priority, false);
        };
        MeshLinkOptions options;
        options.bandwidth = bandwidth;
        options.sendTimeout = timeout;
        if (ble) {
            options.writeGuardedPrioritized = [this, alive, direction](QByteArray bytes,
                                                                      TransmissionPriority priority,
                                                                      MeshCurrent current) {
                return write(alive, this, direction, std::move(bytes), priority, true, std::move(current));
            };
        }
        co_await direction->from->addLink(id, std::move(plain), medium, std::move(prioritized),
                                          std::move(options));
    }
}

void MeshLinkHub::disconnect(const QString &id)
{
    // Taking the link out first makes a second call with the same id do nothing. Frames still in
    // their latency are dropped later, when arrive() sees `closed`.
    const std::shared_ptr<Link> link = links_.take(id);
    if (!link) {
        return;
    }
    for (const auto &direction : {link->forth, link->back}) {
        direction->closed = true;
        direction->failWaiting();
        direction->from->removeLink(id);
    }
}

void MeshLinkHub::setReceiver(const MeshRouter &router, Receive receive)
{
    // Replaces the router's own receive pipeline for frames addressed to it on every link. The
    // entry is looked up on arrival, so it also applies to links connected earlier.
    receivers_.insert(&router, std::move(receive));
}

MeshLinkHub::Knobs &MeshLinkHub::knobs(const QString &id, const MeshRouter &from)
{
    return *knobsOf(id, from);
}

std::shared_ptr<MeshLinkHub::Knobs> MeshLinkHub::knobsOf(const QString &id, const MeshRouter &from)
{
    // Created on first use and kept after a disconnect, so knobs can be set before connect() and
    // still hold when the same router reconnects under the same id.
    std::shared_ptr<Knobs> &knobs = knobs_[{id, &from}];
    if (!knobs) {
        knobs = std::make_shared<Knobs>();
    }
    return knobs;
}

void MeshLinkHub::release(const QString &id)
{
    const std::shared_ptr<Link> link = links_.value(id);
    if (!link) {
        return;
    }
    for (const auto &direction : {link->forth, link->back}) {
        // A direction set to block forever keeps its writes, even while the other direction is
        // released.
        if (direction->knobs->blocking == Blocking::forever) {
            continue;
        }
        // The list is moved out before any write completes, so a write that blocks meanwhile joins
        // a fresh list and not the one being walked. The knob itself is unchanged, so later writes
        // can block again.
        auto blocked = std::move(direction->blocked);
        direction->blocked.clear();
        for (Completer<void> &write : blocked) {
            write.complete();
        }
    }
}

int MeshLinkHub::blockedWrites(const QString &id) const
{
    const std::shared_ptr<Link> link = links_.value(id);
    // Counts both directions, but not the writes queued for airtime; an unknown link gives 0.
    return link ? int(link->forth->blocked.size() + link->back->blocked.size()) : 0;
}

std::vector<MeshLinkHub::Written> MeshLinkHub::writtenOn(const QString &id, const MeshRouter *from) const
{
    // Copies in write order, including frames that were blocked or lost afterwards, and those of
    // an earlier link with the same id.
    std::vector<Written> out;
    for (const Written &entry : written_) {
        if (entry.link == id && (!from || entry.from == from)) {
            out.push_back(entry);
        }
    }
    return out;
}

QCoro::Task<> MeshLinkHub::write(std::weak_ptr<bool> alive, MeshLinkHub *hub, std::shared_ptr<Direction> direction,
                                 QByteArray bytes, TransmissionPriority priority, bool guarded, MeshCurrent current)
{
    // Must come first: `hub` is a raw pointer and may be used only while `alive` has not expired.
    if (alive.expired()) {
        raise<StateError>("Link closed");
    }
    if (current && !current()) {
        co_return; // a guarded writer never writes once its test failed
    }
    if (direction->closed) {
        raise<StateError>("Link closed");
    }
    if (hub->observer_) {
        hub->observer_(direction->link, *direction->from, bytes);
    }
    // Recorded before blocking, loss and duplication, so the list shows what the router wrote, not
    // what arrived: a dropped frame counts, and a duplicated one counts once.
    if (hub->recording_) {
        Written entry{direction->link, direction->from, bytes, Json(), priority, guarded};
        try {
            entry.frame = MeshWire::decode(bytes);
        } catch (const WendlError &) {
            entry.frame = Json(); // recorded as bytes only
        }
        hub->written_.push_back(std::move(entry));
    }
    // With `freeWrites` at 2, two writes pass and the third waits for release().
    if (direction->knobs->blocking != Blocking::none && direction->knobs->freeWrites > 0) {
        --direction->knobs->freeWrites;
    } else if (direction->knobs->blocking != Blocking::none) {
        Completer<void> blocked;
        direction->blocked.push_back(blocked);
        co_await blocked.future();
        // The hub may have been destroyed between the release and this resumption.
        if (alive.expired()) {
            co_return;
        }
    }
    if (direction->knobs->airtime) {
        if (direction->closed) {
            raise<StateError>("Link closed");
        }
        Completer<void> sent;
        direction->push({int(priority), ++direction->pacedOrder, std::move(bytes), sent});
        if (!direction->onAir) {
            // Set before the call because sendOnAir() starts running at once. While it is set,
            // later writes only queue, so one loop serves each direction.
            direction->onAir = true;
            hub->sendOnAir(direction);
        }
        // The sender's write ends only when its frame has spent its airtime, or fails if the link
        // closes first.
        co_await sent.future();
        co_return;
    }
    hub->deliver(direction, std::move(bytes));
}

MeshLinkHub::Detached MeshLinkHub::sendOnAir(std::shared_ptr<Direction> direction)
{
    try {
        std::weak_ptr<bool> alive = alive_;
        while (!direction->waiting.empty()) {
            // The choice is made anew for each frame, so an urgent write overtakes the queue but
            // not the frame already on the air.
            Direction::Paced paced = direction->popNext();
            co_await Pause{time_, direction->knobs->airtime(paced.bytes.size()), nullptr};
            // After the pause the hub may be gone. This branch and the line after the loop touch
            // only `direction`, which the coroutine co-owns.
            if (alive.expired() || direction->closed) {
                paced.sent.fail(StateError(QStringLiteral("Link closed")));
                direction->failWaiting();
                break;
            }
            deliver(direction, std::move(paced.bytes));
            paced.sent.complete();
        }
        direction->onAir = false;
    } catch (...) {
        reportDetached(std::current_exception(), QStringLiteral("mesh hub air"));
    }
}

void MeshLinkHub::deliver(const std::shared_ptr<Direction> &direction, QByteArray bytes)
{
    // A lost frame raises nothing, so the sender sees a successful write, as on a real lossy link.
    if (direction->knobs->drop || (direction->knobs->lose && direction->knobs->lose())) {
        return;
    }
    const int copies = direction->knobs->duplicate ? 2 : 1;
    const auto send = [&](const QByteArray &frame) {
        for (int copy = 0; copy < copies; ++copy) {
            arrive(direction, frame);
        }
    };
    // Frames 1, 2, 3, 4 arrive as 2, 1, 4, 3, and a fifth stays held until a sixth is written.
    // With `duplicate` also on, the first pair arrives as 2, 2, 1, 1.
    if (direction->knobs->reorder) {
        if (!direction->held) {
            direction->held = std::move(bytes);
            return;
        }
        const QByteArray earlier = std::move(*direction->held);
        direction->held.reset();
        send(bytes);
        send(earlier);
        return;
    }
    send(bytes);
}

// Takes its arguments by value because it can outlive the call that started it. Each copy of a
// frame runs its own arrival, so a slow receiver does not hold back the sender or other frames.
MeshLinkHub::Detached MeshLinkHub::arrive(std::shared_ptr<Direction> direction, QByteArray bytes)
{
    try {
        std::weak_ptr<bool> alive = alive_;
        if (direction->knobs->latency > Micros(0)) {
            co_await Pause{time_, direction->knobs->latency, nullptr};
            if (alive.expired()) {
                co_return;
            }
        }
        // Tested after the latency, so a frame still under way when the link is disconnected never
        // arrives.
        if (direction->closed) {
            co_return;
        }
        const auto receiver = receivers_.constFind(direction->to);
        try {
            if (receiver != receivers_.cend() && *receiver) {
                // Copied because setReceiver() may replace the stored function while this call is
                // suspended.
                const Receive receive = *receiver;
                co_await receive(direction->link, std::move(bytes));
            } else {
                co_await MeshRouterTestAccess::receive(*direction->to, direction->link, std::move(bytes));
            }
        } catch (const std::exception &) {
            // A receiver's failure is kept for the test to inspect and does not reach the sender.
            // The hub may have gone during the await, so its list is touched only while it is
            // alive.
            if (!alive.expired()) {
                receiveErrors_.push_back(describeException(std::current_exception()));
            }
        }
    } catch (...) {
        reportDetached(std::current_exception(), QStringLiteral("mesh hub delivery"));
    }
}

} // namespace wendl
