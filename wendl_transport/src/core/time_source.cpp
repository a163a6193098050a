#include "core/time_source.h"

#include "core/microtask_queue.h"

#include <QElapsedTimer>
#include <QTimer>

#include <map>
#include <unordered_map>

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
    struct Entry {
        std::uint64_t id;
        Micros interval; // zero for one-shot timers
        std::function<void()> callback;
    };
    // Ordered by due time, then by scheduling order.
    using Key = std::pair<Micros, std::uint64_t>;

    Timestamp wallStart;
    Micros wallOffset{0};
    Micros elapsed{0};
    std::uint64_t nextSeq = 1;
    using Entries = std::map<Key, Entry>;
    Entries entries;
    // Each scheduled timer's place in `entries`: a cancel erases it there without a second search.
    std::unordered_map<std::uint64_t, Entries::iterator> keysById;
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

    std::uint64_t schedule(Micros due, Micros interval, std::function<void()> callback,
                           std::uint64_t id = 0)
    {
        const std::uint64_t seq = nextSeq++;
        if (id == 0) {
            id = seq;
        }
        const Key key{due, seq};
        keysById[id] = entries.emplace(key, Entry{id, interval, std::move(callback)}).first;
        return id;
    }

    void cancel(std::uint64_t id)
    {
        auto it = keysById.find(id);
        if (it != keysById.end()) {
            entries.erase(it->second);
            keysById.erase(it);
        }
    }
};

namespace {

class ManualTimer final : public Timer {
public:
    ManualTimer(std::weak_ptr<ManualTimeSource::Private> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id)
    {
    }
    ~ManualTimer() override { cancel(); }
    void cancel() override
    {
        if (auto owner = owner_.lock()) {
            owner->cancel(id_);
        }
    }
    bool isActive() const override
    {
        auto owner = owner_.lock();
        return owner && owner->keysById.contains(id_);
    }

private:
    std::weak_ptr<ManualTimeSource::Private> owner_;
    std::uint64_t id_;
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
        if (d->entries.empty() || d->entries.begin()->first.first > target) {
            break;
        }
        auto first = d->entries.begin();
        const Private::Key key = first->first;
        Private::Entry entry = std::move(first->second);
        d->entries.erase(first);
        d->keysById.erase(entry.id);
        d->elapsed = std::max(d->elapsed, key.first);
        std::function<void()> callback = entry.callback;
        if (entry.interval.count() > 0) {
            d->schedule(key.first + entry.interval, entry.interval, std::move(entry.callback), entry.id);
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
    return static_cast<int>(d_->entries.size());
}

} // namespace wendl
