/*
 * Queues whole frames for one BLE link and writes them fragment by fragment. send() registers a
 * frame under its key and starts submit(), which hands the scheduler a step() to call until it
 * returns true or throws. Each step writes at most one fragment through write() and sets the time
 * that pace() waits for before more goes out. The shared State holds it all: detached submits keep
 * it alive, while the scheduler's callbacks hold it weakly because State owns the scheduler.
 * Closing is final and fails whatever is still queued.
 */
#include "transport/ble/ble_send_queue.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/ordered_map.h"
#include "crypto/crypto.h"
#include "transport/ble/ble_log.h"

namespace wendloper {

using wendl::Micros;
using wendl::StateError;
using wendl::TransmissionPriority;

namespace {

StateError linkClosed()
{
    return StateError(QStringLiteral("BLE link closed"));
}

// fragments and startedAt are set and cleared together; without them the frame has not started or
// is to be cut again. The size of bytes is what the scheduler reserved, and so the upper limit for
// what prepare() may return.
struct QueuedFrame {
    QString key;
    QByteArray bytes;
    BleFrameKind kind = BleFrameKind::mesh;
    std::function<std::optional<QByteArray>()> prepare;
    std::function<bool()> valid;
    std::function<bool()> current;
    TransmissionPriority priority = TransmissionPriority::message;
    wendl::Completer<void> completion;
    std::optional<BleFragments> fragments;
    std::optional<wendl::Timestamp> startedAt;

    bool guarded() const { return bool(current); }

    void checkGuard() const
    {
        // step() repeats this after each await, since the scope may be retired while the frame
        // waits. Frames without a guard pass.
        if (current && !current()) {
            wendl::raise<StateError>("BLE write scope retired");
        }
    }

    // Whether the scheduler may count the frame done: an unguarded frame ends silently.
    bool expired() const
    {
        // Throwing tells a guarded sender that its frame was not delivered; for other frames the
        // result completes as if sent.
        if (guarded()) {
            wendl::raise<StateError>("Guarded BLE frame expired");
        }
        return true;
    }
};

using FramePtr = std::shared_ptr<QueuedFrame>;

} // namespace

struct BleSendQueue::State {
    LinkId linkId;
    wendl::ProtocolNow now;
    std::function<void()> onPendingChanged;
    std::function<void()> onWriteTimeout;
    PacketLength maxPacketLength;
    Writer writeFragment;
    wendl::TimeSource &time;
    Micros stopwatchStart;
    Micros nextWriteAt{0};
    std::uint64_t frameCounter = 0;
    bool closed = false;
    wendl::OrderedMap<QString, FramePtr> frames;
    std::unique_ptr<wendl::TransmissionScheduler> scheduler;

    // The stopwatch starts at zero, as does nextWriteAt, so the first write has nothing to wait
    // for.
    explicit State(wendl::TimeSource &source) : time(source), stopwatchStart(source.elapsed()) {}

    Micros elapsed() const { return time.elapsed() - stopwatchStart; }

    void pendingChanged() const
    {
        if (onPendingChanged) {
            onPendingChanged();
        }
    }

    void forget(const FramePtr &frame)
    {
        const auto it = frames.find(frame->key);
        // After close() the map is empty, so a late submit() returns here and the change to empty
        // is not announced twice.
        if (it == frames.end() || it->second != frame) {
            return;
        }
        frames.erase(it);
        if (frames.empty()) {
            pendingChanged();
        }
    }

    void close(std::exception_ptr error)
    {
        if (closed) {
            return;
        }
        // Set before anything is failed, so a nested close() returns at once and send() refuses
        // new frames.
        closed = true;
        const std::exception_ptr failure = error ? error : std::make_exception_ptr(linkClosed());
        scheduler->close(failure);
        // Moved out first, so code that reacts to a failed frame already sees an empty queue.
        auto pending = std::move(frames);
        frames.clear();
        for (const auto &[key, frame] : pending) {
            if (!frame->completion.isCompleted()) {
                frame->completion.fail(failure);
            }
        }
        if (!pending.empty()) {
            pendingChanged();
        }
    }

