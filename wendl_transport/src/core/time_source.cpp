#include "core/time_source.h"

#include "core/microtask_queue.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace wendl {

QCoro::Task<> TimeSource::sleep(Micros delay)
{
    struct Awaiter {
        TimeSource *source;
        Micros delay;
        std::unique_ptr<Timer> timer;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            timer = source->singleShot(delay, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    co_await Awaiter{this, delay, nullptr};
}

// ---------------------------------------------------------------------------------------------
// RealTimeSource

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Micros delay, bool periodic, std::function<void()> callback)
    {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        auto ms = duration_cast<milliseconds>(delay + Micros(999));
        if (ms.count() < 0) {
            ms = milliseconds(0);
        }
        if (periodic && ms.count() < 1) {
            ms = milliseconds(1);
        }
        // A periodic timer of a second or more keeps its period but may fire within Qt's coarse
        // slack (5 %), so such timers of one process share the loop's wake-ups.
        timer_.setTimerType(periodic && ms >= std::chrono::seconds(1) ? Qt::CoarseTimer : Qt::PreciseTimer);
        timer_.setSingleShot(!periodic);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(callback));
        timer_.start(ms);
    }
    void cancel() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

} // namespace

struct RealTimeSource::Private {
    QElapsedTimer monotonic;
};

RealTimeSource::RealTimeSource() : d_(std::make_unique<Private>())
{
    d_->monotonic.start();
}

RealTimeSource::~RealTimeSource() = default;

Timestamp RealTimeSource::now() const
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Timestamp::fromMicros(std::chrono::duration_cast<Micros>(since).count());
}

Micros RealTimeSource::elapsed() const
{
    return std::chrono::duration_cast<Micros>(std::chrono::nanoseconds(d_->monotonic.nsecsElapsed()));
}