    static QCoro::Task<> pace(std::shared_ptr<State> self);
    static QCoro::Task<bool> step(std::shared_ptr<State> self, FramePtr frame);
    static QCoro::Task<> write(std::shared_ptr<State> self, QByteArray packet);
    static QCoro::Task<> submit(std::shared_ptr<State> self, FramePtr frame);
};

BleSendQueue::BleSendQueue(LinkId linkId, wendl::ProtocolNow now, std::function<void()> onPendingChanged,
                           std::function<void()> onWriteTimeout, PacketLength maxPacketLength,
                           Writer writeFragment, wendl::TimeSource &time)
    : state_(std::make_shared<State>(time))
{
    state_->linkId = std::move(linkId);
    state_->now = std::move(now);
    state_->onPendingChanged = std::move(onPendingChanged);
    state_->onWriteTimeout = std::move(onWriteTimeout);
    state_->maxPacketLength = std::move(maxPacketLength);
    state_->writeFragment = std::move(writeFragment);
    // A strong pointer in the scheduler's callback would form a cycle with the State that owns it.
    std::weak_ptr<State> weak = state_;
    state_->scheduler = std::make_unique<wendl::TransmissionScheduler>(
        capacity, BleFraming::maxFrameLength, [weak] { return State::pace(weak.lock()); });
}

BleSendQueue::~BleSendQueue()
{
    // A detached submit() can keep State alive after the queue is gone, so the callbacks into the
    // owner are cut before closing.
    state_->onPendingChanged = nullptr;
    state_->onWriteTimeout = nullptr;
    state_->close(nullptr);
}

QCoro::Task<> BleSendQueue::State::pace(std::shared_ptr<State> self)
{
    if (!self) {
        co_return;
    }
    const Micros wait = self->nextWriteAt - self->elapsed();
    if (wait > Micros(0)) {
        QCoro::Task<> sleeping = self->time.sleep(wait);
        co_await std::move(sleeping);
    }
}

QCoro::Task<> BleSendQueue::State::write(std::shared_ptr<State> self, QByteArray packet)
{
    const wendl::Future<void> written = wendl::share(self->writeFragment(std::move(packet)));
    const wendl::Future<void> bounded =
        wendl::withTimeout(written, writeTimeout, self->time, QStringLiteral("BLE write timed out"));
    std::exception_ptr timeout;
    try {
        co_await bounded;
    } catch (const wendl::TimeoutError &) {
        // The writer's own time-out error is just another write error.
        if (written.isReady()) {
            throw;
        }
        timeout = std::current_exception();
    }
    if (!timeout) {
        co_return;
    }
    qCWarning(lcBle) << "A fragment write timed out on BLE link" << (self->linkId ? self->linkId() : 0);
    // Closing comes before the handler, so the frames fail with the time-out and the handler finds
    // the queue closed. An exception from the handler is logged, and the sender still gets the
    // time-out below.
    self->close(timeout);
    if (self->onWriteTimeout) {
        try {
            self->onWriteTimeout();
        } catch (...) {
            qCWarning(lcBle) << "The write time-out handler failed:"
                             << wendl::describeException(std::current_exception());
        }
    }
    std::rethrow_exception(timeout);
}

// Returns true when the frame is done and false when it needs another step.
QCoro::Task<bool> BleSendQueue::State::step(std::shared_ptr<State> self, FramePtr frame)
{
    if (!self || self->closed) {
        throw linkClosed();
    }
    frame->checkGuard();
    const bool valid = !frame->valid || frame->valid();
    // valid() can end a frame before it starts or at a restart. Between fragments its answer is
    // not acted on, so a begun frame is carried on.
    if (!frame->fragments && !valid) {
        co_return frame->expired();
    }
    // BleReassembler drops an assembly 30 s after its first fragment, so the remaining fragments
    // alone could no longer complete the frame there.
    if (frame->fragments && self->now().micros() - frame->startedAt->micros() >= restartAfter.count()) {
        if (!valid) {
            co_return frame->expired();
        }
        frame->fragments.reset();
        frame->startedAt.reset();
    }
    if (!frame->fragments) {
        QCoro::Task<int> asking = self->maxPacketLength();
        const int packetLength = co_await std::move(asking);
        // Asking for the packet length suspends, so closing, the guard and the priorities are
        // looked at again.
        if (self->closed) {
            throw linkClosed();
        }
        frame->checkGuard();
        // Giving way before prepare() leaves the frame unstarted, so its bytes are made later,
        // when its turn really comes.
        if (self->scheduler->hasHigherPriority(frame->priority)) {
            co_return false;
        }
        std::optional<QByteArray> bytes = frame->prepare ? frame->prepare() : std::optional(frame->bytes);
        if (!bytes) {
            co_return frame->expired();
        }
        if (bytes->size() > frame->bytes.size()) {
            wendl::raise<StateError>("Prepared BLE frame exceeds reservation");
        }
        // A restarted frame gets a new id too, so the receiver does not mix its fragments with
        // those of the earlier cut. The id sent is the low 32 bits and wraps.
        ++self->frameCounter;
        frame->fragments = BleFraming::fragment(std::move(*bytes), self->linkId(),
                                                std::uint32_t(self->frameCounter), frame->kind, packetLength);
        frame->startedAt = self->now();
    }
    frame->checkGuard();
    const QByteArray packet = frame->fragments->current();
    QCoro::Task<> writing = write(self, packet);
    co_await std::move(writing);
    if (self->closed) {
        throw linkClosed();
    }
    frame->checkGuard();
    // Counted from the end of the write and rounded up: 512 bytes take 62500 µs, and 100 bytes
    // take 12208 µs instead of 12207.03.
    self->nextWriteAt = self->elapsed() + Micros((packet.size() * 1'000'000LL + bytesPerSecond - 1) / bytesPerSecond);
    frame->fragments->advance();
    if (!frame->fragments->atEnd()) {
        co_return false;
    }
    // A guarded frame that became invalid while it was being written fails even though its last
    // fragment went out.
    if (frame->guarded() && frame->valid && !frame->valid()) {
        wendl::raise<StateError>("Guarded BLE frame expired");
    }
    co_return true;
}

QCoro::Task<> BleSendQueue::State::submit(std::shared_ptr<State> self, FramePtr frame)
{
    std::exception_ptr failure;
    try {
        std::weak_ptr<State> weak = self;
        QCoro::Task<> scheduled = self->scheduler->schedule(
            frame->bytes.size(), {}, frame->priority, [weak, frame] { return step(weak.lock(), frame); });
        co_await std::move(scheduled);
    } catch (...) {
        failure = std::current_exception();
    }
    // close() may have failed this frame already, and a completion is settled once.
    if (!frame->completion.isCompleted()) {
        if (failure) {
            frame->completion.fail(failure);
        } else {
            frame->completion.complete();
        }
    }
    self->forget(frame);
}

wendl::Future<void> BleSendQueue::send(QByteArray bytes, SendOptions options)
{
    if (bytes.isEmpty() || bytes.size() > BleFraming::maxFrameLength) {
        wendl::raise<wendl::ArgumentError>("Invalid BLE frame size");
    }
    if (state_->closed) {
        throw linkClosed();
    }
    // The kind is part of the key, so one id used for two kinds names two frames. While a key is
    // queued, a second send() with it drops its own bytes and options.
    const QString key = QString::number(int(options.kind)) + QLatin1Char(':') +
                        (options.id ? *options.id : wendl::hexEncode(wendl::crypto::sha256(bytes)));
    if (const auto it = state_->frames.find(key); it != state_->frames.end()) {
        return it->second->completion.future();
    }

    auto frame = std::make_shared<QueuedFrame>();
    frame->key = key;
    frame->bytes = std::move(bytes);
    frame->kind = options.kind;
    frame->prepare = std::move(options.prepare);
    frame->valid = std::move(options.valid);
    frame->current = std::move(options.current);
    // An explicit priority wins, then bulk; of the rest, mesh frames go as messages and other
    // kinds as control.
    frame->priority = options.priority ? *options.priority
                      : options.bulk    ? TransmissionPriority::media
                      : options.kind == BleFrameKind::mesh ? TransmissionPriority::message
                                                           : TransmissionPriority::control;
    const wendl::Future<void> result = frame->completion.future();
    const bool wasEmpty = state_->frames.empty();
    // Registered before submit() starts, so that forget() finds the entry even if the frame
    // settles at once.
    state_->frames.emplace(key, frame);
    if (wasEmpty) {
        state_->pendingChanged();
    }
    wendl::runDetached(State::submit(state_, frame), QStringLiteral("BLE frame"));
    return result;
}

void BleSendQueue::close(std::exception_ptr error)
{
    state_->close(std::move(error));
}

bool BleSendQueue::isClosed() const
{
    return state_->closed;
}

bool BleSendQueue::hasPending() const
{
    return !state_->frames.empty();
}

} // namespace wendloper