std::unique_ptr<Timer> RealTimeSource::singleShot(Micros delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

std::unique_ptr<Timer> RealTimeSource::periodic(Micros interval, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(interval, true, std::move(callback));
}

// ---------------------------------------------------------------------------------------------
// ManualTimeSource

struct ManualTimeSource::Private {
    // A scheduled timer. A slot is free while its id is 0; a periodic timer keeps its slot and id
    // from one firing to the next.
    struct Slot {
        std::uint64_t id = 0;
        // The sequence number of the timer's current place in `dues`.
        std::uint64_t seq = 0;
        Micros interval{0}; // zero for one-shot timers
        std::function<void()> callback;
    };
    // A place in the schedule, ordered by due time, then by scheduling order. A place whose slot
    // was cancelled or moved on (its seq differs) is skipped when it comes up.
    struct Due {
        Micros at;
        std::uint64_t seq;
        std::uint32_t slot;
    };
    struct Later {
        bool operator()(const Due &a, const Due &b) const
        {
            return a.at != b.at ? a.at > b.at : a.seq > b.seq;
        }
    };

    Timestamp wallStart;
    Micros wallOffset{0};
    Micros elapsed{0};
    std::uint64_t nextSeq = 1;
    std::vector<Slot> slots;
    std::vector<std::uint32_t> freeSlots;
    // A binary heap with the earliest place first: scheduling, cancelling and taking the next
    // timer cost no allocation once the vectors have grown.
    std::vector<Due> dues;
    std::size_t live = 0;
    std::function<void()> settle;

    void settleNow() const
    {
        if (settle) {
            const std::function<void()> running = settle;
            running();
        } else {
            MicrotaskQueue::drain();
        }
    }

    bool current(const Due &due) const
    {
        const Slot &slot = slots[due.slot];
        return slot.id != 0 && slot.seq == due.seq;
    }

    void push(Micros at, std::uint64_t seq, std::uint32_t slot)
    {
        dues.push_back(Due{at, seq, slot});
        std::push_heap(dues.begin(), dues.end(), Later{});
    }

    void pop()
    {
        std::pop_heap(dues.begin(), dues.end(), Later{});
        dues.pop_back();
    }

    // Drops skipped places at the top, and all of them once they outnumber the timers.
    void prune()
    {
        while (!dues.empty() && !current(dues.front())) {
            pop();
        }
        if (dues.size() > 2 * live + 64) {
            std::erase_if(dues, [this](const Due &due) { return !current(due); });
            std::make_heap(dues.begin(), dues.end(), Later{});
        }
    }

    // Answers the timer's id and slot.
    std::pair<std::uint64_t, std::uint32_t> schedule(Micros due, Micros interval, std::function<void()> callback)
    {
        const std::uint64_t seq = nextSeq++;
        std::uint32_t index;
        if (freeSlots.empty()) {
            index = std::uint32_t(slots.size());
            slots.emplace_back();
        } else {
            index = freeSlots.back();
            freeSlots.pop_back();
        }
        Slot &slot = slots[index];
        slot.id = seq;
        slot.seq = seq;
        slot.interval = interval;
        slot.callback = std::move(callback);
        ++live;
        push(due, seq, index);
        return {seq, index};
    }

    bool active(std::uint64_t id, std::uint32_t index) const
    {
        return index < slots.size() && slots[index].id == id;
    }

    // Frees the slot; answers its callback, to be destroyed once the schedule is consistent.
    std::function<void()> release(std::uint32_t index)
    {
        Slot &slot = slots[index];
        slot.id = 0;
        std::function<void()> callback = std::move(slot.callback);
        slot.callback = nullptr;
        freeSlots.push_back(index);
        --live;
        return callback;
    }

    void cancel(std::uint64_t id, std::uint32_t index)
    {
        if (active(id, index)) {
            const std::function<void()> gone = release(index);
            prune();
        }
    }
};

namespace {

class ManualTimer final : public Timer {
public:
    ManualTimer(std::weak_ptr<ManualTimeSource::Private> owner, std::pair<std::uint64_t, std::uint32_t> key)
        : owner_(std::move(owner)), id_(key.first), slot_(key.second)
    {
    }
    ~ManualTimer() override { cancel(); }
    void cancel() override
    {
        if (auto owner = owner_.lock()) {
            owner->cancel(id_, slot_);
        }
    }
    bool isActive() const override
    {
        auto owner = owner_.lock();
        return owner && owner->active(id_, slot_);
    }

private:
    std::weak_ptr<ManualTimeSource::Private> owner_;
    std::uint64_t id_;
    std::uint32_t slot_;
};

} // namespace

ManualTimeSource::ManualTimeSource(Timestamp start) : d_(std::make_shared<Private>())
{
    d_->wallStart = start;
}

ManualTimeSource::~ManualTimeSource() = default;

Timestamp ManualTimeSource::now() const
{
    return d_->wallStart.plusMicros((d_->elapsed + d_->wallOffset).count());
}

Micros ManualTimeSource::elapsed() const
{
    return d_->elapsed;
}

std::unique_ptr<Timer> ManualTimeSource::singleShot(Micros delay, std::function<void()> callback)
{
    const Micros due = d_->elapsed + std::max(delay, Micros(0));
    return std::make_unique<ManualTimer>(d_, d_->schedule(due, Micros(0), std::move(callback)));
}

std::unique_ptr<Timer> ManualTimeSource::periodic(Micros interval, std::function<void()> callback)
{
    interval = std::max(interval, Micros(1));
    return std::make_unique<ManualTimer>(d_, d_->schedule(d_->elapsed + interval, interval,
                                                          std::move(callback)));
}

void ManualTimeSource::advance(Micros delta)
{
    std::shared_ptr<Private> d = d_;
    const Micros target = d->elapsed + std::max(delta, Micros(0));
    for (;;) {
        d->settleNow();
        d->prune();
        if (d->dues.empty() || d->dues.front().at > target) {
            break;
        }
        const Private::Due due = d->dues.front();
        d->pop();
        d->elapsed = std::max(d->elapsed, due.at);
        Private::Slot &slot = d->slots[due.slot];
        std::function<void()> callback;
        if (slot.interval.count() > 0) {
            // Rescheduled before it runs, so that it keeps its place among timers it schedules.
            callback = slot.callback;
            slot.seq = d->nextSeq++;
            d->push(due.at + slot.interval, slot.seq, due.slot);
        } else {
            callback = d->release(due.slot);
        }
        callback();
    }
    d->elapsed = target;
    d->settleNow();
}

void ManualTimeSource::setSettle(std::function<void()> settle)
{
    d_->settle = std::move(settle);
}

void ManualTimeSource::setWallClock(Timestamp wall)
{
    d_->wallOffset = Micros(wall.micros() - d_->wallStart.micros()) - d_->elapsed;
}

int ManualTimeSource::pendingTimers() const
{
    return static_cast<int>(d_->live);
}

} // namespace wendl
